// tovel_crypto: Olm v1 and Megolm v1 ("m.megolm.v1.aes-sha2") behind a small object interface.
//
// Every fallible operation returns a Result. An error carries a code that says what kind of
// failure it is, and a message that begins with one of the module's fixed phrases ("could not
// decrypt", "invalid session key", ...) and, where there is more to say, continues with ": " and
// the cause. Callers decide on the code; the message is for people and logs. Objects are movable,
// not copyable; every secret they hold is wiped when they are destroyed. Nothing here is
// thread-safe: the owner serialises all calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tovel::crypto {

// Initialises the primitives. Safe to call more than once; returns false if they cannot be used.
bool initialise();

// The kinds of failure. The numbers cross the WebAssembly interface and never change meaning.
enum class ErrorCode : int {
  // An input the operation never takes: a pickle key that is not 32 bytes, an Olm message type
  // other than 0 or 1, a plaintext to encrypt that is not UTF-8.
  BadArgument = 1,
  // The object cannot serve the call in its present state: a creation result whose session was
  // already taken, a group session whose indexes are used up.
  BadState = 2,
  // A message, key or pickle text that is not Base64.
  BadBase64 = 3,
  // A key that decodes but cannot be used: wrong length or version, or a Curve25519 key that
  // gives no usable shared secret.
  BadKey = 4,
  // A message whose layout is wrong, whose padding or text is damaged under a valid MAC, or that
  // names another sender than the one given.
  BadMessage = 5,
  // The message's MAC does not match: it was changed, or it was not made with this session.
  BadMac = 6,
  // An Ed25519 signature over a Megolm message or session key does not verify.
  BadSignature = 7,
  // The session does not hold the key for the message's index. For Megolm the message comes from
  // before the session's first known index (the error carries both indexes); for Olm the message
  // key was already used or is no longer kept.
  UnknownMessageIndex = 8,
  // A pre-key message addressed to a one-time key that this account does not hold (any more).
  UnknownOneTimeKey = 9,
  // A pickle that decodes but does not open: wrong pickle key, damage, unknown version.
  BadPickle = 10,
};

