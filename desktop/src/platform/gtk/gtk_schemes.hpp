#pragma once

#include <webkit2/webkit2.h>

#include "lib/host.hpp"

namespace tovel::gtk {

// Registers the client's own scheme (the embedded files, served with the security policy) and
// the command scheme (the bridge) on the web context.
void register_schemes(WebKitWebContext* context, Host& host);

}  // namespace tovel::gtk
