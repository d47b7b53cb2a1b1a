#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovel {

// What the command line asks of this process.
struct LaunchOptions {
  bool hidden = false;      // --hidden: start with the window closed (login start passes it)
  bool automation = false;  // --automation: let WebKit's WebDriver drive the web view (tests)
  std::vector<std::string> deep_links;  // every argument that is a tovel: URL, in order
};

// args excludes the program name.
LaunchOptions parse_launch_args(const std::vector<std::string>& args);

bool is_deep_link(std::string_view arg);

}  // namespace tovel
