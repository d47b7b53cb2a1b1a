/*
 * Seals a body by deriving keys from the pickle key, encrypting it, appending an 8-byte MAC of the
 * ciphertext and Base64-encoding the result. open undoes these steps and checks the MAC before it
 * decrypts anything.
 */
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

Result<SecureBytes> open(std::string_view pickle, ByteView key) {
  auto raw = base64_decode(pickle);
  if (!raw) return fail(ErrorCode::BadBase64, "not valid base64");
  // The 16 + 8 floor is one cipher block plus the tag.
  if (raw->size() < 16 + 8) return fail(ErrorCode::BadPickle, "too short");
  cipher::Keys keys;
  cipher::derive(cipher::kPickleInfo, key, keys);
  const ByteView all(*raw);
  const ByteView ciphertext = all.first(all.size() - 8);
  if (!cipher::verify_mac(keys, ciphertext, all.last(8))) {
    return fail(ErrorCode::BadPickle, "wrong pickle key or damaged pickle");
  }
  auto body = cipher::decrypt(keys, ciphertext);
  if (!body) return fail(ErrorCode::BadPickle, "damaged pickle");
  return std::move(*body);
}

}  // namespace tovel::crypto::pickle
