#include "files/spool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "files/saves.hpp"

namespace tovel::files {

namespace {

Failure with_reason(std::string_view prefix, int error) {
  return Failure{std::string(prefix) + std::strerror(error)};
}

Failure fixed(std::string_view text) { return Failure{std::string(text)}; }

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool is_spool_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

Spool::Spool(std::filesystem::path data_folder)
    : folder_(data_folder.empty() ? std::filesystem::path() : data_folder / "upload-spool") {}

std::optional<Failure> Spool::check(std::string_view id) const {
  if (folder_.empty()) return fixed(spool_text::kNoDataFolder);
  if (!is_spool_id(id)) return fixed(spool_text::kBadId);
  return std::nullopt;
}

std::optional<Failure> Spool::write(std::string_view id, std::uint64_t offset, const Bytes& body) const {
  if (auto f = check(id)) return f;
  if (offset > kMaxFileBytes || body.size() > kMaxFileBytes - offset) return fixed(spool_text::kTooLarge);
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) return Failure{std::string(spool_text::kKeepPrefix) + ec.message()};
  const auto path = folder_ / std::string(id);
  Fd file;
  if (offset == 0) {
    file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  } else {
    // A piece past the start never creates the file: without its beginning it would only be a
    // hole, and the missing piece must show up as out of order instead.
    file.fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (file.fd < 0 && errno == ENOENT) return fixed(spool_text::kOutOfOrder);
  }
  if (file.fd < 0) return with_reason(spool_text::kKeepPrefix, errno);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return with_reason(spool_text::kKeepPrefix, errno);
  if (static_cast<std::uint64_t>(st.st_size) < offset) return fixed(spool_text::kOutOfOrder);
  std::size_t done = 0;
  while (done < body.size()) {
    const ssize_t w = ::pwrite(file.fd, body.data() + done, body.size() - done,
                               static_cast<off_t>(offset + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return with_reason(spool_text::kKeepPrefix, errno);
    }
    done += static_cast<std::size_t>(w);
  }
  if (::close(file.fd) != 0) {
    file.fd = -1;
    return with_reason(spool_text::kKeepPrefix, errno);
  }
  file.fd = -1;
  return std::nullopt;
}

std::variant<std::optional<std::uint64_t>, Failure> Spool::size(std::string_view id) const {
  if (auto f = check(id)) return *f;
  struct stat st {};
  const auto path = folder_ / std::string(id);
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(st.st_size));
}

std::variant<Bytes, Failure> Spool::read(std::string_view id, std::uint64_t start, std::uint64_t end) const {
  if (auto f = check(id)) return *f;
  if (end < start || end - start > kMaxSpoolRead) return fixed(spool_text::kTooMuch);
  const auto path = folder_ / std::string(id);
  Fd file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) return fixed(spool_text::kGone);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return with_reason(spool_text::kReadPrefix, errno);
  if (static_cast<std::uint64_t>(st.st_size) < end) return fixed(spool_text::kShort);
  Bytes out(static_cast<std::size_t>(end - start));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t r = ::pread(file.fd, out.data() + done, out.size() - done,
                              static_cast<off_t>(start + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return with_reason(spool_text::kReadPrefix, errno);
    }
    if (r == 0) return fixed(spool_text::kShort);  // shrank while being read
    done += static_cast<std::size_t>(r);
  }
  return out;
}

std::optional<Failure> Spool::remove(std::string_view id) const {
  if (auto f = check(id)) return f;
  const auto path = folder_ / std::string(id);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return with_reason(spool_text::kRemovePrefix, errno);
  }
  return std::nullopt;
}

std::variant<std::vector<std::string>, Failure> Spool::ids() const {
  if (folder_.empty()) return fixed(spool_text::kNoDataFolder);
  std::vector<std::string> out;
  DIR* dir = ::opendir(folder_.c_str());
  if (dir == nullptr) return out;
  while (const dirent* entry = ::readdir(dir)) {
    // The id rule admits ASCII only, so every name that passes it is valid UTF-8.
    if (is_spool_id(entry->d_name)) out.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tovel::files
