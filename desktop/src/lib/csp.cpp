/*
 * Builds the page's content security policy as an ordered table of directives and turns it into
 * header text. standard fills a fixed table from five deployment hosts, and from_build_settings
 * supplies those hosts from the build constants. header_value and sources_of both read back the
 * same vector, so the served header and the connect sources handed to the page come from one
 * place.
 */
#include "lib/csp.hpp"

#include "lib/app_identity.hpp"
#include "lib/build_config.hpp"

namespace tovel {

ContentSecurityPolicy::ContentSecurityPolicy(std::vector<CspDirective> directives)
    : directives_(std::move(directives)) {}

ContentSecurityPolicy ContentSecurityPolicy::standard(const CspHosts& h) {
  const std::string ipc_origin{identity::kIpcOrigin};
  // The media stream server listens on a random loopback port, so its local origin is the
  // loopback address with any port.
  const std::string media_origin = "http://127.0.0.1:*";
  return ContentSecurityPolicy({
      {"base-uri", {"'self'"}},
      {"connect-src",
       {"'self'", "ipc:", ipc_origin, "https://*." + h.service_host, "wss://*." + h.service_host,
        "https://*." + h.storage_host, "https://" + h.second_storage_host, "http://localhost:*",
        "ws://localhost:*", "http://127.0.0.1:*", "ws://127.0.0.1:*"}},
      {"default-src", {"'self'"}},
      {"font-src", {"'self'", "https://" + h.font_file_host}},
      {"form-action", {"'self'"}},
      {"frame-src", {"'none'"}},
      {"img-src", {"'self'", "data:", "blob:", "https:"}},
      {"media-src",
       {"'self'", "data:", "blob:", "mediastream:", std::string(identity::kMediaScheme) + ":",
        media_origin}},
      {"object-src", {"'none'"}},
      {"script-src", {"'self'", "'wasm-unsafe-eval'"}},
      {"style-src", {"'self'", "'unsafe-inline'", "https://" + h.font_style_host}},
      {"worker-src", {"'self'", "blob:"}},
  });
}

ContentSecurityPolicy ContentSecurityPolicy::from_build_settings() {
  return standard(CspHosts{
      .service_host = std::string(build::kServiceHost),
      .storage_host = std::string(build::kStorageHost),
      .second_storage_host = std::string(build::kSecondStorageHost),
      .font_file_host = std::string(build::kFontFileHost),
      .font_style_host = std::string(build::kFontStyleHost),
  });
}

std::string ContentSecurityPolicy::header_value() const {
  std::string out;
  for (const auto& d : directives_) {
    // The separator goes only between directives, so {a: x y} followed by {b: no sources} gives "a
    // x y; b", with no trailing "; " and a bare name for an empty directive.
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

std::vector<std::string> ContentSecurityPolicy::sources_of(std::string_view directive) const {
  for (const auto& d : directives_) {
    // Names compare exactly, and the first matching directive wins.
    if (d.name == directive) return d.sources;
  }
  return {};
}

}  // namespace tovel
