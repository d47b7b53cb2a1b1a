#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovel {

struct Colour {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
  bool operator==(const Colour&) const = default;
};

// The CSS colours the page sets its window background with, for web views that take numbers:
// "#rgb", "#rgba", "#rrggbb", "#rrggbbaa", "rgb(r, g, b)", "rgba(r, g, b, a)" (channels 0 to 255,
// alpha 0 to 1), "transparent", "black" and "white". Anything else is not a colour.
std::optional<Colour> parse_css_colour(std::string_view text);

}  // namespace tovel
