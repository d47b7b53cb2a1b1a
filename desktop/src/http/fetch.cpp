/*
 * Carries out the page's fetch requests through libcurl. FetchState::fetch decodes and checks each
 * request, keeps at most one FetchTask per channel in in_flight_, and posts the task's start to
 * the CurlMulti strand. From then on the task runs on that strand. Header lines build the response
 * head, and a redirect the rule allows ends the transfer and starts a new one on the same easy
 * handle. Any other answer sends its head through respond and then body bytes and an end or error
 * message on the channel. Cancellation, replacement and shutdown all go through cancel_now, and
 * finish takes a task out of in_flight_ only if it is still the one stored there.
 */
#include "http/fetch.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "http/curl_multi.hpp"
#include "lib/build_config.hpp"
#include "lib/host.hpp"
#include "lib/text.hpp"

namespace tovel::http {

namespace {

// Pieces the HTTP layer reads at once. Larger reads mean fewer, larger channel messages on a
// fast connection; on a slow one pieces are as small as what arrived.
constexpr long kReadBuffer = 512 * 1024;

// 300 and 304 are not followed, so their own answer is delivered to the page.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

FailureKind classify(CURLcode rc, long os_errno) {
  // The OS error is checked as well, so a connect that fails with ETIMEDOUT counts as a timeout
  // rather than a connect failure.
  if (rc == CURLE_OPERATION_TIMEDOUT || os_errno == ETIMEDOUT) return FailureKind::kTimeout;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return FailureKind::kConnect;
    case CURLE_TOO_MANY_REDIRECTS:
      return FailureKind::kRedirects;
    default:
      return FailureKind::kOther;
  }
}

std::string origin_of(const Address& a) {
  return a.scheme + "://" + a.host + ":" + std::to_string(a.port);
}

}  // namespace

std::string default_user_agent() { return build::user_agent(); }

// One request, from the first byte sent to the closing channel message. Lives on the client's
// strand; the in-flight table and the client's transfer list hold it.
struct FetchTask : std::enable_shared_from_this<FetchTask> {
  // kHead lasts until the blank line ending the head, kRedirect swallows the body of a followed
  // redirect, and kBody streams the body to the page.
  enum class Phase { kHead, kRedirect, kBody };

  // Weak, so a transfer that ends after FetchState is gone just skips the table update.
  std::weak_ptr<FetchState> state;
  std::shared_ptr<CurlMulti> multi;
  // Borrowed from FetchState, which holds the host's channels by reference.
  Channels* channels = nullptr;
  FetchSettings settings;
  std::uint32_t channel = 0;
  std::string method;
  Address address;
  HeaderList headers;
  Bytes body;
  bool sends_body = false;
  Respond respond;

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  int redirects = 0;
  Phase phase = Phase::kHead;
  int status = 0;
  HeaderList response_headers;
  std::optional<std::string> next_url;
  std::optional<std::string> failure;  // decided inside a callback, reported when the transfer ends
  // Decides how a failure reaches the page: through respond before the head is sent, as a channel
  // message after it.
  bool head_sent = false;
  // cancelled stops start and ended from doing anything; done makes finish and cancel_now act only
  // once.
  bool cancelled = false;
  bool page_gone = false;
  bool done = false;

