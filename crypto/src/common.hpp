// Internal helpers shared by the protocol code: wiped buffers, fixed-size keys, error phrases.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "tovel_crypto/tovel_crypto.hpp"

namespace tovel::crypto {

void wipe(void* p, std::size_t n);

// An allocator that wipes memory before giving it back, so that buffers holding keys or
// plaintext leave nothing behind when they grow, shrink or die.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}  // NOLINT
  // Rejects any n whose byte count n·sizeof(T) would overflow size_t.
  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw_bad_alloc();
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  // The whole block is wiped before release; n is the same count that was passed to allocate.
  void deallocate(T* p, std::size_t n) {
    wipe(p, n * sizeof(T));
    ::operator delete(p);
  }
  // The allocator has no state, so any two instances compare equal and containers may hand buffers
  // between them.
  template <class U>
  bool operator==(const WipingAllocator<U>&) const { return true; }
  [[noreturn]] static void throw_bad_alloc();
};

template <class T>
[[noreturn]] void WipingAllocator<T>::throw_bad_alloc() {
  // Traps and ends the process instead of throwing, so an oversized allocation never returns.
  __builtin_trap();
}

using SecureBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;
using SecureString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
template <class T>
using SecureVector = std::vector<T, WipingAllocator<T>>;

using Key32 = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

// The fixed phrases every error begins with.
namespace phrase {
inline constexpr std::string_view kPickleKey = "pickle key must be 32 bytes";
inline constexpr std::string_view kUnpickleAccount = "could not unpickle account";
inline constexpr std::string_view kUnpickleSession = "could not unpickle session";
inline constexpr std::string_view kUnpickleGroup = "could not unpickle group session";
inline constexpr std::string_view kUnpickleInboundGroup = "could not unpickle inbound group session";
inline constexpr std::string_view kInvalidCurveKey = "invalid curve25519 key";
inline constexpr std::string_view kCreateOutbound = "could not create outbound session";
inline constexpr std::string_view kInvalidPreKey = "invalid pre-key message";
inline constexpr std::string_view kCreateInbound = "could not create inbound session";
inline constexpr std::string_view kBadUtf8 = "plaintext is not valid UTF-8";
inline constexpr std::string_view kSessionTaken = "session already taken";
inline constexpr std::string_view kEncrypt = "could not encrypt";
inline constexpr std::string_view kMessageType = "message type must be 0 or 1";
inline constexpr std::string_view kInvalidMessage = "invalid message";
inline constexpr std::string_view kDecrypt = "could not decrypt";
inline constexpr std::string_view kInvalidSessionKey = "invalid session key";
inline constexpr std::string_view kInvalidExportedKey = "invalid exported session key";
inline constexpr std::string_view kInvalidGroupMessage = "invalid group message";
}  // namespace phrase

// Joins the phrase and the cause with ": ". For example, fail(code, phrase::kDecrypt, "bad
// signature") gives "could not decrypt: bad signature"; an empty cause leaves the phrase alone.
// Both message indexes stay unset.
inline Error fail(ErrorCode code, std::string_view phrase, std::string_view cause = {}) {
  std::string m(phrase);
  if (!cause.empty()) {
    m += ": ";
    m += cause;
  }
  return Error{code, std::move(m), std::nullopt, std::nullopt};
}

// A failure of an inner step (a cause without phrase) told under the outer operation's phrase.
inline Error fail(std::string_view phrase, const Error& inner) {
  // The inner message becomes the cause, and its code and both indexes carry over unchanged.
  Error e = fail(inner.code, phrase, inner.message);
  e.messageIndex = inner.messageIndex;
  e.firstKnownIndex = inner.firstKnownIndex;
  return e;
}

// A view over the same characters with no copy; it is valid only while s is.
inline ByteView bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace tovel::crypto
