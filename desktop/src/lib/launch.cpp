#include "lib/launch.hpp"

#include "lib/app_identity.hpp"
#include "lib/text.hpp"

namespace tovel {

bool is_deep_link(std::string_view arg) {
  const auto scheme = identity::kDeepLinkScheme;
  if (arg.size() <= scheme.size() || arg[scheme.size()] != ':') return false;
  return ascii_iequals(arg.substr(0, scheme.size()), scheme);
}

LaunchOptions parse_launch_args(const std::vector<std::string>& args, TestHooks hooks) {
  LaunchOptions out;
  for (const auto& a : args) {
    if (a == identity::kHiddenSwitch) {
      out.hidden = true;
    } else if (a == kAutomationSwitch) {
      // Automation hands the page to whoever speaks to the WebDriver port, and the test commands
      // answer the save dialog by themselves: a release build never offers either.
      out.automation = hooks == TestHooks::kPresent;
    } else if (is_deep_link(a)) {
      out.deep_links.push_back(a);
    }
  }
  return out;
}

}  // namespace tovel
