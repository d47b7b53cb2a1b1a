#include "http/curl_multi.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "http/curl_global.hpp"

// The Windows form of the libcurl loop. Asio on Windows completes I/O through a completion port
// and cannot watch a socket it does not own for readiness and then hand it back to libcurl, so a
// thread of the multi handle waits on libcurl's sockets with WSAPoll and posts their readiness to
// the strand; every libcurl call still runs on the strand, as on other systems. WSAPoll reports
// levels, not edges, so a socket with data left is simply reported again.
namespace tovel::http {

struct CurlMulti::Socket {
  curl_socket_t fd;
};

struct CurlMulti::SystemWatch {
  std::mutex mutex;
  std::map<curl_socket_t, int> wanted;  // CURL_POLL_IN / OUT / INOUT
  std::set<curl_socket_t> busy;         // readiness posted to the strand, not yet acted on
  bool stop = false;
  SOCKET wake_in = INVALID_SOCKET;      // a loopback datagram pair that ends the wait
  SOCKET wake_out = INVALID_SOCKET;
  std::thread thread;

  bool open_wake_pair() {
    wake_in = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    wake_out = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (wake_in == INVALID_SOCKET || wake_out == INVALID_SOCKET) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (::bind(wake_in, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    if (::getsockname(wake_in, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
    if (::connect(wake_out, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    u_long nonblocking = 1;
    ::ioctlsocket(wake_in, FIONBIO, &nonblocking);
    ::ioctlsocket(wake_out, FIONBIO, &nonblocking);
    return true;
  }

  void wake() {
    const char byte = 1;
    ::send(wake_out, &byte, 1, 0);
  }

  void drain() {
    char buffer[64];
    while (::recv(wake_in, buffer, sizeof buffer, 0) > 0) {
    }
  }

  // Waits on the sockets libcurl asked for and hands each one's readiness to post, once, until
  // the strand has acted on it. Runs on the watch's own thread until stop.
  void run(const std::function<void(curl_socket_t, int)>& post) {
    std::vector<WSAPOLLFD> fds;
    for (;;) {
      fds.clear();
      {
        std::lock_guard lock(mutex);
        if (stop) return;
        fds.push_back(WSAPOLLFD{wake_in, POLLRDNORM, 0});
        for (const auto& [s, want] : wanted) {
          if (busy.contains(s)) continue;
          SHORT events = 0;
          if (want & CURL_POLL_IN) events |= POLLRDNORM;
          if (want & CURL_POLL_OUT) events |= POLLWRNORM;
          if (events != 0) fds.push_back(WSAPOLLFD{s, events, 0});
        }
      }
      if (::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), -1) == SOCKET_ERROR) {
        // A socket closed under the wait; the next round uses the current set.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (fds[0].revents != 0) drain();
      for (std::size_t i = 1; i < fds.size(); ++i) {
        const SHORT r = fds[i].revents;
        if (r == 0) continue;
        int events = 0;
        if (r & (POLLRDNORM | POLLHUP)) events |= CURL_CSELECT_IN;
        if (r & POLLWRNORM) events |= CURL_CSELECT_OUT;
        if (r & (POLLERR | POLLNVAL)) events |= CURL_CSELECT_ERR;
        const curl_socket_t s = fds[i].fd;
        {
          std::lock_guard lock(mutex);
          if (stop) return;
          if (!wanted.contains(s) || !busy.insert(s).second) continue;
        }
        post(s, events);
      }
    }
  }

  ~SystemWatch() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    if (thread.joinable()) {
      wake();
      thread.join();
    }
    if (wake_in != INVALID_SOCKET) ::closesocket(wake_in);
    if (wake_out != INVALID_SOCKET) ::closesocket(wake_out);
  }
};

std::shared_ptr<CurlMulti> CurlMulti::create(const boost::asio::any_io_executor& executor) {
  if (!curl_ready()) return nullptr;
  std::shared_ptr<CurlMulti> self(new CurlMulti(executor));
  if (self->multi_ == nullptr) return nullptr;
  self->system_ = std::make_shared<SystemWatch>();
  if (!self->system_->open_wake_pair()) return nullptr;
  curl_multi_setopt(self->multi_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::on_socket);
  curl_multi_setopt(self->multi_, CURLMOPT_SOCKETDATA, self.get());
  curl_multi_setopt(self->multi_, CURLMOPT_TIMERFUNCTION, &CurlMulti::on_timer);
  curl_multi_setopt(self->multi_, CURLMOPT_TIMERDATA, self.get());
  auto post = [weak = std::weak_ptr<CurlMulti>(self), strand = self->strand_](curl_socket_t s, int events) {
    boost::asio::post(strand, [weak, s, events] {
      auto multi = weak.lock();
      if (!multi) return;
      {
        std::lock_guard lock(multi->system_->mutex);
        multi->system_->busy.erase(s);
      }
      if (!multi->stopped_) multi->act(s, events);
      multi->system_->wake();
    });
  };
  self->system_->thread = std::thread([watch = self->system_.get(), post] { watch->run(post); });
  return self;
}

CurlMulti::CurlMulti(const boost::asio::any_io_executor& executor)
    : multi_(curl_multi_init()), strand_(boost::asio::make_strand(executor)), timer_(strand_) {}

CurlMulti::~CurlMulti() {
  system_.reset();  // stops the polling thread first
  for (auto& [easy, _] : transfers_) curl_multi_remove_handle(multi_, easy);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

void CurlMulti::shutdown() {
  boost::asio::post(strand_, [self = shared_from_this()] {
    self->stopped_ = true;
    std::vector<CURL*> easies;
    for (auto& [easy, _] : self->transfers_) easies.push_back(easy);
    for (auto* easy : easies) self->remove(easy);
    self->timer_.cancel();
    self->sockets_.clear();
    {
      std::lock_guard lock(self->system_->mutex);
      self->system_->wanted.clear();
      self->system_->stop = true;
    }
    self->system_->wake();
  });
}

int CurlMulti::on_socket(CURL*, curl_socket_t s, int what, void* data, void*) {
  auto* self = static_cast<CurlMulti*>(data);
  {
    std::lock_guard lock(self->system_->mutex);
    if (what == CURL_POLL_REMOVE || self->stopped_) {
      self->system_->wanted.erase(s);
      self->system_->busy.erase(s);
    } else {
      self->system_->wanted[s] = what;
    }
  }
  if (what == CURL_POLL_REMOVE) {
    self->sockets_.erase(s);
  } else if (!self->stopped_ && !self->sockets_.contains(s)) {
    self->sockets_.emplace(s, std::make_shared<Socket>(Socket{s}));
  }
  self->system_->wake();
  return 0;
}

int CurlMulti::on_timer(CURLM*, long timeout_ms, void* data) {
  auto* self = static_cast<CurlMulti*>(data);
  if (timeout_ms < 0) {
    self->timer_.cancel();
    return 0;
  }
  self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  self->timer_.async_wait([weak = self->weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock(); self && !self->stopped_) self->act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

// Asio's descriptors are not used on Windows; the polling thread does their work.
void CurlMulti::watch(const std::shared_ptr<Socket>&) {}
void CurlMulti::await(const std::shared_ptr<Socket>&, bool) {}

void CurlMulti::act(curl_socket_t s, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, s, events, &running);
  collect_finished();
}

}  // namespace tovel::http
