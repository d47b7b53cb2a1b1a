#pragma once

#include <string>
#include <string_view>

namespace tovel {

// The script every backend runs in the client's pages before any of the page's own: it tells the
// page that it runs inside the host (the bridge's page half reads window.__TOVEL_HOST__), where the
// command scheme is, and which system and build this is. Other pages get nothing.
std::string bridge_script(std::string_view system, std::string_view version, std::string_view service_origin,
                          bool automation);

}  // namespace tovel
