#include "lib/server_origin.hpp"

#include <boost/url/parse.hpp>

#include "lib/text.hpp"

namespace tovel {

std::optional<std::string> parse_origin(std::string_view text) {
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url) return std::nullopt;
  const std::string scheme = ascii_lower(url->scheme());
  if ((scheme != "http" && scheme != "https") || !url->has_authority() || url->host().empty() ||
      url->has_userinfo() || url->has_query() || url->has_fragment() ||
      !(url->path().empty() || url->path() == "/")) {
    return std::nullopt;
  }
  return scheme + "://" + ascii_lower(url->encoded_host_and_port());
}

std::string default_server_origin(bool development_build, std::string_view build_origin,
                                  const std::function<std::optional<std::string>(const char*)>& env) {
  if (development_build) {
    if (auto v = env("TOVEL_SERVER_ORIGIN")) {
      if (auto origin = parse_origin(*v)) return *origin;
    }
  }
  return parse_origin(build_origin).value_or("");
}

}  // namespace tovel
