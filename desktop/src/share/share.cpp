#include "share/share.hpp"

#include <cmath>

#include "lib/app_identity.hpp"

namespace tovel::share {

namespace {

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string trimmed(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_space(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

}  // namespace

platform::ShareData share_data_from(const Args& args) {
  platform::ShareData data;
  data.text = args.text("text");
  // A link of only white space is no link; any other link is passed on exactly as given.
  if (auto url = args.optional_text("url"); url && !trimmed(*url).empty()) data.url = *url;
  data.title = trimmed(args.optional_text("title").value_or(""));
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

}  // namespace tovel::share
