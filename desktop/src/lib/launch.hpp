#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/build_config.hpp"

namespace tovel {

// What the command line asks of this process.
struct LaunchOptions {
  bool hidden = false;      // --hidden: start with the window closed (login start passes it)
  // --automation: WebKit's WebDriver drives the web view, and the test-only commands exist
  // (test_echo, test_stream, test_save_answer). Only a build with test hooks honours it.
  bool automation = false;
  std::vector<std::string> deep_links;  // every argument that is a tovel: URL, in order
};

// Whether this build carries the hooks that tests drive the host with (the CMake option
// TOVEL_TEST_HOOKS); a release build does not, and then --automation means nothing.
enum class TestHooks { kAbsent, kPresent };
inline constexpr TestHooks kBuildTestHooks = build::kTestHooks ? TestHooks::kPresent : TestHooks::kAbsent;

inline constexpr std::string_view kAutomationSwitch = "--automation";

// args excludes the program name.
LaunchOptions parse_launch_args(const std::vector<std::string>& args, TestHooks hooks = kBuildTestHooks);

bool is_deep_link(std::string_view arg);

}  // namespace tovel
