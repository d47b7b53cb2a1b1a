/*
 * Shared test fixtures for the native services. TestServer runs one accept thread, then one worker
 * thread per connection. Each worker parses requests off the socket, records them under the shared
 * mutex and passes each to the test's handler, which writes raw bytes back through a
 * TestConnection. Awaited holds a shared promise whose respond() callback may fire on any thread,
 * and its accessors wait on the matching future. Teardown order matters: the server must wake and
 * join every worker, and FakeSaveDialog must be settled before the host its answers reach is
 * destroyed.
 */
#pragma once

// Helpers for the native services' tests: a temporary folder, a small HTTP server on loopback
// whose every answer a test scripts by hand (redirects, slow or broken bodies, silence), a fake
// save dialog and secret store, and a way to wait for a command's one outcome.
#include "socket_support.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/bridge.hpp"
#include "platform/native_services.hpp"
#include "test_support.hpp"

namespace tovel::testing {

// A new, empty folder under the system's temporary folder, removed with everything in it.
struct TempDir {
  std::filesystem::path path;
  TempDir() : path(new_temp_folder("tovel-test-")) {}
  ~TempDir() {
    // The error_code overload reports failure through ec instead of throwing, so a folder that
    // cannot be removed is left behind quietly rather than thrown out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// The one outcome of a command, which may arrive on any thread.
struct Awaited {
  // The promise sits behind a shared_ptr so the callback from respond() can outlive this Awaited,
  // and copies of an Awaited all see the one result.
  std::shared_ptr<std::promise<Outcome>> promise = std::make_shared<std::promise<Outcome>>();
  std::shared_future<Outcome> future = promise->get_future().share();
  Respond respond() {
    // A promise takes one value: a second answer to the same callback would make set_value throw
    // std::future_error.
    return [p = promise](Outcome o) { p->set_value(std::move(o)); };
  }
  // With the default zero wait this is a non-blocking poll; pass a duration to wait that long
  // before reporting.
  bool ready(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) const {
    return future.wait_for(wait) == std::future_status::ready;
  }
  const Outcome& get() const {
    // The 20-second cap keeps a command that never answers from hanging the test; callers get a
    // Failure with the timeout text, so their expectations fail readably instead.
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Static, so the returned reference stays valid after get() returns.
      static const Outcome timeout = Failure{"<no outcome within 20 s>"};
      return timeout;
    }
    return future.get();
  }
  // Each accessor turns the wrong alternative into a sentinel instead of throwing, so a mismatch
  // shows up as an ordinary failed comparison.
  std::string failure_text() const {
    auto* f = std::get_if<Failure>(&get());
    return f ? f->text : "<not a failure>";
  }
  Json json() const {
    auto* j = std::get_if<Json>(&get());
    // Example: for Failure{"boom"}, json() yields the JSON string "<not JSON: boom>".
    return j ? *j : Json("<not JSON: " + failure_text() + ">");
  }
  Bytes bytes() const {
    auto* b = std::get_if<Bytes>(&get());
    return b ? *b : Bytes{};
  }
};

// One request as serve() parsed it; headers keep the order they arrived in, repeats included.
struct TestRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  // Returns the first value with that name. Pass names in lower case, because serve() lower-cases
  // them as it reads them.
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
  // Counts repeats: two x-seen lines, whatever case they were sent in, give 2.
  int count(const std::string& name) const {
    int n = 0;
    for (const auto& [k, _] : headers) n += k == name;
    return n;
  }
};

// One accepted connection; the handler writes whatever bytes it likes.
class TestConnection {
 public:
  explicit TestConnection(Socket fd) : fd_(fd) {}
  // send may accept only part of the data, so the loop sends the remainder. It returns false as
  // soon as send reports an error or a closed peer, which streaming handlers use to stop.
  bool write(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const auto n = ::send(fd_, data.data() + done, static_cast<SendSize>(data.size() - done), kNoSignal);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // A complete answer with a Content-Length body.
  bool respond(int status, const std::string& body, const std::vector<std::string>& headers = {},
               const std::string& reason = "X") {
    // The caller's headers go out in their given order, repeats included, before the computed
    // Content-Length; the reason text is whatever is passed, X by default.
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& h : headers) head += h + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return write(head + body);
  }
  Socket fd() const { return fd_; }

 private:
  Socket fd_;
};

class TestServer {
 public:
  using Handler = std::function<void(const TestRequest&, TestConnection&)>;

  // addr is value-initialised, so its port is 0 and the system picks a free loopback port;
  // getsockname reads back which one.
  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    start_sockets();
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 64);
    SocketLength len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The acceptor starts last, once listener_ and port_ are set, because accept_loop reads
    // listener_.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~TestServer() {
    // Order matters: the flag first so the loops exit, then shut the listener to wake the blocked
    // accept, join the acceptor so no worker can be added, shut every open connection to wake
    // blocked recv calls, and only then join the workers.
    stopping_ = true;
    ::shutdown(listener_, kShutBoth);
    close_socket(listener_);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      for (Socket fd : open_) ::shutdown(fd, kShutBoth);
      // The workers are swapped out under the lock but joined after it is released, because each
      // worker's finish() takes the same mutex.
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<TestRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Public so a handler that blocks on purpose can poll it and return when the server is being
  // destroyed.
  std::atomic<bool> stopping_{false};

