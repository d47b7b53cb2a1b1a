/*
 * Tests for the keychain commands. `is_secret_key` decides which names are allowed. `ServicesHost`
 * sends `secret_get`, `secret_set` and `secret_delete` through a fake store that counts its calls
 * and can be set to fail. The tests check that refused names are rejected before the store is
 * reached, and that store errors come back as sentences the page can show.
 */
#include <gtest/gtest.h>

#include "host_services_host.hpp"
#include "secrets/secret_commands.hpp"

namespace tovel::secrets {
namespace {

using testing::ServicesHost;

// The accepted sample has a colon, hyphen, underscore and dot, and 128 characters is the longest
// name allowed. Names of 129 characters, the empty name, and names with a space, slash, non-ASCII
// byte, newline or `@` are all refused.
TEST(SecretKeys, TheKeyRule) {
  EXPECT_TRUE(is_secret_key("pickle-key:user_1.example"));
  EXPECT_TRUE(is_secret_key(std::string(128, 'k')));
  for (const std::string& bad : {std::string(129, 'k'), std::string(), std::string("a b"), std::string("a/b"),
                                std::string("caf\xc3\xa9"), std::string("a\nb"), std::string("a@b")}) {
    EXPECT_FALSE(is_secret_key(bad)) << bad;
  }
}

// A second set replaces the first value, so the get returns "two". Getting or deleting a missing
// key answers null rather than failing, so the delete repeated here succeeds both times.
TEST(SecretCommands, GetSetDeleteThroughTheStore) {
  ServicesHost h;
  EXPECT_EQ(h.call("secret_get", {{"key", "session-token"}}).json(), nullptr);
  EXPECT_EQ(h.call("secret_set", {{"key", "session-token"}, {"value", "one"}}).json(), nullptr);
  EXPECT_EQ(h.call("secret_set", {{"key", "session-token"}, {"value", "two"}}).json(), nullptr);
  EXPECT_EQ(h.call("secret_get", {{"key", "session-token"}}).json(), "two");
  EXPECT_EQ(h.call("secret_delete", {{"key", "session-token"}}).json(), nullptr);
  EXPECT_EQ(h.call("secret_delete", {{"key", "session-token"}}).json(), nullptr);
  EXPECT_EQ(h.call("secret_get", {{"key", "session-token"}}).json(), nullptr);
}

TEST(SecretCommands, RefusedKeysNeverReachTheStore) {
  ServicesHost h;
  // The store's call count is compared after the loop, which proves the name check runs before any
  // store access.
  const int before = h.secrets.calls;
  for (const std::string& bad : {std::string(129, 'k'), std::string(), std::string("a b"), std::string("a/b")}) {
    EXPECT_EQ(h.call("secret_get", {{"key", bad}}).failure_text(), "That keychain name is not allowed.");
    EXPECT_EQ(h.call("secret_set", {{"key", bad}, {"value", "v"}}).failure_text(), "That keychain name is not allowed.");
    EXPECT_EQ(h.call("secret_delete", {{"key", bad}}).failure_text(), "That keychain name is not allowed.");
  }
  EXPECT_EQ(h.secrets.calls, before);
}

TEST(SecretCommands, StoreFailuresReachThePageAsSentences) {
  ServicesHost h;
  // The store's own message gets the prefix "The system keyring failed: " and a final period,
  // giving the `expected` sentence below.
  h.secrets.broken = "The name org.freedesktop.secrets was not provided by any .service files";
  const std::string expected =
      "The system keyring failed: The name org.freedesktop.secrets was not provided by any .service files.";
  EXPECT_EQ(h.call("secret_get", {{"key", "k"}}).failure_text(), expected);
  EXPECT_EQ(h.call("secret_set", {{"key", "k"}, {"value", "v"}}).failure_text(), expected);
  EXPECT_EQ(h.call("secret_delete", {{"key", "k"}}).failure_text(), expected);
  // A host built with false has no reachable keyring, so the command gets a fixed sentence instead
  // of a wrapped store error.
  ServicesHost none(false);
  EXPECT_EQ(none.call("secret_get", {{"key", "k"}}).failure_text(), "Tovel could not reach the system keyring.");
}

}  // namespace
}  // namespace tovel::secrets
