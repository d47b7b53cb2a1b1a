/*
 * Writes the new bytes to a hidden temporary file in the target's folder, copies the old
 * permission bits, flushes the file and renames it over the target, then flushes the folder. Every
 * failure up to the rename removes the temporary file and returns a sentence naming the step and
 * the system error.
 */
#include "platform/linux/replace_executable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tovel::linux_os {

namespace {

std::string reason(const char* what, int e) { return std::string(what) + ": " + std::strerror(e); }

}  // namespace

std::optional<std::string> replace_file_atomically(const std::filesystem::path& target, const std::vector<std::uint8_t>& bytes) {
  struct stat old {};
  if (::stat(target.c_str(), &old) != 0) return reason("the program cannot be found", errno);
  // Only a regular file is replaced, so a folder or device at the path is refused before anything
  // is written.
  if (!S_ISREG(old.st_mode)) return std::string("the program is not a regular file");
  const auto folder = target.parent_path();
  // Keeping the temporary file in the target's own folder keeps the rename on one file system. For
  // example, /opt/app/tovel gets /opt/app/.tovel.update-XXXXXX, and mkstemp fills in the Xs.
  std::string temporary = (folder / ("." + target.filename().string() + ".update-XXXXXX")).string();
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return reason("the program's folder cannot be written", errno);
  auto fail = [&](const char* what, int e) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return reason(what, e);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may store fewer bytes than asked, so the loop goes on from done; a call interrupted by
    // a signal is retried.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("the new program could not be written", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
  // bits of st_mode.
  if (::fchmod(fd, old.st_mode & 07777) != 0) return fail("the new program could not be made runnable", errno);
  if (::fsync(fd) != 0) return fail("the new program could not be flushed", errno);
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(temporary.c_str());
    return reason("the new program could not be written", e);
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(temporary.c_str());
    return reason("the program could not be replaced", e);
  }
  // The rename itself is made durable by flushing the folder.
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return std::nullopt;
}

}  // namespace tovel::linux_os
