/*
 * Tests the local media streaming host, which serves decrypted byte ranges of sealed media that it
 * fetches from object storage. Range headers are first interpreted against a plain size and capped
 * to an answer span. Sealed media is laid out as chunks that each grow by 16 bytes and open only
 * under their own index and last-chunk flag. The host is then driven end to end: a test storage
 * server serves the ciphertext, curl plays the part of the media player, and the host turns each
 * player range into a storage range that covers only whole chunks. Further tests cover failures,
 * redirects, the storage address rule, streaming while storage is still sending, hang-ups and
 * stream registration limits.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "host_services_host.hpp"
#include "lib/base64.hpp"
#include "media_stream/chunks.hpp"
#include "media_stream/range.hpp"

namespace tovel::media {
namespace {

using testing::ServicesHost;
using testing::TestConnection;
using testing::TestRequest;
using testing::TestServer;

// Lower-case hex of each byte, high nibble first, so a two-byte input gives four characters.
std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char k[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += k[c >> 4];
    out += k[c & 15];
  }
  return out;
}

// "none" means the result was neither Unsatisfiable nor a ByteRange. Malformed headers, other
// units, several ranges and overflowing numbers are ignored instead of answered with 416, while
// ranges that are well formed but unsatisfiable give 416.
TEST(MediaRange, Interpretation) {
  const std::uint64_t S = 1000;
  struct Case {
    std::optional<std::string> header;
    std::uint64_t size;
    const char* expect;  // "none", "416", or "first-last"
  } cases[] = {
      {std::nullopt, S, "none"},
      {"bytes=0-", S, "0-999"},
      {"bytes=10-19", S, "10-19"},
      {"bytes=10-5000", S, "10-999"},
      {"bytes=-100", S, "900-999"},
      {"bytes=-5000", S, "0-999"},
      {"bytes=-0", S, "416"},
      {"bytes=1000-", S, "416"},
      {"bytes=20-10", S, "416"},
      {"bytes=0-", 0, "416"},
      {"bytes=-1", 0, "416"},
      {"bytes=0-1,5-6", S, "none"},
      {"items=0-5", S, "none"},
      {"bytes=abc", S, "none"},
      {"bytes=1-2-3", S, "none"},
      {"bytes=-", S, "none"},
      {"bytes=99999999999999999999999-", S, "none"},
      {"bytes=+1-2", S, "none"},
  };
  // A suffix range is counted back from the size: "-100" of 1000 gives 900-999, and a suffix
  // longer than the file, such as "-5000", clamps to 0-999.
  for (const auto& c : cases) {
    const auto ask = interpret_range(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt, c.size);
    std::string got = "none";
    if (std::holds_alternative<Unsatisfiable>(ask)) got = "416";
    if (auto* r = std::get_if<ByteRange>(&ask)) got = std::to_string(r->first) + "-" + std::to_string(r->last);
    EXPECT_EQ(got, c.expect) << c.header.value_or("(none)") << " of " << c.size;
  }
  // 20971520 is 20 MiB; an open range over it is capped at 8 MiB, so the last byte is 8388607.
  const std::uint64_t big = 20971520;
  auto span = answer_span(interpret_range("bytes=0-", big), big);
  EXPECT_EQ(span->last, 8388607u);
  // With no range on an empty file there is no span to answer.
  EXPECT_FALSE(answer_span(NoRange{}, 0));
}

// 2500 plain bytes in 1024-byte chunks make three chunks of 1024, 1024 and 452 bytes, and each
// chunk gains 16 bytes when sealed, giving 2500 + 3*16 = 2548.
TEST(MediaChunks, TheFormatsVector) {
  FileKey key;
  key.fill(0x77);
  BaseIv iv;
  iv.fill(0x88);
  Bytes plain(2500);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i % 251);
  const auto sealed = seal_media(key, iv, 1024, plain);
  ASSERT_EQ(sealed.size(), 2548u);
  EXPECT_EQ(hex(std::span(sealed).subspan(2548 - 16)), "32da7f6a70bbaeba608b810e57a63f7d");
  const ChunkLayout layout{2500, 1024};
  EXPECT_EQ(layout.count(), 3u);
  // Chunk 1 starts at 1024 + 16 = 1040 in the sealed bytes, and the range through chunk 2 ends at
  // the last sealed byte, 2547.
  EXPECT_EQ(layout.encrypted_range(1, 2).first, 1040u);
  EXPECT_EQ(layout.encrypted_range(1, 2).second, 2547u);
  // An empty file still seals to one 16-byte piece.
  EXPECT_EQ((ChunkLayout{0, 1024}.encrypted_size()), 16u);
  Bytes out(1024);
  // The slice at 1040 of length 1040 is chunk 1 sealed: 1024 plain bytes plus its 16-byte tag.
  EXPECT_TRUE(open_chunk(key, iv, 1, false, std::span(sealed).subspan(1040, 1040), out.data()));
  EXPECT_TRUE(std::equal(out.begin(), out.end(), plain.begin() + 1024));
  // The same bytes under another index, or claiming to be the last chunk, do not open.
  EXPECT_FALSE(open_chunk(key, iv, 0, false, std::span(sealed).subspan(1040, 1040), out.data()));
  EXPECT_FALSE(open_chunk(key, iv, 1, true, std::span(sealed).subspan(1040, 1040), out.data()));
  // Decoding and re-encoding a valid string gives it back unchanged; a character outside the
  // alphabet makes the decode fail.
  EXPECT_EQ(base64_encode(*base64_decode("d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3c=")), "d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3c=");
  EXPECT_FALSE(base64_decode("a*b="));
}

// The object storage: serves the ciphertext with Range support and remembers what was asked.
struct Storage {
  Bytes object;
  // When nonzero, every request is answered with this status, before redirect and range handling.
  std::atomic<int> status_override{0};
  std::atomic<bool> ignore_range{false};  // a server that answers every request with the whole object
  // Guards redirect, which the server thread reads while the test thread sets it.
  std::mutex mutex;
  std::string redirect;  // when set, every request is sent there
  void redirect_to(std::string url) {
    std::lock_guard lock(mutex);
    redirect = std::move(url);
  }
  // Only a closed "bytes=a-b" range gets a 206; anything else, including an open-ended range, gets
  // the whole object with 200.
  TestServer server{[this](const TestRequest& r, TestConnection& c) {
    if (status_override) return void(c.respond(status_override, "refused"));
    {
      std::lock_guard lock(mutex);
      if (!redirect.empty()) return void(c.respond(307, "", {"Location: " + redirect}));
    }
    std::smatch m;
    const std::string range = ignore_range ? "" : r.header("range").value_or("");
    static const std::regex kRange("bytes=(\\d+)-(\\d+)");
    if (!std::regex_match(range, m, kRange)) return void(c.respond(200, std::string(object.begin(), object.end())));
    const auto from = std::stoull(m[1]);
    // The end is clamped to the last byte of the object, and the Content-Range reports the clamped
    // end and the full size.
    const auto to = std::min<std::uint64_t>(std::stoull(m[2]), object.size() - 1);
    c.respond(206, std::string(object.begin() + from, object.begin() + to + 1),
              {"Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
               std::to_string(object.size())});
  }};
};

// One curl exchange: the HTTP status, curl's own result and the header map whose names are
// lower-cased.
struct Answer {
  long status = 0;
  CURLcode result = CURLE_OK;
  std::map<std::string, std::string> headers;
  Bytes body;
};

// Performs a blocking GET, optionally with a Range header, and collects body and headers.
Answer get(const std::string& url, std::optional<std::string> range = std::nullopt) {
  Answer a;
  CURL* easy = curl_easy_init();
  curl_slist* list = nullptr;
  if (range) list = curl_slist_append(list, ("Range: " + *range).c_str());
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &a.body);
  // The unary plus turns the captureless lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs.
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
    static_cast<Bytes*>(u)->insert(static_cast<Bytes*>(u)->end(), d, d + s * n);
    return s * n;
  });
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &a.headers);
  // The status line has no colon and is skipped; a repeated header name keeps only its last value.
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
    std::string line(d, s * n);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
      (*static_cast<std::map<std::string, std::string>*>(u))[name] = value;
    }
    return s * n;
  });
  // The status is read even when the transfer fails, so a response cut off after its headers still
  // reports 206.
  a.result = curl_easy_perform(easy);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(easy);
  return a;
}

// Each test gets its own services host and storage server; key, iv and plain stay in the fixture
// so slice and later registrations can reuse them.
struct MediaTest : ::testing::Test {
  ServicesHost h;
  Storage storage;
  FileKey key{};
  BaseIv iv{};
  Bytes plain;

  // Builds fixed key, iv and content, seals the content into storage and registers a stream for
  // it. It returns the stream id, or an empty string when registration fails.
  std::string open(std::uint64_t size, std::uint64_t chunk = 1 << 20, const std::string& mime = "video/mp4") {
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 3 + 1);
    for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<std::uint8_t>(0xF0 + i);
    plain.resize(size);
    // A multiplicative pattern keeps the bytes varying across the file, so a slice taken from the
    // wrong offset does not compare equal.
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    storage.object = seal_media(key, iv, chunk, plain);
    auto id = h.call("media_stream_open", {{"args",
                                            {{"url", storage.server.url("/object?sig=1")},
                                             {"fileKey", base64_encode(key)},
                                             {"iv", base64_encode(iv)},
                                             {"size", size},
                                             {"chunkSize", chunk},
                                             {"mime", mime},
                                             {"extra", "ignored"}}}})
                  .json();
    return id.is_string() ? id.get<std::string>() : "";
  }
  // The stream address is the host's media base address followed by the id.
  std::string url(const std::string& id) { return h.call("shell_media_stream_base").json().get<std::string>() + id; }
  // Both ends are inclusive, matching HTTP byte ranges: slice(0, 9) is ten bytes.
  Bytes slice(std::uint64_t first, std::uint64_t last) {
    return Bytes(plain.begin() + static_cast<std::ptrdiff_t>(first), plain.begin() + static_cast<std::ptrdiff_t>(last + 1));
  }
};

TEST_F(MediaTest, TheTwentyMegabyteFileAndTheOneMegabyteFile) {
  const auto id = open(20971520);
  // The id is 32 lowercase hex characters, and the stream is served on the loopback address.
  ASSERT_EQ(id.size(), 32u);
  EXPECT_TRUE(std::regex_match(url(id), std::regex("http://127\\.0\\.0\\.1:\\d+/[0-9a-f]{32}")));
  // "bytes=0-" of 20 MiB is capped to 8 MiB, which is eight 1 MiB chunks, so storage is asked for
  // 8 * (1048576 + 16) - 1 = 8388735 sealed bytes.
  auto a = get(url(id), "bytes=0-");
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.headers["content-range"], "bytes 0-8388607/20971520");
  EXPECT_EQ(a.headers["content-length"], "8388608");
  EXPECT_EQ(a.headers["content-type"], "video/mp4");
  EXPECT_EQ(a.headers["accept-ranges"], "bytes");
  EXPECT_EQ(a.headers["cache-control"], "no-store");
  EXPECT_TRUE(a.body == slice(0, 8388607));
  // Only the eight chunks of the answer were fetched.
  EXPECT_EQ(storage.server.requests().back().header("range"), "bytes=0-" + std::to_string(8 * ((1 << 20) + 16) - 1));

  // A large file asked for with no Range is still answered with 206 and the same capped span.
  auto b = get(url(id));
  EXPECT_EQ(b.status, 206);
  EXPECT_EQ(b.headers["content-range"], "bytes 0-8388607/20971520");

  // A 1 MiB file fits under the cap, so with no Range it comes back whole with 200 and no
  // Content-Range.
  const auto small = open(1 << 20, 4096, "audio/ogg");
  auto c = get(url(small));
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.headers.count("content-range"), 0u);
  EXPECT_EQ(c.headers["content-type"], "audio/ogg");
  EXPECT_TRUE(c.body == plain);
}

TEST_F(MediaTest, ARangeInsideAChunkReturnsExactlyTheAskedBytes) {
  const auto id = open(10000, 1024, "image/png");
  // 1000-3000 falls in chunks 0 to 2 (3000 / 1024 = 2), and sealed chunks are 1040 bytes long, so
  // storage is asked for 0 to 3 * 1040 - 1 = 3119.
  auto a = get(url(id), "bytes=1000-3000");
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.headers["content-range"], "bytes 1000-3000/10000");
  // The image/png given at registration is not sent back; the answer is labelled
  // application/octet-stream.
  EXPECT_EQ(a.headers["content-type"], "application/octet-stream");
  EXPECT_TRUE(a.body == slice(1000, 3000));
  EXPECT_EQ(storage.server.requests().back().header("range"), "bytes=0-3119");  // chunks 0 to 2
  // The last ten bytes, 9990-9999, lie in chunk 9, which starts at 9 * 1040 = 9360 sealed. It
  // holds 10000 - 9216 = 784 plain bytes and so 800 sealed bytes, ending at 10159.
  auto tail = get(url(id), "bytes=-10");
  EXPECT_TRUE(tail.body == slice(9990, 9999));
  EXPECT_EQ(storage.server.requests().back().header("range"), "bytes=9360-10159");  // the last chunk only
  auto whole = get(url(id), "bytes=0-9999");
  EXPECT_EQ(whole.status, 206);  // a range was asked, even if it is everything
  EXPECT_EQ(get(url(id), "bytes=0-1,5-6").status, 200);  // two ranges count as none
  auto none = get(url(id), "bytes=-0");
  EXPECT_EQ(none.status, 416);
  EXPECT_EQ(none.headers["content-range"], "bytes */10000");
  EXPECT_EQ(get(url(id), "bytes=10000-").status, 416);
}

