#pragma once

#include <filesystem>

namespace tovel::linux_os {

// The path of the running program (what /proc/self/exe points at); empty when it cannot be read.
std::filesystem::path own_executable();

}  // namespace tovel::linux_os
