#pragma once

#ifdef _WIN32
#include <sodium.h>

#include <cstring>
#include <stdexcept>
#else
#include <openssl/evp.h>
#endif

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dialogs.hpp"
#include "platform/login_item.hpp"
#include "platform/platform.hpp"
#include "platform/share_sheet.hpp"
#include "platform/tray.hpp"
#include "updates/clock.hpp"
#include "updates/manifest.hpp"
#include "updates/transport.hpp"
#include "updates/updates.hpp"

// Fakes of the desktop-life platform pieces, and helpers that sign releases the way the release
// tooling does.
namespace tovel::testing {

// Collects posted work; run() plays it on the calling thread, as the event loop would.
struct QueuedMainThread final : platform::MainThread {
  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex);
    queue.push_back(std::move(work));
  }
  int run() {
    int n = 0;
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lock(mutex);
        if (queue.empty()) return n;
        work = std::move(queue.front());
        queue.pop_front();
      }
      work();
      ++n;
    }
  }
  // Drops the queued work without running it, as an event loop that stopped does.
  void drop() {
    std::deque<std::function<void()>> gone;
    std::lock_guard lock(mutex);
    gone.swap(queue);
  }
};

struct FakeTray final : platform::Tray {
  bool created = false;
  std::vector<platform::MenuItem> items;
  std::string tooltip;
  Activated on_item;
  Clicked on_click;
  void create(const std::vector<platform::MenuItem>& i, const std::string& t, Activated a, Clicked c) override {
    created = true;
    items = i;
    tooltip = t;
    on_item = std::move(a);
    on_click = std::move(c);
  }
  void set_tooltip(const std::string& t) override { tooltip = t; }
  void set_menu(const std::vector<platform::MenuItem>& i) override { items = i; }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.kind == platform::MenuItemKind::kSeparator ? "-" : i.text);
    return out;
  }
};

struct FakeNotifier final : platform::Notifier {
  std::vector<std::pair<std::string, std::string>> posted;
  std::vector<bool> silent;  // one entry per posted notification
  void notify(const std::string& title, const std::string& body, bool quiet) override {
    posted.emplace_back(title, body);
    silent.push_back(quiet);
  }
};

struct FakeAttention final : platform::Attention {
  std::vector<std::string> calls;
  void request() override { calls.push_back("request"); }
  void withdraw() override { calls.push_back("withdraw"); }
};

struct FakeProcess final : platform::ProcessControl {
  std::atomic<int> quits{0};
  void quit() override { ++quits; }
};

struct FakeLoginItem final : platform::LoginItem {
  bool present = false;
  std::optional<std::string> fail;  // every call fails with this text
  int enables = 0;
  std::variant<bool, std::string> enabled() override {
    if (fail) return *fail;
    return present;
  }
  std::optional<std::string> enable() override {
    if (fail) return fail;
    ++enables;
    present = true;
    return std::nullopt;
  }
  std::optional<std::string> disable() override {
    if (fail) return fail;
    present = false;
    return std::nullopt;
  }
};

// A share sheet that answers data requests from its registered providers, as the system's does.
struct FakeShareSheet final : platform::ShareSheet {
  bool open = true;
  std::optional<std::string> refuse;  // add_provider fails with this
  std::map<Token, platform::ShareData> providers;
  Token next = 1;
  int shown = 0;
  std::optional<platform::ShareAnchor> last_anchor;
  bool window_open() override { return open; }
  std::variant<Token, std::string> add_provider(const platform::ShareData& d) override {
    if (refuse) return *refuse;
    providers[next] = d;
    return next++;
  }
  void remove_provider(Token t) override { providers.erase(t); }
  std::optional<std::string> show(const std::optional<platform::ShareAnchor>& a) override {
    ++shown;
    last_anchor = a;
    return std::nullopt;
  }
  // What the sheet receives when it asks for data: every registered provider answers.
  std::vector<platform::ShareData> data_requested() const {
    std::vector<platform::ShareData> out;
    for (const auto& [_, d] : providers) out.push_back(d);
    return out;
  }
};

