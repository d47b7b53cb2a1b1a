/*
 * Checks parse_css_colour against a table of accepted texts with their expected channels, then
 * against rejected texts that must give std::nullopt; each failed expectation reports the input
 * text.
 */
#include <gtest/gtest.h>

#include "lib/css_colour.hpp"

namespace tovel {
namespace {

TEST(CssColour, ReadsTheFormsThePageSends) {
  const struct {
    const char* text;
    Colour colour;
  } good[] = {
      {"#1b1d21", {0x1b, 0x1d, 0x21, 255}},
      {" #FFF ", {255, 255, 255, 255}},
      {"#0008", {0, 0, 0, 0x88}},
      {"#11223344", {0x11, 0x22, 0x33, 0x44}},
      {"rgb(10, 20, 30)", {10, 20, 30, 255}},
      {"RGBA(10,20,30,0.5)", {10, 20, 30, 128}},
      {"transparent", {0, 0, 0, 0}},
      {"white", {255, 255, 255, 255}},
  };
  // The table expects an alpha of 0.5 as 128, so 0.5 × 255 = 127.5 must round up rather than
  // truncate.
  for (const auto& c : good) EXPECT_EQ(parse_css_colour(c.text), c.colour) << c.text;
  for (const char* bad : {"", "#12", "#12345", "#ggg", "rgb(1,2)", "rgb(1,2,3,4)", "rgba(1,2,3)", "rgb(256,0,0)",
                          "rgba(0,0,0,2)", "rgb(a,b,c)", "hsl(0,0%,0%)", "salmon", "rgb(1,2,3"}) {
    EXPECT_EQ(parse_css_colour(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace tovel
