/*
 * Keeps the saves in progress. Each user-chosen destination is first written to a hidden file
 * beside it, filled in order through write, then moved onto the destination by finish or deleted
 * by abort. A map from random id to record, guarded by one mutex, holds the file, both paths and
 * the byte count. finish and abort take the record out under the lock and do the slower file work
 * after releasing it.
 */
#include "files/saves.hpp"

#include "files/save_name.hpp"
#include "lib/crypto.hpp"

namespace tovel::files {

namespace {

Failure with_reason(std::string_view prefix, const IoError& error) {
  return Failure{std::string(prefix) + error.reason};
}

}  // namespace

std::optional<std::string> random_id() {
  std::uint8_t bytes[16];
  // Without random bytes no id is made, and begin then fails.
  if (!crypto::random_bytes(bytes)) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High nibble first: a byte 0x3F gives "3f".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::filesystem::path temporary_path(const std::filesystem::path& destination, const std::string& id) {
  // Names are handled as UTF-8 on every system (Windows keeps them as UTF-16).
  const auto leaf = destination.filename().u8string();
  std::string name(leaf.begin(), leaf.end());
  // A destination without a usable name part still gets a readable temporary name.
  if (name.empty() || name == "." || name == "..") name = "Tovel file";
  const std::string suffix = "." + id + ".tovel-part";
  constexpr std::size_t kNameMax = 255;
  // For an id from random_id the suffix is 1 + 32 + 11 = 44 bytes. The name therefore keeps at
  // most 210 bytes, and "." + name + suffix comes to at most 255.
  name = cut_utf8(name, kNameMax - 1 - suffix.size());
  const std::string hidden = "." + name + suffix;
  return destination.parent_path() / std::u8string(hidden.begin(), hidden.end());
}

Saves::Saves(platform::DownloadMark& mark) : mark_(mark) {}

Saves::~Saves() {
  // Saves still open when the process ends keep their hidden file; only the handles close (as
  // each record's file goes).
}

std::variant<std::string, Failure> Saves::begin(const std::filesystem::path& destination) {
  auto id = random_id();
  if (!id) return Failure{std::string(save_text::kCouldNotSave)};
  Record r;
  r.destination = destination;
  r.temporary = temporary_path(destination, *id);
  // kCreateNew refuses an existing file, so a name clash never overwrites another file. The file
  // is created before the lock is taken.
  auto file = File::open(r.temporary, OpenMode::kCreateNew);
  if (auto* error = std::get_if<IoError>(&file)) return with_reason(save_text::kCannotPlacePrefix, *error);
  r.file = std::move(std::get<File>(file));
  std::lock_guard lock(mutex_);
  saves_.emplace(*id, std::move(r));
  return *id;
}

std::optional<Failure> Saves::write(const std::string& id, std::uint64_t offset, std::span<const std::uint8_t> body) {
  std::lock_guard lock(mutex_);
  auto it = saves_.find(id);
  if (it == saves_.end()) return Failure{std::string(save_text::kStopped)};
  auto& r = it->second;
  // The offset must match the running count exactly: with 1000 bytes written, a piece at 1000 is
  // accepted and a repeat at 500 is refused.
  if (offset != r.written) return Failure{std::string(save_text::kOutOfOrder)};
  // Written as a subtraction so the sum cannot overflow; written never exceeds kMaxFileBytes.
  if (body.size() > kMaxFileBytes - r.written) return Failure{std::string(save_text::kTooLarge)};
  if (auto error = r.file.write_at(r.written, body)) {
    // Part of the body may have reached the file; put the end back where the count says, so a
    // retry of the same piece continues cleanly.
    r.file.truncate(r.written);
    return with_reason(save_text::kCouldNotSavePrefix, *error);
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
    // Taking the record out under the lock means a second finish or abort for the same id finds
    // nothing.
    r = std::move(it->second);
    saves_.erase(it);
  }
  std::error_code ignored;
  // A count that differs from the expected size discards the partial file.
  if (r.written != size) {
    r.file.close();
    std::filesystem::remove(r.temporary, ignored);
    return Failure{std::string(save_text::kIncomplete)};
  }
  auto error = r.file.flush();
  // The file is closed whatever happens; a close error counts only when the flush succeeded.
  if (error) r.file.close();
  if (!error) error = r.file.close();
  if (error) {
    std::filesystem::remove(r.temporary, ignored);
    return with_reason(save_text::kCouldNotSavePrefix, *error);
  }
  // The mark is applied to the hidden file before it takes the destination's name.
  mark_.mark(r.temporary);
  if (auto moved = replace_file(r.temporary, r.destination)) {
    std::filesystem::remove(r.temporary, ignored);
    return with_reason(save_text::kCouldNotSavePrefix, *moved);
  }
  return std::nullopt;
}

void Saves::abort(const std::string& id) {
  Record r;
  {
    std::lock_guard lock(mutex_);
    auto it = saves_.find(id);
    // Unknown ids are ignored.
    if (it == saves_.end()) return;
    r = std::move(it->second);
    saves_.erase(it);
  }
  r.file.close();
  std::error_code ignored;
  std::filesystem::remove(r.temporary, ignored);
}

std::size_t Saves::open_count() const {
  std::lock_guard lock(mutex_);
  return saves_.size();
}

}  // namespace tovel::files
