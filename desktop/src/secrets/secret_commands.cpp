/*
 * Exposes the system secret store to the page as three commands. Each command checks its key and
 * whether a store exists on the calling thread and answers a failure at once if either check
 * fails; otherwise it posts the store call onto one strand of the host's runtime executor, so the
 * calls run one at a time, in the order posted, off the main thread. Store errors come back as
 * sentences built by store_failure_text.
 */
#include "secrets/secret_commands.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <string>

#include "lib/host.hpp"

namespace tovel::secrets {

bool is_secret_key(std::string_view key) {
  // For example, "session:main_1" passes, while "a/b" or a 129-byte key fails.
  if (key.empty() || key.size() > 128) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '_';
  });
}

std::string store_failure_text(std::string_view store_text) {
  std::string detail(store_text);
  // Trailing dots, spaces and newlines are cut so that the sentence ends with exactly one period:
  // "Item not found.\n" gives "The system keyring failed: Item not found.".
  while (!detail.empty() && (detail.back() == '.' || detail.back() == ' ' || detail.back() == '\n')) {
    detail.pop_back();
  }
  // A description that was empty, or held only those trailing characters, becomes kNoStore.
  if (detail.empty()) return std::string(kNoStore);
  return "The system keyring failed: " + detail + ".";
}

void register_secret_commands(CommandTable& table, Host& host) {
  platform::SecretStore* store = host.platform().secrets;
  // One strand, shared by all three commands through the shared_ptr, so a set followed by a get
  // runs in that order.
  auto strand = std::make_shared<boost::asio::strand<boost::asio::any_io_executor>>(
      boost::asio::make_strand(host.runtime().get_executor()));

  // Checks the key before anything touches the store, then runs the call off the main thread.
  auto run = [store, strand](const Args& args, Respond respond,
                             std::function<Outcome(platform::SecretStore&, const std::string&)> call) {
    auto key = args.text("key");
    if (!is_secret_key(key)) return respond(failure(std::string(kKeyNotAllowed)));
    if (store == nullptr) return respond(failure(std::string(kNoStore)));
    boost::asio::post(*strand, [store, respond, key = std::move(key), call = std::move(call)] {
      respond(call(*store, key));
    });
  };

  table.add("secret_get", Payload::kNamed, [run](const Invocation&, const Args& args, Respond respond) {
    run(args, std::move(respond), [](platform::SecretStore& s, const std::string& key) -> Outcome {
      auto got = s.get(key);
      if (auto* e = std::get_if<platform::StoreError>(&got)) return Failure{store_failure_text(e->text)};
      const auto& value = std::get<std::optional<std::string>>(got);
      // An absent secret answers null, not a failure.
      return value ? Json(*value) : Json(nullptr);
    });
  });
  table.add("secret_set", Payload::kNamed, [run](const Invocation&, const Args& args, Respond respond) {
    auto value = args.text("value");
    run(args, std::move(respond), [value = std::move(value)](platform::SecretStore& s, const std::string& key) -> Outcome {
      if (auto e = s.set(key, value)) return Failure{store_failure_text(e->text)};
      return Json(nullptr);
    });
  });
  table.add("secret_delete", Payload::kNamed, [run](const Invocation&, const Args& args, Respond respond) {
    run(args, std::move(respond), [](platform::SecretStore& s, const std::string& key) -> Outcome {
      if (auto e = s.remove(key)) return Failure{store_failure_text(e->text)};
      return Json(nullptr);
    });
  });
}

}  // namespace tovel::secrets
