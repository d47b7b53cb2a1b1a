#include "media_stream/media_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <mutex>
#include <set>

namespace tovel::media {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A player keeps its connection open between range requests; one that stays silent this long is
// closed.
constexpr auto kIdle = std::chrono::seconds(60);

class Session;

}  // namespace

struct MediaServer::Impl {
  explicit Impl(const asio::any_io_executor& ex) : acceptor(asio::make_strand(ex)) {}
  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  Handler handler;
  std::mutex mutex;
  bool stopped = false;
  std::set<std::shared_ptr<Session>> sessions;
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, MediaServer::Impl& server)
      : stream_(std::move(socket)), server_(server) {}

  void run() { read(); }
  void close() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      self->stream_.close();
    });
  }

 private:
  void read() {
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(0);
    stream_.expires_after(kIdle);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) return end();
    const auto& request = parser_->get();
    keep_alive_ = request.keep_alive();
    head_only_ = request.method() == bhttp::verb::head;
    if (request.method() != bhttp::verb::get && !head_only_) {
      MediaAnswer a;
      a.status = 405;
      a.headers = {{"Allow", "GET, HEAD"}, {"Content-Length", "0"}};
      return answer(std::move(a));
    }
    std::optional<std::string> range;
    if (auto it = request.find(bhttp::field::range); it != request.end()) range = std::string(it->value());
    const std::string target(request.target());
    stream_.expires_never();
    server_.handler(target, range ? std::optional<std::string_view>(*range) : std::nullopt,
                    [self = shared_from_this()](MediaAnswer a) {
                      asio::post(self->stream_.get_executor(),
                                 [self, a = std::move(a)]() mutable { self->answer(std::move(a)); });
                    });
  }

  void answer(MediaAnswer a) {
    auto response = std::make_shared<bhttp::response<bhttp::vector_body<std::uint8_t>>>();
    response->version(11);
    response->result(static_cast<unsigned>(a.status));
    for (auto& [name, value] : a.headers) response->set(name, value);
    response->keep_alive(keep_alive_);
    if (!head_only_) response->body() = std::move(a.body);
    // Content-Length is set from the answer's headers, also for HEAD, so the body is left as is.
    stream_.expires_after(kIdle);
    bhttp::async_write(stream_, *response,
                       [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
                         if (ec || !self->keep_alive_) return self->end();
                         self->read();
                       });
  }

  void end() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    std::lock_guard lock(server_.mutex);
    server_.sessions.erase(shared_from_this());
  }

  beast::tcp_stream stream_;
  MediaServer::Impl& server_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> parser_;
  bool keep_alive_ = true;
  bool head_only_ = false;
};

void accept(const std::shared_ptr<MediaServer>& owner, MediaServer::Impl& server) {
  server.acceptor.async_accept(
      asio::make_strand(server.executor),
      [weak = std::weak_ptr<MediaServer>(owner), &server](beast::error_code ec, tcp::socket socket) {
        auto owner = weak.lock();
        if (!owner) return;
        std::shared_ptr<Session> session;
        {
          std::lock_guard lock(server.mutex);
          if (server.stopped) return;
          if (!ec) {
            // Answers go out whole at once; waiting to fill a last segment only adds latency.
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            session = std::make_shared<Session>(std::move(socket), server);
            server.sessions.insert(session);
          }
        }
        if (session) session->run();
        accept(owner, server);
      });
}

}  // namespace

std::shared_ptr<MediaServer> MediaServer::start(const asio::any_io_executor& executor, Handler handler) {
  std::shared_ptr<MediaServer> server(new MediaServer());
  server->impl_ = std::make_unique<Impl>(executor);
  auto& impl = *server->impl_;
  impl.executor = executor;
  impl.handler = std::move(handler);
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl.acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl.acceptor.bind(endpoint, ec);
  if (!ec) impl.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return nullptr;
  server->port_ = impl.acceptor.local_endpoint(ec).port();
  if (ec) return nullptr;
  accept(server, impl);
  return server;
}

void MediaServer::stop() {
  std::set<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    sessions.swap(impl_->sessions);
  }
  asio::post(impl_->acceptor.get_executor(), [self = shared_from_this()] {
    beast::error_code ignored;
    self->impl_->acceptor.close(ignored);
  });
  for (auto& s : sessions) s->close();
}

MediaServer::~MediaServer() = default;

}  // namespace tovel::media
