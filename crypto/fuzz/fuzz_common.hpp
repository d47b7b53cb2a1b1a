// Shared set-up for the libFuzzer targets: fixed objects to decode against, built once.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "primitives.hpp"
#include "tovel_crypto/tovel_crypto.hpp"

namespace tovel::crypto::fuzz {

inline const std::string& pickle_key() {
  static const std::string key(32, '\x5c');
  return key;
}

inline ByteView key_view() { return bytes_of(pickle_key()); }

// Feeds input both as given and as the Base64 of its bytes, so that the fuzzer reaches the binary
// decoders behind the text layer as well as the text layer itself.
template <class F>
void both_forms(const std::uint8_t* data, std::size_t size, F&& f) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  f(raw);
  f(base64_encode(ByteView(data, size)));
}

template <class T>
T must(Result<T> r) {
  if (!r.ok()) std::abort();
  return std::move(r).value();
}

}  // namespace tovel::crypto::fuzz
