/*
 * Checks how custom-scheme requests are answered: how the path is taken from the URL, how embedded
 * assets are served with their type and policy, when command requests are refused, how command
 * outcomes become HTTP answers, and which values the injected bridge script carries.
 */
#include <gtest/gtest.h>

#include "lib/bridge_script.hpp"
#include "lib/host.hpp"
#include "lib/scheme_responses.hpp"
#include "test_support.hpp"

namespace tovel {
namespace {

using testing::brotli;

std::string header(const SchemeResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "<none>";
}

// Percent escapes are decoded, query and fragment are dropped, an absent path becomes "/", and
// broken escapes are left as they are.
TEST(SchemeResponses, PathIsDecodedWithoutQueryOrFragment) {
  const struct {
    const char* url;
    const char* path;
  } cases[] = {
      {"tovel-app://localhost/index.html", "/index.html"},
      {"tovel-app://localhost/chats/a%20b?x=1#top", "/chats/a b"},
      {"tovel-app://localhost", "/"},
      {"tovel-app://localhost?x", "/"},
      {"ipc://localhost/save_begin", "/save_begin"},
      {"tovel-app://localhost/%2", "/%2"},     // a cut-off escape stays as it is
      {"tovel-app://localhost/%zz1", "/%zz1"},  // so does one that is not hex
      {"tovel-app:/x", "/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(scheme_path(c.url), c.path) << c.url;
}

TEST(SchemeResponses, AssetCarriesTypeAndPolicyAndFallsBackToTheStartPage) {
  // Assets are stored brotli-compressed together with their plain length: 12 for "<p>start</p>"
  // and 6 for "body{}".
  std::vector<Bytes> blobs{brotli("<p>start</p>"), brotli("body{}")};
  std::vector<EmbeddedAsset> entries{{"/index.html", blobs[0].data(), blobs[0].size(), 12},
                                     {"/app.css", blobs[1].data(), blobs[1].size(), 6}};
  Description d{AssetTable(entries), ContentSecurityPolicy(std::vector<CspDirective>{{"default-src", {"'self'"}}}), {}};

  auto css = asset_response(d, "/app.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->status, 200);
  EXPECT_EQ(css->content_type(), "text/css");
  EXPECT_EQ(std::string(css->body.begin(), css->body.end()), "body{}");
  EXPECT_EQ(header(*css, "Content-Security-Policy"), "default-src 'self'");
  EXPECT_EQ(header(*css, "X-Content-Type-Options"), "nosniff");
  // "Content-Type: text/css" is 22 characters, so 23 takes in the "\r" and shows that the header
  // block starts with the type and uses CRLF line ends.
  EXPECT_EQ(css->header_block().substr(0, 23), "Content-Type: text/css\r");

  // A path with no asset is given the start page, so app routes load index.html.
  auto route = asset_response(d, "/chats/42");
  ASSERT_TRUE(route);
  EXPECT_EQ(std::string(route->body.begin(), route->body.end()), "<p>start</p>");

  Description empty{AssetTable({}), ContentSecurityPolicy(std::vector<CspDirective>{}), {}};
  // With no start page in the table there is nothing to fall back to, and no response is made.
  EXPECT_FALSE(asset_response(empty, "/index.html"));
}

TEST(SchemeResponses, CommandsAreRefusedOutsideOwnPagesAndWithoutPost) {
  const std::string page = "tovel-app://localhost/index.html";
  // A missing optional means the command is accepted: from the app's own page with POST, with no
  // Origin or with the app's origin.
  EXPECT_EQ(refuse_command(page, std::nullopt, "POST"), std::nullopt);
  EXPECT_EQ(refuse_command(page, "tovel-app://localhost", "POST"), std::nullopt);
  // A host that only begins with "localhost", an empty page and an Origin of "null" are refused as
  // foreign.
  const struct {
    std::string page;
    std::optional<std::string_view> origin;
    const char* method;
    const char* refusal;
  } refused[] = {
      {"https://evil.example/", std::nullopt, "POST", "Tovel answers only its own pages."},
      {"tovel-app://localhost.evil/", std::nullopt, "POST", "Tovel answers only its own pages."},
      {"", std::nullopt, "POST", "Tovel answers only its own pages."},
      {page, "https://evil.example", "POST", "Tovel answers only its own pages."},
      {page, "null", "POST", "Tovel answers only its own pages."},
      {page, std::nullopt, "GET", "Commands are sent with POST."},
  };
  for (const auto& c : refused) EXPECT_EQ(refuse_command(c.page, c.origin, c.method), c.refusal) << c.page;
  // A leading slash is dropped, and a name without one is kept as it is.
  EXPECT_EQ(command_name("/save_begin"), "save_begin");
  EXPECT_EQ(command_name("save_begin"), "save_begin");
}

TEST(SchemeResponses, OutcomesBecomeTheBridgesAnswers) {
  // JSON outcomes are serialized compactly and carry a CORS header naming the app origin, with no
  // failure marker.
  auto json = command_response(Json{{"id", 7}});
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.content_type(), "application/json");
  EXPECT_EQ(std::string(json.body.begin(), json.body.end()), R"({"id":7})");
  EXPECT_EQ(header(json, "Access-Control-Allow-Origin"), "tovel-app://localhost");
  EXPECT_EQ(header(json, "X-Tovel-Failure"), "<none>");

  auto raw = command_response(Bytes{0, 255, 10});
  EXPECT_EQ(raw.content_type(), "application/octet-stream");
  EXPECT_EQ(raw.body, (Bytes{0, 255, 10}));

  // A failure becomes a 500 whose body is the message text, marked by X-Tovel-Failure and kept out
  // of caches.
  auto failed = command_response(failure("That file could not be saved."));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.reason, "Internal Server Error");
  EXPECT_EQ(header(failed, "X-Tovel-Failure"), "1");
  EXPECT_EQ(header(failed, "Cache-Control"), "no-store");
  EXPECT_EQ(std::string(failed.body.begin(), failed.body.end()), "That file could not be saved.");
  // extra_headers leaves out exactly one of the response's headers.
  EXPECT_EQ(failed.extra_headers().size(), failed.headers.size() - 1);
}

TEST(BridgeScript, CarriesTheBuildsValuesAsLiteralsForOwnPagesOnly) {
  // The arguments are the system name, the version, the server origin and the automation flag; the
  // origin carries a quote and a closing script tag to test quoting.
  const auto script = bridge_script("windows", "1.2.3", "https://a.example/\"</script>", true);
  EXPECT_NE(script.find(R"(location.protocol === "tovel-app:")"), std::string::npos);
  EXPECT_NE(script.find(R"("ipc":"ipc://localhost/")"), std::string::npos);
  EXPECT_NE(script.find(R"("system":"windows")"), std::string::npos);
  // Values are written as JSON literals, so the quote in the server origin appears escaped inside
  // its string.
  EXPECT_NE(script.find(R"("automation":true)"), std::string::npos);
  // A quote in a value stays inside its string.
  EXPECT_NE(script.find(R"("serverOrigin":"https://a.example/\"</script>")"), std::string::npos);
}

}  // namespace
}  // namespace tovel
