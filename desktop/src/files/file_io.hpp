#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

// Plain file work for saves, the spool and the login-start marker, the same on every system: each
// system's calls are in file_io.cpp (POSIX) and file_io_win32.cpp (Windows).
namespace tovel::files {

// The system's own description of a failed file operation, for the texts ending in ": {reason}".
struct IoError {
  std::string reason;
  bool missing = false;  // the file or its folder does not exist
};

enum class OpenMode {
  kCreateNew,         // for writing; an existing file is an error. A file for the user (a save).
  kCreateOrTruncate,  // for writing, empty. The program's own data, readable by the user alone.
  kWriteExisting,     // for writing; a missing file is an error (IoError::missing)
  kRead,
};

// One open file. Offsets are explicit, so no call depends on a position left by another.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  static std::variant<File, IoError> open(const std::filesystem::path& path, OpenMode mode);

  bool is_open() const { return handle_ != kClosed; }
  // Writes all of data at offset.
  std::optional<IoError> write_at(std::uint64_t offset, std::span<const std::uint8_t> data);
  // Reads up to into.size() bytes at offset; 0 at the end of the file.
  std::variant<std::size_t, IoError> read_at(std::uint64_t offset, std::span<std::uint8_t> into);
  std::variant<std::uint64_t, IoError> size() const;
  std::optional<IoError> truncate(std::uint64_t size);
  // Flushes the file's bytes to the device.
  std::optional<IoError> flush();
  std::optional<IoError> close();

 private:
  static constexpr std::intptr_t kClosed = -1;
  explicit File(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = kClosed;  // a descriptor, or a Windows handle
};

// Moves a file onto a new name, replacing any file there, and makes the new name durable.
std::optional<IoError> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file; one that is not there is no error.
std::optional<IoError> remove_file(const std::filesystem::path& path);

}  // namespace tovel::files
