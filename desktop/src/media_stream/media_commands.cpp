#include <boost/asio/post.hpp>

#include "lib/host.hpp"
#include "media_stream/media_server.hpp"
#include "media_stream/media_streams.hpp"

namespace tovel::media {

namespace {

// The media streams of the process and the server that plays them. The server and its storage
// client start with the first stream (or the first question for the address), so a session that
// plays no video never listens on a port.
class MediaService : public std::enable_shared_from_this<MediaService> {
 public:
  MediaService(boost::asio::any_io_executor executor, const NetworkSettings& network)
      : rule(network), executor_(std::move(executor)), ca_file_(network.ca_file) {}

  MediaStreams streams;
  // The storage addresses streams may read from: the fetch proxy's rule.
  const http::AddressRule rule;

  // Whether a storage address passes the rule; an address that does not is never kept.
  bool allowed(const std::string& url) const {
    auto address = http::parse_address(url);
    return address && rule.allows(*address) && http::layer_agrees(*address);
  }

  // The server's base URL, starting it if needed; empty when it cannot listen.
  std::optional<std::string> base_url() {
    std::lock_guard lock(mutex_);
    if (stopped_) return std::nullopt;
    if (!server_) {
      auto storage = StorageClient::create(executor_, rule, ca_file_);
      if (!storage) return std::nullopt;
      std::weak_ptr<MediaService> weak = weak_from_this();
      auto server = MediaServer::start(executor_, [weak](std::string_view target,
                                                         std::optional<std::string_view> range,
                                                         std::function<void(MediaAnswer)> done) {
        auto self = weak.lock();
        if (!self) return done(MediaAnswer{503, {{"Content-Length", "0"}}, {}});
        serve_media(self->streams, *self->storage_, self->executor_, target, range, std::move(done));
      });
      if (!server) {
        storage->shutdown();
        return std::nullopt;
      }
      storage_ = std::move(storage);
      server_ = std::move(server);
    }
    return server_->base_url();
  }

  void shutdown() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    if (server_) server_->stop();
    if (storage_) storage_->shutdown();
  }

 private:
  boost::asio::any_io_executor executor_;
  std::string ca_file_;
  std::mutex mutex_;
  bool stopped_ = false;
  std::shared_ptr<MediaServer> server_;
  std::shared_ptr<StorageClient> storage_;
};

}  // namespace

void register_media_stream_commands(CommandTable& table, Host& host) {
  auto service = std::make_shared<MediaService>(host.runtime().get_executor(), host.description().network);
  table.add("media_stream_open", Payload::kNamed, [service](const Invocation&, const Args& args, Respond respond) {
    auto record = read_stream_args(args.object("args"), service->rule);
    if (auto* f = std::get_if<Failure>(&record)) return respond(*f);
    if (!service->base_url()) return respond(failure(std::string(text::kNoServer)));
    auto id = service->streams.open(std::move(std::get<StreamRecord>(record)));
    if (auto* f = std::get_if<Failure>(&id)) return respond(*f);
    respond(Json(std::get<std::string>(id)));
  });
  table.add("media_stream_update", Payload::kNamed, [service](const Invocation&, const Args& args, Respond respond) {
    const auto id = args.text("id");
    const auto url = args.text("url");
    // A new address is held to the same rule as the first one: a refused one replaces nothing.
    respond(Json(service->allowed(url) && service->streams.update(id, url)));
  });
  table.add("media_stream_close", Payload::kNamed, [service](const Invocation&, const Args& args, Respond respond) {
    service->streams.close(args.text("id"));
    respond(Json(nullptr));
  });
  // Where the page points its media elements: the base URL followed by the stream id.
  table.add("shell_media_stream_base", Payload::kNamed, [service](const Invocation&, const Args&, Respond respond) {
    auto base = service->base_url();
    if (!base) return respond(failure(std::string(text::kNoServer)));
    respond(Json(*base));
  });
  host.at_shutdown([service] { service->shutdown(); });
}

}  // namespace tovel::media
