/*
 * Encodes and decodes the Olm and Megolm wire formats with a minimal protobuf writer and reader.
 * Each decoder checks the version byte, cuts the fixed-size MAC and signature off the end, and
 * walks the rest with for_each_field, whose callback records each field. Only after the walk does
 * it check that required fields were present and that keys and counters fit. Decoded structs hold
 * views into the input, so the input buffer must outlive them. Encoders write fields in a fixed
 * order; callers append the MAC and signature.
 */
#include "codec.hpp"

namespace tovel::crypto::codec {
namespace {

constexpr std::uint8_t kWireVarint = 0;
constexpr std::uint8_t kWireBytes = 2;

// Reads a varint of at most 10 bytes; fails on truncation or a value that overflows 64 bits.
bool get_varint(ByteView in, std::size_t& pos, std::uint64_t& out) {
  std::uint64_t v = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (pos >= in.size()) return false;
    const std::uint8_t b = in[pos++];
    if (shift == 63 && (b & 0x7E) != 0) return false;
    v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) {
      out = v;
      return true;
    }
  }
  // Reached when the tenth byte still has its continuation bit set.
  return false;
}

struct Field {
  std::uint64_t tag = 0;  // the whole key: field number << 3 | wire type
  // The value of a varint field; bytes is set instead for a length-delimited field, as a view into
  // the body.
  std::uint64_t number = 0;
  ByteView bytes;
};

// Walks the fields of body and calls on_field for each; false on any malformed field.
template <class F>
bool for_each_field(ByteView body, std::string* why, F&& on_field) {
  std::size_t pos = 0;
  while (pos < body.size()) {
    Field f;
    // The tag is itself a varint, and its low 3 bits give the wire type.
    if (!get_varint(body, pos, f.tag)) {
      *why = "truncated field tag";
      return false;
    }
    const auto wire = static_cast<std::uint8_t>(f.tag & 7);
    if (wire == kWireVarint) {
      if (!get_varint(body, pos, f.number)) {
        *why = "truncated number";
        return false;
      }
    } else if (wire == kWireBytes) {
      std::uint64_t len = 0;
      // pos never exceeds body.size(), so the subtraction cannot wrap, and a length past the end
      // is caught without computing pos + len.
      if (!get_varint(body, pos, len) || len > body.size() - pos) {
        *why = "truncated field";
        return false;
      }
      f.bytes = body.subspan(pos, static_cast<std::size_t>(len));
      pos += static_cast<std::size_t>(len);
    } else {
      *why = "unsupported field type";
      return false;
    }
    on_field(f);
  }
  return true;
}

