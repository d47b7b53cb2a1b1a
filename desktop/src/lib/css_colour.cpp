/*
 * Turns the few CSS colour spellings the page sends into an RGBA Colour, or into nothing.
 * parse_css_colour trims and lowercases the text and answers the three keywords itself. It sends
 * hex forms to parse_hex, and rgb() and rgba() forms to parse_function, which splits the arguments
 * on commas and reads each one with number.
 */
#include "lib/css_colour.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include "lib/text.hpp"

namespace tovel {

namespace {

std::optional<Colour> parse_hex(std::string_view digits) {
  std::vector<int> v;
  for (char c : digits) {
    const int d = hex_digit_value(c);
    if (d < 0) return std::nullopt;
    v.push_back(d);
  }
  auto channel = [](int hi, int lo) { return static_cast<std::uint8_t>(hi * 16 + lo); };
  // Short forms repeat each digit, so "#f80" gives 255, 136, 0. Forms without an alpha digit get
  // 255, and any other length, empty included, is not a colour.
  switch (v.size()) {
    case 3:
    case 4:
      return Colour{channel(v[0], v[0]), channel(v[1], v[1]), channel(v[2], v[2]),
                    v.size() == 4 ? channel(v[3], v[3]) : std::uint8_t{255}};
    case 6:
    case 8:
      return Colour{channel(v[0], v[1]), channel(v[2], v[3]), channel(v[4], v[5]),
                    v.size() == 8 ? channel(v[6], v[7]) : std::uint8_t{255}};
    default:
      return std::nullopt;
  }
}

std::optional<double> number(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  // from_chars for double is not in every standard library the host is built with.
  std::string s(text);
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // strtod must consume the whole trimmed part, so "12px" or "1 2" is rejected rather than read as
  // 12 or 1.
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

std::optional<Colour> parse_function(std::string_view name, std::string_view inner) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto comma = inner.find(',', start);
    parts.push_back(inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // rgb takes exactly three parts and rgba four, so "rgb(1,2,3,)" fails on its empty fourth part's
  // count.
  if (parts.size() != (name == "rgba" ? 4u : 3u)) return std::nullopt;
  Colour c;
  std::uint8_t* channels[] = {&c.red, &c.green, &c.blue};
  for (int i = 0; i < 3; ++i) {
    const auto v = number(parts[i]);
    // Channels round to the nearest integer after the range check, so 127.6 becomes 128.
    if (!v || *v < 0 || *v > 255) return std::nullopt;
    *channels[i] = static_cast<std::uint8_t>(*v + 0.5);
  }
  if (parts.size() == 4) {
    const auto a = number(parts[3]);
    if (!a || *a < 0 || *a > 1) return std::nullopt;
    // Alpha scales from 0..1 to 0..255 with rounding, so 0.5 gives 128; rgb leaves the default
    // 255.
    c.alpha = static_cast<std::uint8_t>(*a * 255 + 0.5);
  }
  return c;
}

}  // namespace

std::optional<Colour> parse_css_colour(std::string_view text) {
  const std::string lower = ascii_lower(trim(text));
  const std::string_view t = lower;
  if (t.empty()) return std::nullopt;
  if (t.front() == '#') return parse_hex(t.substr(1));
  if (t == "transparent") return Colour{0, 0, 0, 0};
  if (t == "black") return Colour{0, 0, 0, 255};
  if (t == "white") return Colour{255, 255, 255, 255};
  const auto open = t.find('(');
  // The inner text runs from the first "(" to the final ")", and the name is trimmed, so "rgb (1,
  // 2, 3)" still parses.
  if (open == std::string_view::npos || t.back() != ')') return std::nullopt;
  const auto name = trim(t.substr(0, open));
  if (name != "rgb" && name != "rgba") return std::nullopt;
  return parse_function(name, t.substr(open + 1, t.size() - open - 2));
}

}  // namespace tovel
