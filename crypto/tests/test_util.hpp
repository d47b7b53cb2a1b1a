/*
 * Helpers for the crypto unit tests. They convert between hex text and bytes, build keys filled
 * with one byte, unwrap Result values, and read a failed result's error message.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common.hpp"
#include "tovel_crypto/tovel_crypto.hpp"

namespace tovel::crypto::test {

inline std::vector<std::uint8_t> from_hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  // Digits are read in pairs from the left, and an odd trailing digit is dropped. For example,
  // "0aff" gives {0x0a, 0xff}.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline std::string to_hex(ByteView b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    // The high nibble is written first, so 0xA5 becomes "a5".
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

inline std::vector<std::uint8_t> key_bytes(std::uint8_t fill, std::size_t n = 32) {
  return std::vector<std::uint8_t>(n, fill);
}

// Unwraps a result, failing the test with the error message otherwise.
template <class T>
T take(Result<T> r) {
  if (!r.ok()) {
    ADD_FAILURE() << "unexpected error: " << r.error().message;
    // There is no value to return after the failure is recorded, so the process stops here.
    std::abort();
  }
  return std::move(r).value();
}

// The error message of a result that must have failed.
template <class T>
std::string error_of(const Result<T>& r) {
  // A result that succeeded yields "<succeeded>" rather than an empty string, so a comparison
  // against an expected message fails visibly.
  return r.ok() ? std::string("<succeeded>") : r.error().message;
}

// Searching backwards from position 0 can only match at the start.
inline bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace tovel::crypto::test
