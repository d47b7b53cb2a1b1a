#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "http/address.hpp"
#include "http/fetch_request.hpp"
#include "lib/bridge.hpp"
#include "lib/channels.hpp"

namespace tovel {
class Host;
}

namespace tovel::http {

class CurlMulti;
struct FetchTask;

struct FetchSettings {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::seconds keep_alive_idle{60};
  // Redirects followed before the request fails.
  int max_redirects = 10;
  // Which addresses requests and redirects may go to.
  AddressRule rule;
  // Certificates trusted instead of the system's (test builds only); empty: the system's.
  std::string ca_file;
};

// "Tovel/<version> (<system>)", for example "Tovel/0.1.0 (Linux)".
std::string default_user_agent();

// The fetch state of the process: the shared HTTP client, made on first use, and the requests in
// flight by channel id. Requests run on the given executor; their bodies go to the channels.
class FetchState : public std::enable_shared_from_this<FetchState> {
 public:
  FetchState(boost::asio::any_io_executor executor, Channels& channels, FetchSettings settings);
  ~FetchState();

  // api_fetch: the head arrives through respond, the body on the channel the description names.
  void fetch(const Invocation& invocation, Respond respond);
  // api_fetch_cancel: an id that is not in flight does nothing.
  void cancel(std::uint32_t channel);
  std::size_t in_flight() const;
  // Ends every request; called before the runtime is joined.
  void shutdown();

 private:
  friend struct FetchTask;
  std::shared_ptr<CurlMulti> client();
  void finished(std::uint32_t channel, const FetchTask* task);

  boost::asio::any_io_executor executor_;
  Channels& channels_;
  FetchSettings settings_;
  mutable std::mutex mutex_;
  std::shared_ptr<CurlMulti> client_;
  bool stopped_ = false;
  std::map<std::uint32_t, std::shared_ptr<FetchTask>> in_flight_;
};

// Registers api_fetch and api_fetch_cancel on the host.
void register_fetch_commands(CommandTable& table, Host& host);

}  // namespace tovel::http
