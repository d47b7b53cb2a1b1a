/*
 * Keeps the login start entry as a desktop file named after the application identifier in the
 * autostart folder. enabled reads and parses the file, enable writes a fresh one, and disable
 * deletes it. Each failure comes back as a full sentence with the system error text, and an empty
 * folder makes all three fail at once.
 */
#include "platform/linux/xdg_login_item.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "lib/app_identity.hpp"
#include "platform/linux/desktop_entry.hpp"

namespace tovel::linux_os {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

std::filesystem::path XdgLoginItem::entry_path() const {
  return folder_ / (std::string(identity::kAppId) + ".desktop");
}

std::variant<bool, std::string> XdgLoginItem::enabled() {
  if (folder_.empty()) return std::string("Tovel cannot find the folder for programs that start at sign-in.");
  const int fd = ::open(entry_path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file or a missing folder means login start is off, not an error.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return "Tovel could not read its login start entry: " + errno_text(errno) + ".";
  }
  std::string text;
  char buffer[4096];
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
  // A path that an Exec line cannot hold is refused before the folder is created.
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
  // A short write counts as a failure, and the data is flushed before the rename so the entry is
  // complete on disk.
  const bool written = ::write(fd, text->data(), text->size()) == static_cast<ssize_t>(text->size()) &&
                       ::fsync(fd) == 0;
  // errno is saved before close can change it, so a failed write or fsync reports its own error.
  const int saved = errno;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    // When the write succeeded, the failure was the rename, so the current errno is the rename's
    // error.
    const int e = written ? errno : saved;
    ::unlink(temporary.c_str());
    return "Tovel could not add its login start entry: " + errno_text(e) + ".";
  }
  return std::nullopt;
}

std::optional<std::string> XdgLoginItem::disable() {
  if (folder_.empty()) return std::string("Tovel cannot find the folder for programs that start at sign-in.");
  // Removing an entry that is already gone counts as success, so disable also works when login
  // start is already off.
  if (::unlink(entry_path().c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return "Tovel could not remove its login start entry: " + errno_text(errno) + ".";
  }
  return std::nullopt;
}

}  // namespace tovel::linux_os