  ~FetchTask() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }

  bool configure() {
    // The easy handle is kept across redirects; curl_easy_reset clears the previous request's
    // options.
    if (easy == nullptr) easy = curl_easy_init();
    if (easy == nullptr) return false;
    curl_easy_reset(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
    header_list = nullptr;
    // Cleared so that a message from an earlier attempt is not reported for this one.
    error[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_URL, address.normalized.c_str());
    // libcurl itself is also limited to these schemes, beyond what the rule has checked.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are judged here, one by one
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings.connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings.keep_alive_idle.count()));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings.keep_alive_idle.count()));
    curl_easy_setopt(easy, CURLOPT_USERAGENT, settings.user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
    if (!settings.ca_file.empty()) {
      // Instead of the system's certificates, not beside them: the system folder is left out too.
      curl_easy_setopt(easy, CURLOPT_CAINFO, settings.ca_file.c_str());
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReadBuffer);
    // Replies from a CONNECT proxy do not reach on_header, so the status line parsed there is the
    // server's own.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &FetchTask::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &FetchTask::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);

    bool has_content_type = false;
    bool has_expect = false;
    for (const auto& [name, value] : headers) {
      const auto l = ascii_lower(name);
      has_content_type |= l == "content-type";
      has_expect |= l == "expect";
      // "Name;" is how the HTTP layer sends a header whose value is empty.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      header_list = curl_slist_append(header_list, line.c_str());
    }
    if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (sends_body) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      // An empty body still passes a non-null pointer, with size 0.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.empty() ? "" : reinterpret_cast<const char*>(body.data()));
      // CURLOPT_POST makes the request a POST; a custom method such as PUT keeps the body and
      // renames the request.
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
      // The layer would otherwise label the body as a form and wait for a 100 Continue.
      if (!has_content_type) header_list = curl_slist_append(header_list, "Content-Type:");
      if (!has_expect) header_list = curl_slist_append(header_list, "Expect:");
    } else {
      // For example DELETE without a body.
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
    return true;
  }

  void start() {
    if (cancelled) return;
    // Done holds a strong pointer, so the multi's transfer table keeps the task alive until the
    // transfer ends or is removed.
    if (!configure() || !multi->add(easy, [self = shared_from_this()](CURLcode rc) { self->ended(rc); })) {
      respond(failure_of(text::kNotSent));
      finish();
    }
  }

  static Outcome failure_of(std::string_view text) { return Failure{std::string(text)}; }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<FetchTask*>(user);
    const size_t n = size * count;
    // Returning less than n makes libcurl abort the transfer; the reason is then kept in failure.
    return self->header_line(std::string_view(data, n)) ? n : 0;
  }

  bool header_line(std::string_view line) {
    // Each status line starts a new head, so the head of an interim 100 answer is thrown away.
    // "HTTP/1.1 404 Not Found" gives 404, and "HTTP/2 200" gives 200.
    if (line.starts_with("HTTP/")) {
      const auto space = line.find(' ');
      status = 0;
      if (space != std::string_view::npos) {
        for (std::size_t i = space + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
          status = status * 10 + (line[i] - '0');
        }
      }
      response_headers.clear();
      return true;
    }
    if (line == "\r\n" || line == "\n") {
      if (status >= 100 && status < 200) return true;  // an interim answer; the real one follows
      return end_of_head();
    }
    // A folded continuation line is joined to the previous header with one space.
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      if (!response_headers.empty()) {
        response_headers.back().second += ' ';
        response_headers.back().second += trim(line);
      }
      return true;
    }
    const auto colon = line.find(':');
    // Lines without a colon are ignored.
    if (colon == std::string_view::npos) return true;
    // Names are trimmed and lower-cased: "Content-Type : text/html" gives ("content-type",
    // "text/html").
    response_headers.emplace_back(ascii_lower(trim(line.substr(0, colon))),
                                  std::string(trim(line.substr(colon + 1))));
    return true;
  }

  // The first header with that name wins.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : response_headers) {
      if (n == name) return v;
    }
    return std::nullopt;
  }

  bool end_of_head() {
    if (is_redirect(status)) {
      if (auto location = header("location")) {
        auto target = resolve_location(address.normalized, *location);
        auto next = target ? parse_address(*target) : std::nullopt;
        // A target the address rule refuses is not followed: its own answer is the result.
        if (next && settings.rule.allows_redirect(address, *next) && layer_agrees(*next)) {
          // redirects counts those already followed, so with max_redirects 5 the sixth redirect
          // fails.
          if (redirects >= settings.max_redirects) {
            failure = failure_text(FailureKind::kRedirects, "");
            // Returning false aborts the transfer, and ended then reports the failure.
            return false;
          }
          next_url = next->normalized;
          // The transfer runs to its normal end, and ended then follows next_url.
          phase = Phase::kRedirect;
          return true;
        }
      }
    }
    phase = Phase::kBody;
    send_head();
    return true;
  }

  void send_head() {
    if (head_sent) return;
    head_sent = true;
    Json list = Json::array();
    for (const auto& [n, v] : response_headers) list.push_back(Json::array({n, v}));
    // url is the address after any redirects, the one that answered.
    respond(Json{{"status", status},
                 {"statusText", std::string(reason_phrase(status))},
                 {"headers", std::move(list)},
                 {"url", address.normalized}});
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<FetchTask*>(user);
    return self->body_piece(data, size * count);
  }

  size_t body_piece(const char* data, size_t n) {
    if (phase == Phase::kRedirect) return n;  // the body of a redirect is not wanted
    if (phase == Phase::kHead) {
      // A response without a head (HTTP/0.9); it still gets one.
      phase = Phase::kBody;
      send_head();
    }
    // A zero-length piece is returned unchanged.
    if (n == 0) return 0;
    // A paused transfer keeps the piece; libcurl offers it again after resume.
    if (channels->queued_bytes(channel) >= Channels::kHighWater) {
      // The page is behind: hold the transfer (and the socket) until it catches up.
      channels->when_writable(channel, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        // Posted because CurlMulti's calls must run on its strand.
        boost::asio::post(self->multi->strand(), [self] {
          // The task may have ended or been cancelled while it waited.
          if (!self->cancelled && !self->done) self->multi->resume(self->easy);
        });
      });
      return CURL_WRITEFUNC_PAUSE;
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(data);
    // The channel refused the bytes: returning 0 aborts the transfer, and ended closes it quietly.
    if (!channels->send_bytes(channel, Bytes(p, p + n))) {
      page_gone = true;
      return 0;
    }
    return n;
  }

  void ended(CURLcode rc) {
    if (cancelled) return;
    // The page has gone, so no message is sent; the task only leaves the table.
    if (page_gone) return finish();
    if (failure) return fail(*failure);
    if (rc != CURLE_OK) {
      long os_errno = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
      // libcurl's own error text is preferred over the generic text for the code.
      return fail(failure_text(classify(rc, os_errno), error[0] ? error : curl_easy_strerror(rc)));
    }
    if (phase == Phase::kRedirect) return follow();
    // An answer with no head line, for example an empty response, still gets a head built from
    // libcurl's response code.
    if (!head_sent) {
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      status = static_cast<int>(code);
      send_head();
    }
    // The end message comes before the channel closes.
    channels->send_json(channel, Json{{"end", true}});
    channels->finish(channel);
    finish();
  }

  void fail(const std::string& text) {
    // Out of the table first: once the page hears of the failure, nothing of it is in flight.
    finish();
    if (!head_sent) {
      respond(Failure{text});
    } else {
      channels->send_json(channel, Json{{"error", text}});
      channels->finish(channel);
    }
    finish();
  }

  void follow() {
    ++redirects;
    auto next = parse_address(*next_url);
    // A 303 turns every method except HEAD into GET, and a 301 or 302 does so only for POST; a PUT
    // redirected with 302 keeps its method and body.
    const bool to_get = (status == 303 && method != "HEAD") ||
                        ((status == 301 || status == 302) && method == "POST");
    if (to_get) {
      method = "GET";
      sends_body = false;
      body.clear();
      // These headers describe the body that was just dropped.
      std::erase_if(headers, [](const auto& h) {
        const auto l = ascii_lower(h.first);
        return l == "content-type" || l == "content-encoding" || l == "content-language" ||
               l == "content-location";
      });
    }
    // Credentials meant for one server are not handed to another one it points at.
    if (origin_of(*next) != origin_of(address)) {
      std::erase_if(headers, [](const auto& h) {
        const auto l = ascii_lower(h.first);
        return l == "authorization" || l == "proxy-authorization";
      });
    }
    address = std::move(*next);
    next_url.reset();
    phase = Phase::kHead;
    status = 0;
    response_headers.clear();
    // start sets up the same easy handle again for the new address.
    start();
  }

  void cancel_now() {
    if (done) return;
    cancelled = true;
    // After remove, Done is never called, so the page gets its answer here.
    multi->remove(easy);
    respond(failure_of(text::kCancelled));
    finish();
  }

  void finish() {
    if (done) return;
    done = true;
    // finished erases the entry only if it still points at this task, so a newer task on the same
    // channel stays.
    if (auto s = state.lock()) s->finished(channel, this);
  }
};

