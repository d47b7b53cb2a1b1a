// Feeds arbitrary bytes to everything the update check reads from the network or from the user's
// folders: release manifests, version texts, signatures and keys, autostart entries, and the share
// command's arguments. Nothing may crash, and what parses must keep the rules it was parsed by.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/base64.hpp"
#include "share/share.hpp"
#include "platform/linux/desktop_entry.hpp"
#include "updates/manifest.hpp"
#include "updates/semver.hpp"

using namespace tovel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  auto parsed = updates::parse_manifest(text);
  if (auto* m = std::get_if<updates::ReleaseManifest>(&parsed)) {
    auto version = updates::SemanticVersion::parse(m->version);
    if (!version) std::abort();  // a manifest is accepted only with a semantic version
    if (updates::is_newer(m->version, m->version)) std::abort();
    for (const auto& [target, release] : m->platforms) {
      const updates::Bytes installer(release.url.begin(), release.url.end());
      // Without a valid key nothing verifies; with a made-up signature nothing verifies either.
      if (updates::verify_installer("", release.signature, target, m->version, installer) !=
          updates::Verdict::kNoKey) {
        std::abort();
      }
    }
  }

  // Versions: the order is a strict weak order on whatever parses.
  const auto half = text.size() / 2;
  const std::string a = text.substr(0, half), b = text.substr(half);
  auto va = updates::SemanticVersion::parse(a), vb = updates::SemanticVersion::parse(b);
  if (va && vb) {
    if (updates::is_newer(a, b) && updates::is_newer(b, a)) std::abort();
    if ((*va == *vb) != (!updates::is_newer(a, b) && !updates::is_newer(b, a))) std::abort();
  }

  for (std::size_t n : {32u, 64u}) {
    if (auto bytes = tovel::decode_base64_exact(text, n); bytes && bytes->size() != n) std::abort();
  }

  linux_os::autostart_entry_enabled(text);
  if (auto entry = linux_os::autostart_entry_text(text); entry && !linux_os::autostart_entry_enabled(*entry)) std::abort();

  auto json = Json::parse(text, nullptr, false);
  if (!json.is_discarded() && json.is_object()) {
    try {
      auto shared = share::share_data_from(Args("share", json));
      if (shared.title.empty()) std::abort();
      if (shared.url && shared.url->find_first_not_of(" \t\n\v\f\r") == std::string::npos) std::abort();
    } catch (const ArgumentError&) {
    }
  }
  return 0;
}
