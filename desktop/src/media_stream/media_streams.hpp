#pragma once

#include <boost/asio/any_io_executor.hpp>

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

// One answer of the media stream server.
struct MediaAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
};

// Answers one request of the media player: checks the path, reads the range, fetches only the
// chunks it needs, decrypts them and cuts out the asked bytes. done may run on any thread.
void serve_media(const MediaStreams& streams, StorageClient& storage,
                 const boost::asio::any_io_executor& executor, std::string_view target,
                 std::optional<std::string_view> range, std::function<void(MediaAnswer)> done);

// Registers media_stream_open, media_stream_update, media_stream_close and the shell facility
// shell_media_stream_base, which answers the server's base URL ("http://127.0.0.1:<port>/").
void register_media_stream_commands(CommandTable& table, Host& host);

}  // namespace tovel::media
