#include "lib/headers.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

namespace tovel {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_visible_ascii_or_tab(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](unsigned char c) {
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
  });
}

}  // namespace

RequestHeaders::RequestHeaders(std::initializer_list<std::pair<std::string, std::string>> items) {
  for (const auto& [name, value] : items) add(name, value);
}

void RequestHeaders::add(std::string_view name, std::string value) {
  auto key = lower(name);
  for (const auto& item : items_) {
    if (item.first == key) return;
  }
  items_.emplace_back(std::move(key), std::move(value));
}

std::optional<std::string_view> RequestHeaders::text(std::string_view name) const {
  const auto key = lower(name);
  for (const auto& [n, v] : items_) {
    if (n != key) continue;
    if (!is_visible_ascii_or_tab(v)) return std::nullopt;
    return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> RequestHeaders::decimal(std::string_view name) const {
  auto v = text(name);
  if (!v) return std::nullopt;
  return parse_decimal(*v);
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace tovel
