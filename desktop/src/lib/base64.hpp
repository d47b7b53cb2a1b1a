#pragma once

// Standard Base64 (RFC 4648, "+/" alphabet) for the values the page and the release manifests
// hand the host: media keys and IVs, update keys and signatures.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/bridge.hpp"

namespace tovel {

// Decodes padded or unpadded text; nothing outside the alphabet is accepted.
std::optional<Bytes> base64_decode(std::string_view text);

// Decodes unpadded text of exactly `size` bytes whose unused low bits are zero, so that each value
// has exactly one spelling (signatures and keys must not be malleable); nothing for anything else.
std::optional<Bytes> decode_base64_exact(std::string_view text, std::size_t size);

// Padded encoding.
std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace tovel
