#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Small text helpers shared by every module. They work on ASCII only: the texts they serve
// (schemes, hosts, header names, desktop-entry keys, numbers in headers) are defined in ASCII, and
// a locale must never change how the host reads them.
namespace tovel {

char ascii_lower(char c);
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// Space, tab, line feed, vertical tab, form feed and carriage return.
bool is_ascii_space(char c);
// Without the ASCII white space at either end.
std::string_view trim(std::string_view s);

// The value of one hexadecimal digit in either case; -1 for any other character.
int hex_digit_value(char c);

// A decimal number of digits only that fits 64 bits; empty for anything else (no sign, no
// spaces, not empty).
std::optional<std::uint64_t> parse_digits(std::string_view s);

}  // namespace tovel
