#pragma once

#include <string_view>

namespace tovel {

enum class NavigationDecision {
  kAllow,           // the web view goes there
  kRefuse,          // the web view stays where it is
  kOpenExternally,  // the web view stays, and the system's default handler gets the URL
};

// Decides a top-level navigation of the web view. Only the client's own files, blank pages and
// in-memory documents load inside the window; web and mail links go to the user's browser or mail
// program, and everything else goes nowhere.
NavigationDecision decide_navigation(std::string_view url);

}  // namespace tovel
