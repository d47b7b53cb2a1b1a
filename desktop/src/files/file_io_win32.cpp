/*
 * Implements File and the rename and remove helpers with Win32 handles, stored in the same integer
 * field as POSIX descriptors. Positioned reads and writes pass the offset in an OVERLAPPED
 * structure on a handle opened for ordinary synchronous use, so no call depends on a file pointer.
 * Windows error codes become IoError with the system's message, and the two not-found codes set
 * missing.
 */
#include "files/file_io.hpp"

#include <windows.h>

#include "platform/win32/wide.hpp"

namespace tovel::files {

namespace {

IoError error_of(DWORD error) {
  // Both a missing file and a missing folder set missing, as ENOENT does on POSIX.
  return IoError{win32::system_message(error), error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND};
}

IoError last_error() { return error_of(GetLastError()); }

HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Splits a 64-bit offset into its low and high 32-bit halves: 0x100000010 gives Offset 0x10 and
// OffsetHigh 1.
OVERLAPPED at(std::uint64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

// The most one ReadFile or WriteFile call moves.
constexpr std::size_t kMaxCall = 1u << 30;

}  // namespace

File::~File() {
  if (is_open()) CloseHandle(handle_of(handle_));
}

File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = kClosed; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (is_open()) CloseHandle(handle_of(handle_));
    handle_ = other.handle_;
    other.handle_ = kClosed;
  }
  return *this;
}

std::variant<File, IoError> File::open(const std::filesystem::path& path, OpenMode mode) {
  // Every mode but kRead opens for writing. kCreateNew maps to CREATE_NEW, which fails if the file
  // exists. kCreateOrTruncate maps to CREATE_ALWAYS, which empties an existing file. The other
  // modes map to OPEN_EXISTING, which fails when the file is missing. No permissions are set here.
  DWORD access = GENERIC_WRITE;
  DWORD disposition = OPEN_EXISTING;
  switch (mode) {
    case OpenMode::kCreateNew:
      disposition = CREATE_NEW;
      break;
    case OpenMode::kCreateOrTruncate:
      disposition = CREATE_ALWAYS;
      break;
    case OpenMode::kWriteExisting:
      break;
    case OpenMode::kRead:
      access = GENERIC_READ;
      break;
  }
  // Others may read and even remove or rename the file while it is open, as on other systems; the
  // handle keeps working on the same file.
  const HANDLE h = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  return File(reinterpret_cast<std::intptr_t>(h));
}

std::optional<IoError> File::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    OVERLAPPED o = at(offset + done);
    DWORD written = 0;
    // Each call moves at most kMaxCall bytes because a DWORD count cannot hold every size_t. The
    // loop keeps writing from where the last call stopped, so 3 GiB goes out in three calls of 1
    // GiB.
    const auto n = static_cast<DWORD>(std::min(data.size() - done, kMaxCall));
    if (!WriteFile(handle_of(handle_), data.data() + done, n, &written, &o)) return last_error();
    done += written;
  }
  return std::nullopt;
}

std::variant<std::size_t, IoError> File::read_at(std::uint64_t offset, std::span<std::uint8_t> into) {
  OVERLAPPED o = at(offset);
  DWORD read = 0;
  // A read is capped at kMaxCall bytes and may return fewer, so callers loop.
  const auto n = static_cast<DWORD>(std::min(into.size(), kMaxCall));
  if (!ReadFile(handle_of(handle_), into.data(), n, &read, &o)) {
    const DWORD error = GetLastError();
    // Reading at or past the end reports ERROR_HANDLE_EOF here; it becomes 0 bytes, as on POSIX.
    if (error == ERROR_HANDLE_EOF) return std::size_t{0};
    return error_of(error);
  }
  return static_cast<std::size_t>(read);
}

std::variant<std::uint64_t, IoError> File::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle_of(handle_), &size)) return last_error();
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::optional<IoError> File::truncate(std::uint64_t size) {
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  // Sets the end of the file directly, shortening or extending it without using any file position.
  if (!SetFileInformationByHandle(handle_of(handle_), FileEndOfFileInfo, &info, sizeof info)) return last_error();
  return std::nullopt;
}

std::optional<IoError> File::flush() {
  if (!FlushFileBuffers(handle_of(handle_))) return last_error();
  return std::nullopt;
}

std::optional<IoError> File::close() {
  if (!is_open()) return std::nullopt;
  const HANDLE h = handle_of(handle_);
  // Marked closed first, so the destructor does not repeat a failed CloseHandle.
  handle_ = kClosed;
  if (!CloseHandle(h)) return last_error();
  return std::nullopt;
}

// MOVEFILE_REPLACE_EXISTING lets the move overwrite a file already at to.
std::optional<IoError> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Write-through: the call returns once the new name is on the device.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return last_error();
  }
  return std::nullopt;
}

std::optional<IoError> remove_file(const std::filesystem::path& path) {
  if (!DeleteFileW(path.c_str())) {
    const DWORD error = GetLastError();
    // A file or folder that is not there counts as success, as on POSIX.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    return error_of(error);
  }
  return std::nullopt;
}

}  // namespace tovel::files
