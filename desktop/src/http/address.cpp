/*
 * Turns an absolute URL into an Address and judges it twice: once by AddressRule and once by
 * letting libcurl parse the same normalized string. parse_address lower-cases the scheme, fills in
 * the default port, gives an empty path a root and drops the fragment, so that normalized is both
 * what the fetch task hands to libcurl and what layer_agrees checks. AddressRule keeps only the
 * plain-http service origin and the loopback setting.
 */
#include "http/address.hpp"

#include <curl/curl.h>

#include "lib/text.hpp"
#include "lib/url.hpp"

namespace tovel::http {

std::optional<Address> parse_address(std::string_view url) {
  auto parsed = parse_absolute_url(url);
  if (!parsed) return std::nullopt;
  boost::urls::url& u = *parsed;
  u.normalize_scheme();
  Address out;
  out.scheme = std::string(u.scheme());
  if (out.scheme != "http" && out.scheme != "https") {
    // Other schemes are valid URLs; the address rule refuses them.
    out.normalized = std::string(u.buffer());
    out.host = ascii_lower(u.encoded_host());
    return out;
  }
  if (u.has_port()) {
    if (u.port().empty()) {
      u.remove_port();
    } else {
      const auto n = u.port_number();
      // port_number gives 0 for digits that do not fit in 16 bits, such as :70000, so only a
      // written 0 may pass with that value.
      if (n == 0 && u.port() != "0") return std::nullopt;  // out of range
      out.port = n;
    }
  }
  if (out.port == 0) out.port = out.scheme == "https" ? 443 : 80;
  // As the HTTP layer reads it: an IPv6 literal keeps its brackets.
  out.host = ascii_lower(u.encoded_host());
  if (u.encoded_path().empty() && u.has_authority()) u.set_encoded_path("/");
  // The fragment never leaves the page.
  u.remove_fragment();
  out.normalized = std::string(u.buffer());
  return out;
}

std::optional<std::string> resolve_location(std::string_view base, std::string_view location) {
  auto b = parse_absolute_url(base);
  if (!b) return std::nullopt;
  auto dest = resolve_url(*b, location);
  if (!dest) return std::nullopt;
  return std::string(dest->buffer());
}

bool layer_agrees(const Address& address) {
  CURLU* u = curl_url();
  // A handle that cannot be made counts as disagreement.
  if (u == nullptr) return false;
  bool same = false;
  if (curl_url_set(u, CURLUPART_URL, address.normalized.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      // Both sides are compared in lower case, so a host libcurl reports in another case still
      // matches.
      same = ascii_lower(host) == address.host && ascii_lower(scheme) == address.scheme;
    }
    curl_free(host);
    curl_free(scheme);
  }
  curl_url_cleanup(u);
  return same;
}

AddressRule::AddressRule(const NetworkSettings& settings) : loopback_(settings.loopback_http) {
  // An https origin needs no entry, because https is allowed to any host.
  if (auto service = parse_address(settings.service_origin); service && service->scheme == "http") {
    plain_service_ = std::move(service);
  }
}

bool AddressRule::allows(const Address& a) const {
  if (a.scheme == "https") return !a.host.empty();
  if (a.scheme != "http") return false;
  if (plain_service_ && a.host == plain_service_->host && a.port == plain_service_->port) return true;
  return loopback_ == LoopbackHttp::kAllowed && (a.host == "localhost" || a.host == "127.0.0.1");
}

bool AddressRule::allows_redirect(const Address& from, const Address& to) const {
  if (from.scheme == "https" && to.scheme != "https") return false;
  return allows(to);
}

}  // namespace tovel::http
