#pragma once

#include <atomic>
#include <string>

#include "updates/transport.hpp"

namespace tovel::updates {

// Fetches over https with libcurl (plain http only to this machine's loopback addresses, for
// development and tests), following at most five redirects, all of them https. A transfer that
// stalls for a minute or exceeds its size limit fails.
class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(std::string user_agent);

  std::variant<std::vector<std::uint8_t>, std::string> get(const std::string& url,
                                                           std::size_t max_bytes) override;
  void cancel_all() override;

 private:
  std::string user_agent_;
  std::atomic<bool> cancelled_{false};
};

// True when the address may be fetched: https anywhere, http only on 127.0.0.1, [::1] or
// localhost.
bool update_url_allowed(const std::string& url);

}  // namespace tovel::updates
