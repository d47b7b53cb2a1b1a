#pragma once

#include "lib/host.hpp"

namespace tovel::win32 {

// The Windows program: single instance, the WebView2 window, and the message loop until the
// window is closed. Returns the process's exit status.
int run(Description description);

}  // namespace tovel::win32