TEST_F(MediaTest, FailuresMapToStatuses) {
  // 5000 bytes make five chunks, and sealed chunk 1 spans 1040 to 2079, so byte 1045 lies inside
  // it.
  const auto id = open(5000, 1024);
  storage.object[1040 + 5] ^= 1;  // one bit of chunk 1
  EXPECT_EQ(get(url(id), "bytes=0-1023").status, 206);
  // The first chunk of the answer is the tampered one: refused before anything is sent.
  const auto refused = get(url(id), "bytes=1024-2047");
  EXPECT_EQ(refused.status, 422);
  EXPECT_TRUE(refused.body.empty());
  // A later chunk: the answer has begun, so it is cut off where the tampered chunk starts and the
  // connection closed; none of that chunk's plaintext is sent.
  const auto cut = get(url(id), "bytes=0-2047");
  EXPECT_EQ(cut.status, 206);
  // The headers promised 2048 bytes and only 1024 came, so curl reports a partial file.
  EXPECT_EQ(cut.result, CURLE_PARTIAL_FILE);
  EXPECT_TRUE(cut.body == slice(0, 1023));
  storage.object[1040 + 5] ^= 1;
  storage.object.pop_back();  // a short object: the last chunk comes back too short
  // The object lost its last byte, so the final chunk, which "-1" needs, comes back one byte
  // short.
  EXPECT_EQ(get(url(id), "bytes=-1").status, 502);
  storage.status_override = 403;
  EXPECT_EQ(get(url(id)).status, 403);
  storage.status_override = 404;
  EXPECT_EQ(get(url(id)).status, 404);
  storage.status_override = 500;
  // Forbidden and not-found from storage are passed on as they are, while a storage server error
  // becomes 502.
  EXPECT_EQ(get(url(id)).status, 502);
  storage.status_override = 0;
  // Port 1 on the loopback address has nothing listening, so the fetch cannot connect.
  EXPECT_EQ(h.call("media_stream_update", {{"id", id}, {"url", "http://127.0.0.1:1/gone"}}).json(), true);
  EXPECT_EQ(get(url(id)).status, 502);  // unreachable
  // Unknown ids give 404 whether they are not hex, too short, or well formed but never registered.
  EXPECT_EQ(get(url(std::string(32, 'z'))).status, 404);
  EXPECT_EQ(get(url("abc")).status, 404);
  EXPECT_EQ(get(url(std::string(32, '0'))).status, 404);
}

