/*
 * Reads, writes and removes the per-user XDG autostart entry that starts the program at sign-in.
 * The folder comes from the environment through an injected lookup, autostart_entry_text builds
 * the entry, and autostart_entry_enabled decides from an entry's text whether desktops will run
 * it. XdgLoginItem ties these to the file system: enabled() reads the file, enable() writes it
 * through a temporary file and rename, and disable() deletes it, each giving a user-facing message
 * on failure.
 */
#include "tray/xdg_autostart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "lib/app_identity.hpp"
#include "lib/launch.hpp"

namespace tovel::tray {

namespace {

// Spaces and tabs are dropped at both ends, and a trailing \r as well, so lines with CRLF endings
// compare equal to plain ones.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The value of a key of the [Desktop Entry] group, as the desktop-entry rules read it: comments
// and other groups are skipped, localised variants (Key[de]) are different keys, and when a key
// repeats the last one counts.
std::optional<std::string> entry_value(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  bool in_entry = false;
  std::size_t start = 0;
  // The <= lets a final line without a trailing newline be read; when the text ends in \n, the
  // last pass sees an empty line and skips it.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const auto line = trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other group header ends the entry group; a later [Desktop Entry] header opens it
      // again.
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // For example "Hidden = true" matches key Hidden with value "true", while "Hidden[de]=true"
    // does not, since the whole trimmed left side is compared.
    if (trim(line.substr(0, eq)) == key) found = std::string(trim(line.substr(eq + 1)));
  }
  return found;
}

bool has_entry_group(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (trim(text.substr(start, end - start)) == "[Desktop Entry]") return true;
    start = end + 1;
  }
  return false;
}

bool is_true(const std::optional<std::string>& v) { return v && (*v == "true" || *v == "1"); }
bool is_false(const std::optional<std::string>& v) { return v && (*v == "false" || *v == "0"); }

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

std::filesystem::path xdg_autostart_folder(
    const std::function<std::optional<std::string>(const char*)>& env) {
  // A relative XDG_CONFIG_HOME is ignored and the HOME fallback is used instead.
  if (auto v = env("XDG_CONFIG_HOME"); v && !v->empty() && v->front() == '/') {
    return std::filesystem::path(*v) / "autostart";
  }
  if (auto v = env("HOME"); v && !v->empty()) return std::filesystem::path(*v) / ".config/autostart";
  // An empty path makes enabled(), enable() and disable() return a message instead of touching the
  // file system.
  return {};
}

std::optional<std::string> autostart_entry_text(std::string_view executable) {
  auto exec = desktop_exec_program(executable);
  // With no usable Exec program there is no entry, and enable() reports that the install location
  // cannot be used.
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
  // A text without the group, including an empty one, counts as off.
  if (!has_entry_group(text)) return false;
  if (is_true(entry_value(text, "Hidden"))) return false;
  if (is_false(entry_value(text, "X-GNOME-Autostart-enabled"))) return false;
  return true;
}

std::filesystem::path XdgLoginItem::entry_path() const {
  return folder_ / (std::string(identity::kAppId) + ".desktop");
}

std::variant<bool, std::string> XdgLoginItem::enabled() {
  if (folder_.empty()) return std::string("Tovel cannot find the folder for programs that start at sign-in.");
  const int fd = ::open(entry_path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file or a missing folder on the path means login start is off, not an error.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return "Tovel could not read its login start entry: " + errno_text(errno) + ".";
  }
  std::string text;
  char buffer[4096];
  // Reads to end of file, retrying on EINTR; once the text would pass 1 << 20 bytes, reading stops
  // and what was read so far is parsed.
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return "Tovel could not read its login start entry: " + errno_text(e) + ".";
    }
    // An autostart entry is a few hundred bytes; anything far larger is not ours to parse.
    if (text.size() + static_cast<std::size_t>(n) > 1 << 20) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return autostart_entry_enabled(text);
}

std::optional<std::string> XdgLoginItem::enable() {
  if (folder_.empty()) return std::string("Tovel cannot find the folder for programs that start at sign-in.");
  const auto text = autostart_entry_text(executable_);
  if (!text) return std::string("Tovel cannot start itself from the place it is installed in.");
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) return "Tovel could not add its login start entry: " + ec.message() + ".";
  // Written beside the entry and renamed over it, so a desktop reading the folder at sign-in
  // never sees half an entry.
  const auto path = entry_path();
  const auto temporary = path.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "Tovel could not add its login start entry: " + errno_text(errno) + ".";
  // A short write counts as failure, and fsync makes the bytes durable before the rename makes
  // them visible.
  const bool written = ::write(fd, text->data(), text->size()) == static_cast<ssize_t>(text->size()) &&
                       ::fsync(fd) == 0;
  // errno is kept before close can change it, for the case where write or fsync failed.
  const int saved = errno;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    // When the write succeeded, the failure was the rename's, so errno is taken from it. The
    // temporary file is unlinked on either failure so no .tmp is left beside the entry.
    const int e = written ? errno : saved;
    ::unlink(temporary.c_str());
    return "Tovel could not add its login start entry: " + errno_text(e) + ".";
  }
  return std::nullopt;
}

std::optional<std::string> XdgLoginItem::disable() {
  if (folder_.empty()) return std::string("Tovel cannot find the folder for programs that start at sign-in.");
  // Removing an entry that is already gone counts as success.
  if (::unlink(entry_path().c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return "Tovel could not remove its login start entry: " + errno_text(errno) + ".";
  }
  return std::nullopt;
}

}  // namespace tovel::tray
