#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/server_origin.hpp"

// The addresses the host calls on the page's behalf, and the one rule that decides which it may
// call: the fetch proxy applies it to every request and redirect, the media stream server to its
// storage address and every redirect from there.
namespace tovel::http {

// An absolute http or https URL broken into the parts the address rule needs.
struct Address {
  std::string normalized;  // the URL as it is handed to the HTTP layer
  std::string scheme;      // lower case
  std::string host;        // lower case, as written (IPv6 literals keep their brackets)
  std::uint16_t port = 0;  // the explicit port, or the scheme's default
};

// Parses an absolute URL (lib/url.hpp reads its authority to its real end). Empty when it is not
// one.
std::optional<Address> parse_address(std::string_view url);

// Resolves a redirect's location against the URL it came from. Empty when it is not a URL.
std::optional<std::string> resolve_location(std::string_view base, std::string_view location);

// The HTTP layer (libcurl) reads the URL again before it connects. True when it sees the same
// scheme and host, so the rule has judged the address that is actually called; checked for every
// request and redirect as a second, independent reading.
bool layer_agrees(const Address& address);

// Which addresses the host calls: https to any host; plain http only to the service origin's own
// host and port (when that origin is plain http); in a development build also to localhost and
// 127.0.0.1 on any port. Nothing else: plain http elsewhere would let a page reach whatever
// listens on the user's machine or network, with any method and headers, and read the answer.
class AddressRule {
 public:
  // Refuses plain http everywhere.
  AddressRule() = default;
  explicit AddressRule(const NetworkSettings& settings);

  bool allows(const Address& address) const;
  // A redirect is followed only to an address the rule allows, and never from https down to
  // plain http: a server reached over TLS must not steer the host to an unencrypted address.
  bool allows_redirect(const Address& from, const Address& to) const;

 private:
  std::optional<Address> plain_service_;  // the service origin, when it is plain http
  LoopbackHttp loopback_ = LoopbackHttp::kRefused;
};

}  // namespace tovel::http
