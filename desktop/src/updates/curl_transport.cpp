/*
 * Downloads update files into memory with libcurl, under a scheme check and a size cap. get()
 * first checks the cancel flag and the address. It then runs one blocking transfer whose write
 * callback collects the body and whose progress callback aborts once cancel_all() sets the shared
 * flag. A failure comes back as a text naming the address.
 */
#include "updates/curl_transport.hpp"

#include <curl/curl.h>

#include <memory>

#include "http/curl_global.hpp"

namespace tovel::updates {

namespace {

struct Transfer {
  std::vector<std::uint8_t> body;
  std::size_t max_bytes = 0;
  bool too_large = false;
  const std::atomic<bool>* cancelled = nullptr;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // The cap covers the whole body: with max_bytes 1000 and 900 already held, a 200-byte chunk is
  // refused even though the chunk alone would fit.
  if (t->body.size() + n > t->max_bytes) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->body.insert(t->body.end(), data, data + n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes libcurl abort the transfer with an error, which get() reports through
  // curl_easy_strerror.
  return static_cast<Transfer*>(user)->cancelled->load() ? 1 : 0;
}

}  // namespace

bool update_url_allowed(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  bool allowed = false;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    const std::string s = scheme, h = host;
    allowed = s == "https" ||
              (s == "http" && (h == "127.0.0.1" || h == "[::1]" || h == "localhost"));
  }
  curl_free(scheme);
  curl_free(host);
  return allowed;
}

CurlTransport::CurlTransport(std::string user_agent) : user_agent_(std::move(user_agent)) {}

void CurlTransport::cancel_all() { cancelled_ = true; }

std::variant<std::vector<std::uint8_t>, std::string> CurlTransport::get(const std::string& url,
                                                                        std::size_t max_bytes) {
  if (cancelled_) return std::string("Tovel is quitting");
  if (!http::curl_ready()) return std::string("libcurl could not start");
  if (!update_url_allowed(url)) return "the address " + url + " is not https";
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::string("libcurl could not start");
  Transfer t;
  t.max_bytes = max_bytes;
  t.cancelled = &cancelled_;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects may only go to https, so even a loopback http address cannot be redirected to plain
  // http.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent_.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // Together with LOW_SPEED_TIME, a transfer running below 1 byte per second for 60 seconds fails.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  // Lets libcurl refuse early when the server announces a larger size; on_data still enforces the
  // cap when no size is announced.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Progress callbacks are off by default; without this line the cancel flag would not be checked
  // during a transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  const CURLcode rc = curl_easy_perform(c);
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return url + " is larger than " + std::to_string(max_bytes) + " bytes";
  }
  if (rc != CURLE_OK) return url + ": " + curl_easy_strerror(rc);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return url + " answered with status " + std::to_string(status);
  return std::move(t.body);
}

}  // namespace tovel::updates
