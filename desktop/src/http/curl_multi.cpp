/*
 * Drives a libcurl multi handle from Asio on systems with POSIX descriptors. libcurl's socket
 * callback records what each socket wants and starts at most one async_wait per direction, and its
 * timer callback arms timer_. When a wait or the timer completes on the strand, act calls
 * curl_multi_socket_action and collect_finished, then either posts itself again while the socket
 * still has data or arms the waits again. Socket entries are shared with pending handlers; the
 * gone flag and weak pointers to the multi keep late completions away from libcurl after a socket
 * or the handle has been dropped.
 */
#include "http/curl_multi.hpp"

#include <poll.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <vector>

#include "http/curl_global.hpp"

namespace tovel::http {

namespace {

// True when the socket is ready now. Asio's reactor reports readiness edges; libcurl reads at
// most one buffer per call, so what is left in the socket after a call would never produce a new
// edge. Asking the socket directly after each call turns the edges back into levels.
bool ready_now(curl_socket_t s, bool write) {
  // A zero timeout makes this a check that never blocks.
  pollfd p{s, static_cast<short>(write ? POLLOUT : POLLIN), 0};
  // For reads, a hang-up or error also counts, so libcurl gets to see the closed connection.
  return ::poll(&p, 1, 0) > 0 && (p.revents & (write ? POLLOUT : POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace

struct CurlMulti::Socket {
  Socket(const Strand& strand, curl_socket_t s) : fd(s), descriptor(strand, s) {}
  curl_socket_t fd;
  boost::asio::posix::stream_descriptor descriptor;
  int wanted = 0;  // CURL_POLL_IN / OUT / INOUT
  // reading and writing are true while a wait of that direction is pending, so watch never starts
  // a second one.
  bool reading = false;
  bool writing = false;
  // Set before the descriptor is released, so handlers still queued for this socket return without
  // calling libcurl.
  bool gone = false;
};

std::shared_ptr<CurlMulti> CurlMulti::create(const boost::asio::any_io_executor& executor) {
  if (!curl_ready()) return nullptr;
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<CurlMulti> self(new CurlMulti(executor));
  if (self->multi_ == nullptr) return nullptr;
  curl_multi_setopt(self->multi_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::on_socket);
  // A raw pointer: libcurl calls these callbacks only from inside calls this object makes on its
  // strand.
  curl_multi_setopt(self->multi_, CURLMOPT_SOCKETDATA, self.get());
  curl_multi_setopt(self->multi_, CURLMOPT_TIMERFUNCTION, &CurlMulti::on_timer);
  curl_multi_setopt(self->multi_, CURLMOPT_TIMERDATA, self.get());
  return self;
}

CurlMulti::CurlMulti(const boost::asio::any_io_executor& executor)
    : multi_(curl_multi_init()), strand_(boost::asio::make_strand(executor)), timer_(strand_) {}

CurlMulti::~CurlMulti() {
  // Handles leave the multi before cleanup; descriptors are released so that their destructors do
  // not close libcurl's sockets.
  for (auto& [easy, _] : transfers_) curl_multi_remove_handle(multi_, easy);
  for (auto& [_, socket] : sockets_) {
    socket->gone = true;
    socket->descriptor.release();
  }
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

void CurlMulti::shutdown() {
  // Posted so the state is touched only on the strand; the captured pointer keeps the object alive
  // until the lambda has run.
  boost::asio::post(strand_, [self = shared_from_this()] {
    self->stopped_ = true;
    // The handles are copied first because remove erases from transfers_.
    std::vector<CURL*> easies;
    for (auto& [easy, _] : self->transfers_) easies.push_back(easy);
    for (auto* easy : easies) self->remove(easy);
    self->timer_.cancel();
    for (auto& [_, socket] : self->sockets_) {
      socket->gone = true;
      socket->descriptor.release();
    }
    self->sockets_.clear();
  });
}

int CurlMulti::on_socket(CURL*, curl_socket_t s, int what, void* data, void*) {
  auto* self = static_cast<CurlMulti*>(data);
  auto it = self->sockets_.find(s);
  if (what == CURL_POLL_REMOVE) {
    if (it != self->sockets_.end()) {
      it->second->gone = true;
      // Hands the descriptor back without closing it: libcurl owns and closes its sockets.
      it->second->descriptor.release();
      self->sockets_.erase(it);
    }
    return 0;
  }
  // After shutdown no socket is watched again, while removals above are still honoured.
  if (self->stopped_) return 0;
  if (it == self->sockets_.end()) {
    it = self->sockets_.emplace(s, std::make_shared<Socket>(self->strand_, s)).first;
  }
  // The latest wish replaces the earlier one, for example IN becoming OUT.
  it->second->wanted = what;
  self->watch(it->second);
  return 0;
}

int CurlMulti::on_timer(CURLM*, long timeout_ms, void* data) {
  auto* self = static_cast<CurlMulti*>(data);
  // A negative timeout means libcurl wants no timer at all.
  if (timeout_ms < 0) {
    self->timer_.cancel();
    return 0;
  }
  // Setting a new expiry cancels the pending wait, whose handler then gets an error and returns at
  // once.
  self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  self->timer_.async_wait([weak = self->weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock(); self && !self->stopped_) self->act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

void CurlMulti::watch(const std::shared_ptr<Socket>& socket) {
  if ((socket->wanted & CURL_POLL_IN) && !socket->reading) await(socket, false);
  if ((socket->wanted & CURL_POLL_OUT) && !socket->writing) await(socket, true);
}

void CurlMulti::await(const std::shared_ptr<Socket>& socket, bool write) {
  (write ? socket->writing : socket->reading) = true;
  socket->descriptor.async_wait(
      write ? boost::asio::posix::descriptor_base::wait_write
            : boost::asio::posix::descriptor_base::wait_read,
      boost::asio::bind_executor(
          strand_, [weak = weak_from_this(), socket, write](const boost::system::error_code& ec) {
            (write ? socket->writing : socket->reading) = false;
            auto self = weak.lock();
            // Releasing or cancelling the descriptor completes the wait with an error, which ends
            // up here.
            if (!self || ec || socket->gone || self->stopped_) return;
            self->act(socket->fd, write ? CURL_CSELECT_OUT : CURL_CSELECT_IN);
          }));
}

void CurlMulti::act(curl_socket_t s, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, s, events, &running);
  // Any action may finish transfers, so their Done callbacks run right after it.
  collect_finished();
  // A timeout has no socket whose waits would need arming again.
  if (s == CURL_SOCKET_TIMEOUT) return;
  auto it = sockets_.find(s);
  // libcurl may have dropped the socket during the action through CURL_POLL_REMOVE.
  if (it == sockets_.end()) return;
  auto socket = it->second;
  // Data may be left in the socket: go round again through the strand, so other transfers get
  // their turn in between.
  const bool more_in = (socket->wanted & CURL_POLL_IN) && !socket->reading && ready_now(s, false);
  const bool more_out = (socket->wanted & CURL_POLL_OUT) && !socket->writing && ready_now(s, true);
  if (more_in || more_out) {
    // For example, a socket ready both ways gets CURL_CSELECT_IN | CURL_CSELECT_OUT.
    const int again = (more_in ? CURL_CSELECT_IN : 0) | (more_out ? CURL_CSELECT_OUT : 0);
    boost::asio::post(strand_, [weak = weak_from_this(), socket, again] {
      auto self = weak.lock();
      if (!self || socket->gone || self->stopped_) return;
      self->act(socket->fd, again);
    });
    return;
  }
  // Nothing is left in the socket now, so Asio waits for the next edge.
  watch(socket);
}

}  // namespace tovel::http
