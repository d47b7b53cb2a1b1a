#include "share/share.hpp"

#include <cmath>
#include <memory>

#include "lib/app_identity.hpp"
#include "lib/text.hpp"

namespace tovel::share {

namespace {

// Answers `share` exactly once: with the main thread's outcome, or, when the main thread drops
// the work without running it, with "The share menu closed.".
struct ShareReply {
  Respond respond;
  bool answered = false;
  explicit ShareReply(Respond r) : respond(std::move(r)) {}
  ~ShareReply() {
    if (!answered) respond(failure(std::string(kShareMenuClosed)));
  }
  void answer(Outcome outcome) {
    answered = true;
    respond(std::move(outcome));
  }
};

}  // namespace

platform::ShareData share_data_from(const Args& args) {
  platform::ShareData data;
  data.text = args.text("text");
  // A link of only white space is no link; any other link is passed on exactly as given.
  if (auto url = args.optional_text("url"); url && !trim(*url).empty()) data.url = *url;
  data.title = std::string(trim(args.optional_text("title").value_or("")));
  if (data.title.empty()) data.title = std::string(identity::kProductName);
  if (auto anchor = args.optional_object("anchor")) {
    auto number = [&](const char* key) {
      auto it = anchor->find(key);
      if (it == anchor->end() || !it->is_number() || !std::isfinite(it->get<double>())) {
        throw ArgumentError(
            "The argument anchor of the command share must hold the numbers x, y, width and height.");
      }
      return it->get<double>();
    };
    data.anchor = platform::ShareAnchor{number("x"), number("y"), number("width"), number("height")};
  }
  return data;
}

Outcome ShareService::share(const platform::ShareData& data) {
  if (!sheet_.window_open()) return failure(std::string(kWindowNotOpen));
  if (last_) {
    sheet_.remove_provider(*last_);
    last_.reset();
  }
  auto added = sheet_.add_provider(data);
  if (auto* text = std::get_if<std::string>(&added)) return failure(*text);
  last_ = std::get<platform::ShareSheet::Token>(added);
  if (auto error = sheet_.show(data.anchor)) return failure(*error);
  return Json(true);
}

void register_share_command(CommandTable& commands, ShareService& service, platform::MainThread& main_thread) {
  commands.add("share", Payload::kNamed, [&service, &main_thread](const Invocation&, const Args& args, Respond respond) {
    auto data = share_data_from(args);
    auto reply = std::make_shared<ShareReply>(std::move(respond));
    main_thread.post([&service, data = std::move(data), reply] { reply->answer(service.share(data)); });
  });
}

}  // namespace tovel::share
