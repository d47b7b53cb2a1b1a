#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Where Windows keeps a user's files, and where the running program is.
namespace tovel::win32 {

// The data folder: TOVEL_DATA_DIR when set (the tests' override, as on Linux), else the user's
// roaming application-data folder joined with the application identifier. Empty when the system
// cannot say where that folder is.
std::filesystem::path data_folder();

// The full path of the running program; empty when it cannot be read.
std::filesystem::path own_executable();

// One environment variable as UTF-8; nothing when it is not set.
std::optional<std::string> environment(const char* name);

}  // namespace tovel::win32
