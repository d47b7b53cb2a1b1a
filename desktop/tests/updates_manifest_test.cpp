/*
 * Tests the pure update logic: semantic-version parsing and ordering, release manifest parsing,
 * installer signature checks, the exact message that gets signed, and strict Base64 decoding.
 * Signatures come from testing::SigningKey, which signs a target, a version and installer bytes
 * together, and verify_installer must reject any change to one of those three, to the key or to
 * the signature text. Failures are reported as variant alternatives holding an error text, or as
 * Verdict values, and the tests check which alternative or verdict comes back.
 */
#include <gtest/gtest.h>

#include "lib/base64.hpp"
#include "life_fakes.hpp"
#include "updates/manifest.hpp"
#include "updates/semver.hpp"

namespace tovel::updates {
namespace {

TEST(SemanticVersions, OrderByPrecedence) {
  // Each is older than the next.
  const char* ordered[] = {"0.9.9",       "1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta",  "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",
                           "1.0.0",       "1.0.1",            "1.2.0",         "1.10.0",
                           "2.0.0",       "18446744073709551615.0.0"};
  // Writing the bound as i + 1 < size avoids unsigned wrap-around; the 14 entries give 13 adjacent
  // pairs, each checked in both directions.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    // The largest entry is the biggest value a 64-bit unsigned component holds; one more than it
    // appears in the rejected list below.
    EXPECT_TRUE(is_newer(ordered[i + 1], ordered[i])) << ordered[i + 1] << " > " << ordered[i];
    EXPECT_FALSE(is_newer(ordered[i], ordered[i + 1])) << ordered[i] << " > " << ordered[i + 1];
  }
  EXPECT_FALSE(is_newer("1.0.0+build.7", "1.0.0"));  // build data does not count
  EXPECT_FALSE(is_newer("1.0.0", "1.0.0"));
}

TEST(SemanticVersions, RejectWhatIsNotOne) {
  // Rejected cases include missing or extra components, leading zeros, a "v" prefix, empty or
  // underscored identifiers, a numeric pre-release with a leading zero, surrounding spaces, and
  // components that overflow 64 bits.
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.00.0", "v1.0.0", "1.0.0-", "1.0.0-a..b",
                          "1.0.0-01", "1.0.0+", "1.0.0-a_b", " 1.0.0", "1.0.0 ", "18446744073709551616.0.0",
                          "99999999999999999999.0.0"}) {
    EXPECT_FALSE(SemanticVersion::parse(bad)) << '"' << bad << '"';
  }
  // A pre-release and build data together, with numeric and alphanumeric identifiers, parse.
  EXPECT_TRUE(SemanticVersion::parse("1.0.0-0.3.7+exp.sha.5114f85"));
  // Texts that are not versions can only be told apart.
  EXPECT_TRUE(is_newer("nightly-2", "nightly-1"));
  // Two identical non-version texts are not newer than each other.
  EXPECT_FALSE(is_newer("nightly", "nightly"));
}

TEST(ReleaseManifests, ParseTheirFields) {
  // Unknown fields such as "extra" and platform fields such as "size" are accepted rather than
  // refused.
  auto parsed = parse_manifest(R"({"version":"1.4.0","notes":"Fixes","pub_date":"2026-05-01T10:00:00Z",
      "platforms":{"linux-x86_64":{"signature":"s","url":"https://d.test/a"},
                   "windows-x86_64":{"signature":"t","url":"https://d.test/b","size":3}},"extra":true})");
  ASSERT_TRUE(std::holds_alternative<ReleaseManifest>(parsed)) << std::get<std::string>(parsed);
  auto& m = std::get<ReleaseManifest>(parsed);
  EXPECT_EQ(m.version, "1.4.0");
  EXPECT_EQ(m.notes, "Fixes");
  EXPECT_EQ(m.pub_date, "2026-05-01T10:00:00Z");
  // Asserting the count first guards the operator[] lookups below, which would insert an empty
  // entry for a missing key.
  ASSERT_EQ(m.platforms.size(), 2u);
  EXPECT_EQ(m.platforms["linux-x86_64"].url, "https://d.test/a");
  EXPECT_EQ(m.platforms["windows-x86_64"].signature, "t");
}

