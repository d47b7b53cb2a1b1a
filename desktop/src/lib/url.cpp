#include "lib/url.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <exception>
#include <string>

namespace tovel {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// reg-name = *( unreserved / pct-encoded / sub-delims )
bool is_reg_name(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kAllowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The authority as RFC 3986 delimits it: after "//", up to the first "/", "?" or "#".
std::string_view authority_of(std::string_view text) {
  const auto start = text.find("//");
  if (start == std::string_view::npos) return {};
  const auto rest = text.substr(start + 2);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// Boost.URL read the authority shorter than it is. When the whole authority is userinfo, a
// registered name and a port, the URL is read again with a stand-in name and the real name is put
// in its place; otherwise the text is not a URL.
std::optional<boost::urls::url> with_registered_name(std::string_view text, std::string_view authority) {
  const auto at = authority.rfind('@');
  const auto userinfo_end = at == std::string_view::npos ? 0 : at + 1;
  const auto host_port = authority.substr(userinfo_end);
  const auto colon = host_port.find(':');
  const auto name = host_port.substr(0, colon);
  const auto port = colon == std::string_view::npos ? std::string_view() : host_port.substr(colon + 1);
  if (name.empty() || !is_reg_name(name)) return std::nullopt;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;

  const auto authority_at = static_cast<std::size_t>(authority.data() - text.data());
  std::string stand_in(text.substr(0, authority_at + userinfo_end));
  stand_in += 'h';
  stand_in += text.substr(authority_at + userinfo_end + name.size());
  auto reparsed = boost::urls::parse_uri_reference(stand_in);
  if (!reparsed || reparsed->encoded_host() != "h") return std::nullopt;
  boost::urls::url u(*reparsed);
  u.set_encoded_host_name(name);
  return u;
}

// Reads a URI or a relative reference; when it has an authority, that authority ends where RFC
// 3986 says it does.
std::optional<boost::urls::url> parse_reference(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return std::nullopt;
  if (!parsed->has_authority()) return boost::urls::url(*parsed);
  const auto authority = authority_of(text);
  if (authority == parsed->encoded_authority()) return boost::urls::url(*parsed);
  return with_registered_name(text, authority);
}

}  // namespace

std::optional<boost::urls::url> parse_absolute_url(std::string_view text) {
  if (!boost::urls::parse_uri(text)) return std::nullopt;
  return parse_reference(text);
}

std::optional<boost::urls::url> resolve_url(const boost::urls::url_view_base& base, std::string_view reference) {
  try {
    // A reference with its own scheme or authority replaces the base's; it is read like any URL.
    if (boost::urls::parse_uri(reference)) {
      auto out = parse_absolute_url(reference);
      if (out) out->normalize_path();
      return out;
    }
    if (reference.starts_with("//")) {
      auto out = parse_absolute_url(std::string(base.scheme()) + ":" + std::string(reference));
      if (out) out->normalize_path();
      return out;
    }
    auto ref = boost::urls::parse_uri_reference(reference);
    if (!ref) return std::nullopt;
    // Boost.URL copies the base's authority by reading it again, which fails for a registered
    // name it would misread; it resolves against a stand-in name, and the real one is put back.
    boost::urls::url stand_in(base);
    const bool named = base.host_type() == boost::urls::host_type::name;
    if (named) stand_in.set_encoded_host_name("h");
    boost::urls::url out;
    if (!boost::urls::resolve(stand_in, *ref, out)) return std::nullopt;
    if (named) out.set_encoded_host_name(base.encoded_host_name());
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tovel