struct Error {
  ErrorCode code = ErrorCode::BadArgument;
  std::string message;
  // Set only for a Megolm UnknownMessageIndex: the index written in the message and the first
  // index this copy of the session can decrypt.
  std::optional<std::uint32_t> messageIndex;
  std::optional<std::uint32_t> firstKnownIndex;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design, like std::expected.
  Result(Error error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& value() const& { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Error> v_;
};

struct Done {};
using Status = Result<Done>;

using ByteView = std::span<const std::uint8_t>;

// The pickle key must be exactly this long.
inline constexpr std::size_t kPickleKeyLength = 32;

struct IdentityKeys {
  std::string curve25519;  // 43 characters, unpadded Base64
  std::string ed25519;     // 43 characters, unpadded Base64
};

// The outcome of Session::encrypt: type 0 is a pre-key message, type 1 a normal message.
struct EncryptedOlm {
  int messageType = 0;
  std::string body;
};

struct GroupDecryption {
  std::string plaintext;
  std::uint32_t messageIndex = 0;
};

namespace detail {
struct AccountState;
struct SessionState;
struct OutboundGroupState;
struct InboundGroupState;
// Deleters that wipe the state before freeing it.
struct Wipe {
  void operator()(AccountState*) const;
  void operator()(SessionState*) const;
  void operator()(OutboundGroupState*) const;
  void operator()(InboundGroupState*) const;
};
}  // namespace detail

class Session;
class InboundCreation;

class Account {
 public:
  // A cap far above what the key top-up ever keeps unclaimed: a key that was published and
  // claimed by a peer must still be here when that peer's first message arrives, possibly much
  // later. The oldest keys are dropped only once the cap is reached.
  static constexpr std::size_t kMaxOneTimeKeys = 5000;

  static Account create();
  static Result<Account> unpickle(std::string_view pickle, ByteView key);

  Result<std::string> pickle(ByteView key) const;
  IdentityKeys identityKeys() const;
  // JSON text {"curve25519":"…","ed25519":"…"}.
  std::string identityKeysJson() const;
  std::string sign(std::string_view message) const;
  std::size_t maxOneTimeKeys() const { return kMaxOneTimeKeys; }
  void generateOneTimeKeys(std::size_t count);
  // JSON object: key id → Curve25519 public key, unpublished keys only.
  std::string oneTimeKeys() const;
  void generateFallbackKey();
  // JSON object with zero or one entry: the unpublished fallback key.
  std::string fallbackKey() const;
  bool forgetFallbackKey();
  void markKeysAsPublished();

  Result<Session> createOutboundSession(std::string_view theirIdentityKey,
                                        std::string_view theirOneTimeKey) const;
  // Creates the session answering a pre-key message (the Base64 body), decrypts the message and,
  // only when all of that succeeded, removes the one-time key it used. A failure leaves the account
  // unchanged.
  Result<InboundCreation> createInboundSession(std::string_view theirIdentityKey,
                                               std::string_view preKeyMessage);

  // Number of one-time keys held, published or not (for tests and diagnostics).
  std::size_t storedOneTimeKeyCount() const;

 private:
  explicit Account(std::unique_ptr<detail::AccountState, detail::Wipe> s) : s_(std::move(s)) {}
  std::unique_ptr<detail::AccountState, detail::Wipe> s_;
};

class Session {
 public:
  static Result<Session> unpickle(std::string_view pickle, ByteView key);

  Result<std::string> pickle(ByteView key) const;
  std::string sessionId() const;
  Result<EncryptedOlm> encrypt(std::string_view plaintext);
  Result<std::string> decrypt(int messageType, std::string_view body);
  // True when the pre-key message (its Base64 body) was sent on this session by the holder of
  // theirIdentityKey. This depends only on the message's keys, not on whether it still decrypts, so
  // a replayed pre-key message is recognised as belonging to this session.
  Result<bool> matchesPreKey(std::string_view theirIdentityKey, std::string_view preKeyMessage) const;
  bool hasReceivedMessage() const;

 private:
  friend class Account;
  explicit Session(std::unique_ptr<detail::SessionState, detail::Wipe> s) : s_(std::move(s)) {}
  std::unique_ptr<detail::SessionState, detail::Wipe> s_;
};

class InboundCreation {
 public:
  const std::string& plaintext() const { return plaintext_; }
  // Hands over the new session once; a second call fails with "session already taken".
  Result<Session> takeSession();

 private:
  friend class Account;
  InboundCreation(Session session, std::string plaintext)
      : session_(std::move(session)), plaintext_(std::move(plaintext)) {}
  std::optional<Session> session_;
  std::string plaintext_;
};

class GroupSession {
 public:
  static GroupSession create();
  static Result<GroupSession> unpickle(std::string_view pickle, ByteView key);

  Result<std::string> pickle(ByteView key) const;
  std::string sessionId() const;
  std::string sessionKey() const;
  std::uint32_t messageIndex() const;
  Result<std::string> encrypt(std::string_view plaintext);

 private:
  explicit GroupSession(std::unique_ptr<detail::OutboundGroupState, detail::Wipe> s) : s_(std::move(s)) {}
  std::unique_ptr<detail::OutboundGroupState, detail::Wipe> s_;
};

class InboundGroupSession {
 public:
  // The module's `new`: from a shared, signed session key.
  static Result<InboundGroupSession> fromSessionKey(std::string_view sessionKey);
  // The module's `import`: from an exported (unsigned) session key.
  static Result<InboundGroupSession> import(std::string_view exportedKey);
  static Result<InboundGroupSession> unpickle(std::string_view pickle, ByteView key);

  Result<std::string> pickle(ByteView key) const;
  std::string sessionId() const;
  std::uint32_t firstKnownIndex() const;
  Result<GroupDecryption> decrypt(std::string_view message);
  // Nothing when index is below firstKnownIndex().
  std::optional<std::string> exportAt(std::uint32_t index) const;

 private:
  explicit InboundGroupSession(std::unique_ptr<detail::InboundGroupState, detail::Wipe> s) : s_(std::move(s)) {}
  std::unique_ptr<detail::InboundGroupState, detail::Wipe> s_;
};

// Ed25519 verification over the UTF-8 bytes of message. Never fails: a key or signature that does
// not decode, or a non-canonical signature (S ≥ L), verifies as false.
bool verifySignature(std::string_view ed25519Key, std::string_view message, std::string_view signature);

}  // namespace tovel::crypto
