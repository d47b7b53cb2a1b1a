#pragma once

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <functional>
#include <map>
#include <memory>

namespace tovel::http {

// One libcurl multi handle driven by the host's Asio runtime: libcurl tells which sockets to
// watch and when to wake it, Asio watches them, and every libcurl call runs on one strand, so the
// handle is never touched by two threads at once. Transfers share the handle's connection pool.
class CurlMulti : public std::enable_shared_from_this<CurlMulti> {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;
  // Called on the strand when a transfer ends by itself (not after remove).
  using Done = std::function<void(CURLcode)>;

  // Empty when libcurl cannot be started.
  static std::shared_ptr<CurlMulti> create(const boost::asio::any_io_executor& executor);
  ~CurlMulti();
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  const Strand& strand() const { return strand_; }

  // The following run on the strand only.
  bool add(CURL* easy, Done done);
  // Stops a transfer at once; its Done is not called.
  void remove(CURL* easy);
  // Lets a transfer that its write callback paused go on.
  void resume(CURL* easy);
  bool stopped() const { return stopped_; }

  // Any thread: ends every transfer and lets go of every socket and timer, so the runtime can
  // finish. Nothing starts afterwards.
  void shutdown();

 private:
  struct Socket;
  explicit CurlMulti(const boost::asio::any_io_executor& executor);

  static int on_socket(CURL* easy, curl_socket_t s, int what, void* self, void* socket_data);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);
  void watch(const std::shared_ptr<Socket>& socket);
  void await(const std::shared_ptr<Socket>& socket, bool write);
  void act(curl_socket_t s, int events);
  void collect_finished();

  CURLM* multi_ = nullptr;
  Strand strand_;
  boost::asio::steady_timer timer_;
  std::map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::map<CURL*, Done> transfers_;
  bool stopped_ = false;
  // What a system needs beyond Asio to watch the sockets (on Windows, a thread that polls them).
  struct SystemWatch;
  std::shared_ptr<SystemWatch> system_;
};

}  // namespace tovel::http
