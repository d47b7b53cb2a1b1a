#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "http/address.hpp"
#include "lib/bridge.hpp"

namespace tovel::http {
class CurlMulti;
}

namespace tovel::media {

// What a ranged fetch does after handing over a piece of its body.
enum class Flow {
  kMore,   // the piece was taken; go on
  kPause,  // the piece was NOT taken; hold the transfer until resume(), then offer it again
  kStop,   // the piece was not wanted; end the transfer (done reports stopped)
};

// How a ranged fetch ended.
struct FetchEnd {
  int status = 0;              // the storage's status; 0 when the transfer failed or the address was refused
  bool wrong_length = false;   // the body (or its announced length) was not the asked range's length
  bool stopped = false;        // the receiver stopped it
};

struct FetchReceiver {
  // Each new piece of an accepted body (206, or 200 for a range from byte 0), in order, on the
  // network strand. Never called for a refusal or a redirect.
  std::function<Flow(std::span<const std::uint8_t>)> body;
  // Once, on the network strand, unless the fetch was cancelled.
  std::function<void(FetchEnd)> done;
};

// One fetch in progress. Both calls may come from any thread.
class Fetch {
 public:
  virtual ~Fetch() = default;
  // Lets a paused transfer go on.
  virtual void resume() = 0;
  // Ends the transfer at once; done is not called afterwards.
  virtual void cancel() = 0;
};

// Reaches the object storage: a GET of one byte range whose body is handed over as it arrives,
// so a player can be answered while the rest is still on its way and nothing larger than a
// network buffer is held here. The storage address and every redirect from it go through the
// same address rule as the fetch proxy; an address the rule refuses is never called, and a
// refused redirect ends the fetch with the redirect's own status.
class StorageClient {
 public:
  // Empty when libcurl cannot be started. ca_file: certificates trusted instead of the system's
  // (test builds only); empty: the system's.
  static std::shared_ptr<StorageClient> create(const boost::asio::any_io_executor& executor,
                                               http::AddressRule rule, std::string ca_file);
  // The bytes from to to (inclusive).
  std::shared_ptr<Fetch> fetch(const std::string& url, std::uint64_t from, std::uint64_t to, FetchReceiver receiver);
  void shutdown();

 private:
  std::shared_ptr<http::CurlMulti> multi_;
  http::AddressRule rule_;
  std::string ca_file_;
};

}  // namespace tovel::media
