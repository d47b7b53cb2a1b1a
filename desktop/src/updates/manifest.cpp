/*
 * Parses the JSON release manifest and checks an installer's Ed25519 signature. parse_manifest
 * validates the shape and the version and keeps each platform entry. verify_installer rebuilds the
 * signed message from the target, version and installer digest, then verifies it with the public
 * key.
 */
#include "updates/manifest.hpp"

#include <memory>
#include <nlohmann/json.hpp>

#include "lib/base64.hpp"
#include "lib/crypto.hpp"
#include "updates/semver.hpp"

namespace tovel::updates {

namespace {

using Json = nlohmann::json;

std::optional<std::string> text_member(const Json& object, const char* key, bool required,
                                       std::string* error) {
  auto it = object.find(key);
  // A null member is treated like a missing one. Optional members then come back as an empty text,
  // leaving nullopt to mean an error.
  if (it == object.end() || it->is_null()) {
    if (required) *error = std::string("the manifest has no ") + key;
    return required ? std::nullopt : std::optional<std::string>("");
  }
  if (!it->is_string()) {
    *error = std::string(key) + " is not a text";
    return std::nullopt;
  }
  return it->get<std::string>();
}


}  // namespace

std::variant<ReleaseManifest, std::string> parse_manifest(std::string_view text) {
  // The non-throwing parse form: invalid JSON yields a discarded value instead of an exception.
  const Json json = Json::parse(text.begin(), text.end(), nullptr, false);
  if (json.is_discarded()) return std::string("the manifest is not JSON");
  if (!json.is_object()) return std::string("the manifest is not an object");
  ReleaseManifest m;
  std::string error;
  auto version = text_member(json, "version", true, &error);
  if (!version) return error;
  if (!SemanticVersion::parse(*version)) return "the version " + *version + " is not a semantic version";
  m.version = *version;
  auto notes = text_member(json, "notes", false, &error);
  if (!notes) return error;
  m.notes = *notes;
  auto date = text_member(json, "pub_date", false, &error);
  if (!date) return error;
  m.pub_date = *date;
  auto platforms = json.find("platforms");
  if (platforms == json.end() || !platforms->is_object()) return std::string("the manifest has no platforms");
  // An empty platforms object is accepted and gives a manifest with no builds.
  for (const auto& [target, entry] : platforms->items()) {
    if (!entry.is_object()) return "the entry for " + target + " is not an object";
    auto signature = text_member(entry, "signature", true, &error);
    // The error gains the target, as in "the manifest has no url for linux-x86_64".
    if (!signature) return error + " for " + target;
    auto url = text_member(entry, "url", true, &error);
    if (!url) return error + " for " + target;
    m.platforms[target] = PlatformRelease{*signature, *url};
  }
  return m;
}

std::string signed_message(std::string_view target, std::string_view version, const Bytes& installer) {
  const auto digest = crypto::sha256(installer);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    // High nibble, then low nibble: a byte 0xa7 becomes "a7", and a 32-byte digest becomes 64
    // characters.
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return "tovel.update.v1\n" + std::string(target) + "\n" + std::string(version) + "\n" + hex;
}


Verdict verify_installer(std::string_view public_key, std::string_view signature,
                         std::string_view target, std::string_view version, const Bytes& installer) {
  // The decoders are asked for 32 key bytes and 64 signature bytes, the sizes the fixed-extent
  // spans below take.
  auto key = decode_base64_exact(public_key, 32);
  if (!key) return Verdict::kNoKey;
  auto sig = decode_base64_exact(signature, 64);
  // A signature that does not decode is reported the same way as one that fails verification.
  if (!sig) return Verdict::kBadSignature;
  const auto message = signed_message(target, version, installer);
  const bool ok = crypto::ed25519_verify(std::span<const std::uint8_t, 32>(key->data(), 32),
                                         std::span<const std::uint8_t, 64>(sig->data(), 64),
                                         {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()});
  return ok ? Verdict::kValid : Verdict::kBadSignature;
}

}  // namespace tovel::updates
