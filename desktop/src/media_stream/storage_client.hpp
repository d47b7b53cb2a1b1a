#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/address.hpp"
#include "lib/bridge.hpp"

namespace tovel::http {
class CurlMulti;
}

namespace tovel::media {

// The encrypted bytes of one ranged fetch, or the status to answer instead.
struct Fetched {
  int status = 0;  // 0 when the transfer failed or the address was refused, -1 when the body was longer than asked
  Bytes body;
  bool stopped = false;  // the progress callback stopped the transfer
};

// Called on the network strand each time bytes arrived (with all bytes so far), so work on the
// complete part can overlap with the rest still arriving. False stops the transfer.
using FetchProgress = std::function<bool(Bytes& body)>;

// Reaches the object storage: a GET of one byte range, the body collected up to expected bytes
// (a longer body is cut off and reported as wrong). The storage address and every redirect from
// it go through the same address rule as the fetch proxy; an address the rule refuses is never
// called, and a refused redirect ends the fetch with the redirect's own status.
class StorageClient {
 public:
  // Empty when libcurl cannot be started. ca_file: certificates trusted instead of the system's
  // (test builds only); empty: the system's.
  static std::shared_ptr<StorageClient> create(const boost::asio::any_io_executor& executor,
                                               http::AddressRule rule, std::string ca_file);
  void fetch(const std::string& url, std::uint64_t from, std::uint64_t to, FetchProgress progress,
             std::function<void(Fetched)> done);
  void shutdown();

 private:
  std::shared_ptr<http::CurlMulti> multi_;
  http::AddressRule rule_;
  std::string ca_file_;
};

}  // namespace tovel::media
