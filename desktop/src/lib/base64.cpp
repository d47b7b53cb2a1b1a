/*
 * Decodes and encodes standard Base64. A shared decoder turns unpadded text into bytes and records
 * whether the leftover bits are zero. base64_decode strips padding and does not look at that flag,
 * while decode_base64_exact also demands an exact length and a zero tail. Encoding emits padded
 * output, one group of four characters per three bytes.
 */
#include "lib/base64.hpp"

namespace tovel {
namespace {

// Maps one character of the "+/" alphabet to its 6-bit value, or to -1 for anything else,
// including '=' and whitespace.
int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

struct Decoded {
  Bytes bytes;
  bool clean_tail = true;  // the bits left over past the last byte are zero
};

// Decodes unpadded text; a length that leaves a single character in the last group is no Base64.
std::optional<Decoded> decode_unpadded(std::string_view text) {
  // A lone character in the last group carries only 6 bits, fewer than one byte.
  if (text.size() % 4 == 1) return std::nullopt;
  Decoded d;
  d.bytes.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value_of(c);
    if (v < 0) return std::nullopt;
    // Each character adds 6 bits, and once 8 or more are held the top 8 become a byte. bits then
    // stays below 8, so the high bits of acc that shift out of the 32 are never read again.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      d.bytes.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // With 2 characters in the last group, 12 bits arrive, 8 are used and 4 are left. With 3
  // characters, 18 arrive, 16 are used and 2 are left. The leftover bits must all be zero for
  // clean_tail.
  d.clean_tail = (acc & ((1u << bits) - 1)) == 0;
  return d;
}

}  // namespace

std::optional<Bytes> base64_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  auto d = decode_unpadded(text);
  if (!d) return std::nullopt;
  return std::move(d->bytes);
}

std::optional<Bytes> decode_base64_exact(std::string_view text, std::size_t size) {
  // Unpadded: 4 characters per 3 bytes, and 2 or 3 characters for a last group of 1 or 2 bytes.
  const std::size_t expected = size / 3 * 4 + (size % 3 == 0 ? 0 : size % 3 + 1);
  // For 32 bytes: 10 full groups give 40 characters, and the 2 remaining bytes add 3, so the text
  // must be 43 characters.
  if (text.size() != expected) return std::nullopt;
  auto d = decode_unpadded(text);
  if (!d || !d->clean_tail) return std::nullopt;
  return std::move(d->bytes);
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // For 4 input bytes, the loop encodes one full group and leaves one byte, which becomes two
  // characters plus "==", 8 characters in all.
  if (i + 1 == bytes.size()) {
    const std::uint32_t v = bytes[i] << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace tovel
