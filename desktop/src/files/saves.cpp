#include "files/saves.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files/save_name.hpp"

namespace tovel::files {

namespace {

std::string reason(int error) { return std::strerror(error); }

Failure with_reason(std::string_view prefix, int error) {
  return Failure{std::string(prefix) + reason(error)};
}

bool write_all(int fd, const std::uint8_t* data, std::size_t n, int& error) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

std::optional<std::string> random_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::filesystem::path temporary_path(const std::filesystem::path& destination, const std::string& id) {
  std::string name = destination.filename().string();
  if (name.empty() || name == "." || name == "..") name = "Tovel file";
  const std::string suffix = "." + id + ".tovel-part";
  constexpr std::size_t kNameMax = 255;
  name = cut_utf8(name, kNameMax - 1 - suffix.size());
  return destination.parent_path() / ("." + name + suffix);
}

Saves::Saves(platform::DownloadMark& mark) : mark_(mark) {}

Saves::~Saves() {
  // Saves still open when the process ends keep their hidden file; only the handles close.
  for (auto& [_, r] : saves_) ::close(r.fd);
}

std::variant<std::string, Failure> Saves::begin(const std::filesystem::path& destination) {
  auto id = random_id();
  if (!id) return Failure{std::string(save_text::kCouldNotSave)};
  Record r;
  r.destination = destination;
  r.temporary = temporary_path(destination, *id);
  r.fd = ::open(r.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (r.fd < 0) return with_reason(save_text::kCannotPlacePrefix, errno);
  std::lock_guard lock(mutex_);
  saves_.emplace(*id, std::move(r));
  return *id;
}

std::optional<Failure> Saves::write(const std::string& id, std::uint64_t offset, std::span<const std::uint8_t> body) {
  std::lock_guard lock(mutex_);
  auto it = saves_.find(id);
  if (it == saves_.end()) return Failure{std::string(save_text::kStopped)};
  auto& r = it->second;
  if (offset != r.written) return Failure{std::string(save_text::kOutOfOrder)};
  if (body.size() > kMaxFileBytes - r.written) return Failure{std::string(save_text::kTooLarge)};
  int error = 0;
  if (!write_all(r.fd, body.data(), body.size(), error)) {
    // Part of the body may have reached the file; put the end back where the count says, so a
    // retry of the same piece continues cleanly.
    if (::ftruncate(r.fd, static_cast<off_t>(r.written)) == 0) {
      ::lseek(r.fd, static_cast<off_t>(r.written), SEEK_SET);
    }
    return with_reason(save_text::kCouldNotSavePrefix, error);
  }
  r.written += body.size();
  return std::nullopt;
}

std::optional<Failure> Saves::finish(const std::string& id, std::uint64_t size) {
  Record r;
  {
    std::lock_guard lock(mutex_);
    auto it = saves_.find(id);
    if (it == saves_.end()) return Failure{std::string(save_text::kStopped)};
    r = std::move(it->second);
    saves_.erase(it);
  }
  std::error_code ignored;
  if (r.written != size) {
    ::close(r.fd);
    std::filesystem::remove(r.temporary, ignored);
    return Failure{std::string(save_text::kIncomplete)};
  }
  if (::fsync(r.fd) != 0) {
    const int error = errno;
    ::close(r.fd);
    std::filesystem::remove(r.temporary, ignored);
    return with_reason(save_text::kCouldNotSavePrefix, error);
  }
  if (::close(r.fd) != 0 && errno != EINTR) {
    const int error = errno;
    std::filesystem::remove(r.temporary, ignored);
    return with_reason(save_text::kCouldNotSavePrefix, error);
  }
  mark_.mark(r.temporary);
  if (::rename(r.temporary.c_str(), r.destination.c_str()) != 0) {
    const int error = errno;
    std::filesystem::remove(r.temporary, ignored);
    return with_reason(save_text::kCouldNotSavePrefix, error);
  }
  // Makes the new name itself durable, not only the bytes behind it.
  const int dir = ::open(r.destination.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return std::nullopt;
}

void Saves::abort(const std::string& id) {
  Record r;
  {
    std::lock_guard lock(mutex_);
    auto it = saves_.find(id);
    if (it == saves_.end()) return;
    r = std::move(it->second);
    saves_.erase(it);
  }
  ::close(r.fd);
  std::error_code ignored;
  std::filesystem::remove(r.temporary, ignored);
}

std::size_t Saves::open_count() const {
  std::lock_guard lock(mutex_);
  return saves_.size();
}

}  // namespace tovel::files