TEST_F(MediaTest, WholeObjectAnswersServeOnlyRangesFromTheStart) {
  // Storage that ignores Range sends the whole object with 200. That stands for a range from the
  // first byte; for any other range it is a wrong answer from storage (502), not tampered chunks.
  const auto id = open(3 << 20);
  storage.ignore_range = true;
  EXPECT_EQ(get(url(id), "bytes=1048576-").status, 502);
  EXPECT_EQ(get(url(id), "bytes=-10").status, 502);
  const auto first = get(url(id), "bytes=0-99");
  // Even a range from byte 0 fails, because the whole object is longer than the single sealed
  // chunk that 0-99 needs.
  EXPECT_EQ(first.status, 502);  // the whole object is longer than the chunk asked for
  storage.ignore_range = false;
  EXPECT_TRUE(get(url(id), "bytes=1048576-1048585").body == slice(1048576, 1048585));
}

TEST_F(MediaTest, RedirectsFromStorageAreFollowedWithinTheRule) {
  const auto id = open(5000, 1024);
  Storage moved;
  moved.object = storage.object;
  storage.redirect_to(moved.server.url("/elsewhere"));
  // 1000-1099 touches chunks 0 and 1, so the storage range is 0 to 2 * 1040 - 1 = 2079.
  auto a = get(url(id), "bytes=1000-1099");
  EXPECT_EQ(a.status, 206);
  EXPECT_TRUE(a.body == slice(1000, 1099));
  ASSERT_EQ(moved.server.requests().size(), 1u);
  EXPECT_EQ(moved.server.requests()[0].header("range"), "bytes=0-2079");  // the range goes along
}

