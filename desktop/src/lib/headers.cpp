/*
 * Stores one invocation's request headers as lowercased name/value pairs in arrival order, and
 * reads them back as checked text or as an unsigned decimal. Each lookup is a linear scan. decimal
 * builds on text, so a value with a byte outside the allowed range fails both.
 */
#include "lib/headers.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include "lib/text.hpp"

namespace tovel {

namespace {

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
  auto key = ascii_lower(name);
  for (const auto& item : items_) {
    if (item.first == key) return;
  }
  items_.emplace_back(std::move(key), std::move(value));
}

std::optional<std::string_view> RequestHeaders::text(std::string_view name) const {
  const auto key = ascii_lower(name);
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
  // Only a single leading "+" is stripped, so "++5" reaches parse_digits as "+5".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_digits(text);
}

}  // namespace tovel
