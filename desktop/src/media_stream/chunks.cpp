/*
 * Splits a file into fixed-size plaintext chunks, each sealed with AES-256-GCM into ciphertext
 * plus a 16-byte tag and laid out back to back. ChunkLayout maps chunk indexes to plaintext
 * lengths and encrypted offsets. chunk_nonce and chunk_associated_data derive each chunk's nonce
 * and associated data from its index and last flag, and seal_media and open_chunk both use them.
 */
#include "media_stream/chunks.hpp"

#include <algorithm>

#include "lib/crypto.hpp"

namespace tovel::media {

// For size 2500 and chunk_size 1024, chunk 2 starts at 2048 and holds 452 bytes; chunk 3 starts at
// 3072, past the end, so it gets 0.
std::uint64_t ChunkLayout::plain_length(std::uint64_t i) const {
  const std::uint64_t start = i * chunk_size;
  if (start >= size) return 0;
  return std::min(chunk_size, size - start);
}

std::pair<std::uint64_t, std::uint64_t> ChunkLayout::encrypted_range(std::uint64_t c0, std::uint64_t c1) const {
  const std::uint64_t from = c0 * (chunk_size + kTagBytes);
  // The end is capped at encrypted_size, so a short last chunk is not overrun: size 2500, chunks 0
  // to 2 give min(3120, 2548) - 1 = 2547.
  const std::uint64_t to = std::min((c1 + 1) * (chunk_size + kTagBytes), encrypted_size()) - 1;
  return {from, to};
}

// XORs the big-endian index into bytes 8 to 11 of the base IV, so each 32-bit index gives a
// different nonce under one IV.
BaseIv chunk_nonce(const BaseIv& iv, std::uint32_t index) {
  BaseIv n = iv;
  n[8] ^= static_cast<std::uint8_t>(index >> 24);
  n[9] ^= static_cast<std::uint8_t>(index >> 16);
  n[10] ^= static_cast<std::uint8_t>(index >> 8);
  n[11] ^= static_cast<std::uint8_t>(index);
  return n;
}

// Layout is the 14-byte label, the big-endian index in bytes 14 to 17, and the last flag in byte
// 18.
std::array<std::uint8_t, 19> chunk_associated_data(std::uint32_t index, bool last) {
  std::array<std::uint8_t, 19> ad{};
  std::copy(kLabel.begin(), kLabel.end(), ad.begin());
  ad[14] = static_cast<std::uint8_t>(index >> 24);
  ad[15] = static_cast<std::uint8_t>(index >> 16);
  ad[16] = static_cast<std::uint8_t>(index >> 8);
  ad[17] = static_cast<std::uint8_t>(index);
  ad[18] = last ? 1 : 0;
  return ad;
}

bool open_chunk(const FileKey& key, const BaseIv& iv, std::uint32_t index, bool last,
                std::span<const std::uint8_t> sealed, std::uint8_t* out) {
  const auto nonce = chunk_nonce(iv, index);
  const auto ad = chunk_associated_data(index, last);
  return crypto::aes256gcm_open(key, nonce, ad, sealed, out);
}

// Empty input still yields one chunk: count() is 1 and plain_length(0) is 0, so the output is a
// single 16-byte tag.
Bytes seal_media(const FileKey& key, const BaseIv& iv, std::uint64_t chunk_size, std::span<const std::uint8_t> plain) {
  const ChunkLayout layout{plain.size(), chunk_size};
  Bytes out(layout.encrypted_size());
  for (std::uint64_t i = 0; i < layout.count(); ++i) {
    const auto nonce = chunk_nonce(iv, static_cast<std::uint32_t>(i));
    const auto ad = chunk_associated_data(static_cast<std::uint32_t>(i), i + 1 == layout.count());
    crypto::aes256gcm_seal(key, nonce, ad, plain.subspan(i * chunk_size, layout.plain_length(i)),
                           out.data() + layout.encrypted_offset(i));
  }
  return out;
}

}  // namespace tovel::media
