#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// Where a Linux desktop keeps a user's files, by the XDG base-directory rules. env reads one
// environment variable (empty when it is not set), so the rules are tested without touching the
// process's environment.
namespace tovel::linux_os {

using Environment = std::function<std::optional<std::string>(const char*)>;

// The process's own environment.
std::optional<std::string> process_environment(const char* name);

// The data folder: TOVEL_DATA_DIR when set, else $XDG_DATA_HOME (or ~/.local/share) joined with
// the application identifier. Empty when none of these can be found.
std::filesystem::path data_folder(const Environment& env);

// $XDG_CONFIG_HOME/autostart, or ~/.config/autostart. Empty when neither can be found.
std::filesystem::path xdg_autostart_folder(const Environment& env);

}  // namespace tovel::linux_os
