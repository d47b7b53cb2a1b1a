#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovel {

// The scheme, host and port of an http or https URL with nothing after them but an optional "/";
// empty for anything else.
std::optional<std::string> parse_origin(std::string_view text);

// The service origin the client uses by default: the build's fixed origin, or in a development
// build the TOVEL_SERVER_ORIGIN environment setting when it holds a valid origin.
std::string default_server_origin(bool development_build, std::string_view build_origin,
                                  const std::function<std::optional<std::string>(const char*)>& env);

}  // namespace tovel
