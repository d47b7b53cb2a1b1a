// Serving one request of the media player, chunk by chunk: the encrypted range is fetched from
// storage as one ranged GET, and every sealed chunk is opened and handed to the player as soon as
// its last byte has arrived. When the player reads more slowly than storage sends, the fetch is
// held (libcurl's pause) rather than buffered, so an answer never holds more than a few chunks.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "lib/text.hpp"
#include "media_stream/media_streams.hpp"
#include "media_stream/range.hpp"

namespace tovel::media {

namespace {

bool is_hex_id(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// The producer of one answer. Everything but start() and the sink's callbacks runs on the
// storage client's network strand, one call at a time.
class ChunkPump : public std::enable_shared_from_this<ChunkPump> {
 public:
  ChunkPump(StreamRecord record, ByteRange span, bool asked, std::shared_ptr<AnswerSink> sink)
      : record_(std::move(record)),
        layout_{record_.size, record_.chunk_size},
        span_(span),
        asked_(asked),
        next_(span.first / record_.chunk_size),
        last_chunk_(span.last / record_.chunk_size),
        sink_(std::move(sink)) {}

  void start(StorageClient& storage) {
    const auto [from, to] = layout_.encrypted_range(next_, last_chunk_);
    sealed_.reserve(static_cast<std::size_t>(layout_.plain_length(next_) + kTagBytes));
    FetchReceiver receiver;
    receiver.body = [self = shared_from_this()](std::span<const std::uint8_t> bytes) { return self->take(bytes); };
    receiver.done = [self = shared_from_this()](FetchEnd end) { self->ended(end); };
    auto fetch = storage.fetch(record_.url, from, to, std::move(receiver));
    {
      std::lock_guard lock(fetch_mutex_);
      fetch_ = fetch;
    }
    // A player that goes away (a seek closes its connection) stops the fetch with it.
    sink_->when_gone([weak = std::weak_ptr<Fetch>(fetch)] {
      if (auto f = weak.lock()) f->cancel();
    });
  }

 private:
  std::uint64_t sealed_length(std::uint64_t chunk) const { return layout_.plain_length(chunk) + kTagBytes; }

  Flow take(std::span<const std::uint8_t> bytes) {
    if (over_) return Flow::kStop;
    if (waiting_.load()) return Flow::kPause;
    std::size_t used = 0;
    while (used < bytes.size()) {
      if (next_ > last_chunk_) return Flow::kStop;  // more than the asked chunks: the client reports it
      const auto want = static_cast<std::size_t>(sealed_length(next_)) - sealed_.size();
      const auto n = std::min(want, bytes.size() - used);
      sealed_.insert(sealed_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(used),
                     bytes.begin() + static_cast<std::ptrdiff_t>(used + n));
      used += n;
      if (sealed_.size() == sealed_length(next_) && !pass_on_chunk()) return Flow::kStop;
      if (over_) return Flow::kStop;
    }
    return Flow::kMore;
  }

  // Opens the chunk just received and hands its asked bytes on; false when it is not authentic.
  bool pass_on_chunk() {
    const bool last = next_ + 1 == layout_.count();
    if (!open_chunk(record_.key, record_.iv, static_cast<std::uint32_t>(next_), last, sealed_, sealed_.data())) {
      over_ = true;
      // Before the head the player can be told plainly; after it, the answer is cut short.
      if (!head_sent_) {
        answer_bare(*sink_, 422);
      } else {
        sink_->end(Ending::kCutShort);
      }
      return false;
    }
    if (!head_sent_) {
      send_head();
      if (!sink_->wants_body()) {
        over_ = true;
        cancel_fetch();
        sink_->end(Ending::kComplete);
        return true;
      }
    }
    const std::uint64_t chunk_start = next_ * record_.chunk_size;
    const std::uint64_t keep_from = std::max(span_.first, chunk_start);
    const std::uint64_t keep_to = std::min(span_.last, chunk_start + layout_.plain_length(next_) - 1);
    const auto* begin = sealed_.data() + (keep_from - chunk_start);
    const bool room = sink_->piece(Bytes(begin, begin + (keep_to - keep_from + 1)));
    sealed_.clear();
    ++next_;
    if (!room && !waiting_.exchange(true)) {
      sink_->when_room([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->waiting_ = false;
        std::lock_guard lock(self->fetch_mutex_);
        if (self->fetch_) self->fetch_->resume();
      });
    }
    return true;
  }

  void send_head() {
    head_sent_ = true;
    const std::uint64_t length = span_.last - span_.first + 1;
    const bool whole = span_.first == 0 && span_.last + 1 == record_.size;
    Headers headers{{"Content-Type", record_.mime},
                    {"Content-Length", std::to_string(length)},
                    {"Accept-Ranges", "bytes"},
                    {"Cache-Control", "no-store"}};
    const int status = asked_ || !whole ? 206 : 200;
    if (status == 206) {
      headers.emplace_back("Content-Range", "bytes " + std::to_string(span_.first) + "-" +
                                                std::to_string(span_.last) + "/" + std::to_string(record_.size));
    }
    sink_->head(status, std::move(headers));
  }

  void ended(const FetchEnd& end) {
    if (over_) return;
    over_ = true;
    const bool all_opened = next_ > last_chunk_;
    if (head_sent_) return sink_->end(all_opened && !end.wrong_length ? Ending::kComplete : Ending::kCutShort);
    // Storage's own refusals of an address pass through; anything else is a storage fault.
    if (end.status == 403 || end.status == 404) return answer_bare(*sink_, end.status);
    answer_bare(*sink_, 502);
  }

  void cancel_fetch() {
    std::lock_guard lock(fetch_mutex_);
    if (fetch_) fetch_->cancel();
  }

  const StreamRecord record_;
  const ChunkLayout layout_;
  const ByteRange span_;
  const bool asked_;
  std::uint64_t next_;             // the chunk being received
  const std::uint64_t last_chunk_;
  Bytes sealed_;                   // the bytes of that chunk so far
  bool head_sent_ = false;
  bool over_ = false;              // the answer has been ended; nothing more is taken
  std::atomic<bool> waiting_{false};  // the player is behind: hold the transfer
  std::mutex fetch_mutex_;
  std::shared_ptr<Fetch> fetch_;
  const std::shared_ptr<AnswerSink> sink_;
};

}  // namespace

void answer_bare(AnswerSink& sink, int status, Headers extra) {
  Headers headers{{"Content-Length", "0"}, {"Cache-Control", "no-store"}};
  for (auto& h : extra) headers.push_back(std::move(h));
  sink.head(status, std::move(headers));
  sink.end(Ending::kComplete);
}

void serve_media(const MediaStreams& streams, StorageClient& storage, std::string_view target,
                 std::optional<std::string_view> range, std::shared_ptr<AnswerSink> sink) {
  std::string_view path = target.substr(0, target.find('?'));
  if (!path.starts_with('/')) return answer_bare(*sink, 404);
  path.remove_prefix(1);
  if (!is_hex_id(path)) return answer_bare(*sink, 404);
  auto found = streams.find(ascii_lower(path));
  if (!found) return answer_bare(*sink, 404);

  const auto ask = interpret_range(range, found->size);
  if (std::holds_alternative<Unsatisfiable>(ask)) {
    return answer_bare(*sink, 416, {{"Content-Range", "bytes */" + std::to_string(found->size)}});
  }
  const auto span = answer_span(ask, found->size);
  if (!span) {
    // An empty file: a whole answer with no body.
    sink->head(200, {{"Content-Type", found->mime},
                     {"Content-Length", "0"},
                     {"Accept-Ranges", "bytes"},
                     {"Cache-Control", "no-store"}});
    return sink->end(Ending::kComplete);
  }
  const bool asked = std::holds_alternative<ByteRange>(ask);
  auto pump = std::make_shared<ChunkPump>(std::move(*found), *span, asked, std::move(sink));
  pump->start(storage);
}

}  // namespace tovel::media