TEST(MediaStorageAddress, IsHeldToTheFetchProxysRule) {
  Storage storage;
  Storage elsewhere;  // a server on the same machine that the rule does not allow
  FileKey key{};
  key.fill(7);
  BaseIv iv{};
  iv.fill(9);
  storage.object = seal_media(key, iv, 1024, Bytes(5000, 0x5a));
  elsewhere.object = storage.object;
  // A release build whose service (and its storage) is on plain http at the storage's port.
  ServicesHost h(true, true,
                 NetworkSettings{.service_origin = "http://127.0.0.1:" + std::to_string(storage.server.port())});
  // The same registration arguments each time, with only the storage URL changing.
  auto open = [&](const std::string& url) {
    return h.call("media_stream_open", {{"args",
                                         {{"url", url},
                                          {"fileKey", base64_encode(key)},
                                          {"iv", base64_encode(iv)},
                                          {"size", 5000},
                                          {"chunkSize", 1024},
                                          {"mime", "video/mp4"}}}});
  };
  // The same loopback address on another port is refused.
  EXPECT_EQ(open(elsewhere.server.url("/object")).failure_text(), "This video cannot be played.");
  // A different host name at the right port is refused too.
  EXPECT_EQ(open("http://127.0.0.1.nip.io:" + std::to_string(storage.server.port()) + "/object").failure_text(),
            "This video cannot be played.");
  const auto id = open(storage.server.url("/object")).json().get<std::string>();
  const auto stream = h.call("shell_media_stream_base").json().get<std::string>() + id;
  EXPECT_EQ(get(stream, "bytes=0-99").status, 206);
  // A refused address replaces nothing: the stream still reads from the first one.
  EXPECT_EQ(h.call("media_stream_update", {{"id", id}, {"url", elsewhere.server.url("/object")}}).json(), false);
  EXPECT_EQ(get(stream, "bytes=0-99").status, 206);
  // Storage that sends the host elsewhere on the machine is a wrong answer; elsewhere is never asked.
  storage.redirect_to(elsewhere.server.url("/object"));
  // The host gets a 307 to the disallowed server, refuses to follow it, and answers 502.
  EXPECT_EQ(get(stream, "bytes=0-99").status, 502);
  EXPECT_TRUE(elsewhere.server.requests().empty());
}

