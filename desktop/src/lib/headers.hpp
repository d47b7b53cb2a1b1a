#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovel {

// The request headers of one command invocation, with the rules commands read them by.
class RequestHeaders {
 public:
  RequestHeaders() = default;
  RequestHeaders(std::initializer_list<std::pair<std::string, std::string>> items);

  // Header names compare case-insensitively; a repeated name keeps its first value.
  void add(std::string_view name, std::string value);

  // The value when it consists only of visible ASCII (0x20 to 0x7E) and tab. A value with any
  // other byte counts as missing, so a damaged header can never be half-read.
  std::optional<std::string_view> text(std::string_view name) const;

  // The value as an unsigned decimal (see parse_decimal); empty when missing or invalid.
  std::optional<std::uint64_t> decimal(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// An unsigned decimal that fits 64 bits, optionally preceded by one "+". Empty text, any other
// character, or a value past 2^64 - 1 is invalid.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

}  // namespace tovel
