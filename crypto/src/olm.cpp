// Olm v1: the account (identity, one-time and fallback keys) and pairwise sessions, a Double
// Ratchet over Curve25519 with triple Diffie-Hellman set-up.
#include <algorithm>

#include "cipher.hpp"
#include "codec.hpp"
#include "pickle.hpp"
#include "state.hpp"

namespace tovel::crypto {
namespace detail {
void Wipe::operator()(AccountState* s) const {
  if (s == nullptr) return;
  wipe(&s->ed25519, sizeof s->ed25519);
  wipe(&s->curve25519, sizeof s->curve25519);
  wipe(&s->current_fallback, sizeof s->current_fallback);
  wipe(&s->previous_fallback, sizeof s->previous_fallback);
  delete s;  // the key vector wipes itself through its allocator
}
// Only the root key is wiped here. The rest of the ratchet state is freed by delete.
void Wipe::operator()(SessionState* s) const {
  if (s == nullptr) return;
  wipe(s->ratchet.root_key.data(), s->ratchet.root_key.size());
  delete s;
}
}  // namespace detail

using namespace detail;

namespace {

// These info strings separate the HKDF used at session set-up from the one used at each ratchet
// step, so the same input gives different keys in the two places.
constexpr std::string_view kRootInfo = "OLM_ROOT";
constexpr std::string_view kRatchetInfo = "OLM_RATCHET";
constexpr std::uint8_t kMessageKeySeed = 0x01;
constexpr std::uint8_t kChainKeySeed = 0x02;
constexpr std::uint32_t kAccountPickleVersion = 4;
constexpr std::uint32_t kSessionPickleVersion = 1;

// Both session set-ups call this on the 96-byte triple Diffie-Hellman secret. HKDF runs with an
// empty salt and gives 64 bytes. The first 32 become the root key and the last 32 the first chain
// key.
void derive_root(ByteView shared_secret, Key32& root, Key32& chain) {
  std::uint8_t out[64];
  hkdf_sha256({}, shared_secret, bytes_of(kRootInfo), out, sizeof out);
  std::memcpy(root.data(), out, 32);
  std::memcpy(chain.data(), out + 32, 32);
  wipe(out, sizeof out);
}

// R(n), C(n,0) from R(n−1) and a fresh Diffie-Hellman between the two ratchet keys.
bool create_chain_key(const Key32& root_key, const Key32& our_private, const Key32& their_public, Key32& new_root,
                      ChainKey& new_chain) {
  std::uint8_t secret[32];
  if (!curve25519_shared(our_private, their_public, secret)) {
    wipe(secret, sizeof secret);
    return false;
  }
  std::uint8_t out[64];
  // The previous root key is the HKDF salt, so each new chain depends on every earlier
  // Diffie-Hellman as well as this one.
  hkdf_sha256(root_key, ByteView(secret, 32), bytes_of(kRatchetInfo), out, sizeof out);
  std::memcpy(new_root.data(), out, 32);
  std::memcpy(new_chain.key.data(), out + 32, 32);
  // A fresh chain starts at index 0, so the first message on it carries counter 0.
  new_chain.index = 0;
  wipe(out, sizeof out);
  wipe(secret, sizeof secret);
  return true;
}

// Steps the chain forward with HMAC(chain key, 0x02), replacing the key in place. The index counts
// these steps, so it always equals the counter of the next message key the chain will give.
void advance_chain_key(ChainKey& chain) {
  std::uint8_t next[32];
  hmac_sha256(chain.key, ByteView(&kChainKeySeed, 1), next);
  std::memcpy(chain.key.data(), next, 32);
  wipe(next, sizeof next);
  ++chain.index;
}

// Derives the message key for the current index with HMAC(chain key, 0x01) and does not move the
// chain. Callers advance afterwards. For example, at index 3 this gives the key for counter 3, and
// the advance then leaves the chain at 4.
MessageKey create_message_key(const ChainKey& chain) {
  MessageKey mk;
  hmac_sha256(chain.key, ByteView(&kMessageKeySeed, 1), mk.key.data());
  mk.index = chain.index;
  return mk;
}

Curve25519KeyPair fresh_ratchet_key() { return curve25519_generate(); }

// ---- ratchet encryption ----

struct Wiped32 {
  Key32 k{};
  ~Wiped32() { wipe(k.data(), k.size()); }
};

// Only the front of sender_chain is ever used. An empty sender_chain means our last ratchet key
// has already been answered, so a new Diffie-Hellman step is taken before sending.
Result<Bytes> ratchet_encrypt(RatchetState& r, ByteView plaintext) {
  if (r.sender_chain.empty()) {
    // We have received on their newest chain and not yet answered: start our next chain.
    if (r.receiver_chains.empty()) return fail(ErrorCode::BadState, phrase::kEncrypt, "session has no chain");
    SenderChain chain;
    chain.ratchet_key = fresh_ratchet_key();
    Wiped32 new_root;
    // New chains are inserted at the front of receiver_chains, so front() is their newest ratchet
    // key. A fresh private key of ours is combined with it.
    if (!create_chain_key(r.root_key, chain.ratchet_key.priv, r.receiver_chains.front().ratchet_key, new_root.k,
                          chain.chain_key)) {
      wipe(&chain, sizeof chain);
      return fail(ErrorCode::BadKey, phrase::kEncrypt, "their ratchet key is not usable");
    }
    // The root key changes only after the Diffie-Hellman succeeded. On failure the session keeps
    // its old root.
    r.root_key = new_root.k;
    r.sender_chain.push_back(chain);
    wipe(&chain, sizeof chain);
  }
  SenderChain& chain = r.sender_chain.front();
  // The key is taken before the advance, so the message counter (mk.index) is the index the chain
  // had when the message was sent.
  MessageKey mk = create_message_key(chain.chain_key);
  advance_chain_key(chain.chain_key);

  cipher::Keys keys;
  cipher::derive(cipher::kOlmInfo, mk.key, keys);
  wipe(&mk.key, sizeof mk.key);
  const SecureBytes ciphertext = cipher::encrypt(keys, plaintext);
  // The message carries our ratchet public key and the counter, so the receiver can find or create
  // the matching chain and catch up to the right key.
  Bytes out = codec::encode_olm_message(chain.ratchet_key.pub, mk.index, ciphertext);
  std::uint8_t tag[8];
  // The 8-byte tag covers the whole encoded message (key, counter and ciphertext) and is appended
  // after it.
  cipher::mac(keys, out, tag);
  out.insert(out.end(), tag, tag + 8);
  return out;
}

// Tries one message key against a parsed message.
std::optional<SecureBytes> try_message_key(const MessageKey& mk, const codec::OlmMessage& m) {
  cipher::Keys keys;
  cipher::derive(cipher::kOlmInfo, mk.key, keys);
  // The MAC is checked before decrypting. A wrong key or a changed message gives nullopt without
  // any decryption being done.
  if (!cipher::verify_mac(keys, m.mac_input, m.mac)) return std::nullopt;
  return cipher::decrypt(keys, m.ciphertext);
}

// Works on a copy, so the stored chain is never moved. Counters behind the chain are refused here
// and left to the skipped keys. The first test also keeps the unsigned subtraction from wrapping.
// Example: chain at index 2 and counter 5 means three advances to index 5, then the key for
// counter 5.
std::optional<SecureBytes> try_chain(const ChainKey& chain, const codec::OlmMessage& m) {
  if (m.counter < chain.index || m.counter - chain.index > kMaxMessageGap) return std::nullopt;
  ChainKey c = chain;
  while (c.index < m.counter) advance_chain_key(c);
  MessageKey mk = create_message_key(c);
  auto result = try_message_key(mk, m);
  wipe(&c, sizeof c);
  wipe(&mk, sizeof mk);
  return result;
}

// Decrypts without touching the state, then commits only when the plaintext is accepted, so a
// failed decryption leaves the session exactly as it was.
Result<SecureString> ratchet_decrypt(RatchetState& r, ByteView message) {
  std::string why;
  const auto m = codec::decode_olm_message(message, &why);
  if (!m) return fail(ErrorCode::BadMessage, phrase::kInvalidMessage, why);

  ReceiverChain* chain = nullptr;
  // Finds the stored chain whose ratchet key matches the message. When none matches, the sender
  // has started a new chain.
  for (auto& c : r.receiver_chains) {
    if (c.ratchet_key == m->ratchet_key) chain = &c;
  }

  std::optional<SecureBytes> plain;
  std::optional<std::size_t> skipped_index;
  ReceiverChain new_chain;
  Wiped32 new_root;
  // Only new_root and new_chain are written on this path. r stays as it is until the commit below.
  if (chain == nullptr) {
    // They started a new chain; that is only legitimate once we have sent on ours.
    if (r.sender_chain.empty()) return fail(ErrorCode::BadMessage, phrase::kDecrypt, "unknown ratchet key");
    // A new chain starts at index 0, so the gap to check is the counter itself.
    if (m->counter > kMaxMessageGap) return fail(ErrorCode::BadMessage, phrase::kDecrypt, "message is too far ahead");
    new_chain.ratchet_key = m->ratchet_key;
    // Mirrors ratchet_encrypt: our current sender private key is combined with their new ratchet
    // key. This gives the same root and chain key the sender derived.
    if (!create_chain_key(r.root_key, r.sender_chain.front().ratchet_key.priv, m->ratchet_key, new_root.k,
                          new_chain.chain_key)) {
      return fail(ErrorCode::BadKey, phrase::kDecrypt, "their ratchet key is not usable");
    }
    plain = try_chain(new_chain.chain_key, *m);
  } else if (m->counter < chain->chain_key.index) {
    for (std::size_t i = 0; i < r.skipped_keys.size(); ++i) {
      const auto& sk = r.skipped_keys[i];
      if (sk.message_key.index == m->counter && sk.ratchet_key == m->ratchet_key) {
        plain = try_message_key(sk.message_key, *m);
        if (plain) {
          skipped_index = i;
          break;
        }
      }
    }
    if (!plain) {
      wipe(&new_chain, sizeof new_chain);
      return fail(ErrorCode::UnknownMessageIndex, phrase::kDecrypt, "message key already used or not kept");
    }
  } else {
    if (m->counter - chain->chain_key.index > kMaxMessageGap) {
      return fail(ErrorCode::BadMessage, phrase::kDecrypt, "message is too far ahead");
    }
    plain = try_chain(chain->chain_key, *m);
  }
  // Every path that reaches this point without plaintext has failed the MAC or the decryption, and
  // has not changed r.
  if (!plain) {
    wipe(&new_chain, sizeof new_chain);
    return fail(ErrorCode::BadMac, phrase::kDecrypt, "bad message MAC");
  }
  // UTF-8 is checked before the commit, so a message that is not text leaves the session
  // unchanged.
  if (!is_valid_utf8(*plain)) {
    wipe(&new_chain, sizeof new_chain);
    return fail(ErrorCode::BadMessage, phrase::kBadUtf8);
  }

  // Commit.
  if (skipped_index) {
    wipe(&r.skipped_keys[*skipped_index], sizeof(SkippedMessageKey));
    r.skipped_keys.erase(r.skipped_keys.begin() + static_cast<std::ptrdiff_t>(*skipped_index));
  } else {
    if (chain == nullptr) {
      // Receiver chains are kept newest first. When the list is full, the oldest chain (at the
      // back) is dropped to make room.
      if (r.receiver_chains.size() == kMaxReceiverChains) {
        wipe(&r.receiver_chains.back(), sizeof(ReceiverChain));
        r.receiver_chains.pop_back();
      }
      // Inserting at the front keeps front() as their newest ratchet key, which ratchet_encrypt
      // relies on.
      r.receiver_chains.insert(r.receiver_chains.begin(), new_chain);
      chain = &r.receiver_chains.front();
      r.root_key = new_root.k;
      // Our current ratchet key has been answered; the next message we send starts a new chain.
      wipe(r.sender_chain.data(), sizeof(SenderChain));
      r.sender_chain.clear();
    }
    // Keys for the counters passed over are saved, so messages that arrive late can still be read.
    // Example: chain at 2, counter 5 saves keys 2, 3 and 4, newest first, and evicts from the back
    // when full.
    while (chain->chain_key.index < m->counter) {
      if (r.skipped_keys.size() == kMaxSkippedMessageKeys) {
        wipe(&r.skipped_keys.back(), sizeof(SkippedMessageKey));
        r.skipped_keys.pop_back();
      }
      SkippedMessageKey sk;
      sk.ratchet_key = chain->ratchet_key;
      sk.message_key = create_message_key(chain->chain_key);
      r.skipped_keys.insert(r.skipped_keys.begin(), sk);
      wipe(&sk, sizeof sk);
      advance_chain_key(chain->chain_key);
    }
    // This steps past the counter just decrypted, so its key cannot be derived again from the
    // chain.
    advance_chain_key(chain->chain_key);
  }
  wipe(&new_chain, sizeof new_chain);
  return SecureString(reinterpret_cast<const char*>(plain->data()), plain->size());
}

// ---- pickles ----

void write_one_time_key(pickle::Writer& w, const OneTimeKey& k) {
  // The field order must match read_one_time_key exactly.
  w.u32(k.id);
  w.boolean(k.published);
  w.bytes(k.key.pub);
  w.bytes(k.key.priv);
}

bool read_one_time_key(pickle::Reader& r, OneTimeKey& k) {
  return r.u32(k.id) && r.boolean(k.published) && r.bytes(k.key.pub) && r.bytes(k.key.priv);
}

// Writes the root key, then the sender chain, the receiver chains and the skipped keys, each list
// after a u32 count. read_ratchet reads them back in this same order.
void write_ratchet(pickle::Writer& w, const RatchetState& r) {
  w.bytes(r.root_key);
  w.u32(static_cast<std::uint32_t>(r.sender_chain.size()));
  for (const auto& c : r.sender_chain) {
    w.bytes(c.ratchet_key.pub);
    w.bytes(c.ratchet_key.priv);
    w.bytes(c.chain_key.key);
    w.u32(c.chain_key.index);
  }
  w.u32(static_cast<std::uint32_t>(r.receiver_chains.size()));
  for (const auto& c : r.receiver_chains) {
    w.bytes(c.ratchet_key);
    w.bytes(c.chain_key.key);
    w.u32(c.chain_key.index);
  }
  w.u32(static_cast<std::uint32_t>(r.skipped_keys.size()));
  for (const auto& k : r.skipped_keys) {
    w.bytes(k.ratchet_key);
    w.bytes(k.message_key.key);
    w.u32(k.message_key.index);
  }
}

// Each count is read with an upper bound before the resize, using the same limits the live ratchet
// keeps (one sender chain, kMaxReceiverChains, kMaxSkippedMessageKeys).
bool read_ratchet(pickle::Reader& rd, RatchetState& r) {
  std::uint32_t n = 0;
  if (!rd.bytes(r.root_key)) return false;
  if (!rd.count(n, 100, 1)) return false;
  r.sender_chain.resize(n);
  for (auto& c : r.sender_chain) {
    if (!(rd.bytes(c.ratchet_key.pub) && rd.bytes(c.ratchet_key.priv) && rd.bytes(c.chain_key.key) &&
          rd.u32(c.chain_key.index))) {
      return false;
    }
  }
  if (!rd.count(n, 68, kMaxReceiverChains)) return false;
  r.receiver_chains.resize(n);
  for (auto& c : r.receiver_chains) {
    if (!(rd.bytes(c.ratchet_key) && rd.bytes(c.chain_key.key) && rd.u32(c.chain_key.index))) return false;
  }
  if (!rd.count(n, 68, kMaxSkippedMessageKeys)) return false;
  r.skipped_keys.resize(n);
  for (auto& k : r.skipped_keys) {
    if (!(rd.bytes(k.ratchet_key) && rd.bytes(k.message_key.key) && rd.u32(k.message_key.index))) return false;
  }
  // A session has either chain to work with; one with neither is damaged.
  return !(r.sender_chain.empty() && r.receiver_chains.empty());
}

bool check_pickle_key(ByteView key) { return key.size() == kPickleKeyLength; }

// Encodes the key id as 4 big-endian bytes before Base64. For example, id 1 becomes the bytes 00
// 00 00 01.
std::string key_id_text(std::uint32_t id) {
  const std::uint8_t be[4] = {static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
                              static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
  return base64_encode(ByteView(be, 4));
}

// Adds a comma only when json already holds more than the opening brace. Nothing is escaped, so
// name and value must not contain quotes. The callers pass only Base64 text.
void append_json_entry(std::string& json, const std::string& name, const std::string& value) {
  if (json.size() > 1) json += ',';
  json += '"';
  json += name;
  json += "\":\"";
  json += value;
  json += '"';
}

// Hashes the three keys both ends store at set-up: Alice's identity key, her base key and Bob's
// one-time key. Both sides therefore compute the same id without any exchange.
std::string session_id_of(const SessionState& s) {
  std::uint8_t in[96];
  std::memcpy(in, s.alice_identity_key.data(), 32);
  std::memcpy(in + 32, s.alice_base_key.data(), 32);
  std::memcpy(in + 64, s.bob_one_time_key.data(), 32);
  std::uint8_t hash[32];
  sha256(ByteView(in, sizeof in), hash);
  return base64_encode(ByteView(hash, 32));
}

// A peer's Curve25519 key: BadBase64 when the text is not Base64 at all, BadKey when it is but
// does not hold 32 bytes.
Result<Key32> their_curve_key(std::string_view text, std::string_view which) {
  if (const auto key = base64_decode_key(text)) return *key;
  // A second decode, with no fixed length, tells malformed text apart from well-formed Base64 of
  // the wrong size.
  const ErrorCode code = base64_decode_public(text) ? ErrorCode::BadKey : ErrorCode::BadBase64;
  return fail(code, phrase::kInvalidCurveKey, which);
}

// Decodes a pre-key message body and the normal message inside it.
Result<codec::PreKeyMessage> parse_pre_key(std::string_view body, Bytes& raw) {
  // The decoded bytes go into the caller's raw, so they stay in the caller's hands after this
  // returns.
  auto decoded = base64_decode_public(body);
  if (!decoded) return fail(ErrorCode::BadBase64, phrase::kInvalidPreKey, "not valid base64");
  raw = std::move(*decoded);
  std::string why;
  auto m = codec::decode_pre_key_message(raw, &why);
  if (!m) return fail(ErrorCode::BadMessage, phrase::kInvalidPreKey, why);
  // The inner message is checked here, so createInboundSession can use its decode without checking
  // again.
  if (!codec::decode_olm_message(m->message, &why)) {
    return fail(ErrorCode::BadMessage, phrase::kInvalidPreKey, "inner message: " + why);
  }
  return *m;
}

}  // namespace

// ============================ Account ============================

Account Account::create() {
  // A new account has identity keys only. It has no one-time or fallback keys and its id counter
  // is untouched.
  std::unique_ptr<AccountState, Wipe> s(new AccountState);
  s->ed25519 = ed25519_generate();
  s->curve25519 = curve25519_generate();
  return Account(std::move(s));
}

Result<std::string> Account::pickle(ByteView key) const {
  if (!check_pickle_key(key)) return fail(ErrorCode::BadArgument, phrase::kPickleKey);
  pickle::Writer w;
  // The field order is: version, Ed25519 pair, Curve25519 pair, one-time keys, fallback count with
  // 0 to 2 fallback keys, and the next key id. unpickle must read it in exactly this order.
  w.u32(kAccountPickleVersion);
  w.bytes(s_->ed25519.pub);
  w.bytes(s_->ed25519.priv);
  w.bytes(s_->curve25519.pub);
  w.bytes(s_->curve25519.priv);
  w.u32(static_cast<std::uint32_t>(s_->one_time_keys.size()));
  for (const auto& k : s_->one_time_keys) write_one_time_key(w, k);
  w.u8(s_->num_fallback_keys);
  if (s_->num_fallback_keys >= 1) write_one_time_key(w, s_->current_fallback);
  if (s_->num_fallback_keys >= 2) write_one_time_key(w, s_->previous_fallback);
  w.u32(s_->next_one_time_key_id);
  return pickle::seal(w.data(), key);
}

Result<Account> Account::unpickle(std::string_view text, ByteView key) {
  if (!check_pickle_key(key)) return fail(ErrorCode::BadArgument, phrase::kPickleKey);
  auto body = pickle::open(text, key);
  if (!body) return fail(phrase::kUnpickleAccount, body.error());
  pickle::Reader r(*body);
  std::unique_ptr<AccountState, Wipe> s(new AccountState);
  std::uint32_t version = 0;
  // Only version kAccountPickleVersion is accepted.
  if (!r.u32(version) || version != kAccountPickleVersion) {
    return fail(ErrorCode::BadPickle, phrase::kUnpickleAccount, "unknown pickle version");
  }
  std::uint32_t count = 0;
  bool ok = r.bytes(s->ed25519.pub) && r.bytes(s->ed25519.priv) && r.bytes(s->curve25519.pub) &&
            r.bytes(s->curve25519.priv) && r.count(count, 69, kMaxOneTimeKeys);
  if (ok) {
    s->one_time_keys.resize(count);
    for (auto& k : s->one_time_keys) ok = ok && read_one_time_key(r, k);
  }
  // A fallback count above 2 is rejected, because the account holds only current and previous.
  ok = ok && r.u8(s->num_fallback_keys) && s->num_fallback_keys <= 2;
  if (ok && s->num_fallback_keys >= 1) ok = read_one_time_key(r, s->current_fallback);
  if (ok && s->num_fallback_keys >= 2) ok = read_one_time_key(r, s->previous_fallback);
  // at_end rejects trailing bytes. On any failure, s is freed through Wipe.
  ok = ok && r.u32(s->next_one_time_key_id) && r.at_end();
  if (!ok) return fail(ErrorCode::BadPickle, phrase::kUnpickleAccount, "corrupted pickle");
  return Account(std::move(s));
}

IdentityKeys Account::identityKeys() const {
  return IdentityKeys{base64_encode(s_->curve25519.pub), base64_encode(s_->ed25519.pub)};
}

std::string Account::identityKeysJson() const {
  const IdentityKeys k = identityKeys();
  // Built by concatenation, which is sound only because Base64 text has no quotes or backslashes.
  return R"({"curve25519":")" + k.curve25519 + R"(","ed25519":")" + k.ed25519 + R"("})";
}

std::string Account::sign(std::string_view message) const {
  std::uint8_t sig[64];
  ed25519_sign(s_->ed25519, bytes_of(message), sig);
  return base64_encode(ByteView(sig, 64));
}

void Account::generateOneTimeKeys(std::size_t count) {
  // Keys past the cap would only push out keys generated in this same call.
  count = std::min(count, kMaxOneTimeKeys);
  auto& keys = s_->one_time_keys;
  // The oldest keys sit at the front and are dropped first. Example: with cap−2 keys stored and 5
  // asked for, overflow is 3. The 3 oldest go and the store ends exactly at the cap.
  const std::size_t overflow = keys.size() + count > kMaxOneTimeKeys ? keys.size() + count - kMaxOneTimeKeys : 0;
  if (overflow > 0) {
    wipe(keys.data(), overflow * sizeof(OneTimeKey));
    keys.erase(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(overflow));
  }
  keys.reserve(keys.size() + count);
  for (std::size_t i = 0; i < count; ++i) {
    OneTimeKey k;
    // One counter numbers both one-time and fallback keys, so their ids do not collide until it
    // wraps. The first id given is one more than the stored counter.
    k.id = ++s_->next_one_time_key_id;
    k.key = curve25519_generate();
    keys.push_back(k);
    wipe(&k, sizeof k);
  }
}

std::string Account::oneTimeKeys() const {
  std::string json = "{";
  for (const auto& k : s_->one_time_keys) {
    // Only keys not yet marked published are listed, so repeated calls after markKeysAsPublished
    // return just the new ones.
    if (!k.published) append_json_entry(json, key_id_text(k.id), base64_encode(k.key.pub));
  }
  json += '}';
  return json;
}

void Account::generateFallbackKey() {
  // The current key becomes the previous one. On a third call the old previous key is overwritten.
  if (s_->num_fallback_keys >= 1) s_->previous_fallback = s_->current_fallback;
  // The count goes 0→1, 1→2, and stays at 2 after that.
  s_->num_fallback_keys = static_cast<std::uint8_t>(std::min(2, s_->num_fallback_keys + 1));
  s_->current_fallback.id = ++s_->next_one_time_key_id;
  s_->current_fallback.published = false;
  s_->current_fallback.key = curve25519_generate();
}

std::string Account::fallbackKey() const {
  std::string json = "{";
  if (s_->num_fallback_keys >= 1 && !s_->current_fallback.published) {
    append_json_entry(json, key_id_text(s_->current_fallback.id), base64_encode(s_->current_fallback.key.pub));
  }
  json += '}';
  return json;
}

bool Account::forgetFallbackKey() {
  // Returns false when there is no previous fallback key to drop.
  if (s_->num_fallback_keys < 2) return false;
  wipe(&s_->previous_fallback, sizeof s_->previous_fallback);
  s_->num_fallback_keys = 1;
  return true;
}

void Account::markKeysAsPublished() {
  for (auto& k : s_->one_time_keys) k.published = true;
  // One call marks every stored one-time key and the current fallback key as published.
  s_->current_fallback.published = true;
}

std::size_t Account::storedOneTimeKeyCount() const { return s_->one_time_keys.size(); }

Result<Session> Account::createOutboundSession(std::string_view theirIdentityKey,
                                               std::string_view theirOneTimeKey) const {
  const auto identity = their_curve_key(theirIdentityKey, "identity key");
  if (!identity) return identity.error();
  const auto one_time = their_curve_key(theirOneTimeKey, "one-time key");
  if (!one_time) return one_time.error();

  std::unique_ptr<SessionState, Wipe> s(new SessionState);
  Curve25519KeyPair base = curve25519_generate();
  SenderChain chain;
  chain.ratchet_key = fresh_ratchet_key();
  s->alice_identity_key = s_->curve25519.pub;
  s->alice_base_key = base.pub;
  s->bob_one_time_key = *one_time;

  std::uint8_t secret[96];
  // This is Alice's half of the triple Diffie-Hellman: our identity with their one-time key, our
  // base key with their identity, and our base key with their one-time key. createInboundSession
  // computes the same three products in the same order from the other private keys.
  const bool ok = curve25519_shared(s_->curve25519.priv, *one_time, secret) &&
                  curve25519_shared(base.priv, *identity, secret + 32) &&
                  curve25519_shared(base.priv, *one_time, secret + 64);
  // The derived chain key becomes our first sender chain. Its ratchet key is the fresh pair made
  // above, which is sent in the first message.
  if (ok) derive_root(ByteView(secret, 96), s->ratchet.root_key, chain.chain_key.key);
  wipe(secret, sizeof secret);
  // The base private key is wiped here, and only its public half is kept in the session.
  wipe(&base, sizeof base);
  if (!ok) {
    wipe(&chain, sizeof chain);
    return fail(ErrorCode::BadKey, phrase::kCreateOutbound, "their keys are not usable");
  }
  s->ratchet.sender_chain.push_back(chain);
  wipe(&chain, sizeof chain);
  return Session(std::move(s));
}

Result<InboundCreation> Account::createInboundSession(std::string_view theirIdentityKey,
                                                      std::string_view preKeyMessage) {
  const auto identity = their_curve_key(theirIdentityKey, "identity key");
  if (!identity) return identity.error();
  Bytes raw;
  auto parsed = parse_pre_key(preKeyMessage, raw);
  if (!parsed) return parsed.error();
  const codec::PreKeyMessage& m = parsed.value();
  // The identity key inside the message must equal the one the caller expects. Otherwise the
  // session would be bound to another sender.
  if (m.identity_key != *identity) {
    return fail(ErrorCode::BadMessage, phrase::kCreateInbound, "the message was sent from another identity key");
  }

  // Find our key the message was addressed to: a one-time key, or the current or previous fallback key.
  const Curve25519KeyPair* ours = nullptr;
  std::optional<std::size_t> one_time_index;
  for (std::size_t i = 0; i < s_->one_time_keys.size(); ++i) {
    if (s_->one_time_keys[i].key.pub == m.one_time_key) {
      ours = &s_->one_time_keys[i].key;
      one_time_index = i;
      break;
    }
  }
  // Fallback keys are tried only after the one-time keys, and only as far as num_fallback_keys
  // says they exist.
  if (ours == nullptr && s_->num_fallback_keys >= 1 && s_->current_fallback.key.pub == m.one_time_key) {
    ours = &s_->current_fallback.key;
  }
  if (ours == nullptr && s_->num_fallback_keys >= 2 && s_->previous_fallback.key.pub == m.one_time_key) {
    ours = &s_->previous_fallback.key;
  }
  if (ours == nullptr) return fail(ErrorCode::UnknownOneTimeKey, phrase::kCreateInbound, "unknown one-time key");

  std::string why;
  const auto inner = codec::decode_olm_message(m.message, &why);  // checked by parse_pre_key

  std::unique_ptr<SessionState, Wipe> s(new SessionState);
  s->alice_identity_key = m.identity_key;
  s->alice_base_key = m.base_key;
  s->bob_one_time_key = m.one_time_key;
  ReceiverChain chain;
  // The receiving chain starts on Alice's ratchet key from the inner message, so ratchet_decrypt
  // finds it as an existing chain at index 0.
  chain.ratchet_key = inner->ratchet_key;
  std::uint8_t secret[96];
  const bool ok = curve25519_shared(ours->priv, m.identity_key, secret) &&
                  curve25519_shared(s_->curve25519.priv, m.base_key, secret + 32) &&
                  curve25519_shared(ours->priv, m.base_key, secret + 64);
  if (ok) derive_root(ByteView(secret, 96), s->ratchet.root_key, chain.chain_key.key);
  wipe(secret, sizeof secret);
  if (!ok) {
    wipe(&chain, sizeof chain);
    return fail(ErrorCode::BadKey, phrase::kCreateInbound, "their keys are not usable");
  }
  s->ratchet.receiver_chains.push_back(chain);
  wipe(&chain, sizeof chain);

  // Decrypts the first message with the new state. A failure here returns before any one-time key
  // is removed.
  auto plain = ratchet_decrypt(s->ratchet, m.message);
  if (!plain) {
    const std::string& msg = plain.error().message;
    // A UTF-8 error is returned unchanged. Any other error keeps the text after its first ": " (or
    // the whole message if there is none) and is reported under kCreateInbound.
    if (msg.rfind(phrase::kBadUtf8, 0) == 0) return plain.error();
    const auto colon = msg.find(": ");
    return fail(plain.error().code, phrase::kCreateInbound, colon == std::string::npos ? msg : msg.substr(colon + 2));
  }
  s->received_message = true;
  // A one-time key is removed once it has been used. Fallback keys stay, so they can set up
  // further sessions.
  if (one_time_index) {
    auto& keys = s_->one_time_keys;
    wipe(&keys[*one_time_index], sizeof(OneTimeKey));
    keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(*one_time_index));
  }
  return InboundCreation(Session(std::move(s)), std::string(plain->data(), plain->size()));
}

Result<Session> InboundCreation::takeSession() {
  // The session can be taken once. A second call finds session_ empty and returns BadState.
  if (!session_) return fail(ErrorCode::BadState, phrase::kSessionTaken);
  Session out = std::move(*session_);
  session_.reset();
  return out;
}

// ============================ Session ============================

Result<std::string> Session::pickle(ByteView key) const {
  if (!check_pickle_key(key)) return fail(ErrorCode::BadArgument, phrase::kPickleKey);
  pickle::Writer w;
  // The field order here must match the reads in unpickle, with the ratchet last.
  w.u32(kSessionPickleVersion);
  w.boolean(s_->received_message);
  w.bytes(s_->alice_identity_key);
  w.bytes(s_->alice_base_key);
  w.bytes(s_->bob_one_time_key);
  write_ratchet(w, s_->ratchet);
  return pickle::seal(w.data(), key);
}

Result<Session> Session::unpickle(std::string_view text, ByteView key) {
  if (!check_pickle_key(key)) return fail(ErrorCode::BadArgument, phrase::kPickleKey);
  auto body = pickle::open(text, key);
  if (!body) return fail(phrase::kUnpickleSession, body.error());
  pickle::Reader r(*body);
  std::uint32_t version = 0;
  if (!r.u32(version) || version != kSessionPickleVersion) {
    return fail(ErrorCode::BadPickle, phrase::kUnpickleSession, "unknown pickle version");
  }
  std::unique_ptr<SessionState, Wipe> s(new SessionState);
  const bool ok = r.boolean(s->received_message) && r.bytes(s->alice_identity_key) && r.bytes(s->alice_base_key) &&
                  r.bytes(s->bob_one_time_key) && read_ratchet(r, s->ratchet) && r.at_end();
  if (!ok) return fail(ErrorCode::BadPickle, phrase::kUnpickleSession, "corrupted pickle");
  return Session(std::move(s));
}

std::string Session::sessionId() const { return session_id_of(*s_); }

bool Session::hasReceivedMessage() const { return s_->received_message; }

Result<EncryptedOlm> Session::encrypt(std::string_view plaintext) {
  if (!is_valid_utf8(bytes_of(plaintext))) return fail(ErrorCode::BadArgument, phrase::kEncrypt, phrase::kBadUtf8);
  // The ratchet advances before wrapping. Even the pre-key form uses up a message key.
  auto message = ratchet_encrypt(s_->ratchet, bytes_of(plaintext));
  if (!message) return message.error();
  // Once any message has been received, the peer has this session, so plain type 1 messages are
  // enough.
  if (s_->received_message) return EncryptedOlm{1, base64_encode_public(message.value())};
  const Bytes pre_key =
      codec::encode_pre_key_message(s_->bob_one_time_key, s_->alice_base_key, s_->alice_identity_key, message.value());
  return EncryptedOlm{0, base64_encode_public(pre_key)};
}

Result<std::string> Session::decrypt(int messageType, std::string_view body) {
  if (messageType != 0 && messageType != 1) return fail(ErrorCode::BadArgument, phrase::kMessageType);
  Bytes raw;
  ByteView message;
  if (messageType == 0) {
    auto parsed = parse_pre_key(body, raw);
    if (!parsed) return parsed.error();
    // A type 0 message is decrypted through its inner message. The set-up keys in the wrapper are
    // not compared with this session's.
    message = parsed.value().message;
  } else {
    auto decoded = base64_decode_public(body);
    if (!decoded) return fail(ErrorCode::BadBase64, phrase::kInvalidMessage, "not valid base64");
    raw = std::move(*decoded);
    message = raw;
  }
  auto plain = ratchet_decrypt(s_->ratchet, message);
  if (!plain) return plain.error();
  // After this, encrypt sends type 1 messages.
  s_->received_message = true;
  return std::string(plain->data(), plain->size());
}

Result<bool> Session::matchesPreKey(std::string_view theirIdentityKey, std::string_view preKeyMessage) const {
  const auto identity = their_curve_key(theirIdentityKey, "identity key");
  if (!identity) return identity.error();
  auto decoded = base64_decode_public(preKeyMessage);
  if (!decoded) return fail(ErrorCode::BadBase64, phrase::kInvalidPreKey, "not valid base64");
  std::string why;
  const auto m = codec::decode_pre_key_message(*decoded, &why);
  if (!m) return fail(ErrorCode::BadMessage, phrase::kInvalidPreKey, why);
  // Only compares keys. The session state is not touched, and nothing is decrypted.
  return m->identity_key == *identity && s_->alice_identity_key == *identity &&
         s_->alice_base_key == m->base_key && s_->bob_one_time_key == m->one_time_key;
}

}  // namespace tovel::crypto