// The tag is written as one byte, which holds for every tag below 0x80 used here.
void put_bytes(Bytes& out, std::uint8_t tag, ByteView b) {
  out.push_back(tag);
  put_varint(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

bool key_from(ByteView b, Key32& key) {
  // On a size mismatch, key is left unchanged.
  if (b.size() != key.size()) return false;
  std::memcpy(key.data(), b.data(), key.size());
  return true;
}

}  // namespace

void put_varint(Bytes& out, std::uint64_t v) {
  // Writes 7 bits per byte, low first, with 0x80 on every byte but the last; 300 becomes 0xAC
  // 0x02.
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

Bytes encode_olm_message(const Key32& ratchet_key, std::uint32_t counter, ByteView ciphertext) {
  Bytes out;
  out.reserve(ciphertext.size() + 48);
  out.push_back(kProtocolVersion);
  // The tag bytes are field number << 3 | wire type: 0x0A is field 1 bytes, 0x10 is field 2
  // varint, and 0x22 is field 4 bytes.
  put_bytes(out, 0x0A, ratchet_key);
  out.push_back(0x10);
  put_varint(out, counter);
  put_bytes(out, 0x22, ciphertext);
  return out;
}

std::optional<OlmMessage> decode_olm_message(ByteView in, std::string* why) {
  // The minimum is 9 bytes: the version byte and an 8-byte MAC around a possibly empty body.
  if (in.size() < 1 + kMacLength) {
    *why = "message too short";
    return std::nullopt;
  }
  if (in[0] != kProtocolVersion) {
    *why = "unknown message version";
    return std::nullopt;
  }
  const ByteView body = in.subspan(1, in.size() - 1 - kMacLength);
  OlmMessage m;
  bool has_key = false, has_counter = false, has_ciphertext = false, bad_key = false, big_counter = false;
  const bool parsed = for_each_field(body, why, [&](const Field& f) {
    if (f.tag == 0x0A) {
      has_key = true;
      // A repeated key field overwrites both the key and this flag, so the last occurrence
      // decides.
      bad_key = !key_from(f.bytes, m.ratchet_key);
    } else if (f.tag == 0x10) {
      has_counter = true;
      // The 64-bit value is tested before it is narrowed; the rejection itself waits until the
      // walk is over.
      big_counter = f.number > 0xFFFFFFFFu;
      m.counter = static_cast<std::uint32_t>(f.number);
    } else if (f.tag == 0x22) {
      has_ciphertext = true;
      m.ciphertext = f.bytes;
    }
  });
  if (!parsed) return std::nullopt;
  if (!has_key || !has_counter || !has_ciphertext) {
    *why = "missing field";
    return std::nullopt;
  }
  if (bad_key) {
    *why = "ratchet key is not 32 bytes";
    return std::nullopt;
  }
  if (big_counter) {
    *why = "counter out of range";
    return std::nullopt;
  }
  // The MAC covers the version byte and the body, that is, everything before the MAC.
  m.mac_input = in.first(in.size() - kMacLength);
  m.mac = in.last(kMacLength);
  return m;
}

Bytes encode_pre_key_message(const Key32& one_time_key, const Key32& base_key, const Key32& identity_key,
                             ByteView message) {
  Bytes out;
  out.reserve(message.size() + 112);
  out.push_back(kProtocolVersion);
  put_bytes(out, 0x0A, one_time_key);
  put_bytes(out, 0x12, base_key);
  put_bytes(out, 0x1A, identity_key);
  put_bytes(out, 0x22, message);
  return out;
}

std::optional<PreKeyMessage> decode_pre_key_message(ByteView in, std::string* why) {
  if (in.empty()) {
    *why = "message too short";
    return std::nullopt;
  }
  if (in[0] != kProtocolVersion) {
    *why = "unknown message version";
    return std::nullopt;
  }
  PreKeyMessage m;
  bool has_otk = false, has_base = false, has_identity = false, has_message = false, bad_key = false;
  // Pre-key messages have no trailing MAC, so the body is everything after the version byte.
  const bool parsed = for_each_field(in.subspan(1), why, [&](const Field& f) {
    if (f.tag == 0x0A) {
      has_otk = true;
      // The |= keeps any earlier failure, so one key of the wrong size among the three fails the
      // whole message.
      bad_key |= !key_from(f.bytes, m.one_time_key);
    } else if (f.tag == 0x12) {
      has_base = true;
      bad_key |= !key_from(f.bytes, m.base_key);
    } else if (f.tag == 0x1A) {
      has_identity = true;
      bad_key |= !key_from(f.bytes, m.identity_key);
    } else if (f.tag == 0x22) {
      has_message = true;
      m.message = f.bytes;
    }
  });
  if (!parsed) return std::nullopt;
  if (!has_otk || !has_base || !has_identity || !has_message) {
    *why = "missing field";
    return std::nullopt;
  }
  if (bad_key) {
    *why = "key is not 32 bytes";
    return std::nullopt;
  }
  return m;
}

std::size_t encode_megolm_header(std::uint32_t index, std::size_t ciphertext_length, std::uint8_t* out) {
  // The header is built in a local vector and then copied, so out needs room for kMegolmHeaderMax
  // (18) bytes: version, tag, up to 5 bytes of a 32-bit index, tag, and up to 10 bytes of a size_t
  // length.
  Bytes head;
  head.reserve(kMegolmHeaderMax);
  head.push_back(kProtocolVersion);
  head.push_back(0x08);
  put_varint(head, index);
  head.push_back(0x12);
  put_varint(head, ciphertext_length);
  std::memcpy(out, head.data(), head.size());
  return head.size();
}

Bytes encode_megolm_message(std::uint32_t index, ByteView ciphertext) {
  // Allocates for the longest header and then shrinks to the length actually written.
  Bytes out(kMegolmHeaderMax + ciphertext.size());
  const std::size_t head = encode_megolm_header(index, ciphertext.size(), out.data());
  // The guard avoids passing a possibly null data() pointer to memcpy when the ciphertext is
  // empty.
  if (!ciphertext.empty()) std::memcpy(out.data() + head, ciphertext.data(), ciphertext.size());
  out.resize(head + ciphertext.size());
  return out;
}

std::optional<MegolmMessage> decode_megolm_message(ByteView in, std::string* why) {
  // The minimum is 73 bytes: the version byte, an 8-byte MAC and a 64-byte signature.
  if (in.size() < 1 + kMacLength + kSignatureLength) {
    *why = "message too short";
    return std::nullopt;
  }
  if (in[0] != kProtocolVersion) {
    *why = "unknown message version";
    return std::nullopt;
  }
  const ByteView body = in.subspan(1, in.size() - 1 - kMacLength - kSignatureLength);
  MegolmMessage m;
  bool has_index = false, has_ciphertext = false, big_index = false;
  const bool parsed = for_each_field(body, why, [&](const Field& f) {
    if (f.tag == 0x08) {
      has_index = true;
      big_index = f.number > 0xFFFFFFFFu;
      m.index = static_cast<std::uint32_t>(f.number);
    } else if (f.tag == 0x12) {
      has_ciphertext = true;
      m.ciphertext = f.bytes;
    }
  });
  if (!parsed) return std::nullopt;
  if (!has_index || !has_ciphertext) {
    *why = "missing field";
    return std::nullopt;
  }
  if (big_index) {
    *why = "message index out of range";
    return std::nullopt;
  }
  // The signature covers the MAC too, while the MAC covers only the version byte and the body; the
  // MAC occupies the 8 bytes just before the final 64.
  m.signature_input = in.first(in.size() - kSignatureLength);
  m.signature = in.last(kSignatureLength);
  m.mac_input = in.first(in.size() - kSignatureLength - kMacLength);
  m.mac = in.subspan(in.size() - kSignatureLength - kMacLength, kMacLength);
  return m;
}

}  // namespace tovel::crypto::codec
