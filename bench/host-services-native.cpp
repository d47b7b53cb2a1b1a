// The host's native services measured inside one process, with a stand-in for the page that
// pulls channel batches the way the page does, so the services' own cost shows without the web
// view's bridge:
//  - api_fetch of 256 MiB from a loopback server against libcurl's own download of the same bytes;
//  - the media stream server against AES-256-GCM decryption of the same chunks in memory;
//  - the extra resident memory during a 1 GiB fetch and a 1 GiB save.
// Built and run by scripts/bench/60-host-services.sh.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "../desktop/tests/host_services_host.hpp"
#include "lib/base64.hpp"
#include "media_stream/chunks.hpp"

using namespace tovel;
using Clock = std::chrono::steady_clock;
// 1 << 20 is 1048576 bytes; every size here is a multiple of it, and every MiB/s figure divides by
// it.
constexpr std::size_t kMiB = 1u << 20;

namespace {

// The steady clock is used so that a change to the wall clock cannot skew a timing.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Returns the resident set in KiB as /proc/self/status reports it, or 0 when the file cannot be
// read or has no VmRSS line.
long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 is a prefix test. stol skips the spaces after the six-character label
    // and stops at " kB", so "VmRSS:   123456 kB" gives 123456.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Samples the resident set while work runs; the peak above the level before, in MiB.
template <typename F>
double extra_memory(F work) {
  // The baseline is read before the sampler starts, so the result counts only what the work adds.
  const long base = rss_kib();
  std::atomic<long> peak{base};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      // Only the sampler thread writes peak, so the separate load and store cannot lose a larger
      // value.
      peak = std::max(peak.load(), rss_kib());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  work();
  // The sampler polls until this flag is set, so it must be set before join, or join never
  // returns.
  done = true;
  sampler.join();
  // One last reading after the work catches a peak that falls between samples, or work shorter
  // than 5 ms. For example, base 100000 KiB and peak 165536 KiB give 65536 / 1024 = 64.0 MiB.
  return static_cast<double>(std::max(peak.load(), rss_kib()) - base) / 1024.0;
}

// The libcurl write callback adds each piece's size to the counter passed as WRITEDATA. It returns
// the same count, because any other count makes libcurl abort the transfer.
std::size_t discard(char*, size_t s, size_t n, void* total) {
  *static_cast<std::size_t*>(total) += s * n;
  return s * n;
}

// Only curl_easy_perform is timed, not handle setup or cleanup. Its result code is not checked;
// the caller detects a short transfer by comparing total with the expected size.
double curl_download(const std::string& url, std::size_t& total) {
  CURL* easy = curl_easy_init();
  total = 0;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &total);
  const auto t = Clock::now();
  curl_easy_perform(easy);
  const double s = seconds_since(t);
  curl_easy_cleanup(easy);
  return s;
}

std::string url_encode(const std::string& s) { return testing::url_encode(s); }

// api_fetch with the page's part played here: pulls until the channel ends. Bytes received.
std::size_t fetch_through_host(testing::ServicesHost& h, const std::string& url) {
  const auto ch = h.open_channel();
  const Json d = {{"method", "GET"}, {"url", url}, {"headers", Json::array()}, {"channel", ch}};
  auto head = h.raw("api_fetch", {}, RequestHeaders{{"x-tovel-fetch", url_encode(d.dump())}});
  // A status other than 200 returns 0 bytes, so the caller reports a short download.
  if (head.json().value("status", 0) != 200) return 0;
  std::size_t total = 0;
  for (;;) {
    auto pull = h.call("shell_channel_next", {{"id", ch}});
    // Walks the frames in place, as the page does with views into the batch.
    const auto* batch = std::get_if<Bytes>(&pull.get());
    // A pull whose answer is not a byte batch ends the loop with the bytes counted so far.
    if (batch == nullptr) return total;
    // Each frame is one kind byte, a four-byte big-endian length, then that many payload bytes.
    // Length bytes 00 00 10 00 give n = 4096. Fewer than five remaining bytes end the batch.
    for (std::size_t at = 0; at + 5 <= batch->size();) {
      const auto kind = static_cast<FrameKind>((*batch)[at]);
      const std::size_t n = (std::size_t{(*batch)[at + 1]} << 24) | (std::size_t{(*batch)[at + 2]} << 16) |
                            (std::size_t{(*batch)[at + 3]} << 8) | std::size_t{(*batch)[at + 4]};
      if (kind == FrameKind::kEnd) return total;
      // Only byte frames count toward the total; frames of any other kind are stepped over by
      // their length.
      if (kind == FrameKind::kBytes) total += n;
      at += 5 + n;
    }
  }
}