struct FakeDialogs final : platform::Dialogs {
  struct Shown {
    platform::DialogRequest request;
    Answer answer;
  };
  std::vector<Shown> shown;
  std::vector<platform::AboutInfo> abouts;
  void ask(const platform::DialogRequest& r, Answer a) override { shown.push_back({r, std::move(a)}); }
  void about(const platform::AboutInfo& i) override { abouts.push_back(i); }
};

// Wall time that moves only when the loop sleeps. Each sleep first adds the planned extra time
// for that moment (the machine asleep, the clock set), then the sleep itself; after `horizon`
// the clock reports a stop.
struct FakeClock final : updates::Clock {
  std::mutex mutex;
  updates::WallTime time = updates::WallTime{} + std::chrono::hours(24 * 365 * 50);
  updates::WallTime start = time;
  std::chrono::seconds horizon{std::chrono::hours(24)};
  // Offset from start (in sleeping seconds counted so far) -> jump of the wall clock.
  std::map<long, std::chrono::seconds> jumps;
  long slept = 0;
  std::vector<long> sleeps;
  updates::WallTime now() override {
    std::lock_guard lock(mutex);
    return time;
  }
  bool sleep_for(std::chrono::seconds d, std::stop_token) override {
    std::lock_guard lock(mutex);
    if (slept + d.count() > horizon.count()) return false;
    sleeps.push_back(d.count());
    slept += d.count();
    time += d;
    if (auto it = jumps.find(slept); it != jumps.end()) time += it->second;
    return true;
  }
  // Seconds since start on the wall clock.
  long wall() {
    std::lock_guard lock(mutex);
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(time - start).count());
  }
};

// Serves fixed answers by URL and counts the requests.
struct FakeTransport final : updates::Transport {
  std::mutex mutex;
  std::map<std::string, std::variant<std::vector<std::uint8_t>, std::string>> answers;
  std::map<std::string, int> requests;
  std::function<void(const std::string&)> on_get;  // runs before answering (outside the lock)
  std::variant<std::vector<std::uint8_t>, std::string> get(const std::string& url, std::size_t max) override {
    if (on_get) on_get(url);
    std::lock_guard lock(mutex);
    ++requests[url];
    auto it = answers.find(url);
    if (it == answers.end()) return std::string("no answer for " + url);
    if (auto* b = std::get_if<std::vector<std::uint8_t>>(&it->second); b && b->size() > max) {
      return std::string("too large");
    }
    return it->second;
  }
  void cancel_all() override {}
  int count(const std::string& url) {
    std::lock_guard lock(mutex);
    return requests[url];
  }
};

// A fresh Ed25519 key pair, as the release tooling keeps it (OpenSSL on Linux, libsodium where
// the Windows build has no OpenSSL).
#ifdef _WIN32
struct SigningKey {
  unsigned char secret[crypto_sign_SECRETKEYBYTES];
  unsigned char raw_public[crypto_sign_PUBLICKEYBYTES];
  SigningKey() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
    crypto_sign_keypair(raw_public, secret);
  }
  static std::string base64(const unsigned char* data, std::size_t n) {
    std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
    out.resize(std::strlen(out.c_str()));
    return out;
  }
  std::string public_key() const { return base64(raw_public, sizeof raw_public); }
  std::string sign_text(const std::string& message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), secret);
    return base64(sig, sizeof sig);
  }
#else
struct SigningKey {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  SigningKey() {
    EVP_PKEY* k = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_keygen(ctx.get(), &k);
    key.reset(k);
  }
  static std::string base64(const unsigned char* data, std::size_t n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
    out.resize(static_cast<std::size_t>(len));
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
  }
  std::string public_key() const {
    unsigned char raw[32];
    size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(key.get(), raw, &n);
    return base64(raw, n);
  }
  std::string sign_text(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return base64(sig, n);
  }
#endif
  std::string sign(const std::string& target, const std::string& version, const updates::Bytes& installer) const {
    return sign_text(updates::signed_message(target, version, installer));
  }
};

inline std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace tovel::testing
