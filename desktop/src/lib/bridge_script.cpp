#include "lib/bridge_script.hpp"

#include <nlohmann/json.hpp>

#include "lib/app_identity.hpp"

namespace tovel {

std::string bridge_script(std::string_view system, std::string_view version, std::string_view service_origin,
                          bool automation) {
  // Every value goes in as a JSON literal, so no text of the build can end the script early.
  const nlohmann::json info = {{"ipc", std::string(identity::kIpcOrigin) + "/"},
                               {"version", std::string(version)},
                               {"system", std::string(system)},
                               {"serverOrigin", std::string(service_origin)},
                               {"automation", automation}};
  const nlohmann::json scheme = std::string(identity::kAssetScheme) + ":";
  return "if (location.protocol === " + scheme.dump() + " && !(\"__TOVEL_HOST__\" in window)) {\n"
         "  Object.defineProperty(window, \"__TOVEL_HOST__\", {\n"
         "    value: Object.freeze(" + info.dump() + "),\n"
         "    enumerable: false, configurable: false, writable: false,\n"
         "  });\n"
         "}\n";
}

}  // namespace tovel
