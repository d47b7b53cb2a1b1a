/*
 * Checks registration arguments into StreamRecords and keeps up to kMaxStreams of them under one
 * mutex, oldest first. serve_media turns a player request path into a stored record and a
 * requested byte range into a range of whole encrypted chunks. It fetches those chunks from
 * storage, decrypts each one in place as it completes, and then squeezes the plaintext down to
 * exactly the requested bytes.
 */
#include "media_stream/media_streams.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "files/saves.hpp"
#include "lib/base64.hpp"
#include "lib/text.hpp"
#include "media_stream/range.hpp"

namespace tovel::media {

namespace {

// Empty, uncacheable answer used for every error status.
MediaAnswer bare(int status) {
  MediaAnswer a;
  a.status = status;
  a.headers = {{"Content-Length", "0"}, {"Cache-Control", "no-store"}};
  return a;
}

// Accepts 32 hex digits of either case; serve_media lowers them before lookup.
bool is_hex_id(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

}  // namespace

// Any missing or malformed field gives the same kCannotPlay failure, so the caller cannot tell
// which check refused.
std::variant<StreamRecord, Failure> read_stream_args(const Json& args, const http::AddressRule& rule) {
  const Failure cannot{std::string(text::kCannotPlay)};
  if (!args.is_object()) return cannot;
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // Only integer JSON values pass: floats, strings and negative numbers give nullopt.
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
  // Same three checks MediaService::allowed applies to later URL updates.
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
  // The kMinChunk floor also keeps the divisions by chunk_size in serve_media away from zero. A
  // size of 0 passes.
  if (!size || !chunk || *chunk < kMinChunk || *chunk > kMaxChunk || *size > kMaxMediaBytes) return cannot;
  r.size = *size;
  r.chunk_size = *chunk;
  // Only video/ and audio/ types are kept; anything else, including a missing mime, is served as
  // application/octet-stream.
  const auto mime = text_of("mime").value_or("");
  r.mime = mime.size() >= 6 && (mime.starts_with("video/") || mime.starts_with("audio/"))
               ? mime
               : "application/octet-stream";
  return r;
}

// When 64 streams are held, opening another drops the oldest, whose id then answers 404.
std::variant<std::string, Failure> MediaStreams::open(StreamRecord record) {
  auto id = files::random_id();
  if (!id) return Failure{std::string(text::kCannotOpen)};
  record.id = *id;
  std::lock_guard lock(mutex_);
  if (streams_.size() >= kMaxStreams) streams_.pop_front();
  streams_.push_back(std::move(record));
  return *id;
}

// Changes only the URL and returns false for an unknown id; the caller has already checked the new
// address.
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

// Returns a copy, so the caller can use the record after the lock is released and after a
// concurrent close.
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

// ---- serving ---------------------------------------------------------------------------------

void serve_media(const MediaStreams& streams, StorageClient& storage,
                 const boost::asio::any_io_executor& /*executor*/, std::string_view target,
                 std::optional<std::string_view> range, std::function<void(MediaAnswer)> done) {
  // The query string is ignored; the rest must be "/" followed by a 32-digit hex id.
  std::string_view path = target.substr(0, target.find('?'));
  if (!path.starts_with('/')) return done(bare(404));
  path.remove_prefix(1);
  if (!is_hex_id(path)) return done(bare(404));
  const std::string id = ascii_lower(path);
  auto found = streams.find(id);
  if (!found) return done(bare(404));
  auto record = std::make_shared<StreamRecord>(std::move(*found));

  const auto ask = interpret_range(range, record->size);
  if (std::holds_alternative<Unsatisfiable>(ask)) {
    auto a = bare(416);
    a.headers.emplace_back("Content-Range", "bytes */" + std::to_string(record->size));
    return done(std::move(a));
  }
  const bool asked = std::holds_alternative<ByteRange>(ask);
  const auto span = answer_span(ask, record->size);
  auto headers_for = [record](std::uint64_t length) {
    return std::vector<std::pair<std::string, std::string>>{
        {"Content-Type", record->mime},
        {"Content-Length", std::to_string(length)},
        {"Accept-Ranges", "bytes"},
        {"Cache-Control", "no-store"}};
  };
  // When answer_span yields no span, the answer is a 200 with an empty body and storage is not
  // read.
  if (!span) {
    MediaAnswer a;
    a.status = 200;
    a.headers = headers_for(0);
    return done(std::move(a));
  }
  const ChunkLayout layout{record->size, record->chunk_size};
  // For chunk_size 1024, size 2500 and span 1000 to 1100: c0 is 0, c1 is 1, and the encrypted
  // range is 0 to 2079.
  const std::uint64_t c0 = span->first / record->chunk_size;
  const std::uint64_t c1 = span->last / record->chunk_size;
  const auto encrypted = layout.encrypted_range(c0, c1);
  const std::uint64_t from = encrypted.first;
  const std::uint64_t to = encrypted.second;
  // Chunks are opened in place as soon as each one has arrived, while the rest is still on its
  // way; plaintext never leaves this buffer unless every chunk of the answer is authentic.
  struct Opening {
    std::uint64_t next = 0;   // the next chunk to open
    std::size_t offset = 0;   // where it starts in the fetched bytes
    bool failed = false;
  };
  auto opening = std::make_shared<Opening>();
  opening->next = c0;
  // Opens every complete sealed chunk from offset onward in order and stops at a partial one.
  // Failure is sticky: once set, later calls open nothing and return false.
  auto open_ready = [record, layout, c1, opening](Bytes& body) {
    while (!opening->failed && opening->next <= c1) {
      const auto len = layout.plain_length(opening->next);
      const auto sealed_len = static_cast<std::size_t>(len + kTagBytes);
      if (body.size() - opening->offset < sealed_len) break;
      // The last flag must match the one seal_media used, or authentication fails.
      const bool last = opening->next + 1 == layout.count();
      std::uint8_t* at = body.data() + opening->offset;
      if (!open_chunk(record->key, record->iv, static_cast<std::uint32_t>(opening->next), last,
                      std::span<const std::uint8_t>(at, sealed_len), at)) {
        opening->failed = true;
        break;
      }
      opening->offset += sealed_len;
      ++opening->next;
    }
    return !opening->failed;
  };
  storage.fetch(record->url, from, to, open_ready,
                [record, layout, c0, c1, from, to, span = *span, asked, headers_for, opening, open_ready,
                 done = std::move(done)](Fetched fetched) mutable {
    // A chunk that failed while bytes were still arriving gives 422 before the status is even
    // looked at.
    if (opening->failed) return done(bare(422));
    if (fetched.status == 403 || fetched.status == 404) return done(bare(fetched.status));
    // A 200 is accepted only when from is 0, and its length must still be exactly to - from + 1.
    const bool status_ok = fetched.status == 206 || (fetched.status == 200 && from == 0);
    if (!status_ok || fetched.body.size() != to - from + 1) return done(bare(502));
    // Opens whatever the progress calls left unopened; every chunk from c0 to c1 must have been
    // authenticated.
    if (!open_ready(fetched.body) || opening->next != c1 + 1) return done(bare(422));
    // Squeeze out the tags and the bytes outside the answer, in place.
    Bytes& body = fetched.body;
    std::size_t read = 0;
    std::size_t written = 0;
    // Traced with span 1000 to 1100: chunk 0 keeps bytes 1000 to 1023, which is 24 bytes, and read
    // advances 1040; chunk 1 keeps 1024 to 1100, which is 77 bytes. written ends at 101. Because
    // written never passes read, memmove never clobbers bytes not yet moved.
    for (std::uint64_t i = c0; i <= c1; ++i) {
      const auto len = layout.plain_length(i);
      const std::uint64_t chunk_start = i * record->chunk_size;
      const std::uint64_t keep_from = std::max(span.first, chunk_start);
      const std::uint64_t keep_to = std::min(span.last, chunk_start + len - 1);
      const auto n = static_cast<std::size_t>(keep_to - keep_from + 1);
      std::memmove(body.data() + written, body.data() + read + (keep_from - chunk_start), n);
      written += n;
      read += static_cast<std::size_t>(len + kTagBytes);
    }
    body.resize(written);
    MediaAnswer a;
    const bool whole = span.first == 0 && span.last + 1 == record->size;
    // A 200 goes only to a request with no Range that covers the whole file; everything else is
    // 206 with Content-Range.
    a.status = asked || !whole ? 206 : 200;
    a.headers = headers_for(body.size());
    if (a.status == 206) {
      a.headers.emplace_back("Content-Range", "bytes " + std::to_string(span.first) + "-" +
                                                  std::to_string(span.last) + "/" + std::to_string(record->size));
    }
    a.body = std::move(body);
    done(std::move(a));
  });
}

}  // namespace tovel::media
