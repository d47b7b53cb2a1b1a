/*
 * Checks which URLs the window may load itself, which it hands to the system and which it refuses,
 * and that the Content-Security-Policy header and its connect-src list come from one directive
 * table.
 */
#include <gtest/gtest.h>

#include "lib/csp.hpp"
#include "lib/navigation.hpp"

namespace tovel {
namespace {

TEST(Navigation, DecidesByScheme) {
  using D = NavigationDecision;
  struct Case {
    const char* url;
    D decision;
  } cases[] = {
      {"tovel-app://localhost/index.html", D::kAllow},
      {"tovel-app://localhost/chats/1", D::kAllow},
      {"about:blank", D::kAllow},
      {"blob:tovel-app://localhost/0b6c-41", D::kAllow},
      {"data:text/html,hi", D::kAllow},
      {"https://example.com/page", D::kOpenExternally},
      {"HTTP://example.com/", D::kOpenExternally},
      {"http://localhost:5173/", D::kOpenExternally},
      {"mailto:someone@example.com", D::kOpenExternally},
      {"file:///etc/passwd", D::kRefuse},
      {"tovel:chat/42", D::kRefuse},
      {"ipc://localhost/secret_get", D::kRefuse},
      {"javascript:alert(1)", D::kRefuse},
      {"not a url", D::kRefuse},
      {"", D::kRefuse},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_navigation(c.url), c.decision) << c.url;
}

// The service host appears in the header as https and wss wildcard subdomains, the storage host as
// an https wildcard, and the second storage host as one exact host.
ContentSecurityPolicy example_policy() {
  return ContentSecurityPolicy::standard({.service_host = "tovel.test",
                                          .storage_host = "store.test",
                                          .second_storage_host = "files.test",
                                          .font_file_host = "fonts.test",
                                          .font_style_host = "css.test"});
}

TEST(ContentSecurityPolicy, HeaderTextFollowsTheTable) {
  // The expected text lists the directives in name order, joined by "; ", with no separator after
  // the last.
  EXPECT_EQ(example_policy().header_value(),
            "base-uri 'self'; "
            "connect-src 'self' ipc: ipc://localhost https://*.tovel.test wss://*.tovel.test "
            "https://*.store.test https://files.test http://localhost:* ws://localhost:* "
            "http://127.0.0.1:* ws://127.0.0.1:*; "
            "default-src 'self'; font-src 'self' https://fonts.test; form-action 'self'; "
            "frame-src 'none'; img-src 'self' data: blob: https:; "
            "media-src 'self' data: blob: mediastream: tovel-media: http://127.0.0.1:*; "
            "object-src 'none'; script-src 'self' 'wasm-unsafe-eval'; "
            "style-src 'self' 'unsafe-inline' https://css.test; worker-src 'self' blob:");
}

TEST(ContentSecurityPolicy, ConnectSourcesAreTheDirectivesSourcesInOrder) {
  const auto policy = example_policy();
  const auto sources = policy.connect_sources();
  ASSERT_GE(sources.size(), 3u);
  EXPECT_EQ(sources[0], "'self'");
  EXPECT_EQ(sources[1], "ipc:");
  // The same list the header carries, so the two can never disagree.
  std::string joined = "connect-src";
  for (const auto& s : sources) joined += " " + s;
  // The trailing ";" makes the match end where the directive ends, so a list missing its last
  // sources would not pass.
  EXPECT_NE(policy.header_value().find(joined + ";"), std::string::npos);

  // Without a connect-src directive the list is empty; default-src's sources are not used in its
  // place.
  ContentSecurityPolicy no_connect(std::vector<CspDirective>{{"default-src", {"'self'"}}});
  EXPECT_TRUE(no_connect.connect_sources().empty());
}

}  // namespace
}  // namespace tovel
