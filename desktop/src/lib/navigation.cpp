#include "lib/navigation.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <string>

#include "lib/app_identity.hpp"
#include "lib/text.hpp"

namespace tovel {

NavigationDecision decide_navigation(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return NavigationDecision::kRefuse;
  const std::string scheme = ascii_lower(parsed->scheme());

  if (scheme == "blob" || scheme == "data" || scheme == "about" ||
      scheme == identity::kAssetScheme) {
    return NavigationDecision::kAllow;
  }
  // Plain web addresses would be allowed only on the page's own origin. This host serves the
  // client from its own scheme, never over http, so every http and https navigation leaves the
  // window and goes to the user's browser.
  if (scheme == "http" || scheme == "https" || scheme == "mailto") {
    return NavigationDecision::kOpenExternally;
  }
  return NavigationDecision::kRefuse;
}

}  // namespace tovel