FetchState::FetchState(boost::asio::any_io_executor executor, Channels& channels, FetchSettings settings)
    : executor_(std::move(executor)), channels_(channels), settings_(std::move(settings)) {}

FetchState::~FetchState() = default;

std::shared_ptr<CurlMulti> FetchState::client() {
  std::lock_guard lock(mutex_);
  // Made on first use and never after stop; a failed create leaves it empty, so the next call
  // tries again.
  if (!client_ && !stopped_) client_ = CurlMulti::create(executor_);
  return client_;
}

void FetchState::fetch(const Invocation& invocation, Respond respond) {
  auto fail = [&](std::string_view text) { respond(Failure{std::string(text)}); };
  // The request description travels in this header, and the body in the invocation's body.
  const auto header = invocation.headers.text("x-tovel-fetch");
  if (!header) return fail(text::kNotReadable);
  auto description = decode_fetch_description(*header);
  if (!description || !channels_.is_open(description->channel)) return fail(text::kNotReadable);
  auto checked = check_request(*description, settings_.rule);
  if (auto* f = std::get_if<Failure>(&checked)) return respond(*f);
  auto& request = std::get<CheckedRequest>(checked);
  // The second, independent reading by libcurl; fetch refuses the request when it differs.
  if (!layer_agrees(request.address)) return fail(text::kBadAddress);
  auto multi = client();
  if (!multi) return fail(text::kNoClient);

  auto task = std::make_shared<FetchTask>();
  task->state = weak_from_this();
  task->multi = multi;
  task->channels = &channels_;
  task->settings = settings_;
  task->channel = description->channel;
  task->method = std::move(request.method);
  task->address = std::move(request.address);
  task->headers = std::move(request.headers);
  task->sends_body = request.sends_body;
  // The body is copied only when it will be sent.
  if (request.sends_body) task->body = invocation.body;
  task->respond = std::move(respond);

  std::shared_ptr<FetchTask> replaced;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return task->respond(Failure{std::string(text::kNotSent)});
    // One request per channel: an older one on the same channel would write into this body.
    auto& slot = in_flight_[task->channel];
    replaced = std::move(slot);
    slot = task;
  }
  // The older task is cancelled on its strand, so its own respond gets the cancellation.
  if (replaced) boost::asio::post(replaced->multi->strand(), [replaced] { replaced->cancel_now(); });
  boost::asio::post(multi->strand(), [task] { task->start(); });
}

