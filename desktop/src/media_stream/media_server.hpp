#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "media_stream/media_streams.hpp"

namespace tovel::media {

// The loopback HTTP server the web view's media player reads streams from. The web view cannot
// play media from a custom scheme, so the player gets http://127.0.0.1:<port>/<stream id>; the
// port is random and the ids are 128 random bits, so nothing else on the machine can guess a URL.
class MediaServer : public std::enable_shared_from_this<MediaServer> {
 public:
  using Handler = std::function<void(std::string_view target, std::optional<std::string_view> range,
                                     std::shared_ptr<AnswerSink> answer)>;

  // Listens on 127.0.0.1 with a port the system picks. Empty when it cannot listen.
  static std::shared_ptr<MediaServer> start(const boost::asio::any_io_executor& executor, Handler handler);
  ~MediaServer();

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Stops accepting and closes every connection, so the runtime can finish.
  void stop();

  struct Impl;

 private:
  MediaServer() = default;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace tovel::media