// Storage that sends the first sealed chunk of every answer at once and holds the rest back until
// the test lets it go, and notices when the host hangs up on it.
struct HeldStorage {
  Bytes object;
  // Set by the test to one sealed chunk; with the default of 0, nothing of the body goes out
  // before release.
  std::uint64_t first_chunk = 0;  // sealed bytes sent at once
  std::promise<void> release;
  // The shared future lets the handler poll for release without consuming it.
  std::shared_future<void> released = release.get_future().share();
  // Set when the peer closes while the rest of the body is held back.
  std::atomic<bool> hung_up{false};
  TestServer server{[this](const TestRequest& r, TestConnection& c) {
    static const std::regex kRange("bytes=(\\d+)-(\\d+)");
    std::smatch m;
    const std::string range = r.header("range").value_or("");
    // The host only ever asks for closed ranges here; anything else is answered with 400.
    if (!std::regex_match(range, m, kRange)) return void(c.respond(400, ""));
    const auto from = std::stoull(m[1]);
    const auto to = std::min<std::uint64_t>(std::stoull(m[2]), object.size() - 1);
    const std::string body(object.begin() + from, object.begin() + to + 1);
    // The status line and headers are written by hand so that Content-Length covers the full body
    // while only the first part is sent now.
    c.write("HTTP/1.1 206 X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nContent-Range: bytes " +
            std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(object.size()) + "\r\n\r\n" +
            body.substr(0, first_chunk));
    // Wait for the test, watching for the host closing the connection meanwhile.
    while (released.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      // Polls every 20 ms, so a hang-up is noticed within about one poll of it happening.
      if (tovel::testing::peer_closed(c.fd())) {
        hung_up = true;
        return;
      }
    }
    // After release, the remainder finishes the body announced in Content-Length.
    c.write(body.substr(first_chunk));
  }};
};

