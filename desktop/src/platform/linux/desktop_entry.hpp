#pragma once

#include <optional>
#include <string>
#include <string_view>

// XDG desktop entries: the one that registers Tovel for tovel: links and the autostart entry of
// login start. Text only; the files are written by their users.
namespace tovel::linux_os {

// The program part of a desktop entry's Exec value: the path quoted, escaped, and escaped again as
// a desktop-entry string. Empty when the path cannot be written into an Exec line (it is empty or
// holds a line break or a NUL).
std::optional<std::string> desktop_exec_program(std::string_view executable);

// The entry that registers this executable for tovel: links. Empty when the path cannot be
// written into an Exec line.
std::optional<std::string> deep_link_entry_text(std::string_view executable);

// The autostart entry that starts the executable with --hidden. Empty when the path cannot be
// written into an Exec line.
std::optional<std::string> autostart_entry_text(std::string_view executable);

// Whether an entry's text starts the program: its [Desktop Entry] group exists and neither
// Hidden=true nor X-GNOME-Autostart-enabled=false (the two ways desktops switch an entry off)
// is set in it.
bool autostart_entry_enabled(std::string_view text);

}  // namespace tovel::linux_os
