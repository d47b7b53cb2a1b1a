/*
 * Writes the per-user registry entries that let a URL scheme start this executable: open_command
 * builds the quoted command line, and register_url_scheme writes four values in order, returning
 * the first failed write's text.
 */
#include "platform/win32/url_scheme.hpp"

#include "platform/win32/registry.hpp"

namespace tovel::win32 {

std::optional<std::string> open_command(std::string_view executable) {
  // A quote or a line break inside the path would close the quoting early, so such paths get no
  // command.
  if (executable.empty() || executable.find_first_of("\"\r\n") != std::string_view::npos) return std::nullopt;
  return "\"" + std::string(executable) + "\" \"%1\"";
}

std::optional<std::string> register_url_scheme(std::string_view scheme, std::string_view executable) {
  const auto command = open_command(executable);
  if (!command) return std::string("Tovel cannot register its links from the place it is installed in.");
  const std::string base = std::string(kClassesKey) + "\\" + std::string(scheme);
  const std::pair<std::string, std::pair<std::string, std::string>> values[] = {
      {base, {"", "URL:Tovel"}},
      {base, {"URL Protocol", ""}},
      {base + "\\DefaultIcon", {"", "\"" + std::string(executable) + "\",0"}},
      {base + "\\shell\\open\\command", {"", *command}},
  };
  for (const auto& [key, value] : values) {
    if (auto e = write_user_string(key, value.first, value.second)) return e->text;
  }
  return std::nullopt;
}

}  // namespace tovel::win32
