/*
 * Stores upload data as one file per id in the upload-spool folder inside the data folder. Writes
 * arrive as pieces at byte offsets and reads return byte ranges. Each call opens, uses and closes
 * its file, so nothing but the files persists between calls. The methods are const and take no
 * lock; the command handlers run them one at a time on their strand. A spool built without a data
 * folder refuses every call.
 */
#include "files/spool.hpp"

#include <algorithm>

#include "files/file_io.hpp"
#include "files/saves.hpp"

namespace tovel::files {

namespace {

Failure with_reason(std::string_view prefix, const IoError& error) {
  return Failure{std::string(prefix) + error.reason};
}

Failure fixed(std::string_view text) { return Failure{std::string(text)}; }

}  // namespace

bool is_spool_id(std::string_view id) {
  // An id is 1 to 64 ASCII letters, digits or hyphens. With no dot or slash allowed, it is always
  // a single name inside the folder.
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
  // Checked without overflow: offset plus size must stay within kMaxFileBytes, so an offset at the
  // limit with a one-byte body is refused.
  if (offset > kMaxFileBytes || body.size() > kMaxFileBytes - offset) return fixed(spool_text::kTooLarge);
  std::error_code ec;
  // The folder is created on every write, so a removed folder comes back.
  std::filesystem::create_directories(folder_, ec);
  if (ec) return Failure{std::string(spool_text::kKeepPrefix) + ec.message()};
  const auto path = folder_ / std::string(id);
  // A piece past the start never creates the file: without its beginning it would only be a
  // hole, and the missing piece must show up as out of order instead.
  auto opened = File::open(path, offset == 0 ? OpenMode::kCreateOrTruncate : OpenMode::kWriteExisting);
  if (auto* error = std::get_if<IoError>(&opened)) {
    // A missing file for a later piece means the first piece never arrived.
    if (offset != 0 && error->missing) return fixed(spool_text::kOutOfOrder);
    return with_reason(spool_text::kKeepPrefix, *error);
  }
  auto& file = std::get<File>(opened);
  auto length = file.size();
  if (auto* error = std::get_if<IoError>(&length)) return with_reason(spool_text::kKeepPrefix, *error);
  // A piece may start anywhere up to the current end. With 100 bytes stored, any offset up to 100
  // is written, overwriting or appending, while 150 is out of order. A write at 0 has already
  // emptied the file, so a restart begins afresh.
  if (std::get<std::uint64_t>(length) < offset) return fixed(spool_text::kOutOfOrder);
  if (auto error = file.write_at(offset, body)) return with_reason(spool_text::kKeepPrefix, *error);
  // Closed explicitly so a close error is reported rather than lost in the destructor.
  if (auto error = file.close()) return with_reason(spool_text::kKeepPrefix, *error);
  return std::nullopt;
}

std::variant<std::optional<std::uint64_t>, Failure> Spool::size(std::string_view id) const {
  if (auto f = check(id)) return *f;
  const auto path = folder_ / std::string(id);
  std::error_code ec;
  // A path that is not a regular file, or whose size cannot be read, reports no size rather than a
  // failure.
  if (!std::filesystem::is_regular_file(path, ec)) return std::optional<std::uint64_t>();
  const auto length = std::filesystem::file_size(path, ec);
  if (ec) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(length));
}

std::variant<Bytes, Failure> Spool::read(std::string_view id, std::uint64_t start, std::uint64_t end) const {
  if (auto f = check(id)) return *f;
  // The range is half-open, covering end - start bytes, at most kMaxSpoolRead. An end before start
  // is refused with the same text.
  if (end < start || end - start > kMaxSpoolRead) return fixed(spool_text::kTooMuch);
  const auto path = folder_ / std::string(id);
  auto opened = File::open(path, OpenMode::kRead);
  // Any failure to open reads as the data being gone.
  if (std::holds_alternative<IoError>(opened)) return fixed(spool_text::kGone);
  auto& file = std::get<File>(opened);
  auto length = file.size();
  if (auto* error = std::get_if<IoError>(&length)) return with_reason(spool_text::kReadPrefix, *error);
  // The whole range must lie within the file as it stands now.
  if (std::get<std::uint64_t>(length) < end) return fixed(spool_text::kShort);
  Bytes out(static_cast<std::size_t>(end - start));
  std::size_t done = 0;
  while (done < out.size()) {
    auto r = file.read_at(start + done, std::span(out).subspan(done));
    if (auto* error = std::get_if<IoError>(&r)) return with_reason(spool_text::kReadPrefix, *error);
    const auto n = std::get<std::size_t>(r);
    if (n == 0) return fixed(spool_text::kShort);  // shrank while being read
    done += n;
  }
  return out;
}

std::optional<Failure> Spool::remove(std::string_view id) const {
  if (auto f = check(id)) return f;
  const auto path = folder_ / std::string(id);
  if (auto error = remove_file(path)) return with_reason(spool_text::kRemovePrefix, *error);
  return std::nullopt;
}

std::variant<std::vector<std::string>, Failure> Spool::ids() const {
  if (folder_.empty()) return fixed(spool_text::kNoDataFolder);
  std::vector<std::string> out;
  std::error_code ec;
  // A folder that cannot be opened, or an error part-way, ends the listing with the names found so
  // far. Other files in the folder are skipped by the id rule.
  for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    // The id rule admits ASCII only, so every name that passes it is valid UTF-8.
    const auto raw = it->path().filename().u8string();
    const std::string name(raw.begin(), raw.end());
    if (is_spool_id(name)) out.push_back(name);
  }
  // Sorted so the order does not depend on the directory listing.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tovel::files
