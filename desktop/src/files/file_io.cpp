/*
 * Implements File and the rename and remove helpers on POSIX descriptors, stored in the shared
 * integer handle field. Moving a File hands the descriptor over and leaves the source closed, so
 * each descriptor is closed once, by close or by the destructor. Every read and write names its
 * offset through pread and pwrite. Failures come back as IoError carrying errno's text.
 */
#include "files/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tovel::files {

namespace {

// Only ENOENT sets missing, which callers use to tell an absent file from other failures.
IoError error_of(int error) { return IoError{std::strerror(error), error == ENOENT}; }

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

File::~File() {
  if (is_open()) ::close(fd_of(handle_));
}

// The moved-from File is left closed, so its destructor does nothing.
File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = kClosed; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // Any descriptor this File holds is closed before it takes over the other's.
    if (is_open()) ::close(fd_of(handle_));
    handle_ = other.handle_;
    other.handle_ = kClosed;
  }
  return *this;
}

std::variant<File, IoError> File::open(const std::filesystem::path& path, OpenMode mode) {
  // O_CLOEXEC keeps the descriptor from passing into child processes started later.
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::kCreateNew:
      flags |= O_WRONLY | O_CREAT | O_EXCL;
      break;
    case OpenMode::kCreateOrTruncate:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case OpenMode::kWriteExisting:
      flags |= O_WRONLY;
      break;
    case OpenMode::kRead:
      flags |= O_RDONLY;
      break;
  }
  // New files for the user get 0666, so the process umask decides their final permissions. The
  // program's own data is created 0600, for its owner only. The mode matters only when O_CREAT is
  // set.
  const mode_t permissions = mode == OpenMode::kCreateNew ? 0666 : 0600;
  const int fd = ::open(path.c_str(), flags, permissions);
  if (fd < 0) return error_of(errno);
  return File(fd);
}

std::optional<IoError> File::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  // pwrite may write less than asked, so the loop continues from the bytes already done. A call
  // interrupted by a signal is retried.
  while (done < data.size()) {
    const ssize_t w = ::pwrite(fd_of(handle_), data.data() + done, data.size() - done,
                               static_cast<off_t>(offset + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return error_of(errno);
    }
    done += static_cast<std::size_t>(w);
  }
  return std::nullopt;
}

std::variant<std::size_t, IoError> File::read_at(std::uint64_t offset, std::span<std::uint8_t> into) {
  for (;;) {
    // Makes one call only, so the result may be fewer bytes than into.size() and callers loop
    // themselves. EINTR is retried.
    const ssize_t r = ::pread(fd_of(handle_), into.data(), into.size(), static_cast<off_t>(offset));
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return error_of(errno);
  }
}

std::variant<std::uint64_t, IoError> File::size() const {
  struct stat st {};
  if (::fstat(fd_of(handle_), &st) != 0) return error_of(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<IoError> File::truncate(std::uint64_t size) {
  if (::ftruncate(fd_of(handle_), static_cast<off_t>(size)) != 0) return error_of(errno);
  return std::nullopt;
}

std::optional<IoError> File::flush() {
  if (::fsync(fd_of(handle_)) != 0) return error_of(errno);
  return std::nullopt;
}

std::optional<IoError> File::close() {
  if (!is_open()) return std::nullopt;
  const int fd = fd_of(handle_);
  // The handle is marked closed before the call, so the destructor never attempts a failed close a
  // second time.
  handle_ = kClosed;
  // After EINTR the descriptor is gone all the same on Linux; it is not an error of the data.
  if (::close(fd) != 0 && errno != EINTR) return error_of(errno);
  return std::nullopt;
}

std::optional<IoError> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // rename replaces any existing file at to in one step.
  if (::rename(from.c_str(), to.c_str()) != 0) return error_of(errno);
  // Makes the new name itself durable, not only the bytes behind it.
  const int dir = ::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened or synced does not fail the replace, since the rename has
  // already happened.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return std::nullopt;
}

std::optional<IoError> remove_file(const std::filesystem::path& path) {
  // A file that is already gone counts as success.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return error_of(errno);
  return std::nullopt;
}

}  // namespace tovel::files
