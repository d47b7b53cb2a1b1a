#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovel::linux_os {

// Installs an update on Linux for a copy that is not from a package: the new executable is
// written beside the old one, given the old one's permission bits, flushed, and renamed over it,
// so the file at `target` is always either the whole old program or the whole new one. Empty on
// success, else the reason; a failure leaves the old program in place.
std::optional<std::string> replace_file_atomically(const std::filesystem::path& target,
                                                   const std::vector<std::uint8_t>& bytes);

}  // namespace tovel::linux_os
