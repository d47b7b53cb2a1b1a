#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovel {

// What the command line asks of this process.
struct LaunchOptions {
  bool hidden = false;      // --hidden: start with the window closed (login start passes it)
  bool automation = false;  // --automation: let WebKit's WebDriver drive the web view (tests)
  std::vector<std::string> deep_links;  // every argument that is a tovel: URL, in order
};

// args excludes the program name.
LaunchOptions parse_launch_args(const std::vector<std::string>& args);

bool is_deep_link(std::string_view arg);

// The data folder: TOVEL_DATA_DIR when set, else $XDG_DATA_HOME (or ~/.local/share) joined with
// the application identifier. Empty when none of these can be found.
std::filesystem::path data_folder(const std::function<std::optional<std::string>(const char*)>& env);

// The program part of a desktop entry's Exec value: the path quoted, escaped, and escaped again as
// a desktop-entry string. Empty when the path cannot be written into an Exec line (it is empty or
// holds a line break or a NUL).
std::optional<std::string> desktop_exec_program(std::string_view executable);

// The XDG desktop entry that registers this executable for tovel: links. Empty when the path
// cannot be written into an Exec line (it holds a line break).
std::optional<std::string> desktop_entry_text(const std::string& executable);

// Runs work on a new thread with the given stack size and waits for it. False when the thread
// could not be created; an exception thrown by work is passed on to the caller.
bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace tovel
