#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "lib/bridge.hpp"

// The chunked media format: independent AES-256-GCM chunks, each bound to its index and to
// whether it is the last one, so chunks can be neither reordered nor cut off unnoticed.
namespace tovel::media {

using FileKey = std::array<std::uint8_t, 32>;
using BaseIv = std::array<std::uint8_t, 12>;

inline constexpr std::uint64_t kTagBytes = 16;
inline constexpr std::uint64_t kMinChunk = 1024;
inline constexpr std::uint64_t kMaxChunk = 16777216;
inline constexpr std::uint64_t kMaxMediaBytes = 2147483648ull;
inline constexpr std::string_view kLabel = "tovel.media.v2";

struct ChunkLayout {
  std::uint64_t size = 0;        // plaintext bytes
  std::uint64_t chunk_size = 0;  // plaintext bytes per chunk

  std::uint64_t count() const { return size == 0 ? 1 : (size + chunk_size - 1) / chunk_size; }
  std::uint64_t encrypted_size() const { return size + kTagBytes * count(); }
  std::uint64_t encrypted_offset(std::uint64_t i) const { return i * (chunk_size + kTagBytes); }
  std::uint64_t plain_length(std::uint64_t i) const;
  // The encrypted byte range [from, to] holding plaintext chunks c0 to c1.
  std::pair<std::uint64_t, std::uint64_t> encrypted_range(std::uint64_t c0, std::uint64_t c1) const;
};

BaseIv chunk_nonce(const BaseIv& iv, std::uint32_t index);
std::array<std::uint8_t, 19> chunk_associated_data(std::uint32_t index, bool last);

// Decrypts one chunk (ciphertext then tag) into out, which holds ciphertext.size() - 16 bytes.
// False when the chunk fails authentication.
bool open_chunk(const FileKey& key, const BaseIv& iv, std::uint32_t index, bool last,
                std::span<const std::uint8_t> sealed, std::uint8_t* out);

// Encrypts a whole file in the chunked format (used to make fixtures and benchmark inputs).
Bytes seal_media(const FileKey& key, const BaseIv& iv, std::uint64_t chunk_size, std::span<const std::uint8_t> plain);

}  // namespace tovel::media