// A player reading through curl on its own thread, telling how many body bytes have arrived.
struct Player {
  // Counted separately from body so the test thread can read progress without touching the vector
  // the curl thread grows.
  std::atomic<std::size_t> received{0};
  std::atomic<bool> stop{false};
  Bytes body;
  long status = 0;
  CURLcode result = CURLE_OK;
  std::thread thread;
  // The transfer starts on its own thread at once; status and result are valid only after the
  // thread is joined.
  Player(const std::string& url, const std::string& range) {
    thread = std::thread([this, url, range] {
      CURL* easy = curl_easy_init();
      curl_slist* list = curl_slist_append(nullptr, ("Range: " + range).c_str());
      curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) -> size_t {
        auto* self = static_cast<Player*>(u);
        // Returning 0 makes curl abort the transfer with a write error, which closes the
        // connection to the host.
        if (self->stop) return 0;  // the player goes away, as a seek does
        self->body.insert(self->body.end(), d, d + s * n);
        self->received += s * n;
        return s * n;
      });
      // Called while the transfer waits too, so a player can leave before more bytes come.
      curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
      // A nonzero return aborts the transfer even while no body bytes are arriving.
      curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, +[](void* u, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
        return static_cast<Player*>(u)->stop ? 1 : 0;
      });
      result = curl_easy_perform(easy);
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      curl_slist_free_all(list);
      curl_easy_cleanup(easy);
    });
  }
  // Waits up to 500 polls of 20 ms, about ten seconds, and then reports whether enough bytes came.
  bool wait_for(std::size_t bytes) const {
    for (int i = 0; i < 500 && received < bytes; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return received >= bytes;
  }
  // Joins so the thread, whose callbacks use this object, never outlives it.
  ~Player() {
    if (thread.joinable()) thread.join();
  }
};

TEST_F(MediaTest, AnswersGoOutChunkByChunkWhileStorageIsStillSending) {
  HeldStorage held;
  const std::uint64_t chunk = 4096;
  // Registering through open fills the fixture's key, iv, plain and sealed object; that first
  // stream is not used, and only the sealed bytes are copied to held storage.
  open(5 * chunk, chunk);
  held.object = storage.object;
  // 4096 + 16 = 4112 bytes is exactly the first sealed chunk with its tag.
  held.first_chunk = chunk + 16;
  const auto id = h.call("media_stream_open", {{"args",
                                                {{"url", held.server.url("/object")},
                                                 {"fileKey", base64_encode(key)},
                                                 {"iv", base64_encode(iv)},
                                                 {"size", 5 * chunk},
                                                 {"chunkSize", chunk},
                                                 {"mime", "video/webm"}}}})
                      .json()
                      .get<std::string>();
  {
    Player player(url(id), "bytes=100-");
    // The first chunk's bytes reach the player while storage still holds back the other four.
    EXPECT_TRUE(player.wait_for(chunk - 100));
    // 4096 - 100 = 3996 bytes and no more: chunk 0 from byte 100 reached the player before storage
    // sent chunk 1.
    EXPECT_EQ(player.received.load(), chunk - 100);
    held.release.set_value();
    // Joined here so that status, result and body are read only after the transfer has ended.
    player.thread.join();
    EXPECT_EQ(player.status, 206);
    EXPECT_EQ(player.result, CURLE_OK);
    EXPECT_TRUE(player.body == slice(100, 5 * chunk - 1));
  }
}

