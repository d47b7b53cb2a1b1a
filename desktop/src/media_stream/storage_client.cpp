#include "media_stream/storage_client.hpp"

#include <curl/curl.h>

#include <boost/asio/post.hpp>

#include "http/curl_multi.hpp"

namespace tovel::media {

namespace {

// Redirects followed from the storage address before the fetch counts as failed.
constexpr int kMaxRedirects = 5;

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct RangeFetch : std::enable_shared_from_this<RangeFetch> {
  std::shared_ptr<http::CurlMulti> multi;
  http::AddressRule rule;
  std::string ca_file;
  http::Address address;
  int redirects = 0;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::uint64_t from = 0;
  std::uint64_t expected = 0;
  Fetched result;
  bool wrong = false;
  FetchProgress progress;
  std::function<void(Fetched)> done;

  ~RangeFetch() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headers != nullptr) curl_slist_free_all(headers);
  }

  // On the strand: one request to the current address.
  void start() {
    if (easy == nullptr) easy = curl_easy_init();
    if (easy == nullptr) return finish(CURLE_OUT_OF_MEMORY);
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_URL, address.normalized.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are judged here, one by one, by the address rule.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 15L);
    // A storage server that stops sending mid-answer would hold the player forever.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 30L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 512L * 1024L);
    if (!ca_file.empty()) {
      // Instead of the system's certificates, not beside them: the system folder is left out too.
      curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &RangeFetch::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    if (!multi->add(easy, [self = shared_from_this()](CURLcode rc) { self->ended(rc); })) {
      finish(CURLE_FAILED_INIT);
    }
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<RangeFetch*>(user);
    const size_t n = size * count;
    long code = 0;
    curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
    if (is_redirect(code)) return n;  // the body of a redirect is not wanted
    // A whole object (200) stands for the asked range only when that range starts at its first
    // byte; otherwise the bytes would be read as chunks they are not.
    if (code != 206 && !(code == 200 && self->from == 0)) {
      // The status decides the answer; the body of a refusal is not needed.
      self->result.status = static_cast<int>(code);
      return 0;
    }
    if (self->result.body.size() + n > self->expected) {
      self->wrong = true;
      return 0;
    }
    self->result.body.insert(self->result.body.end(), reinterpret_cast<std::uint8_t*>(data),
                             reinterpret_cast<std::uint8_t*>(data) + n);
    if (self->progress && !self->progress(self->result.body)) {
      self->result.stopped = true;
      return 0;
    }
    return n;
  }

  void ended(CURLcode rc) {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (rc == CURLE_OK && is_redirect(code) && follow()) return;
    finish(rc);
  }

  // Goes on to the redirect's target when the rule allows it; false when the redirect is the
  // answer.
  bool follow() {
    char* location = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr) return false;
    if (redirects >= kMaxRedirects) return false;
    auto next = http::parse_address(location);
    if (!next || !rule.allows_redirect(address, *next) || !http::layer_agrees(*next)) return false;
    ++redirects;
    address = std::move(*next);
    start();
    return true;
  }

  void finish(CURLcode rc) {
    long code = 0;
    if (easy != nullptr) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (result.status == 0 && !result.stopped) {
      result.status = rc == CURLE_OK && !wrong ? static_cast<int>(code) : 0;
      if (wrong) result.status = -1;  // a body longer than asked
    }
    auto cb = std::move(done);
    cb(std::move(result));
  }
};

}  // namespace

std::shared_ptr<StorageClient> StorageClient::create(const boost::asio::any_io_executor& executor,
                                                     http::AddressRule rule, std::string ca_file) {
  auto multi = http::CurlMulti::create(executor);
  if (!multi) return nullptr;
  auto client = std::make_shared<StorageClient>();
  client->multi_ = std::move(multi);
  client->rule_ = std::move(rule);
  client->ca_file_ = std::move(ca_file);
  return client;
}

void StorageClient::fetch(const std::string& url, std::uint64_t from, std::uint64_t to, FetchProgress progress,
                          std::function<void(Fetched)> done) {
  auto address = http::parse_address(url);
  if (!address || !rule_.allows(*address) || !http::layer_agrees(*address)) return done(Fetched{});
  auto f = std::make_shared<RangeFetch>();
  f->progress = std::move(progress);
  f->multi = multi_;
  f->rule = rule_;
  f->ca_file = ca_file_;
  f->address = std::move(*address);
  f->from = from;
  f->expected = to - from + 1;
  f->result.body.reserve(static_cast<std::size_t>(f->expected));
  f->done = std::move(done);
  const std::string range = "Range: bytes=" + std::to_string(from) + "-" + std::to_string(to);
  f->headers = curl_slist_append(nullptr, range.c_str());
  boost::asio::post(multi_->strand(), [f] { f->start(); });
}

void StorageClient::shutdown() { multi_->shutdown(); }

}  // namespace tovel::media
