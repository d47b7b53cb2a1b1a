#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovel::updates {

using Bytes = std::vector<std::uint8_t>;

// One system's build of a release: where its installer is and the installer's signature.
struct PlatformRelease {
  std::string signature;  // Ed25519, unpadded standard Base64 (86 characters)
  std::string url;
};

// The release manifest the update endpoint serves:
//   {"version": "1.4.0", "notes": "...", "pub_date": "2026-05-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"signature": "...", "url": "https://..."}}}
struct ReleaseManifest {
  std::string version;  // a semantic version
  std::string notes;
  std::string pub_date;
  std::map<std::string, PlatformRelease> platforms;
};

// Reads a manifest. A failure is a short reason for the log, never shown to the user.
std::variant<ReleaseManifest, std::string> parse_manifest(std::string_view json);

// What an installer's signature covers: the label, the build target, the version and the
// installer's SHA-256, joined by line feeds:
//   "tovel.update.v1\n" + target + "\n" + version + "\n" + lowercase hex SHA-256 of the installer
// Binding the version and target means a genuine installer cannot be passed off as another
// release (for example an old one with known faults as a new one) or as another system's build.
std::string signed_message(std::string_view target, std::string_view version, const Bytes& installer);


enum class Verdict {
  kValid,
  kNoKey,         // this copy was built without a public key: it never installs anything
  kBadSignature,  // not a signature over this installer, version and target by the key
};

// Checks an installer against its signature with the Ed25519 public key given as unpadded
// standard Base64 (43 characters). A key that is empty or does not decode counts as no key.
Verdict verify_installer(std::string_view public_key, std::string_view signature,
                         std::string_view target, std::string_view version, const Bytes& installer);

}  // namespace tovel::updates