void FetchState::cancel(std::uint32_t channel) {
  std::shared_ptr<FetchTask> task;
  {
    std::lock_guard lock(mutex_);
    auto it = in_flight_.find(channel);
    if (it == in_flight_.end()) return;
    // Taken out here, so finished finds nothing when the task ends later.
    task = std::move(it->second);
    in_flight_.erase(it);
  }
  boost::asio::post(task->multi->strand(), [task] { task->cancel_now(); });
}

void FetchState::finished(std::uint32_t channel, const FetchTask* task) {
  std::lock_guard lock(mutex_);
  auto it = in_flight_.find(channel);
  if (it != in_flight_.end() && it->second.get() == task) in_flight_.erase(it);
}

std::size_t FetchState::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_.size();
}

void FetchState::shutdown() {
  std::shared_ptr<CurlMulti> client;
  std::map<std::uint32_t, std::shared_ptr<FetchTask>> tasks;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    client = client_;
    // All tasks leave the table under the lock; they are cancelled after it is released.
    tasks.swap(in_flight_);
  }
  for (auto& [_, task] : tasks) {
    boost::asio::post(task->multi->strand(), [t = task] { t->cancel_now(); });
  }
  // Every task runs on this one client, so these cancellations are posted to the same strand
  // before the client's own shutdown work.
  if (client) client->shutdown();
}

void register_fetch_commands(CommandTable& table, Host& host) {
  const auto& network = host.description().network;
  auto state = std::make_shared<FetchState>(
      host.runtime().get_executor(), host.channels(),
      FetchSettings{.user_agent = default_user_agent(), .rule = AddressRule(network), .ca_file = network.ca_file});
  table.add("api_fetch", Payload::kRaw, [state](const Invocation& inv, const Args&, Respond respond) {
    state->fetch(inv, std::move(respond));
  });
  table.add("api_fetch_cancel", Payload::kNamed,
            [state](const Invocation&, const Args& args, Respond respond) {
              state->cancel(args.u32("id"));
              // Answers null whether or not a request was in flight on that channel.
              respond(Json(nullptr));
            });
  host.at_shutdown([state] { state->shutdown(); });
}

}  // namespace tovel::http
