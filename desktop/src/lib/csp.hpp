#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovel {

// One directive of the content security policy with its sources in written order.
struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

// The deployment values the policy names. They come from the build settings.
struct CspHosts {
  std::string service_host;         // https and wss on every subdomain
  std::string storage_host;         // https on every subdomain
  std::string second_storage_host;  // https on the host itself
  std::string font_file_host;
  std::string font_style_host;
};

// The one table of the policy. Every page the host serves carries its text, and the connect-src
// sources are what the page learns through connect_sources, so the two can never disagree.
class ContentSecurityPolicy {
 public:
  explicit ContentSecurityPolicy(std::vector<CspDirective> directives);

  static ContentSecurityPolicy standard(const CspHosts& hosts);
  static ContentSecurityPolicy from_build_settings();

  // The header value: "name source source; name source".
  std::string header_value() const;
  // The sources of one directive in written order; empty when the policy lacks it.
  std::vector<std::string> sources_of(std::string_view directive) const;
  std::vector<std::string> connect_sources() const { return sources_of("connect-src"); }

  const std::vector<CspDirective>& directives() const { return directives_; }

 private:
  std::vector<CspDirective> directives_;
};

}  // namespace tovel
