#pragma once

#include <optional>
#include <string>
#include <string_view>

// The tovel: link registration for the current user: a URL protocol class under the user's
// Software\Classes, whose open command starts this executable with the link as one argument.
// Written at every start, so a moved or updated program keeps receiving its links.
namespace tovel::win32 {

inline constexpr std::string_view kClassesKey = "Software\\Classes";

// The open command: the executable quoted, then the link quoted as one argument. Empty when the
// path is empty or holds a quote or a line break.
std::optional<std::string> open_command(std::string_view executable);

// Registers scheme for the executable. Empty on success, else the system's sentence.
std::optional<std::string> register_url_scheme(std::string_view scheme, std::string_view executable);

}  // namespace tovel::win32
