// The protocol state behind the public classes. All of it is plain data, so that destroying an
// object can wipe it in one place.
#pragma once

#include <optional>

#include "common.hpp"
#include "primitives.hpp"

namespace tovel::crypto::detail {

// ---- Olm ----

struct OneTimeKey {
  std::uint32_t id = 0;
  bool published = false;
  Curve25519KeyPair key;
};

struct AccountState {
  Ed25519KeyPair ed25519;
  Curve25519KeyPair curve25519;
  SecureVector<OneTimeKey> one_time_keys;  // oldest first
  // 0: none, 1: current only, 2: current and previous (still accepted for incoming sessions).
  std::uint8_t num_fallback_keys = 0;
  OneTimeKey current_fallback;
  OneTimeKey previous_fallback;
  std::uint32_t next_one_time_key_id = 0;
};

struct ChainKey {
  Key32 key{};
  std::uint32_t index = 0;
};

struct SenderChain {
  Curve25519KeyPair ratchet_key;
  ChainKey chain_key;
};

struct ReceiverChain {
  Key32 ratchet_key{};
  ChainKey chain_key;
};

struct MessageKey {
  Key32 key{};
  std::uint32_t index = 0;
};

struct SkippedMessageKey {
  Key32 ratchet_key{};
  MessageKey message_key;
};

// How many receiving chains and skipped message keys a session keeps, and how far ahead of a
// chain a message may be. These are Olm's published limits; libolm uses the same.
inline constexpr std::size_t kMaxReceiverChains = 5;
inline constexpr std::size_t kMaxSkippedMessageKeys = 40;
inline constexpr std::uint32_t kMaxMessageGap = 2000;

struct RatchetState {
  Key32 root_key{};
  SecureVector<SenderChain> sender_chain;      // zero or one
  SecureVector<ReceiverChain> receiver_chains;  // newest first
  SecureVector<SkippedMessageKey> skipped_keys;  // newest first
};

struct SessionState {
  bool received_message = false;
  Key32 alice_identity_key{};
  Key32 alice_base_key{};
  Key32 bob_one_time_key{};
  RatchetState ratchet;
};

// ---- Megolm ----

struct MegolmRatchet {
  std::array<std::uint8_t, 128> data{};
  std::uint32_t counter = 0;
};

struct OutboundGroupState {
  MegolmRatchet ratchet;
  Ed25519KeyPair signing;
};

struct InboundGroupState {
  MegolmRatchet initial;
  MegolmRatchet latest;
  Key32 signing_key{};
  bool signing_key_verified = false;
};

}  // namespace tovel::crypto::detail
