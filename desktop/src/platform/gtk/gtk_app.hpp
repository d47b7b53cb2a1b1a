#pragma once

#include "lib/host.hpp"

namespace tovel::gtk {

// Runs the host on GTK and WebKitGTK until it quits; returns the process's exit status.
int run(int argc, char** argv, Description description);

}  // namespace tovel::gtk
