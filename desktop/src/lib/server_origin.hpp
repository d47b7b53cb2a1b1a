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

// Whether plain http may reach localhost and 127.0.0.1 on any port. Only a development build
// allows it (a service, a storage or a test server on the developer's machine); otherwise plain
// http reaches nothing but the service origin itself.
enum class LoopbackHttp { kRefused, kAllowed };

// Where the host's own requests may go, fixed at start-up: the fetch proxy and the media stream
// server's storage client both follow it.
struct NetworkSettings {
  std::string service_origin;  // empty: this build names no service
  LoopbackHttp loopback_http = LoopbackHttp::kRefused;
  // A file of certificates trusted instead of the system's. Only a build with test hooks, driven
  // by a test, sets it (for test servers with their own certificates); empty: the system's.
  std::string ca_file;

  // The build's settings: its service origin (in a development build TOVEL_SERVER_ORIGIN may
  // replace it) and loopback for development builds.
  static NetworkSettings from_build(const std::function<std::optional<std::string>(const char*)>& env);
};

}  // namespace tovel