TEST(ReleaseManifests, MalformedOnesAreFailures) {
  // Each text is wrong in at least one way: not JSON, not an object, a missing or non-string or
  // non-version "version", missing or non-object platforms, a non-string notes field, a platform
  // entry that is not an object, a missing signature, or a null url.
  const char* table[] = {
      "",
      "not json",
      "[]",
      R"({"platforms":{}})",
      R"({"version":1,"platforms":{}})",
      R"({"version":"latest","platforms":{}})",
      R"({"version":"1.4.0"})",
      R"({"version":"1.4.0","platforms":[]})",
      R"({"version":"1.4.0","notes":5,"platforms":{}})",
      R"({"version":"1.4.0","platforms":{"linux-x86_64":"https://d.test/a"}})",
      R"({"version":"1.4.0","platforms":{"linux-x86_64":{"url":"https://d.test/a"}}})",
      R"({"version":"1.4.0","platforms":{"linux-x86_64":{"signature":"s","url":null}}})",
      R"({"version":"1.4.0","platforms":{"linux-x86_64":{"signature":"s","url":"u"}})",
  };
  for (const char* text : table) {
    EXPECT_TRUE(std::holds_alternative<std::string>(parse_manifest(text))) << text;
  }
}

TEST(InstallerSignatures, BindTheInstallerTheVersionAndTheTarget) {
  testing::SigningKey key;
  const auto installer = testing::bytes("the new program");
  const auto signature = key.sign("linux-x86_64", "1.4.0", installer);
  // 86 Base64 characters carry at most 64 bytes (516 bits) and 43 carry at most 32 (258 bits).
  ASSERT_EQ(signature.size(), 86u);
  ASSERT_EQ(key.public_key().size(), 43u);
  EXPECT_EQ(verify_installer(key.public_key(), signature, "linux-x86_64", "1.4.0", installer), Verdict::kValid);

  auto tampered = installer;
  // Flips the lowest bit of the fourth byte, the smallest change to the signed content.
  tampered[3] ^= 1;
  testing::SigningKey other;
  std::string flipped = signature;
  // The ternary guarantees the character really changes, whatever it was.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    Verdict verdict;
  };
  // Each verdict is computed when the table is built; the loop only compares results.
  const std::pair<Case, Verdict> table[] = {
      {{"a tampered installer", verify_installer(key.public_key(), signature, "linux-x86_64", "1.4.0", tampered)},
       Verdict::kBadSignature},
      {{"the wrong key", verify_installer(other.public_key(), signature, "linux-x86_64", "1.4.0", installer)},
       Verdict::kBadSignature},
      {{"a version that was not signed", verify_installer(key.public_key(), signature, "linux-x86_64", "1.5.0", installer)},
       Verdict::kBadSignature},
      {{"another system's target", verify_installer(key.public_key(), signature, "windows-x86_64", "1.4.0", installer)},
       Verdict::kBadSignature},
      {{"a changed signature", verify_installer(key.public_key(), flipped, "linux-x86_64", "1.4.0", installer)},
       Verdict::kBadSignature},
      {{"a padded signature", verify_installer(key.public_key(), signature + "==", "linux-x86_64", "1.4.0", installer)},
       Verdict::kBadSignature},
      {{"no signature", verify_installer(key.public_key(), "", "linux-x86_64", "1.4.0", installer)},
       Verdict::kBadSignature},
      {{"no key", verify_installer("", signature, "linux-x86_64", "1.4.0", installer)}, Verdict::kNoKey},
      {{"a key that is not Base64", verify_installer(std::string(43, '*'), signature, "linux-x86_64", "1.4.0", installer)},
       Verdict::kNoKey},
  };
  for (const auto& [c, expected] : table) EXPECT_EQ(c.verdict, expected) << c.what;
}

TEST(InstallerSignatures, SignTheDocumentedMessage) {
  // The release tooling signs exactly this text; the SHA-256 is that of "abc".
  EXPECT_EQ(signed_message("linux-x86_64", "1.4.0", testing::bytes("abc")),
            "tovel.update.v1\nlinux-x86_64\n1.4.0\n"
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(InstallerSignatures, Base64IsStrict) {
  EXPECT_EQ(decode_base64_exact("AAEC", 3), (Bytes{0, 1, 2}));
  // Three characters hold 18 bits, giving 2 bytes with 2 bits left over, which must be zero.
  EXPECT_EQ(decode_base64_exact("AAE", 2), (Bytes{0, 1}));
  EXPECT_FALSE(decode_base64_exact("AAF", 2));  // stray low bits: a second spelling of the same bytes
  // Padding is refused even where the decoded bytes would match.
  EXPECT_FALSE(decode_base64_exact("AAE=", 2));
  // "-" is outside the standard alphabet and is rejected.
  EXPECT_FALSE(decode_base64_exact("AA-C", 3));
}

}  // namespace
}  // namespace tovel::updates
