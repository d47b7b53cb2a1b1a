#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/bridge.hpp"
#include "http/address.hpp"
#include "media_stream/chunks.hpp"
#include "media_stream/storage_client.hpp"

namespace tovel {
class Host;
}

namespace tovel::media {

namespace text {
inline constexpr std::string_view kCannotPlay = "This video cannot be played.";
inline constexpr std::string_view kCannotOpen = "Tovel could not open this video.";
inline constexpr std::string_view kBusy = "Tovel is busy. Try again.";
inline constexpr std::string_view kNoServer = "Tovel could not start its video player.";
}  // namespace text

struct StreamRecord {
  std::string id;
  std::string url;
  FileKey key{};
  BaseIv iv{};
  std::uint64_t size = 0;
  std::uint64_t chunk_size = 0;
  std::string mime;
};

// The registration arguments of media_stream_open, checked; the storage address must be one the
// address rule allows. Fails "This video cannot be played.".
std::variant<StreamRecord, Failure> read_stream_args(const Json& args, const http::AddressRule& rule);

// The open streams, oldest first, at most kMaxStreams.
class MediaStreams {
 public:
  static constexpr std::size_t kMaxStreams = 64;

  // Gives the record a fresh id and keeps it, pushing out the oldest when full.
  std::variant<std::string, Failure> open(StreamRecord record);
  bool update(const std::string& id, const std::string& url);
  void close(const std::string& id);
  std::optional<StreamRecord> find(std::string_view id) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<StreamRecord> streams_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// How an answer ends.
enum class Ending {
  kComplete,  // every byte the head announced was sent
  kCutShort,  // the body stops before its announced length; the connection is closed so the player sees it
};

// Where one answer of the media stream server goes, in order: its head once, then the pieces of
// its body, then its end. The calls may come from any thread, one after another.
class AnswerSink {
 public:
  virtual ~AnswerSink() = default;
  // Whether the body is wanted at all (not for HEAD).
  virtual bool wants_body() const = 0;
  virtual void head(int status, Headers headers) = 0;
  // Takes a piece of the body; false when the sink now holds enough that the producer should wait
  // for when_room before the next piece.
  virtual bool piece(Bytes bytes) = 0;
  // Runs ready once the sink has room again (at once when it has room now).
  virtual void when_room(std::function<void()> ready) = 0;
  virtual void end(Ending ending) = 0;
  // Runs gone if the player goes away before the end (at once when it already has).
  virtual void when_gone(std::function<void()> gone) = 0;
};

// A head-and-end answer without a body.
void answer_bare(AnswerSink& sink, int status, Headers extra = {});

// Answers one request of the media player: checks the path, reads the range, fetches only the
// chunks it needs and passes each one on as soon as it has arrived and opened, cut to the asked
// bytes. The head goes out once the first chunk has opened, so a failure before that is a status
// (403, 404, 422, 502); a chunk that fails later cuts the answer short, and its plaintext is never
// sent.
void serve_media(const MediaStreams& streams, StorageClient& storage, std::string_view target,
                 std::optional<std::string_view> range, std::shared_ptr<AnswerSink> sink);

// Registers media_stream_open, media_stream_update, media_stream_close and the shell facility
// shell_media_stream_base, which answers the server's base URL ("http://127.0.0.1:<port>/").
void register_media_stream_commands(CommandTable& table, Host& host);

}  // namespace tovel::media
