/*
 * Tests origin parsing and the choice of the default server origin. `parse_origin` accepts only a
 * bare http or https origin and returns it with a lowercase host and no trailing slash.
 * `default_server_origin` takes a development flag, a fallback and an environment lookup.
 */
#include <gtest/gtest.h>

#include "lib/server_origin.hpp"

namespace tovel {
namespace {

// A host is lowercased, a lone trailing slash is dropped, and a port or bracketed IPv6 host is
// kept. Any path, user part or query, any scheme other than http or https, a missing scheme and
// empty text each give no origin.
TEST(ServerOrigin, ParsesOnlyWebOrigins) {
  struct Case {
    const char* text;
    std::optional<std::string> origin;
  } cases[] = {
      {"http://127.0.0.1:8787", "http://127.0.0.1:8787"},
      {"https://Chat.Example.COM/", "https://chat.example.com"},
      {"https://[::1]:9000", "https://[::1]:9000"},
      {"https://example.com/path", std::nullopt},
      {"https://user@example.com", std::nullopt},
      {"https://example.com?x=1", std::nullopt},
      {"ftp://example.com", std::nullopt},
      {"example.com", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_origin(c.text), c.origin) << c.text;
}

TEST(ServerOrigin, OnlyDevelopmentBuildsTakeTheSetting) {
  // Builds a lookup that returns `value` for every name asked, or nothing when `value` is null,
  // which stands for an unset variable.
  auto env = [](const char* value) {
    return [value](const char*) -> std::optional<std::string> {
      return value ? std::optional<std::string>(value) : std::nullopt;
    };
  };
  EXPECT_EQ(default_server_origin(true, "https://a.test", env("http://127.0.0.1:9")), "http://127.0.0.1:9");
  EXPECT_EQ(default_server_origin(false, "https://a.test", env("http://127.0.0.1:9")), "https://a.test");
  EXPECT_EQ(default_server_origin(true, "https://a.test", env("not an origin")), "https://a.test");
  EXPECT_EQ(default_server_origin(true, "https://a.test", env(nullptr)), "https://a.test");
}

}  // namespace
}  // namespace tovel