TEST_F(MediaTest, APlayerThatGoesAwayStopsTheFetchBehindIt) {
  HeldStorage held;
  const std::uint64_t chunk = 4096;
  open(5 * chunk, chunk);
  held.object = storage.object;
  held.first_chunk = chunk + 16;
  const auto id = h.call("media_stream_open", {{"args",
                                                {{"url", held.server.url("/object")},
                                                 {"fileKey", base64_encode(key)},
                                                 {"iv", base64_encode(iv)},
                                                 {"size", 5 * chunk},
                                                 {"chunkSize", chunk},
                                                 {"mime", "video/webm"}}}})
                      .json()
                      .get<std::string>();
  Player player(url(id), "bytes=0-");
  // The whole first chunk has arrived, and storage is now holding back the rest.
  ASSERT_TRUE(player.wait_for(chunk));
  player.stop = true;  // its next write callback ends the transfer: a seek elsewhere
  // Waits up to about ten seconds for storage to see the host close its fetch.
  for (int i = 0; i < 500 && !held.hung_up; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Released afterwards in every case, so the storage handler returns and the server can shut
  // down.
  held.release.set_value();
  player.thread.join();
  EXPECT_TRUE(held.hung_up) << "storage was still being read for a player that had gone";
}

TEST_F(MediaTest, RegistrationAndTheSixtyFourStreamLimit) {
  // A registration that the other cases differ from by a single field.
  const Json good = {{"url", "https://s.test/o"}, {"fileKey", base64_encode(key)}, {"iv", base64_encode(iv)},
                     {"size", 10}, {"chunkSize", 1024}, {"mime", "video/webm"}};
  auto with = [&](const char* k, Json v) {
    Json a = good;
    a[k] = std::move(v);
    return h.call("media_stream_open", {{"args", a}}).failure_text();
  };
  // A scheme other than http(s), a non-URL, a key too short, an iv that is not base64, a size of
  // 2^31 + 1, chunk sizes of 1023 and 2^24 + 1, a negative size, and a URL that is not a string.
  for (auto [k, v] : std::vector<std::pair<const char*, Json>>{
           {"url", "ftp://s.test/o"}, {"url", "not a url"}, {"fileKey", "AAAA"}, {"iv", "!!"},
           {"size", 2147483649ull}, {"chunkSize", 1023}, {"chunkSize", 16777217}, {"size", -1}, {"url", 5}}) {
    // Every bad field gets the same text, so the text tells nothing about which field was wrong.
    EXPECT_EQ(with(k, v), "This video cannot be played.") << k << " " << v;
  }
  const auto first = open(3000, 1024);
  ASSERT_EQ(get(url(first)).status, 200);
  std::vector<std::string> ids;
  // With the first stream, these 64 make 65 registrations.
  for (int i = 0; i < 64; ++i) ids.push_back(h.call("media_stream_open", {{"args", good}}).json().get<std::string>());
  EXPECT_EQ(get(url(first)).status, 404);  // the 65th stream pushed out the first
  EXPECT_EQ(h.call("media_stream_update", {{"id", first}, {"url", "https://x.test/"}}).json(), false);
  // Closing the same id twice answers null both times.
  EXPECT_EQ(h.call("media_stream_close", {{"id", ids[5]}}).json(), nullptr);
  EXPECT_EQ(h.call("media_stream_close", {{"id", ids[5]}}).json(), nullptr);
  EXPECT_EQ(h.call("media_stream_update", {{"id", ids[5]}, {"url", "https://x.test/"}}).json(), false);
  // A stream that was neither closed nor pushed out still accepts a new address.
  EXPECT_EQ(h.call("media_stream_update", {{"id", ids[6]}, {"url", "https://x.test/"}}).json(), true);
}

TEST_F(MediaTest, AnEmptyFile) {
  const auto id = open(0, 1024);
  auto a = get(url(id));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers["content-length"], "0");
  // Once the file is empty, no range can be satisfied, not even one from byte 0.
  EXPECT_EQ(get(url(id), "bytes=0-").status, 416);
}

}  // namespace
}  // namespace tovel::media
