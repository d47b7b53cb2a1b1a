#include "platform/linux/desktop_entry.hpp"

#include "lib/app_identity.hpp"
#include "lib/text.hpp"

namespace tovel::linux_os {

namespace {

// Calls line for every line of the text, without its line break and the white space around it.
template <typename Line>
void each_line(std::string_view text, Line line) {
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    line(trim(text.substr(start, end - start)));
    start = end + 1;
  }
}

// The value of a key of the [Desktop Entry] group, as the desktop-entry rules read it: comments
// and other groups are skipped, localised variants (Key[de]) are different keys, and when a key
// repeats the last one counts.
std::optional<std::string> entry_value(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  bool in_entry = false;
  each_line(text, [&](std::string_view line) {
    if (line.empty() || line.front() == '#') return;
    if (line.front() == '[') {
      in_entry = line == "[Desktop Entry]";
      return;
    }
    if (!in_entry) return;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return;
    if (trim(line.substr(0, eq)) == key) found = std::string(trim(line.substr(eq + 1)));
  });
  return found;
}

bool has_entry_group(std::string_view text) {
  bool found = false;
  each_line(text, [&](std::string_view line) { found = found || line == "[Desktop Entry]"; });
  return found;
}

bool is_true(const std::optional<std::string>& v) { return v && (*v == "true" || *v == "1"); }
bool is_false(const std::optional<std::string>& v) { return v && (*v == "false" || *v == "0"); }

}  // namespace

std::optional<std::string> desktop_exec_program(std::string_view executable) {
  if (executable.empty() ||
      executable.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return std::nullopt;
  }
  // The Exec key wants the program quoted with ", `, $ and \ escaped, and then the value as a
  // whole is a desktop-entry string, in which every backslash is doubled again; a literal percent
  // sign is written twice so it is not taken for a field code.
  std::string quoted = "\"";
  for (char c : executable) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string exec;
  for (char c : quoted) {
    if (c == '\\') {
      exec += "\\\\";
    } else if (c == '%') {
      exec += "%%";
    } else {
      exec += c;
    }
  }
  return exec;
}

std::optional<std::string> deep_link_entry_text(std::string_view executable) {
  auto exec = desktop_exec_program(executable);
  if (!exec) return std::nullopt;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tovel\n"
         "Comment=End-to-end encrypted messages and calls\n"
         "Exec=" + *exec + " %u\n"
         "Icon=" + std::string(identity::kAppId) + "\n"
         "Terminal=false\n"
         "Categories=Network;InstantMessaging;Chat;\n"
         "MimeType=x-scheme-handler/" + std::string(identity::kDeepLinkScheme) + ";\n"
         "StartupWMClass=" + std::string(identity::kAppId) + "\n";
}

std::optional<std::string> autostart_entry_text(std::string_view executable) {
  auto exec = desktop_exec_program(executable);
  if (!exec) return std::nullopt;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tovel\n"
         "Comment=End-to-end encrypted messages and calls\n"
         "Exec=" + *exec + " " + std::string(identity::kHiddenSwitch) + "\n"
         "Icon=" + std::string(identity::kAppId) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool autostart_entry_enabled(std::string_view text) {
  if (!has_entry_group(text)) return false;
  if (is_true(entry_value(text, "Hidden"))) return false;
  if (is_false(entry_value(text, "X-GNOME-Autostart-enabled"))) return false;
  return true;
}

}  // namespace tovel::linux_os