 private:
  void accept_loop() {
    while (!stopping_) {
      // accept fails once the listener is shut down; with stopping_ set that ends the loop,
      // otherwise it tries again.
      const Socket fd = ::accept(listener_, nullptr, nullptr);
      if (fd == kNoSocket) {
        if (stopping_) return;
        continue;
      }
      // open_ and workers_ change under the lock the destructor takes, so it sees a consistent
      // list of connections to shut down.
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Serves requests back to back on one connection. buffer keeps any bytes read past the current
  // request, so a following request is not lost.
  void serve(Socket fd) {
    std::string buffer;
    char chunk[65536];
    while (!stopping_) {
      std::size_t end;
      // Reads until the blank line that ends the head; a closed or failed connection ends the
      // worker through finish().
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        const auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return finish(fd);
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      TestRequest request;
      const std::string head = buffer.substr(0, end);
      // The +4 also drops the CRLFCRLF itself, leaving buffer at the start of the body.
      buffer.erase(0, end + 4);
      std::size_t line_end = head.find("\r\n");
      const std::string first = head.substr(0, line_end);
      // For "GET /data?q=1 HTTP/1.1", sp1 is 3 and sp2 is 13, giving method GET and target
      // /data?q=1.
      const auto sp1 = first.find(' ');
      const auto sp2 = first.find(' ', sp1 + 1);
      request.method = first.substr(0, sp1);
      request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      // Header lines start after the request line; a head with no CRLF has no headers.
      std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        auto next = head.find("\r\n", pos);
        if (next == std::string::npos) next = head.size();
        const std::string line = head.substr(pos, next - pos);
        const auto colon = line.find(':');
        // Names are lower-cased so header() and count() match whatever case the client sent.
        // Values lose only their leading spaces.
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A line without a colon is kept, with an empty value.
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        request.headers.emplace_back(name, value);
        pos = next + 2;
      }
      std::size_t length = 0;
      // Only Content-Length says how much body to read; without it the body is empty.
      if (auto cl = request.header("content-length")) length = std::stoul(*cl);
      while (buffer.size() < length) {
        const auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return finish(fd);
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      // Any bytes beyond the body stay in buffer for the next request.
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);
      {
        std::lock_guard lock(mutex_);
        // The request is recorded before the handler runs, so requests() includes it even while
        // its handler is still blocked.
        requests_.push_back(request);
      }
      TestConnection connection(fd);
      handler_(request, connection);
      // Comparing the optional with a string is true only when the header is present and is
      // exactly close; the value's case is not folded.
      if (request.header("connection") == "close") break;
    }
    finish(fd);
  }

  // The socket leaves open_ before it is closed, under the same lock, so the destructor never
  // shuts down a descriptor that is already closed.
  void finish(Socket fd) {
    std::lock_guard lock(mutex_);
    std::erase(open_, fd);
    close_socket(fd);
  }

  Handler handler_;
  Socket listener_ = kNoSocket;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<Socket> open_;
  std::vector<std::thread> workers_;
  std::vector<TestRequest> requests_;
};

// Records each suggested name and answers with whatever next holds when ask is called, so a test
// sets next before the dialog is triggered.
struct FakeSaveDialog final : platform::SaveDialog {
  std::mutex mutex;
  std::vector<std::string> suggested;
  platform::SaveChoice next = platform::SaveCancelled{};
  void ask(const std::string& name, std::function<void(platform::SaveChoice)> answer) override {
    platform::SaveChoice choice;
    {
      std::lock_guard lock(mutex);
      suggested.push_back(name);
      choice = next;
    }
    // The real dialog answers later, from the main loop; so does this one. The thread is kept so
    // the answer, and the host state it holds, is gone before the host is torn down.
    std::lock_guard lock(mutex);
    // The callback is moved into a local and called once, so it and whatever it captured are
    // destroyed on the answering thread right after use.
    answering.emplace_back([answer = std::move(answer), choice]() mutable {
      auto once = std::move(answer);
      once(choice);
    });
  }
  // Waits for every answer given so far; call before the host it answers is destroyed.
  void settle() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex);
      threads.swap(answering);
    }
    for (auto& t : threads) t.join();
  }
  ~FakeSaveDialog() override { settle(); }

 private:
  std::vector<std::thread> answering;
};

// An in-memory map from account to value. Setting broken makes get, set and remove fail with that
// text, while calls still counts every call, failing ones included.
struct FakeSecretStore final : platform::SecretStore {
  std::mutex mutex;
  std::map<std::string, std::string> entries;
  std::optional<std::string> broken;  // every call fails with this text
  int calls = 0;
  std::variant<std::optional<std::string>, platform::StoreError> get(const std::string& account) override {
    std::lock_guard lock(mutex);
    ++calls;
    if (broken) return platform::StoreError{*broken};
    auto it = entries.find(account);
    // An empty optional means the account has no entry, which is distinct from a StoreError.
    if (it == entries.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  std::optional<platform::StoreError> set(const std::string& account, const std::string& value) override {
    std::lock_guard lock(mutex);
    ++calls;
    if (broken) return platform::StoreError{*broken};
    entries[account] = value;
    return std::nullopt;
  }
  std::optional<platform::StoreError> remove(const std::string& account) override {
    std::lock_guard lock(mutex);
    ++calls;
    if (broken) return platform::StoreError{*broken};
    // Removing an account that is not there still succeeds.
    entries.erase(account);
    return std::nullopt;
  }
};

// Keeps every file passed to mark, in order, without touching the file.
struct RecordingMark final : platform::DownloadMark {
  std::vector<std::filesystem::path> marked;
  void mark(const std::filesystem::path& file) override { marked.push_back(file); }
};

// Percent-encodes every byte except letters, digits and - _ . ! ~ * ' ( ). Each other byte becomes
// % followed by two upper-case hex digits, so a space becomes %20 and the byte 0xC3 becomes %C3.
inline std::string url_encode(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '!' || c == '~' || c == '*' ||
        c == '\'' || c == '(' || c == ')') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high four bits come first, then the low four.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace tovel::testing
