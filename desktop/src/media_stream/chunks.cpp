#include "media_stream/chunks.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace tovel::media {

namespace {

struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};


}  // namespace

std::uint64_t ChunkLayout::plain_length(std::uint64_t i) const {
  const std::uint64_t start = i * chunk_size;
  if (start >= size) return 0;
  return std::min(chunk_size, size - start);
}

std::pair<std::uint64_t, std::uint64_t> ChunkLayout::encrypted_range(std::uint64_t c0, std::uint64_t c1) const {
  const std::uint64_t from = c0 * (chunk_size + kTagBytes);
  const std::uint64_t to = std::min((c1 + 1) * (chunk_size + kTagBytes), encrypted_size()) - 1;
  return {from, to};
}

BaseIv chunk_nonce(const BaseIv& iv, std::uint32_t index) {
  BaseIv n = iv;
  n[8] ^= static_cast<std::uint8_t>(index >> 24);
  n[9] ^= static_cast<std::uint8_t>(index >> 16);
  n[10] ^= static_cast<std::uint8_t>(index >> 8);
  n[11] ^= static_cast<std::uint8_t>(index);
  return n;
}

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
  if (sealed.size() < kTagBytes) return false;
  const auto n = sealed.size() - kTagBytes;
  CipherContext c;
  if (c.ctx == nullptr) return false;
  const auto nonce = chunk_nonce(iv, index);
  const auto ad = chunk_associated_data(index, last);
  int len = 0;
  if (EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) return false;
  if (EVP_DecryptUpdate(c.ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) return false;
  if (n > 0 && EVP_DecryptUpdate(c.ctx, out, &len, sealed.data(), static_cast<int>(n)) != 1) return false;
  std::uint8_t tag[kTagBytes];
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end(), tag);
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) != 1) return false;
  std::uint8_t end[16];
  return EVP_DecryptFinal_ex(c.ctx, end, &len) == 1;
}

Bytes seal_media(const FileKey& key, const BaseIv& iv, std::uint64_t chunk_size, std::span<const std::uint8_t> plain) {
  const ChunkLayout layout{plain.size(), chunk_size};
  Bytes out(layout.encrypted_size());
  for (std::uint64_t i = 0; i < layout.count(); ++i) {
    const auto len = layout.plain_length(i);
    const auto nonce = chunk_nonce(iv, static_cast<std::uint32_t>(i));
    const auto ad = chunk_associated_data(static_cast<std::uint32_t>(i), i + 1 == layout.count());
    CipherContext c;
    int n = 0;
    std::uint8_t* dst = out.data() + layout.encrypted_offset(i);
    EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
    EVP_EncryptUpdate(c.ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size()));
    if (len > 0) EVP_EncryptUpdate(c.ctx, dst, &n, plain.data() + i * chunk_size, static_cast<int>(len));
    EVP_EncryptFinal_ex(c.ctx, dst + len, &n);
    EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, dst + len);
  }
  return out;
}

}  // namespace tovel::media
