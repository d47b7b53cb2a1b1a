// Feeds arbitrary x-tovel-fetch values through the request description decoder and the request
// rules: nothing may crash, and whatever passes must obey the address and header rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/fetch_request.hpp"
#include "lib/headers.hpp"

using namespace tovel;
using namespace tovel::http;

namespace {

// The rule of a release build whose service is on plain http: the strictest case that still lets
// plain http through somewhere.
const AddressRule kRule(NetworkSettings{.service_origin = "http://127.0.0.1:8787"});

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  RequestHeaders headers{{"x-tovel-fetch", value}};
  const auto text = headers.text("x-tovel-fetch");
  if (!text) return 0;
  const auto description = decode_fetch_description(*text);
  // The decoded JSON itself, without the percent-encoding, reaches the same checks.
  const auto direct = decode_fetch_description(percent_decode(value).value_or(value));
  for (const auto* d : {&description, &direct}) {
    if (!*d) continue;
    auto checked = check_request(**d, kRule);
    if (auto* ok = std::get_if<CheckedRequest>(&checked)) {
      if (!kRule.allows(ok->address) || !is_method_token(ok->method)) std::abort();
      // Plain http passes only to the service itself.
      const auto& a = ok->address;
      if (a.scheme == "http" && (a.host != "127.0.0.1" || a.port != 8787)) std::abort();
      for (const auto& [name, v] : ok->headers) {
        if (is_refused_header(name) || !is_header_name(name) || !is_header_value(v)) std::abort();
        if (v.find('\r') != std::string::npos || v.find('\n') != std::string::npos) std::abort();
      }
    }
    if (auto next = resolve_location((*d)->url, (*d)->method)) parse_address(*next);
  }
  return 0;
}
