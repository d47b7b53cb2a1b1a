// Byte layouts of Olm v1 and Megolm v1 messages and of Megolm session keys. The message formats
// are a small subset of protobuf: a version byte, then tagged fields (varint or length-delimited),
// then for some formats a fixed-size MAC and signature. Decoders skip unknown varint and
// length-delimited fields, as the published formats allow, and reject everything else.
#pragma once

#include <optional>

#include "common.hpp"

namespace tovel::crypto::codec {

inline constexpr std::uint8_t kProtocolVersion = 3;
inline constexpr std::size_t kMacLength = 8;
inline constexpr std::size_t kSignatureLength = 64;

void put_varint(Bytes& out, std::uint64_t v);

// Olm normal message: version ‖ 0x0A ratchet key ‖ 0x10 counter ‖ 0x22 ciphertext ‖ MAC.
struct OlmMessage {
  Key32 ratchet_key{};
  std::uint32_t counter = 0;
  ByteView ciphertext;
  ByteView mac_input;  // everything before the MAC
  ByteView mac;
};
// Encodes the message without the MAC; the caller appends it.
Bytes encode_olm_message(const Key32& ratchet_key, std::uint32_t counter, ByteView ciphertext);
std::optional<OlmMessage> decode_olm_message(ByteView in, std::string* why);

// Olm pre-key message: version ‖ 0x0A one-time key ‖ 0x12 base key ‖ 0x1A identity key ‖ 0x22 message.
struct PreKeyMessage {
  Key32 one_time_key{};
  Key32 base_key{};
  Key32 identity_key{};
  ByteView message;
};
Bytes encode_pre_key_message(const Key32& one_time_key, const Key32& base_key, const Key32& identity_key,
                             ByteView message);
std::optional<PreKeyMessage> decode_pre_key_message(ByteView in, std::string* why);

// Megolm message: version ‖ 0x08 index ‖ 0x12 ciphertext ‖ MAC ‖ Ed25519 signature.
struct MegolmMessage {
  std::uint32_t index = 0;
  ByteView ciphertext;
  ByteView mac_input;        // everything before the MAC
  ByteView mac;
  ByteView signature_input;  // everything before the signature
  ByteView signature;
};
Bytes encode_megolm_message(std::uint32_t index, ByteView ciphertext);
// The part of a Megolm message before the ciphertext (version, index, the ciphertext's tag and
// length), for writing a message straight into one buffer. Writes at most kMegolmHeaderMax bytes
// and answers how many.
inline constexpr std::size_t kMegolmHeaderMax = 1 + 1 + 5 + 1 + 10;
std::size_t encode_megolm_header(std::uint32_t index, std::size_t ciphertext_length, std::uint8_t* out);
std::optional<MegolmMessage> decode_megolm_message(ByteView in, std::string* why);

}  // namespace tovel::crypto::codec
