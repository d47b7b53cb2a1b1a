#include "media_stream/media_streams.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "files/saves.hpp"
#include "lib/base64.hpp"
#include "lib/text.hpp"

namespace tovel::media {

namespace {

// A media type that can stand in a header as it is: printable ASCII without line breaks.
bool header_safe(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
}

}  // namespace

std::variant<StreamRecord, Failure> read_stream_args(const Json& args, const http::AddressRule& rule) {
  const Failure cannot{std::string(text::kCannotPlay)};
  if (!args.is_object()) return cannot;
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto number_of = [&](const char* key) -> std::optional<std::uint64_t> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->get<std::int64_t>() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  };
  StreamRecord r;
  auto url = text_of("url");
  if (!url) return cannot;
  auto address = http::parse_address(*url);
  if (!address || !rule.allows(*address) || !http::layer_agrees(*address)) return cannot;
  r.url = *url;
  auto key_text = text_of("fileKey");
  auto iv_text = text_of("iv");
  auto key = key_text ? base64_decode(*key_text) : std::nullopt;
  auto iv = iv_text ? base64_decode(*iv_text) : std::nullopt;
  if (!key || key->size() != 32 || !iv || iv->size() != 12) return cannot;
  std::copy(key->begin(), key->end(), r.key.begin());
  std::copy(iv->begin(), iv->end(), r.iv.begin());
  auto size = number_of("size");
  auto chunk = number_of("chunkSize");
  if (!size || !chunk || *chunk < kMinChunk || *chunk > kMaxChunk || *size > kMaxMediaBytes) return cannot;
  r.size = *size;
  r.chunk_size = *chunk;
  const auto mime = text_of("mime").value_or("");
  r.mime = mime.size() >= 6 && (mime.starts_with("video/") || mime.starts_with("audio/")) && header_safe(mime)
               ? mime
               : "application/octet-stream";
  return r;
}

std::variant<std::string, Failure> MediaStreams::open(StreamRecord record) {
  auto id = files::random_id();
  if (!id) return Failure{std::string(text::kCannotOpen)};
  record.id = *id;
  std::lock_guard lock(mutex_);
  if (streams_.size() >= kMaxStreams) streams_.pop_front();
  streams_.push_back(std::move(record));
  return *id;
}

bool MediaStreams::update(const std::string& id, const std::string& url) {
  std::lock_guard lock(mutex_);
  for (auto& s : streams_) {
    if (s.id == id) {
      s.url = url;
      return true;
    }
  }
  return false;
}

void MediaStreams::close(const std::string& id) {
  std::lock_guard lock(mutex_);
  std::erase_if(streams_, [&](const StreamRecord& s) { return s.id == id; });
}

std::optional<StreamRecord> MediaStreams::find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  for (const auto& s : streams_) {
    if (s.id == id) return s;
  }
  return std::nullopt;
}

std::size_t MediaStreams::size() const {
  std::lock_guard lock(mutex_);
  return streams_.size();
}

}  // namespace tovel::media
