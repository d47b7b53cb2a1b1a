/*
 * Produces a normalised origin string for the service the host talks to and builds the start-up
 * network settings from it. parse_origin reads text through the URL reader and keeps only scheme,
 * host and port. default_server_origin prefers a valid TOVEL_SERVER_ORIGIN override in development
 * builds and otherwise uses the build value.
 */
#include "lib/server_origin.hpp"

#include "lib/build_config.hpp"
#include "lib/text.hpp"
#include "lib/url.hpp"

namespace tovel {

std::optional<std::string> parse_origin(std::string_view text) {
  auto url = parse_absolute_url(text);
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
      // An invalid override is ignored, and the build origin is used instead.
      if (auto origin = parse_origin(*v)) return *origin;
    }
  }
  // An invalid build origin gives an empty string, which means no service.
  return parse_origin(build_origin).value_or("");
}

NetworkSettings NetworkSettings::from_build(const std::function<std::optional<std::string>(const char*)>& env) {
  NetworkSettings out;
  out.service_origin = default_server_origin(build::kDevelopment, build::kDefaultServerOrigin, env);
  out.loopback_http = build::kDevelopment ? LoopbackHttp::kAllowed : LoopbackHttp::kRefused;
  return out;
}

}  // namespace tovel
