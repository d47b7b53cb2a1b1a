#include "media_stream/media_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>


#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <set>

namespace tovel::media {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A player keeps its connection open between range requests; one that stays silent this long, or
// stops reading an answer for this long, is closed.
constexpr auto kIdle = std::chrono::seconds(60);
// Plaintext waiting for the player's socket: above the high mark the producer holds its fetch,
// and below the low mark it goes on. Two chunks of the written size keep the pipe full.
constexpr std::uint64_t kHighWater = 2u << 20;
constexpr std::uint64_t kLowWater = 1u << 20;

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

std::string head_text(int status, const Headers& headers, bool keep_alive) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out += std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  out += "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return out;
}

// One answer on its way to the player: what the producer hands over, in order, to the session
// that writes it, and the session's word back about room and about the player going away.
class SessionAnswer final : public AnswerSink {
 public:
  SessionAnswer(std::weak_ptr<Session> session, bool head_only, bool keep_alive)
      : session_(std::move(session)), head_only_(head_only), keep_alive_(keep_alive) {}

  bool wants_body() const override { return !head_only_; }
  void head(int status, Headers headers) override;
  bool piece(Bytes bytes) override;
  void when_room(std::function<void()> ready) override {
    std::unique_lock lock(mutex_);
    if (queued_ >= kLowWater && !gone_) {
      room_ = std::move(ready);
      return;
    }
    lock.unlock();
    ready();
  }
  void end(Ending ending) override;
  void when_gone(std::function<void()> gone) override {
    std::unique_lock lock(mutex_);
    if (!gone_) {
      on_gone_ = std::move(gone);
      return;
    }
    lock.unlock();
    gone();
  }

  // From the session's strand.
  void wrote(std::uint64_t n) {
    std::unique_lock lock(mutex_);
    queued_ -= std::min(queued_, n);
    if (queued_ >= kLowWater || !room_) return;
    auto ready = std::move(room_);
    room_ = nullptr;
    lock.unlock();
    ready();
  }
  void went_away() {
    std::unique_lock lock(mutex_);
    gone_ = true;
    auto gone = std::move(on_gone_);
    on_gone_ = nullptr;
    room_ = nullptr;
    lock.unlock();
    if (gone) gone();
  }
  void forget_callbacks() {
    std::lock_guard lock(mutex_);
    on_gone_ = nullptr;
    room_ = nullptr;
  }

 private:
  std::weak_ptr<Session> session_;
  const bool head_only_;
  const bool keep_alive_;
  std::mutex mutex_;
  std::uint64_t queued_ = 0;
  bool gone_ = false;
  std::function<void()> room_;
  std::function<void()> on_gone_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, MediaServer::Impl& server)
      : stream_(std::move(socket)), server_(server) {}

  void run() { read(); }
  void close() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->end(); });
  }

  // From the answer, on any thread.
  void send(Bytes bytes) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), b = std::move(bytes)]() mutable {
      self->out_.push_back(std::move(b));
      self->write_next();
    });
  }
  void finish(Ending ending) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), ending] {
      self->ending_ = ending;
      if (!self->writing_) self->write_next();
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
    const bool head_only = request.method() == bhttp::verb::head;
    answer_ = std::make_shared<SessionAnswer>(weak_from_this(), head_only, keep_alive_);
    ending_.reset();
    if (request.method() != bhttp::verb::get && !head_only) {
      return answer_bare(*answer_, 405, {{"Allow", "GET, HEAD"}});
    }
    std::optional<std::string> range;
    if (auto it = request.find(bhttp::field::range); it != request.end()) range = std::string(it->value());
    const std::string target(request.target());
    stream_.expires_never();
    watch_for_hang_up();
    server_.handler(target, range ? std::optional<std::string_view>(*range) : std::nullopt, answer_);
  }

  // While an answer is being produced nothing reads the socket, so a player that closes its
  // connection (as a seek does) would go unnoticed until the next write, and storage would go on
  // being read for nobody. Waiting for the socket to become readable tells: a closed connection
  // reads as zero bytes; a next request sent early is left for the next read.
  void watch_for_hang_up() {
    const auto watched = answer_;
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this(), watched](beast::error_code ec) {
      if (ec || self->closed_ || self->answer_ != watched) return;
      // A peek that does not wait: bytes waiting mean an early next request, which stays for the
      // next read; end of stream or an error means the player hung up.
      auto& socket = self->stream_.socket();
      beast::error_code peek;
      socket.non_blocking(true, peek);
      char byte = 0;
      socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peek);
      if (peek == asio::error::would_block || peek == asio::error::try_again) return;
      if (peek) self->end();
    });
  }

  // On the strand: one write at a time, in order; the end of the answer once everything is out.
  void write_next() {
    if (writing_ || closed_) return;
    if (out_.empty()) {
      if (ending_) answered();
      return;
    }
    writing_ = true;
    stream_.expires_after(kIdle);
    asio::async_write(stream_, asio::buffer(out_.front()),
                      [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                        self->writing_ = false;
                        self->out_.pop_front();
                        if (self->closed_) return self->out_.clear();
                        if (ec) return self->end();
                        if (self->answer_) self->answer_->wrote(n);
                        self->write_next();
                      });
  }

  void answered() {
    const auto ending = *ending_;
    ending_.reset();
    if (answer_) answer_->forget_callbacks();
    answer_.reset();
    // An answer cut short must not look complete: only a closed connection tells the player.
    if (ending == Ending::kCutShort || !keep_alive_) return end();
    read();
  }

  void end() {
    if (closed_) return;
    closed_ = true;
    if (answer_) answer_->went_away();
    answer_.reset();
    // A write under way still reads its buffer; its handler lets go of it.
    if (!writing_) out_.clear();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    std::lock_guard lock(server_.mutex);
    server_.sessions.erase(shared_from_this());
  }

  beast::tcp_stream stream_;
  MediaServer::Impl& server_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> parser_;
  bool keep_alive_ = true;
  std::shared_ptr<SessionAnswer> answer_;
  std::deque<Bytes> out_;
  bool writing_ = false;
  bool closed_ = false;
  std::optional<Ending> ending_;
};

void SessionAnswer::head(int status, Headers headers) {
  auto session = session_.lock();
  if (!session) return;
  const auto text = head_text(status, headers, keep_alive_);
  session->send(Bytes(text.begin(), text.end()));
}

bool SessionAnswer::piece(Bytes bytes) {
  if (head_only_ || bytes.empty()) return true;
  auto session = session_.lock();
  if (!session) return true;
  bool room = true;
  {
    std::lock_guard lock(mutex_);
    queued_ += bytes.size();
    room = queued_ < kHighWater;
  }
  session->send(std::move(bytes));
  return room;
}

void SessionAnswer::end(Ending ending) {
  if (auto session = session_.lock()) session->finish(ending);
}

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
            // Each piece goes out as soon as it is ready; waiting to fill a segment only adds latency.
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
    sessions = impl_->sessions;
  }
  asio::post(impl_->acceptor.get_executor(), [self = shared_from_this()] {
    beast::error_code ignored;
    self->impl_->acceptor.close(ignored);
  });
  for (auto& s : sessions) s->close();
}

MediaServer::~MediaServer() = default;

}  // namespace tovel::media
