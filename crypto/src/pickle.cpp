#include "pickle.hpp"

#include "cipher.hpp"

namespace tovel::crypto::pickle {

std::string seal(ByteView body, ByteView key) {
  cipher::Keys keys;
  cipher::derive(cipher::kPickleInfo, key, keys);
  SecureBytes out = cipher::encrypt(keys, body);
  std::uint8_t tag[8];
  cipher::mac(keys, out, tag);
  out.insert(out.end(), tag, tag + 8);
  return base64_encode(out);
}

std::optional<SecureBytes> open(std::string_view pickle, ByteView key, std::string* why) {
  auto raw = base64_decode(pickle);
  if (!raw) {
    *why = "not valid base64";
    return std::nullopt;
  }
  if (raw->size() < 16 + 8) {
    *why = "too short";
    return std::nullopt;
  }
  cipher::Keys keys;
  cipher::derive(cipher::kPickleInfo, key, keys);
  const ByteView all(*raw);
  const ByteView ciphertext = all.first(all.size() - 8);
  if (!cipher::verify_mac(keys, ciphertext, all.last(8))) {
    *why = "wrong pickle key or damaged pickle";
    return std::nullopt;
  }
  auto body = cipher::decrypt(keys, ciphertext);
  if (!body) {
    *why = "damaged pickle";
    return std::nullopt;
  }
  return body;
}

}  // namespace tovel::crypto::pickle