// Takes the vector by value, so sorting leaves the caller's copy in order. For an even count it
// picks the upper middle; with three rounds it picks index 1.
template <typename T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const std::size_t fetch_bytes = 256 * kMiB;
  const std::size_t big_bytes = 1024 * kMiB;
  const std::size_t media_bytes = 256 * kMiB;
  // Each measured loop runs rounds + 1 times; round 0 is a warm-up that is still checked but not
  // recorded.
  const int rounds = 3;
  // Must run before any easy handle is created.
  curl_global_init(CURL_GLOBAL_DEFAULT);

  // A streamed download of the asked size; the media object with Range support.
  Bytes media;
  const std::string piece(kMiB, 'z');
  // Targets starting with /media answer byte ranges of the sealed media. Any other target streams
  // the number of bytes given after '='.
  testing::TestServer server([&](const testing::TestRequest& r, testing::TestConnection& c) {
    if (r.target.rfind("/media", 0) == 0) {
      unsigned long long from = 0, to = 0;
      // A request without a Range header naming both bounds gets no answer.
      if (std::sscanf(r.header("range").value_or("").c_str(), "bytes=%llu-%llu", &from, &to) != 2) return;
      // Clamps the inclusive end to the last byte, so an end past the object returns only what
      // exists.
      to = std::min<unsigned long long>(to, media.size() - 1);
      c.respond(206, std::string(media.begin() + static_cast<long>(from), media.begin() + static_cast<long>(to) + 1));
      return;
    }
    // For "/stream?bytes=268435456" this reads 268435456.
    const std::size_t total = std::stoull(r.target.substr(r.target.find('=') + 1));
    c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n");
    // The body goes out in 1 MiB writes with the last one cut short: a 1.5 MiB total is sent as 1
    // MiB, then 0.5 MiB.
    for (std::size_t sent = 0; sent < total; sent += piece.size()) {
      if (!c.write(piece.substr(0, std::min(piece.size(), total - sent)))) return;
    }
  });

  testing::ServicesHost h;

  // ---- api_fetch against libcurl ----
  std::vector<double> host_s, curl_s;
  const auto url = server.url("/stream?bytes=" + std::to_string(fetch_bytes));
  for (int i = 0; i <= rounds; ++i) {
    auto t = Clock::now();
    const auto got = fetch_through_host(h, url);
    const double hs = seconds_since(t);
    std::size_t curl_total = 0;
    const double cs = curl_download(url, curl_total);
    // A short transfer on either side, in any round including the warm-up, exits with 1.
    if (got != fetch_bytes || curl_total != fetch_bytes) {
      std::fprintf(stderr, "short download: %zu / %zu\n", got, curl_total);
      return 1;
    }
    if (i == 0) continue;
    host_s.push_back(hs);
    curl_s.push_back(cs);
  }
  const double hs = median(host_s), cs = median(curl_s);
  std::printf("api_fetch %zu MiB through the host's channel (native page stand-in): %.0f MiB/s; libcurl alone: %.0f MiB/s (median of %d)\n",
              fetch_bytes / kMiB, fetch_bytes / kMiB / hs, fetch_bytes / kMiB / cs, rounds);
  // Throughput is bytes over time, so cs / hs is host throughput over libcurl throughput. With hs
  // = 0.5 s and cs = 0.4 s, the ratio is 0.80x.
  std::printf("  api_fetch throughput / libcurl throughput: %.2fx (goal at least 0.8x)\n", cs / hs);

  // ---- media stream server against in-memory decryption ----
  media::FileKey key;
  media::BaseIv iv;
  // Fixed, repeatable key, IV and plaintext pattern, so every run seals identical bytes.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3);
  for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<std::uint8_t>(i * 5 + 1);
  Bytes plain(media_bytes);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
  // The in-memory loop below reads the result as consecutive sealed chunks of kMiB + 16 bytes.
  media = media::seal_media(key, iv, kMiB, plain);
  auto id = h.call("media_stream_open", {{"args",
                                          {{"url", server.url("/media")},
                                           {"fileKey", base64_encode(key)},
                                           {"iv", base64_encode(iv)},
                                           {"size", media_bytes},
                                           {"chunkSize", kMiB},
                                           {"mime", "video/mp4"}}}})
                .json()
                .get<std::string>();
  // The stream's address is the host's base URL with the id from media_stream_open appended.
  const auto stream_url = h.call("shell_media_stream_base").json().get<std::string>() + id;
  std::vector<double> served_s, decrypt_s;
  // One easy handle is reused for every range request so that libcurl can keep its connection. The
  // options are set again on each request.
  CURL* easy = curl_easy_init();
  for (int round = 0; round <= rounds; ++round) {
    auto t = Clock::now();
    // Each request asks for the open range "first-". The loop advances by however many bytes came
    // back, until the whole plaintext size has arrived.
    for (std::size_t first = 0; first < media_bytes;) {
      std::size_t got = 0;
      const std::string range = std::to_string(first) + "-";
      curl_easy_setopt(easy, CURLOPT_URL, stream_url.c_str());
      curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &got);
      long status = 0;
      curl_easy_perform(easy);
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      // Without this check, an empty or failed answer would leave first unchanged and loop
      // forever.
      if (status != 206 || got == 0) {
        std::fprintf(stderr, "media answer %ld\n", status);
        return 1;
      }
      first += got;
    }
    const double served = seconds_since(t);
    t = Clock::now();
    // 256 chunks of 1 MiB; chunk i starts at i * (kMiB + 16), so chunk 2 starts at 2097184.
    const std::size_t n = media_bytes / kMiB;
    Bytes out(kMiB);
    for (std::size_t i = 0; i < n; ++i) {
      const std::span<const std::uint8_t> sealed(media.data() + i * (kMiB + 16), kMiB + 16);
      // i + 1 == n marks the final chunk. out is reused, since only the decryption time matters.
      if (!media::open_chunk(key, iv, static_cast<std::uint32_t>(i), i + 1 == n, sealed, out.data())) return 1;
    }
    const double decrypted = seconds_since(t);
    if (round == 0) continue;
    served_s.push_back(served);
    decrypt_s.push_back(decrypted);
  }
  curl_easy_cleanup(easy);
  const double ss = median(served_s), ds = median(decrypt_s);
  std::printf("media stream server, %zu MiB in 8 MiB answers: %.0f MiB/s; AES-256-GCM in memory: %.0f MiB/s (median of %d)\n",
              media_bytes / kMiB, media_bytes / kMiB / ss, media_bytes / kMiB / ds, rounds);
  // As above, time over time gives served throughput over decryption throughput.
  std::printf("  served plaintext / in-memory decryption: %.2fx (goal at least 0.5x)\n", ds / ss);
  // clear alone keeps the capacity. shrink_to_fit asks for the two 256 MiB buffers to be released
  // before the memory measurements.
  media.clear();
  media.shrink_to_fit();
  plain.clear();
  plain.shrink_to_fit();

  // ---- memory during a 1 GiB fetch and a 1 GiB save ----
  std::size_t got = 0;
  // The fetch only counts bytes and keeps none, so the extra memory is what the host buffers.
  const double fetch_extra = extra_memory([&] { got = fetch_through_host(h, server.url("/stream?bytes=" + std::to_string(big_bytes))); });
  if (got != big_bytes) return 1;
  std::printf("extra memory during a %zu MiB fetch: %.1f MiB (goal under 64 MiB)\n", big_bytes / kMiB, fetch_extra);
  const auto target = h.data.path / "bench-save.bin";
  // The save target is preset on the host's dialog before save_begin asks for it.
  h.dialog.next = target;
  const auto save = h.call("save_begin", {{"name", "bench.bin"}}).json().get<std::string>();
  // A 4 MiB block written 256 times makes 1 GiB, at offsets 0, 4 MiB, … up to 1020 MiB.
  const Bytes block(4 * kMiB, 7);
  bool ok = true;
  const double save_extra = extra_memory([&] {
    // Writing stops at the first answer that is not JSON null.
    for (std::size_t offset = 0; offset < big_bytes && ok; offset += block.size()) {
      auto w = h.raw("save_write", block, RequestHeaders{{"x-tovel-save", save}, {"x-tovel-offset", std::to_string(offset)}});
      ok = w.json().is_null();
    }
    // save_finish is called only when every write succeeded, and it is given the full size.
    ok = ok && h.call("save_finish", {{"id", save}, {"size", big_bytes}}).json().is_null();
  });
  // The file is removed before ok is checked, so a failed save does not leave up to 1 GiB behind.
  std::filesystem::remove(target);
  if (!ok) return 1;
  std::printf("extra memory during a %zu MiB save: %.1f MiB (goal under 64 MiB)\n", big_bytes / kMiB, save_extra);
  return 0;
}
