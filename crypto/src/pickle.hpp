// Pickles in libolm's format, so that libolm (and any client built on it) opens ours and we open
// theirs. The envelope is HKDF-SHA-256(pickle key, empty salt, "Pickle") → AES key ‖ MAC key ‖ IV;
// the pickle is unpadded Base64 of AES-256-CBC(body) ‖ the first 8 bytes of HMAC-SHA-256 over the
// ciphertext. Inside, integers are big-endian u32, booleans one byte, keys raw bytes.
#pragma once

#include <optional>

#include "common.hpp"
#include "primitives.hpp"

namespace tovel::crypto::pickle {

// Seals a body; the caller has checked the key length.
std::string seal(ByteView body, ByteView key);
// Opens a pickle. A failure carries its code and only the cause as its message (the caller puts
// its own phrase in front): BadBase64 for a text that is not Base64, BadPickle for anything else.
Result<SecureBytes> open(std::string_view pickle, ByteView key);

class Writer {
 public:
  void u32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) buf_.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  void u8(std::uint8_t v) { buf_.push_back(v); }
  void boolean(bool v) { buf_.push_back(v ? 1 : 0); }
  void bytes(ByteView b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  template <std::size_t N>
  void bytes(const std::array<std::uint8_t, N>& a) { bytes(ByteView(a)); }
  const SecureBytes& data() const { return buf_; }

 private:
  SecureBytes buf_;
};

class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}
  bool u32(std::uint32_t& v) {
    if (in_.size() - pos_ < 4) return fail();
    v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | in_[pos_++];
    return true;
  }
  bool u8(std::uint8_t& v) {
    if (pos_ >= in_.size()) return fail();
    v = in_[pos_++];
    return true;
  }
  bool boolean(bool& v) {
    std::uint8_t b = 0;
    if (!u8(b)) return false;
    if (b > 1) return fail();
    v = b == 1;
    return true;
  }
  template <std::size_t N>
  bool bytes(std::array<std::uint8_t, N>& a) {
    if (in_.size() - pos_ < N) return fail();
    std::memcpy(a.data(), in_.data() + pos_, N);
    pos_ += N;
    return true;
  }
  // Reads a list count and refuses one that the remaining bytes cannot hold.
  bool count(std::uint32_t& n, std::size_t item_size, std::size_t max) {
    if (!u32(n)) return false;
    if (n > max || static_cast<std::uint64_t>(n) * item_size > in_.size() - pos_) return fail();
    return true;
  }
  bool at_end() const { return ok_ && pos_ == in_.size(); }
  bool ok() const { return ok_; }

 private:
  bool fail() {
    ok_ = false;
    return false;
  }
  ByteView in_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace tovel::crypto::pickle
