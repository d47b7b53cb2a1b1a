// Megolm v1: one sender's group ratchet ("m.megolm.v1.aes-sha2"). The ratchet is four 32-byte
// parts R(0)…R(3); R(i) is rehashed every 2^(8·(3−i)) messages, so any later index is reached in
// at most 1020 HMACs. Messages are signed with the session's Ed25519 key.
#include "cipher.hpp"
#include "codec.hpp"
#include "pickle.hpp"
#include "state.hpp"

namespace tovel::crypto {
namespace detail {
// Wipes the object's bytes before freeing them, so key material does not stay in freed memory.
void Wipe::operator()(OutboundGroupState* s) const {
  if (s == nullptr) return;
  wipe(s, sizeof *s);
  delete s;
}
void Wipe::operator()(InboundGroupState* s) const {
  if (s == nullptr) return;
  wipe(s, sizeof *s);
  delete s;
}
}  // namespace detail

using namespace detail;

namespace {

constexpr std::size_t kPartLength = 32;
constexpr std::uint8_t kSessionKeyVersion = 2;
constexpr std::uint8_t kExportVersion = 1;
// 229 bytes: version 1, counter 4, ratchet 128, Ed25519 public key 32 and signature 64. The export
// layout below is the same without the signature, 165 bytes.
constexpr std::size_t kSessionKeyLength = 1 + 4 + 128 + 32 + 64;
constexpr std::size_t kExportLength = 1 + 4 + 128 + 32;
constexpr std::uint32_t kOutboundPickleVersion = 1;
constexpr std::uint32_t kInboundPickleVersion = 2;

void rehash_part(MegolmRatchet& m, int from, int to) {
  // Computes R(to) = HMAC-SHA-256 keyed with R(from) over the single byte to. When from equals to,
  // the part is rehashed in place, which works because the result goes to out before it is copied
  // back.
  const std::uint8_t seed = static_cast<std::uint8_t>(to);
  std::uint8_t out[32];
  hmac_sha256(ByteView(m.data.data() + from * kPartLength, kPartLength), ByteView(&seed, 1), out);
  std::memcpy(m.data.data() + to * kPartLength, out, kPartLength);
  wipe(out, sizeof out);
}

void advance(MegolmRatchet& m) {
  // Finds h, the most significant part whose lower counter bytes rolled to zero. When the masks
  // 0xFFFFFF, 0xFFFF and 0xFF all leave a nonzero value, the mask becomes 0, which breaks with h =
  // 3, so h never reaches 4.
  std::uint32_t mask = 0x00FFFFFF;
  int h = 0;
  ++m.counter;
  while (h < 4) {
    if ((m.counter & mask) == 0) break;
    ++h;
    mask >>= 8;
  }
  // R(h) is rehashed last, because the higher-numbered parts must be derived from its old value.
  // Example: counter 0xFF → 0x100 gives h = 2, so R(3) is derived from R(2) and then R(2) is
  // rehashed.
  for (int i = 3; i >= h; --i) rehash_part(m, h, i);
}

void advance_to(MegolmRatchet& m, std::uint32_t target) {
  for (int j = 0; j < 4; ++j) {
    const int shift = (3 - j) * 8;
    const std::uint32_t mask = ~std::uint32_t{0} << shift;
    // The byte of the target minus the byte of the counter for part j, mod 256. Each higher part
    // that moved has cleared the counter's lower bytes, so this difference is the number of steps
    // part j still needs.
    std::uint32_t steps = ((target >> shift) - (m.counter >> shift)) & 0xFF;
    if (steps == 0) {
      // Only R(0) can be here with a target below the counter: the target has wrapped past 2^32.
      if (target < m.counter) {
        steps = 0x100;
      } else {
        continue;
      }
    }
    // Makes steps − 1 in-place rehashes of R(j); the last step below also refreshes every lower
    // part from R(j).
    while (steps > 1) {
      rehash_part(m, j, j);
      --steps;
    }
    for (int k = 3; k >= j; --k) rehash_part(m, j, k);
    // Keeps only part j's byte and the bytes above it. Example: counter 0 and target 0x102 skip
    // parts 0 and 1; part 2 takes one step (counter 0x100); part 3 then takes two, for three HMACs
    // in all.
    m.counter = target & mask;
  }
}

// Big-endian; get_u32 reads the same order.
void put_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t get_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// read_ratchet reads the same order: 128 ratchet bytes, then the counter.
void write_ratchet(pickle::Writer& w, const MegolmRatchet& m) {
  w.bytes(m.data);
  w.u32(m.counter);
}

bool read_ratchet(pickle::Reader& r, MegolmRatchet& m) { return r.bytes(m.data) && r.u32(m.counter); }

bool check_pickle_key(ByteView key) { return key.size() == kPickleKeyLength; }

// The ratchet to start from for a message at index: the latest one when it is not past the index,
// otherwise the initial one. Nothing when the index is below what this copy knows.
const MegolmRatchet* ratchet_for(const InboundGroupState& s, std::uint32_t index) {
  if (index < s.initial.counter) return nullptr;
  // Example: with initial at 10 and latest at 50, index 5 gives null, 60 gives latest and 30 gives
  // initial, since a ratchet cannot step backwards.
  if (s.latest.counter <= index) return &s.latest;
  return &s.initial;
}

std::string export_from(const MegolmRatchet& m, const Key32& signing_key) {
  // 165 bytes: version 1, counter, the 128 ratchet bytes and the signing public key, with no
  // signature, unlike sessionKey.
  std::uint8_t out[kExportLength];
  out[0] = kExportVersion;
  put_u32(out + 1, m.counter);
  std::memcpy(out + 5, m.data.data(), 128);
  std::memcpy(out + 133, signing_key.data(), 32);
  std::string text = base64_encode(ByteView(out, sizeof out));
  wipe(out, sizeof out);
  return text;
}

}  // namespace

// ============================ GroupSession ============================

GroupSession GroupSession::create() {
  // The Wipe deleter clears the state when it is freed, including on any exit before ownership
  // passes to the session.
  std::unique_ptr<OutboundGroupState, Wipe> s(new OutboundGroupState);
  random_bytes(s->ratchet.data.data(), s->ratchet.data.size());
  s->ratchet.counter = 0;
  s->signing = ed25519_generate();
  return GroupSession(std::move(s));
}

Result<std::string> GroupSession::pickle(ByteView key) const {
  if (!check_pickle_key(key)) return fail(ErrorCode::BadArgument, phrase::kPickleKey);
  pickle::Writer w;
  // unpickle reads the fields in this exact order: version, ratchet bytes, counter, public key,
  // private key.
  w.u32(kOutboundPickleVersion);
  write_ratchet(w, s_->ratchet);
  w.bytes(s_->signing.pub);
  w.bytes(s_->signing.priv);
  return pickle::seal(w.data(), key);
}

Result<GroupSession> GroupSession::unpickle(std::string_view text, ByteView key) {
  if (!check_pickle_key(key)) return fail(ErrorCode::BadArgument, phrase::kPickleKey);
  auto body = pickle::open(text, key);
  if (!body) return fail(phrase::kUnpickleGroup, body.error());
  pickle::Reader r(*body);
  std::uint32_t version = 0;
  // Only version 1 is accepted for outbound pickles.
  if (!r.u32(version) || version != kOutboundPickleVersion) {
    return fail(ErrorCode::BadPickle, phrase::kUnpickleGroup, "unknown pickle version");
  }
  std::unique_ptr<OutboundGroupState, Wipe> s(new OutboundGroupState);
  // at_end makes trailing bytes count as corruption.
  if (!(read_ratchet(r, s->ratchet) && r.bytes(s->signing.pub) && r.bytes(s->signing.priv) && r.at_end())) {
    return fail(ErrorCode::BadPickle, phrase::kUnpickleGroup, "corrupted pickle");
  }
  return GroupSession(std::move(s));
}

// The Ed25519 public key in base64; InboundGroupSession::sessionId encodes the signing key the
// same way, so both ends report the same id.
std::string GroupSession::sessionId() const { return base64_encode(s_->signing.pub); }

// The index that the next encrypt will use, because encrypt advances the ratchet after it writes a
// message.
std::uint32_t GroupSession::messageIndex() const { return s_->ratchet.counter; }

std::string GroupSession::sessionKey() const {
  std::uint8_t out[kSessionKeyLength];
  out[0] = kSessionKeyVersion;
  put_u32(out + 1, s_->ratchet.counter);
  std::memcpy(out + 5, s_->ratchet.data.data(), 128);
  std::memcpy(out + 133, s_->signing.pub.data(), 32);
  // Signs the first 165 bytes with the session's own key; fromSessionKey checks this signature
  // against the public key at offset 133.
  ed25519_sign(s_->signing, ByteView(out, 165), out + 165);
  std::string text = base64_encode(ByteView(out, sizeof out));
  wipe(out, sizeof out);
  return text;
}

Result<std::string> GroupSession::encrypt(std::string_view plaintext) {
  if (!is_valid_utf8(bytes_of(plaintext))) return fail(ErrorCode::BadArgument, phrase::kEncrypt, phrase::kBadUtf8);
  // Index 2^32−1 is never used: advancing past it would wrap to 0 and repeat indexes that
  // recipients have already seen. A session this old must be replaced.
  if (s_->ratchet.counter == 0xFFFFFFFFu) return fail(ErrorCode::BadState, phrase::kEncrypt, "message index exhausted");
  cipher::Keys keys;
  // Keys come from the current ratchet state, before advance, so this message carries the current
  // index.
  cipher::derive(cipher::kMegolmInfo, s_->ratchet.data, keys);
  // The whole message is written into one buffer of its final size: the header, the plaintext
  // (encrypted there in place, so no copy of it outlives this call), the MAC and the signature.
  const std::size_t padded = cipher::padded_length(plaintext.size());
  std::uint8_t header[codec::kMegolmHeaderMax];
  // The header records the padded length. Example: 5 plaintext bytes at index 0 pad to 16, the
  // header is 03 08 00 12 10 (5 bytes), and the message is 5 + 16 + 8 + 64 = 93 bytes.
  const std::size_t head = codec::encode_megolm_header(s_->ratchet.counter, padded, header);
  Bytes out(head + padded + codec::kMacLength + codec::kSignatureLength);
  std::memcpy(out.data(), header, head);
  // The guard keeps a possibly null data() pointer out of memcpy for an empty plaintext.
  if (!plaintext.empty()) std::memcpy(out.data() + head, plaintext.data(), plaintext.size());
  cipher::encrypt_in_place(keys, out.data() + head, plaintext.size());
  // The MAC covers the header and the ciphertext; the signature that follows covers those and the
  // MAC.
  cipher::mac(keys, ByteView(out.data(), head + padded), out.data() + head + padded);
  const std::size_t signed_length = head + padded + codec::kMacLength;
  ed25519_sign(s_->signing, ByteView(out.data(), signed_length), out.data() + signed_length);
  advance(s_->ratchet);
  return base64_encode_public(out);
}

// ============================ InboundGroupSession ============================

Result<InboundGroupSession> InboundGroupSession::fromSessionKey(std::string_view sessionKey) {
  auto raw = base64_decode(sessionKey);
  if (!raw) return fail(ErrorCode::BadBase64, phrase::kInvalidSessionKey, "not valid base64");
  // The length must be exactly 229 bytes, and the version byte must be 2.
  if (raw->size() != kSessionKeyLength) return fail(ErrorCode::BadKey, phrase::kInvalidSessionKey, "wrong length");
  if ((*raw)[0] != kSessionKeyVersion) return fail(ErrorCode::BadKey, phrase::kInvalidSessionKey, "unknown version");
  const std::uint8_t* p = raw->data();
  // Checks the signature over the first 165 bytes with the public key embedded at offset 133,
  // before any state is built.
  if (!ed25519_verify(p + 133, ByteView(p, 165), p + 165)) return fail(ErrorCode::BadSignature, phrase::kInvalidSessionKey, "bad signature");
  std::unique_ptr<InboundGroupState, Wipe> s(new InboundGroupState);
  s->initial.counter = get_u32(p + 1);
  std::memcpy(s->initial.data.data(), p + 5, 128);
  // A new session starts with the latest ratchet equal to the initial one.
  s->latest = s->initial;
  std::memcpy(s->signing_key.data(), p + 133, 32);
  s->signing_key_verified = true;
  return InboundGroupSession(std::move(s));
}

Result<InboundGroupSession> InboundGroupSession::import(std::string_view exportedKey) {
  auto raw = base64_decode(exportedKey);
  if (!raw) return fail(ErrorCode::BadBase64, phrase::kInvalidExportedKey, "not valid base64");
  if (raw->size() != kExportLength) return fail(ErrorCode::BadKey, phrase::kInvalidExportedKey, "wrong length");
  if ((*raw)[0] != kExportVersion) return fail(ErrorCode::BadKey, phrase::kInvalidExportedKey, "unknown version");
  const std::uint8_t* p = raw->data();
  std::unique_ptr<InboundGroupState, Wipe> s(new InboundGroupState);
  s->initial.counter = get_u32(p + 1);
  std::memcpy(s->initial.data.data(), p + 5, 128);
  s->latest = s->initial;
  std::memcpy(s->signing_key.data(), p + 133, 32);
  // An export carries no signature, so the key stays unverified until a message signed with it
  // decrypts.
  s->signing_key_verified = false;
  return InboundGroupSession(std::move(s));
}

Result<std::string> InboundGroupSession::pickle(ByteView key) const {
  if (!check_pickle_key(key)) return fail(ErrorCode::BadArgument, phrase::kPickleKey);
  pickle::Writer w;
  // Version 2 layout: initial ratchet, latest ratchet, signing key, then the verified flag.
  w.u32(kInboundPickleVersion);
  write_ratchet(w, s_->initial);
  write_ratchet(w, s_->latest);
  w.bytes(s_->signing_key);
  w.boolean(s_->signing_key_verified);
  return pickle::seal(w.data(), key);
}

Result<InboundGroupSession> InboundGroupSession::unpickle(std::string_view text, ByteView key) {
  if (!check_pickle_key(key)) return fail(ErrorCode::BadArgument, phrase::kPickleKey);
  auto body = pickle::open(text, key);
  if (!body) return fail(phrase::kUnpickleInboundGroup, body.error());
  pickle::Reader r(*body);
  std::uint32_t version = 0;
  // Accepts pickle versions 1 and 2.
  if (!r.u32(version) || version < 1 || version > kInboundPickleVersion) {
    return fail(ErrorCode::BadPickle, phrase::kUnpickleInboundGroup, "unknown pickle version");
  }
  std::unique_ptr<InboundGroupState, Wipe> s(new InboundGroupState);
  bool ok = read_ratchet(r, s->initial) && read_ratchet(r, s->latest) && r.bytes(s->signing_key);
  // Version 1 had no flag: every key then came with its signature checked.
  s->signing_key_verified = true;
  if (ok && version >= 2) ok = r.boolean(s->signing_key_verified);
  // ratchet_for relies on latest never being behind initial, so a pickle that breaks this is
  // rejected.
  ok = ok && r.at_end() && s->latest.counter >= s->initial.counter;
  if (!ok) return fail(ErrorCode::BadPickle, phrase::kUnpickleInboundGroup, "corrupted pickle");
  return InboundGroupSession(std::move(s));
}

std::string InboundGroupSession::sessionId() const { return base64_encode(s_->signing_key); }

std::uint32_t InboundGroupSession::firstKnownIndex() const { return s_->initial.counter; }

// Steps in order: base64, layout, signature, ratchet choice, advance on a copy, MAC, padding,
// UTF-8. A failure at any step leaves the session state unchanged.
Result<GroupDecryption> InboundGroupSession::decrypt(std::string_view message) {
  auto raw = base64_decode_public(message);
  if (!raw) return fail(ErrorCode::BadBase64, phrase::kInvalidGroupMessage, "not valid base64");
  std::string why;
  const auto m = codec::decode_megolm_message(*raw, &why);
  if (!m) return fail(ErrorCode::BadMessage, phrase::kInvalidGroupMessage, why);
  // The signature is checked before any key derivation, so a forged message costs no HMACs.
  if (!ed25519_verify(s_->signing_key.data(), m->signature_input, m->signature.data())) {
    return fail(ErrorCode::BadSignature, phrase::kDecrypt, "bad signature");
  }
  const MegolmRatchet* from = ratchet_for(*s_, m->index);
  if (from == nullptr) {
    // This error carries both the message index and the first known index, so a caller can see how
    // far back the key reaches.
    Error e = fail(ErrorCode::UnknownMessageIndex, phrase::kDecrypt, "unknown message index");
    e.messageIndex = m->index;
    e.firstKnownIndex = s_->initial.counter;
    return e;
  }
  const bool from_latest = from == &s_->latest;
  // Works on a copy, so the stored ratchets change only when the whole decryption succeeds.
  MegolmRatchet ratchet = *from;
  advance_to(ratchet, m->index);
  cipher::Keys keys;
  cipher::derive(cipher::kMegolmInfo, ratchet.data, keys);
  if (!cipher::verify_mac(keys, m->mac_input, m->mac)) {
    wipe(&ratchet, sizeof ratchet);
    return fail(ErrorCode::BadMac, phrase::kDecrypt, "bad message MAC");
  }
  auto plain = cipher::decrypt(keys, m->ciphertext);
  if (!plain) {
    wipe(&ratchet, sizeof ratchet);
    return fail(ErrorCode::BadMessage, phrase::kDecrypt, "bad padding");
  }
  if (!is_valid_utf8(*plain)) {
    wipe(&ratchet, sizeof ratchet);
    return fail(ErrorCode::BadMessage, phrase::kBadUtf8);
  }
  // Keep the furthest ratchet reached, so that reading a session in order costs one step per message.
  if (from_latest) s_->latest = ratchet;
  wipe(&ratchet, sizeof ratchet);
  // Set after a message signed with this key has passed the signature check and decrypted.
  s_->signing_key_verified = true;
  return GroupDecryption{std::string(reinterpret_cast<const char*>(plain->data()), plain->size()), m->index};
}

// Uses the same ratchet choice as decrypt and returns nothing for an index below the first known
// one. The stored ratchets are never changed.
std::optional<std::string> InboundGroupSession::exportAt(std::uint32_t index) const {
  const MegolmRatchet* from = ratchet_for(*s_, index);
  if (from == nullptr) return std::nullopt;
  MegolmRatchet ratchet = *from;
  advance_to(ratchet, index);
  std::string text = export_from(ratchet, s_->signing_key);
  wipe(&ratchet, sizeof ratchet);
  return text;
}

// ============================ functions ============================

bool verifySignature(std::string_view ed25519Key, std::string_view message, std::string_view signature) {
  const auto key = base64_decode_key(ed25519Key);
  if (!key) return false;
  // 86 characters is the unpadded base64 length of 64 bytes: ceil(64·4/3) = 86.
  if (signature.size() != 86) return false;
  const auto sig = base64_decode_public(signature);
  if (!sig || sig->size() != 64) return false;
  // Any failure to decode the key or the signature gives false, not an error.
  return ed25519_verify(key->data(), bytes_of(message), sig->data());
}

}  // namespace tovel::crypto
