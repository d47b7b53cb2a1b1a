/*
 * Tests the api_fetch service at two levels. The pure rules are called directly: the address and
 * redirect policy, URL parsing, method and header checks, and decoding of the request description.
 * Whole requests go through a ServicesHost to a loopback TestServer whose handler scripts each
 * reply. A fetch sends its JSON description percent-encoded in the x-tovel-fetch header, with the
 * body as raw bytes. The command answers with the response head as JSON, and the body then arrives
 * as frames on the channel named in the description, closed by an end or error message. Later
 * tests cover cancellation, back-pressure, closing the channel mid-transfer, and a connect
 * timeout.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#endif

#include <thread>

#include "host_services_host.hpp"
#include "http/fetch.hpp"
#include "http/fetch_request.hpp"

namespace tovel::http {
namespace {

using testing::Awaited;
using testing::ServicesHost;
using testing::TestConnection;
using testing::TestRequest;
using testing::TestServer;
using namespace std::chrono_literals;

// headers is an array of name/value pairs. channel must be one the host has opened, otherwise the
// whole request is refused as unreadable.
Json describe(const std::string& method, const std::string& url, std::uint32_t channel,
              Json headers = Json::array()) {
  return Json{{"method", method}, {"url", url}, {"headers", std::move(headers)}, {"channel", channel}};
}

struct FetchTest : ::testing::Test {
  ServicesHost h;

  // url_encode keeps the JSON's quotes, spaces and other bytes out of the raw header value; the
  // body travels separately as bytes.
  Awaited fetch(const Json& description, const std::string& body = "") {
    return h.raw("api_fetch", Bytes(body.begin(), body.end()),
                 RequestHeaders{{"x-tovel-fetch", testing::url_encode(description.dump())}});
  }
  // A request whose head is awaited; the channel is returned for draining.
  std::pair<Json, std::uint32_t> fetch_head(const std::string& method, const std::string& url,
                                            Json headers = Json::array(), const std::string& body = "") {
    const auto ch = h.open_channel();
    // a.json() waits up to 20 seconds for the head; a failure comes back as a JSON string rather
    // than an object with a status.
    auto a = fetch(describe(method, url, ch, std::move(headers)), body);
    return {a.json(), ch};
  }
};

TEST(FetchRules, AddressRule) {
  // A release build whose service is on plain http, and a development build with the same service.
  const AddressRule release(NetworkSettings{.service_origin = "http://svc.test:8080"});
  const AddressRule development(
      NetworkSettings{.service_origin = "http://svc.test:8080", .loopback_http = LoopbackHttp::kAllowed});
  constexpr const char* kRefused = "Tovel does not call that address.";
  constexpr const char* kInvalid = "That address is not valid.";
  struct Case {
    const char* url;
    const char* in_release;      // null: allowed
    const char* in_development;  // null: allowed
  } cases[] = {
      {"https://api.tovel.example/x", nullptr, nullptr},
      {"https://10.0.0.1:8443/", nullptr, nullptr},
      {"https://127.0.0.1.nip.io/a#frag", nullptr, nullptr},
      {"http://svc.test:8080/api", nullptr, nullptr},
      {"HTTP://SVC.test:8080/", nullptr, nullptr},
      {"http://svc.test/", kRefused, kRefused},       // the service's host, another port
      {"http://svc.test:8081/", kRefused, kRefused},
      {"http://127.0.0.1:9/anything", kRefused, nullptr},
      {"http://localhost:1234/", kRefused, nullptr},
      {"HTTP://LocalHost/", kRefused, nullptr},
      {"http://127.0.0.1.nip.io/", kRefused, kRefused},  // a name, not the loopback address
      {"http://127.0.0.1x/", kRefused, kRefused},
      {"http://localhost.evil.test/", kRefused, kRefused},
      {"http://127.0.0.2/", kRefused, kRefused},
      {"http://[::1]:8080/", kRefused, kRefused},
      {"http://192.168.1.20/", kRefused, kRefused},
      {"ftp://files.example/x", kRefused, kRefused},
      {"file:///etc/passwd", kRefused, kRefused},
      {"https:///nohost", kRefused, kRefused},
      {"http://127.0.0.1:8080.evil/", kInvalid, kInvalid},
      {"not a url", kInvalid, kInvalid},
      {"/relative/path", kInvalid, kInvalid},
      {"http://[::1/", kInvalid, kInvalid},
  };
  for (const auto& c : cases) {
    // Each row is checked against both rules. The message names the URL and the build, so a
    // failure points at its row; kInvalid means the text did not parse, and kRefused means it
    // parsed but the rule forbids it.
    for (const auto& [rule, expected] : {std::pair{&release, c.in_release}, std::pair{&development, c.in_development}}) {
      auto checked = check_request(FetchDescription{"GET", c.url, {}, 1}, *rule);
      const bool is_release = rule == &release;
      if (expected == nullptr) {
        EXPECT_TRUE(std::holds_alternative<CheckedRequest>(checked)) << c.url << (is_release ? " (release)" : "");
      } else {
        auto* f = std::get_if<Failure>(&checked);
        ASSERT_NE(f, nullptr) << c.url << (is_release ? " (release)" : "");
        EXPECT_EQ(f->text, expected) << c.url << (is_release ? " (release)" : "");
      }
    }
  }
  // Without a service on plain http, a release build calls nothing over plain http.
  const AddressRule https_service(NetworkSettings{.service_origin = "https://svc.test"});
  // With an https service origin, or a default-constructed rule, no plain-http address is allowed,
  // loopback included.
  EXPECT_FALSE(https_service.allows(*parse_address("http://svc.test/")));
  EXPECT_FALSE(AddressRule().allows(*parse_address("http://127.0.0.1/")));
}

TEST(FetchRules, RedirectsNeverLeaveHttpsForPlainHttp) {
  const AddressRule development(
      NetworkSettings{.service_origin = "http://127.0.0.1:8787", .loopback_http = LoopbackHttp::kAllowed});
  struct Case {
    const char* from;
    const char* to;
    bool followed;
  } cases[] = {
      {"https://a.test/", "https://b.test/x", true},
      {"https://a.test/", "http://127.0.0.1:6379/", false},
      {"https://a.test/", "http://127.0.0.1:8787/api", false},  // even the service, once on TLS
      {"https://a.test/", "http://localhost/", false},
      {"http://127.0.0.1:8787/", "http://127.0.0.1:9000/", true},
      {"http://127.0.0.1:8787/", "https://a.test/", true},
      {"http://127.0.0.1:8787/", "http://192.168.1.1/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(development.allows_redirect(*parse_address(c.from), *parse_address(c.to)), c.followed)
        << c.from << " -> " << c.to;
  }
}

TEST(FetchRules, TheParserReadsEachAuthorityToItsEnd) {
  // A host runs to the end of its authority, so a dotted address followed by more label text is a
  // name, not that address. A port that is not all digits, or a space in the host, makes the URL
  // unparseable; user@ is dropped from the host.
  struct Case {
    const char* url;
    const char* host;  // null: not a URL
    std::uint16_t port;
  } cases[] = {
      {"http://127.0.0.1.nip.io/", "127.0.0.1.nip.io", 80},
      {"http://127.0.0.1x", "127.0.0.1x", 80},
      {"https://user@10.1.2.3.example:8443/p?q", "10.1.2.3.example", 8443},
      {"http://1.2.3.4.5/", "1.2.3.4.5", 80},
      {"http://127.0.0.1:9/a", "127.0.0.1", 9},
      {"http://[::1]:3/", "[::1]", 3},
      {"http://127.0.0.1:8080.evil/", nullptr, 0},
      {"http://127.0.0.1.a b/", nullptr, 0},
  };
  for (const auto& c : cases) {
    const auto a = parse_address(c.url);
    if (c.host == nullptr) {
      EXPECT_FALSE(a) << c.url;
      continue;
    }
    ASSERT_TRUE(a) << c.url;
    EXPECT_EQ(a->host, c.host) << c.url;
    EXPECT_EQ(a->port, c.port) << c.url;
    // layer_agrees makes the rule and the connection read the same host from one URL.
    EXPECT_TRUE(layer_agrees(*a)) << c.url;  // the HTTP layer reads the same host
  }
  // Redirect targets are read the same way, whatever form the location takes.
  EXPECT_EQ(resolve_location("http://a.test/x/y", "//127.0.0.1.nip.io:81/z"), "http://127.0.0.1.nip.io:81/z");
  EXPECT_EQ(resolve_location("http://127.0.0.1.nip.io/x/y", "z?q"), "http://127.0.0.1.nip.io/x/z?q");
  EXPECT_EQ(resolve_location("http://127.0.0.1.nip.io/x/y", "/w"), "http://127.0.0.1.nip.io/w");
  EXPECT_EQ(parse_address(*resolve_location("https://a.test/", "//127.0.0.1.nip.io/"))->host, "127.0.0.1.nip.io");
}

TEST(FetchRules, MethodsAndHeaders) {
  // Returns the failure text, or the kept headers joined as name=value; so "" means success with
  // no headers kept.
  auto check = [](std::string method, HeaderList headers) {
    auto r = check_request(FetchDescription{std::move(method), "https://a.test/", std::move(headers), 1}, AddressRule());
    if (auto* f = std::get_if<Failure>(&r)) return f->text;
    std::string kept;
    for (const auto& [n, v] : std::get<CheckedRequest>(r).headers) kept += n + "=" + v + ";";
    return kept;
  };
  // Any token method passes, PROPFIND included. A space or an empty method fails, as do a header
  // name with a space and a value containing CR, LF or NUL.
  EXPECT_EQ(check("PROPFIND", {}), "");
  EXPECT_EQ(check("GE T", {}), "That method is not valid.");
  EXPECT_EQ(check("", {}), "That method is not valid.");
  EXPECT_EQ(check("GET", {{"bad name", "x"}}), "A header name is not valid.");
  EXPECT_EQ(check("GET", {{"x-a", "1\r\nx-b: 2"}}), "A header value is not valid.");
  EXPECT_EQ(check("GET", {{"x-a", std::string("a\0b", 3)}}), "A header value is not valid.");
  // Refused headers go silently, whatever their case; the rest keep their order and repeats.
  EXPECT_EQ(check("GET", {{"Cookie", "s=1"}, {"x-a", "1"}, {"HOST", "evil"}, {"x-a", "2"}, {"Connection", "close"},
                          {"Content-Length", "9"}, {"transfer-encoding", "chunked"}, {"Upgrade", "h2c"},
                          {"keep-alive", "1"}, {"accept", ""}}),
            "x-a=1;x-a=2;accept=;");
}

TEST(FetchRules, DescriptionDecoding) {
  // Decoding needs valid percent escapes, JSON with string method and url, headers as an array of
  // two-element arrays, and a channel that fits an unsigned 32-bit integer. So -1, 4294967296
  // (2^32) and 1.5 are all refused.
  const std::string good = R"({"method":"GET","url":"https://a.test/","headers":[["a","b"]],"channel":7})";
  auto d = decode_fetch_description(testing::url_encode(good));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->channel, 7u);
  EXPECT_EQ(d->headers.at(0).second, "b");
  const char* unreadable[] = {
      "%7B%7",                                                     // broken escape
      "%ZZ",                                                       // not hexadecimal
      "not json",
      R"({"method":"GET","url":"https://a.test/","headers":[]})",  // no channel
      R"({"method":1,"url":"https://a.test/","headers":[],"channel":1})",
      R"({"method":"GET","url":"https://a.test/","headers":[["a"]],"channel":1})",
      R"({"method":"GET","url":"https://a.test/","headers":{},"channel":1})",
      R"({"method":"GET","url":"https://a.test/","headers":[],"channel":-1})",
      R"({"method":"GET","url":"https://a.test/","headers":[],"channel":4294967296})",
      R"({"method":"GET","url":"https://a.test/","headers":[],"channel":1.5})",
  };
  for (const char* text : unreadable) EXPECT_FALSE(decode_fetch_description(text)) << text;
  // reason_phrase gives the standard phrase for known codes and an empty string for others, such
  // as 299.
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(299), "");
}

TEST_F(FetchTest, UnreadableDescriptionsFailBeforeAnythingIsSent) {
  // With no header, an undecodable one, or an unopened channel, the answer is the same unreadable
  // failure; address and method are checked only once the description decodes.
  EXPECT_EQ(h.raw("api_fetch", {}, {}).failure_text(), "The request was not readable.");
  EXPECT_EQ(h.raw("api_fetch", {}, RequestHeaders{{"x-tovel-fetch", "%7B\xc3\xa9"}}).failure_text(),
            "The request was not readable.");
  // A channel the page never opened.
  EXPECT_EQ(fetch(describe("GET", "http://127.0.0.1:1/", 999)).failure_text(), "The request was not readable.");
  const auto ch = h.open_channel();
  EXPECT_EQ(fetch(describe("GET", "http://192.168.1.2/", ch)).failure_text(), "Tovel does not call that address.");
  EXPECT_EQ(fetch(describe("G ET", "http://127.0.0.1:1/", ch)).failure_text(), "That method is not valid.");
}

TEST_F(FetchTest, StreamsTheBodyAfterTheHeadAndSendsOnlyWhatTheRulesAllow) {
  // Slightly over 3 MiB of a pattern that varies with position, so a dropped, repeated or
  // reordered chunk changes the comparison.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 1000);
  TestServer server([&](const TestRequest& r, TestConnection& c) {
    // GET gets the big body, and any other method gets its own body echoed. The repeated X-Thing
    // and the Set-Cookie test that the head keeps every response header in order.
    c.respond(200, r.method == "GET" ? big : r.body, {"X-Thing: One", "Set-Cookie: a=1", "X-Thing: Two"}, "Whatever");
  });
  auto [head, ch] = fetch_head("GET", server.url("/data?q=1"),
                               Json::array({{"Cookie", "secret=1"}, {"Host", "evil.test"}, {"X-Seen", "1"},
                                            {"x-seen", "2"}}),
                               "a body a GET must not send");
  EXPECT_EQ(head["status"], 200);
  EXPECT_EQ(head["statusText"], "OK");  // the standard phrase, not the server's
  EXPECT_EQ(head["url"], server.url("/data?q=1"));
  // Response header names come back lower-cased in the order written, repeats kept, with
  // Content-Length last as the server wrote it.
  Json expected_headers = Json::array({{"x-thing", "One"}, {"set-cookie", "a=1"}, {"x-thing", "Two"},
                                       {"content-length", std::to_string(big.size())}});
  EXPECT_EQ(head["headers"], expected_headers);
  auto drained = h.drain(ch);
  EXPECT_TRUE(drained.ended);
  EXPECT_EQ(std::string(drained.body.begin(), drained.body.end()), big);
  ASSERT_EQ(drained.json.size(), 1u);
  EXPECT_EQ(drained.json[0], Json({{"end", true}}));

  // The server saw no body on the GET though one was supplied, and no Cookie. Host came from the
  // URL, not the page's value, both X-Seen lines arrived despite their different case, and the
  // user agent was the default.
  const auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.body, "");
  EXPECT_EQ(seen.count("cookie"), 0);
  EXPECT_EQ(seen.header("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen.count("x-seen"), 2);
  EXPECT_EQ(seen.header("user-agent"), default_user_agent());
  EXPECT_EQ(default_user_agent(), "Tovel/0.1.0 (Linux)");

  // PATCH carries its body, without a made-up content type; an extension method is accepted.
  auto [patched, ch2] = fetch_head("PATCH", server.url("/p"), Json::array(), "patch body");
  EXPECT_EQ(patched["status"], 200);
  EXPECT_EQ(h.drain(ch2).body, testing::bytes_of("patch body"));
  // The extension method PROPFIND reaches the server unchanged.
  auto [found, ch3] = fetch_head("PROPFIND", server.url("/dav"));
  EXPECT_EQ(found["status"], 200);
  h.drain(ch3);
  // Exactly three requests reached the server, one per fetch.
  const auto all = server.requests();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].method, "PATCH");
  EXPECT_EQ(all[1].body, "patch body");
  // No Content-Type is invented for a raw body, and no Expect header is sent, so the body goes out
  // without a 100-continue exchange.
  EXPECT_EQ(all[1].count("content-type"), 0);
  EXPECT_EQ(all[1].count("expect"), 0);
  EXPECT_EQ(all[2].method, "PROPFIND");
}

TEST(FetchInARelease, PlainHttpReachesOnlyTheServiceItself) {
  TestServer other([](const TestRequest&, TestConnection& c) { c.respond(200, "a local service's secrets"); });
  TestServer service([&](const TestRequest& r, TestConnection& c) {
    // void(...) lets the handler return early in one line, since it returns nothing.
    if (r.target == "/away") return void(c.respond(302, "", {"Location: " + other.url("/")}));
    c.respond(200, "the service");
  });
  // The service origin names this server's port, so plain http may reach only that port.
  ServicesHost h(true, true, NetworkSettings{.service_origin = "http://127.0.0.1:" + std::to_string(service.port())});
  auto fetch = [&](const std::string& url) {
    const auto ch = h.open_channel();
    const Json d = describe("GET", url, ch);
    auto head = h.raw("api_fetch", {}, RequestHeaders{{"x-tovel-fetch", testing::url_encode(d.dump())}});
    return std::pair{std::move(head), ch};
  };
  auto [ok, ch] = fetch(service.url("/api"));
  EXPECT_EQ(ok.json()["status"], 200);
  EXPECT_EQ(h.drain(ch).body, testing::bytes_of("the service"));
  // Another port on the same machine is refused before anything is sent...
  EXPECT_EQ(fetch(other.url("/")).first.failure_text(), "Tovel does not call that address.");
  // ...and a redirect there is not followed: the page gets the redirect itself.
  auto [moved, ch2] = fetch(service.url("/away"));
  EXPECT_EQ(moved.json()["status"], 302);
  h.drain(ch2);
  // The other server recorded nothing: neither the refused fetch nor the unfollowed redirect
  // reached it.
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(FetchTest, EmptyAnswersCloseWithOnlyTheEndMessage) {
  TestServer server([](const TestRequest& r, TestConnection& c) {
    if (r.target == "/204") {
      // A 204 has neither a body nor a Content-Length, so the client must take the body as empty.
      c.write("HTTP/1.1 204 No Content\r\n\r\n");
    } else if (r.target == "/404") {
      c.respond(404, "not here", {}, "Not Found");
    } else {
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n");  // HEAD: no body follows
    }
  });
  // Each empty answer still closes its channel with one end message and no bytes.
  auto [none, ch] = fetch_head("DELETE", server.url("/204"));
  EXPECT_EQ(none["status"], 204);
  EXPECT_EQ(none["statusText"], "No Content");
  auto d = h.drain(ch);
  EXPECT_TRUE(d.body.empty());
  EXPECT_EQ(d.json, std::vector<Json>{Json({{"end", true}})});

  // The reply declares 5000 bytes but sends none; the client must not wait for them after a HEAD.
  auto [head, ch2] = fetch_head("HEAD", server.url("/head"));
  EXPECT_EQ(head["status"], 200);
  auto d2 = h.drain(ch2);
  EXPECT_TRUE(d2.body.empty());
  EXPECT_EQ(d2.json, std::vector<Json>{Json({{"end", true}})});

  // A failing status is an answer like any other.
  auto [missing, ch3] = fetch_head("GET", server.url("/404"));
  EXPECT_EQ(missing["status"], 404);
  EXPECT_EQ(h.drain(ch3).body, testing::bytes_of("not here"));
}

TEST_F(FetchTest, RedirectsAreFollowedWithinTheRules) {
  TestServer server([&](const TestRequest& r, TestConnection& c) {
    const auto& t = r.target;
    if (t.starts_with("/hop/")) {
      // /hop/N redirects to /hop/N-1 until N reaches 0, so /hop/10 takes ten redirects and /hop/11
      // takes eleven.
      const int n = std::stoi(t.substr(5));
      if (n == 0) return void(c.respond(200, "arrived by " + r.method + " with [" + r.body + "]"));
      c.respond(302, "moving", {"Location: /hop/" + std::to_string(n - 1)});
    } else if (t == "/away") {
      c.respond(301, "", {"Location: http://files.example.test/x"});
    } else if (t == "/see-other") {
      c.respond(303, "", {"Location: /hop/0"});
    } else if (t == "/keep") {
      c.respond(307, "", {"Location: /hop/0"});
    } else if (t == "/other-origin") {
      c.respond(302, "", {"Location: http://localhost:" + std::to_string(server.port()) + "/hop/0"});
    }
  });
  auto [ten, ch] = fetch_head("GET", server.url("/hop/10"));
  EXPECT_EQ(ten["status"], 200);
  // The head's url is the final address after the redirects.
  EXPECT_EQ(ten["url"], server.url("/hop/0"));
  EXPECT_EQ(h.drain(ch).body, testing::bytes_of("arrived by GET with []"));

  // Ten redirects are followed but an eleventh is too many, so this fetch fails instead of
  // answering.
  const auto ch2 = h.open_channel();
  EXPECT_EQ(fetch(describe("GET", server.url("/hop/11"), ch2)).failure_text(),
            "The server sent Tovel somewhere it does not go.");

  // A plain-http remote target is not followed: the redirect itself is the answer.
  auto [away, ch3] = fetch_head("GET", server.url("/away"));
  EXPECT_EQ(away["status"], 301);
  EXPECT_EQ(away["url"], server.url("/away"));
  // The Location header stays in the head, so the page can act on the unfollowed redirect.
  EXPECT_EQ(away["headers"][0], Json::array({"location", "http://files.example.test/x"}));
  EXPECT_EQ(h.drain(ch3).json.back(), Json({{"end", true}}));

  // A 303 turns POST into a GET with no body; a 307 repeats the POST with its body.
  auto [other, ch4] = fetch_head("POST", server.url("/see-other"), Json::array(), "form");
  EXPECT_EQ(h.drain(ch4).body, testing::bytes_of("arrived by GET with []"));
  auto [kept, ch5] = fetch_head("POST", server.url("/keep"), Json::array(), "form");
  EXPECT_EQ(h.drain(ch5).body, testing::bytes_of("arrived by POST with [form]"));

  // Credentials stay with the server they were meant for.
  auto [moved, ch6] = fetch_head("GET", server.url("/other-origin"),
                                 Json::array({{"Authorization", "Bearer t"}, {"X-Keep", "1"}}));
  EXPECT_EQ(moved["url"], "http://localhost:" + std::to_string(server.port()) + "/hop/0");
  h.drain(ch6);
  const auto last = server.requests().back();
  EXPECT_EQ(last.count("authorization"), 0);
  EXPECT_EQ(last.header("x-keep"), "1");
}

TEST_F(FetchTest, FailuresBecomeSentences) {
  TestServer server([](const TestRequest&, TestConnection& c) {
    // Declares 100 bytes, sends 10, then shuts the connection, so the body fails after the head
    // has already gone to the page.
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    ::shutdown(c.fd(), testing::kShutBoth);
  });
  // Nothing listens on the port of a server that was just closed.
  int closed_port;
  { TestServer gone([](const TestRequest&, TestConnection&) {}); closed_port = gone.port(); }
  const auto ch = h.open_channel();
  EXPECT_EQ(fetch(describe("GET", "http://127.0.0.1:" + std::to_string(closed_port) + "/", ch)).failure_text(),
            "Tovel could not connect to the server.");
  EXPECT_EQ(h.host->commands().has("api_fetch"), true);

  auto [head, ch2] = fetch_head("GET", server.url("/cut"));
  EXPECT_EQ(head["status"], 200);
  auto d = h.drain(ch2);
  EXPECT_EQ(d.body, testing::bytes_of("0123456789"));
  ASSERT_EQ(d.json.size(), 1u);
  // A failure after the head arrives as an error message on the channel, not as a failed command.
  // Its text is a sentence, capitalised and ending in a full stop.
  const std::string error = d.json[0].value("error", "");
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(std::isupper(static_cast<unsigned char>(error[0])));
  EXPECT_EQ(error.back(), '.');
  EXPECT_EQ(failure_text(FailureKind::kTimeout, "x"), "The server took too long to answer.");
  // failure_text capitalises a raw library message and adds a full stop: "transfer closed" becomes
  // "Transfer closed.".
  EXPECT_EQ(failure_text(FailureKind::kOther, "transfer closed"), "Transfer closed.");
}

TEST_F(FetchTest, CancelWhileTheHeadIsPendingOrDuringTheBody) {
  std::atomic<bool> release{false};
  TestServer server([&](const TestRequest& r, TestConnection& c) {
    if (r.target == "/silent") {
      while (!release && !server.stopping_) std::this_thread::sleep_for(5ms);
      return;
    }
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nfirst piece");
    while (!release && !server.stopping_) std::this_thread::sleep_for(5ms);
  });
  const auto ch = h.open_channel();
  auto pending = fetch(describe("GET", server.url("/silent"), ch));
  // No head within 100 ms shows the request is still pending when it is cancelled.
  EXPECT_FALSE(pending.ready(100ms));
  // A cancel is keyed by the channel id, and the pending fetch then fails with the cancellation
  // sentence.
  EXPECT_EQ(h.call("api_fetch_cancel", {{"id", ch}}).json(), nullptr);
  EXPECT_EQ(pending.failure_text(), "The request was cancelled.");

  const auto ch2 = h.open_channel();
  auto body = fetch(describe("GET", server.url("/slow"), ch2));
  EXPECT_EQ(body.json()["status"], 200);
  auto first = h.call("shell_channel_next", {{"id", ch2}});
  // Waits up to 5 s for the first batch, which carries the bytes the server wrote before stalling.
  ASSERT_TRUE(first.ready(5s));
  auto frames = decode_frames(first.bytes());
  ASSERT_TRUE(frames && !frames->empty());
  EXPECT_EQ(frames->at(0).payload, testing::bytes_of("first piece"));
  h.call("api_fetch_cancel", {{"id", ch2}});
  h.call("api_fetch_cancel", {{"id", 12345}});  // not in flight: nothing happens
  // No closing message follows a cancel; the channel stays quiet until the page closes it.
  auto after = h.drain(ch2, 300ms);
  EXPECT_FALSE(after.ended);
  EXPECT_TRUE(after.json.empty());
  // Lets both handlers return now rather than only when the server is destroyed.
  release = true;
}

TEST_F(FetchTest, ASlowPageHoldsTheTransferInsteadOfFillingMemory) {
  // 128 MiB, far more than the host's high-water mark.
  constexpr std::size_t kTotal = 128u << 20;
  std::atomic<std::size_t> sent{0};
  TestServer server([&](const TestRequest&, TestConnection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n");
    std::string piece(64 * 1024, 'x');
    for (std::size_t done = 0; done < kTotal; done += piece.size()) {
      if (!c.write(piece)) return;
      sent += piece.size();
    }
  });
  auto [head, ch] = fetch_head("GET", server.url("/big"));
  EXPECT_EQ(head["status"], 200);
  // Nobody pulls: the host queues up to its high-water mark and then stops reading, so the
  // server stalls once the system's socket buffers are full too.
  std::this_thread::sleep_for(1000ms);
  // Two samples 300 ms apart show the sender has stopped; the first sleep gives the buffers time
  // to fill.
  const std::size_t stalled_at = sent.load();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sent.load(), stalled_at);
  // The stall must come before half the total, and the host's queue must stay under its high-water
  // mark plus 1 MiB.
  EXPECT_LT(stalled_at, kTotal / 2);
  EXPECT_LT(h.host->channels().queued_bytes(ch), Channels::kHighWater + (1u << 20));
  // Draining makes the host read again, and every byte still arrives, with the end message last.
  auto d = h.drain(ch);
  EXPECT_TRUE(d.ended);
  EXPECT_EQ(d.body.size(), kTotal);
  EXPECT_EQ(d.json.back(), Json({{"end", true}}));
}

TEST_F(FetchTest, APageThatClosesTheChannelStopsTheTransfer) {
  // 256 MiB, so the transfer cannot finish before the close takes effect.
  constexpr std::size_t kTotal = 256u << 20;
  std::atomic<bool> cut_off{false};
  TestServer server([&](const TestRequest&, TestConnection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n");
    std::string piece(64 * 1024, 'y');
    for (std::size_t done = 0; done < kTotal; done += piece.size()) {
      if (!c.write(piece)) {
        cut_off = true;
        return;
      }
    }
  });
  auto [head, ch] = fetch_head("GET", server.url("/big"));
  EXPECT_EQ(head["status"], 200);
  h.call("shell_channel_close", {{"id", ch}});
  // The host drops the connection, so the server's writes start failing long before the end.
  for (int i = 0; i < 500 && !cut_off; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(cut_off);
}

}  // namespace
}  // namespace tovel::http

namespace tovel::http {
namespace {

// A listener whose accept queue is full: the system drops further connection attempts, so a
// connect neither succeeds nor fails until the client gives up.
struct Blackhole {
  // Made in a member initialiser so start_sockets runs before the first socket call.
  testing::Socket listener = open_listener();
  std::vector<testing::Socket> fillers;
  int port = 0;
  static testing::Socket open_listener() {
    testing::start_sockets();
    return ::socket(AF_INET, SOCK_STREAM, 0);
  }
  Blackhole() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 0);
    testing::SocketLength len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    // Four non-blocking connects fill the listener's zero backlog. Their results are ignored: they
    // only need to occupy the queue.
    for (int i = 0; i < 4; ++i) {
      const testing::Socket fd = ::socket(AF_INET, SOCK_STREAM, 0);
#ifdef _WIN32
      u_long nonblocking = 1;
      ::ioctlsocket(fd, FIONBIO, &nonblocking);
#else
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
#endif
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers.push_back(fd);
    }
    // A short pause lets the queued attempts settle before the test connects.
    std::this_thread::sleep_for(50ms);
  }
  // Closing the fillers and the listener ends the attempts still queued.
  ~Blackhole() {
    for (auto fd : fillers) testing::close_socket(fd);
    testing::close_socket(listener);
  }
};

TEST(FetchTimeout, AConnectThatNeverCompletesTakesTooLong) {
  Blackhole hole;
  // A FetchState built by hand on a one-thread pool with a 300 ms connect timeout, so the test
  // does not wait out a longer default; the development rule allows the loopback address.
  boost::asio::thread_pool pool(1);
  Channels channels;
  auto state = std::make_shared<FetchState>(pool.get_executor(), channels,
                                            FetchSettings{.user_agent = "t",
                                                          .connect_timeout = 300ms,
                                                          .rule = AddressRule(testing::ServicesHost::development())});
  const auto ch = channels.open();
  const Json d = describe("GET", "http://127.0.0.1:" + std::to_string(hole.port) + "/", ch);
  Awaited a;
  state->fetch(Invocation{"api_fetch", {}, RequestHeaders{{"x-tovel-fetch", testing::url_encode(d.dump())}}},
               a.respond());
  // A connect that neither succeeds nor fails within the timeout is reported with the too-long
  // sentence, and nothing is left in flight.
  EXPECT_EQ(a.failure_text(), "The server took too long to answer.");
  EXPECT_EQ(state->in_flight(), 0u);
  // The state is shut down and the pool joined before they leave scope, so the pool's thread has
  // finished with state and channels by then.
  state->shutdown();
  pool.join();
}

}  // namespace
}  // namespace tovel::http
