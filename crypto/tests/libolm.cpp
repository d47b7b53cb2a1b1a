/*
 * Implements the libolm test wrappers declared in the header. Each object owns a byte vector sized
 * by libolm's *_size call, and the opaque handle from the in-place initialiser points into that
 * vector, so the vector must never be resized while the object lives. Methods follow one pattern:
 * ask libolm for a length, allocate a zero-filled buffer or random bytes of that size, make the
 * call, then either hand libolm's last error back through an out-parameter or fail the running
 * test through CHECK_OLM. Inputs that libolm decodes in place are copied first, and destructors
 * clear each libolm object before its memory is freed.
 */
#include "libolm.hpp"

#include <gtest/gtest.h>
#include <olm/inbound_group_session.h>
#include <olm/olm.h>
#include <olm/outbound_group_session.h>
#include <sodium.h>

#include <regex>

namespace libolm {
namespace {

// Fills n bytes from libsodium's randombytes_buf. The call is skipped when n is 0, because some
// operations ask for no randomness and data() of an empty vector may be null.
std::vector<std::uint8_t> random(std::size_t n) {
  std::vector<std::uint8_t> r(n);
  if (n) randombytes_buf(r.data(), n);
  return r;
}

// Output buffers are zero-filled strings of exactly the length libolm reports. libolm writes into
// them through data(), so the string's size is the capacity passed to each call.
std::string buffer(std::size_t n) { return std::string(n, '\0'); }

// libolm decodes many inputs in place; it always gets its own copy.
std::string copy(const std::string& s) { return s; }

// Evaluates call exactly once and compares the result with olm_error(). On failure it adds a
// non-fatal gtest failure that names the call's source text and errfn(obj)'s message, and
// execution carries on with whatever the buffer holds. The do/while(0) lets the macro stand as a
// single statement after an if.
#define CHECK_OLM(call, errfn, obj)                                             \
  do {                                                                          \
    if ((call) == olm_error()) ADD_FAILURE() << #call << ": " << errfn(obj);    \
  } while (0)

// Pulls one string value out of libolm's JSON with a regex rather than a parser. The name is
// spliced into the pattern as given, and the value must be non-empty and contain no quote; an
// absent field yields an empty string. For {"curve25519":"abc","ed25519":"xyz"} and "ed25519" the
// result is xyz.
std::string json_string_field(const std::string& json, const std::string& name) {
  std::smatch m;
  const std::regex re("\"" + name + "\":\"([^\"]+)\"");
  return std::regex_search(json, m, re) ? m[1].str() : std::string();
}

}  // namespace

// ---------------- Account ----------------

Account::Account() : mem_(olm_account_size()), account_(olm_account(mem_.data())) {
  // The initialiser list has already bound account_ into mem_, so libolm can report how many
  // random bytes creation needs for this account before it is created.
  auto r = random(olm_create_account_random_length(static_cast<OlmAccount*>(account_)));
  CHECK_OLM(olm_create_account(static_cast<OlmAccount*>(account_), r.data(), r.size()), olm_account_last_error,
            static_cast<OlmAccount*>(account_));
}

// Wipes the account state while mem_ still exists; the vector frees the memory afterwards.
Account::~Account() { olm_clear_account(static_cast<OlmAccount*>(account_)); }

// Creates a full random account, then overwrites it with the pickle. On failure libolm's error
// text goes to *error, which must point to a string, and the account is destroyed when null is
// returned.
std::unique_ptr<Account> Account::unpickle(const std::string& pickle, const std::string& key, std::string* error) {
  auto a = std::make_unique<Account>();
  auto* acc = static_cast<OlmAccount*>(a->account_);
  // libolm decodes the pickle in place, so it gets a copy and the caller's string is left
  // unchanged.
  std::string p = copy(pickle);
  if (olm_unpickle_account(acc, key.data(), key.size(), p.data(), p.size()) == olm_error()) {
    *error = olm_account_last_error(acc);
    return nullptr;
  }
  return a;
}

// The pickle length depends on the account's current state, so it is queried right before writing
// the pickle.
std::string Account::pickle(const std::string& key) {
  auto* acc = static_cast<OlmAccount*>(account_);
  std::string out = buffer(olm_pickle_account_length(acc));
  CHECK_OLM(olm_pickle_account(acc, key.data(), key.size(), out.data(), out.size()), olm_account_last_error, acc);
  return out;
}

// Returns libolm's identity-key JSON; curve25519() and ed25519() each fetch it afresh and extract
// one field.
std::string Account::identityKeys() {
  auto* acc = static_cast<OlmAccount*>(account_);
  std::string out = buffer(olm_account_identity_keys_length(acc));
  CHECK_OLM(olm_account_identity_keys(acc, out.data(), out.size()), olm_account_last_error, acc);
  return out;
}

std::string Account::curve25519() { return json_string_field(identityKeys(), "curve25519"); }
std::string Account::ed25519() { return json_string_field(identityKeys(), "ed25519"); }

std::string Account::sign(const std::string& message) {
  auto* acc = static_cast<OlmAccount*>(account_);
  std::string out = buffer(olm_account_signature_length(acc));
  CHECK_OLM(olm_account_sign(acc, message.data(), message.size(), out.data(), out.size()), olm_account_last_error, acc);
  return out;
}

// The random length depends on n, so it is queried with the same n that is then passed to
// generation.
void Account::generateOneTimeKeys(std::size_t n) {
  auto* acc = static_cast<OlmAccount*>(account_);
  auto r = random(olm_account_generate_one_time_keys_random_length(acc, n));
  CHECK_OLM(olm_account_generate_one_time_keys(acc, n, r.data(), r.size()), olm_account_last_error, acc);
}

// The length is read from the account's current state, so the result reflects keys generated up to
// this call.
std::string Account::oneTimeKeys() {
  auto* acc = static_cast<OlmAccount*>(account_);
  std::string out = buffer(olm_account_one_time_keys_length(acc));
  CHECK_OLM(olm_account_one_time_keys(acc, out.data(), out.size()), olm_account_last_error, acc);
  return out;
}

// fallbackKey() afterwards reads the unpublished fallback key that this call generates.
void Account::generateFallbackKey() {
  auto* acc = static_cast<OlmAccount*>(account_);
  auto r = random(olm_account_generate_fallback_key_random_length(acc));
  CHECK_OLM(olm_account_generate_fallback_key(acc, r.data(), r.size()), olm_account_last_error, acc);
}

std::string Account::fallbackKey() {
  auto* acc = static_cast<OlmAccount*>(account_);
  std::string out = buffer(olm_account_unpublished_fallback_key_length(acc));
  CHECK_OLM(olm_account_unpublished_fallback_key(acc, out.data(), out.size()), olm_account_last_error, acc);
  return out;
}

// fallbackKey() reads only the unpublished fallback key, so its output changes after this call.
void Account::markKeysAsPublished() { olm_account_mark_keys_as_published(static_cast<OlmAccount*>(account_)); }

// ---------------- Session ----------------

Session::Session() : mem_(olm_session_size()), session_(olm_session(mem_.data())) {}
Session::~Session() { olm_clear_session(static_cast<OlmSession*>(session_)); }

// The new session's random length comes from the session itself. A failed creation only fails the
// test; the session is returned anyway.
std::unique_ptr<Session> Session::outbound(Account& a, const std::string& identity, const std::string& one_time) {
  auto s = std::make_unique<Session>();
  auto* ses = static_cast<OlmSession*>(s->session_);
  auto r = random(olm_create_outbound_session_random_length(ses));
  CHECK_OLM(olm_create_outbound_session(ses, static_cast<OlmAccount*>(a.raw()), identity.data(), identity.size(),
                                        one_time.data(), one_time.size(), r.data(), r.size()),
            olm_session_last_error, ses);
  return s;
}

// The inbound session is built from the pre-key body first, and only on success is the consumed
// one-time key removed from a. A failed attempt therefore leaves the account's keys untouched and
// reports through *error.
std::unique_ptr<Session> Session::inbound(Account& a, const std::string& identity, const std::string& body,
                                          std::string* error) {
  auto s = std::make_unique<Session>();
  auto* ses = static_cast<OlmSession*>(s->session_);
  std::string b = copy(body);
  if (olm_create_inbound_session_from(ses, static_cast<OlmAccount*>(a.raw()), identity.data(), identity.size(),
                                      b.data(), b.size()) == olm_error()) {
    *error = olm_session_last_error(ses);
    return nullptr;
  }
  // libolm finds the used one-time key through ses. If removal fails, the test fails but the
  // session is still returned.
  CHECK_OLM(olm_remove_one_time_keys(static_cast<OlmAccount*>(a.raw()), ses), olm_account_last_error,
            static_cast<OlmAccount*>(a.raw()));
  return s;
}

// The default constructor only binds memory; unlike Account::unpickle, nothing is initialised
// before the pickle is read.
std::unique_ptr<Session> Session::unpickle(const std::string& pickle, const std::string& key, std::string* error) {
  auto s = std::make_unique<Session>();
  auto* ses = static_cast<OlmSession*>(s->session_);
  std::string p = copy(pickle);
  if (olm_unpickle_session(ses, key.data(), key.size(), p.data(), p.size()) == olm_error()) {
    *error = olm_session_last_error(ses);
    return nullptr;
  }
  return s;
}

std::string Session::pickle(const std::string& key) {
  auto* ses = static_cast<OlmSession*>(session_);
  std::string out = buffer(olm_pickle_session_length(ses));
  CHECK_OLM(olm_pickle_session(ses, key.data(), key.size(), out.data(), out.size()), olm_session_last_error, ses);
  return out;
}

std::string Session::id() {
  auto* ses = static_cast<OlmSession*>(session_);
  std::string out = buffer(olm_session_id_length(ses));
  CHECK_OLM(olm_session_id(ses, out.data(), out.size()), olm_session_last_error, ses);
  return out;
}

// The type is read before encrypting, so it describes the message this call produces.
Encrypted Session::encrypt(const std::string& plaintext) {
  auto* ses = static_cast<OlmSession*>(session_);
  Encrypted e;
  e.type = static_cast<int>(olm_encrypt_message_type(ses));
  // Both the random length and the output length are asked for before encrypting, the latter for
  // this plaintext's size.
  auto r = random(olm_encrypt_random_length(ses));
  e.body = buffer(olm_encrypt_message_length(ses, plaintext.size()));
  CHECK_OLM(olm_encrypt(ses, plaintext.data(), plaintext.size(), r.data(), r.size(), e.body.data(), e.body.size()),
            olm_session_last_error, ses);
  return e;
}

// Decrypts in two passes. The first pass only measures the largest possible plaintext; the second
// writes it. Errors from either pass are put into *plaintext and false is returned.
bool Session::decrypt(int type, const std::string& body, std::string* plaintext) {
  auto* ses = static_cast<OlmSession*>(session_);
  std::string b = copy(body);
  const std::size_t max = olm_decrypt_max_plaintext_length(ses, static_cast<std::size_t>(type), b.data(), b.size());
  if (max == olm_error()) {
    *plaintext = olm_session_last_error(ses);
    return false;
  }
  std::string out = buffer(max);
  // The measuring pass decoded b in place, so a fresh copy is needed; without it the real decrypt
  // would see already-decoded bytes.
  b = copy(body);
  const std::size_t n = olm_decrypt(ses, static_cast<std::size_t>(type), b.data(), b.size(), out.data(), out.size());
  if (n == olm_error()) {
    *plaintext = olm_session_last_error(ses);
    return false;
  }
  // n is the true plaintext length, at most max, so the buffer is trimmed to it.
  out.resize(n);
  *plaintext = out;
  return true;
}

// Returns true only when libolm answers 1. An error fails the test and also returns false.
bool Session::matches(const std::string& identity, const std::string& body) {
  auto* ses = static_cast<OlmSession*>(session_);
  std::string b = copy(body);
  const std::size_t r = olm_matches_inbound_session_from(ses, identity.data(), identity.size(), b.data(), b.size());
  if (r == olm_error()) ADD_FAILURE() << "matches: " << olm_session_last_error(ses);
  return r == 1;
}

bool Session::hasReceived() {
  auto* ses = static_cast<OlmSession*>(session_);
  return olm_session_has_received_message(ses) != 0;
}

// Builds a throwaway OlmUtility in a local vector. Only the signature is copied, since libolm
// decodes it in place. Any result other than olm_error() counts as valid, and the utility is
// cleared before returning.
bool verify(const std::string& key, const std::string& message, const std::string& signature) {
  std::vector<std::uint8_t> mem(olm_utility_size());
  OlmUtility* u = olm_utility(mem.data());
  std::string sig = copy(signature);
  const bool ok = olm_ed25519_verify(u, key.data(), key.size(), message.data(), message.size(), sig.data(),
                                     sig.size()) != olm_error();
  olm_clear_utility(u);
  return ok;
}

// ---------------- Megolm ----------------

GroupOut::GroupOut(bool) : mem_(olm_outbound_group_session_size()), s_(olm_outbound_group_session(mem_.data())) {}

// The private bool constructor only allocates memory and binds s_; this constructor also
// initialises the session from fresh random bytes.
GroupOut::GroupOut() : GroupOut(true) {
  auto* s = static_cast<OlmOutboundGroupSession*>(s_);
  auto r = random(olm_init_outbound_group_session_random_length(s));
  CHECK_OLM(olm_init_outbound_group_session(s, r.data(), r.size()), olm_outbound_group_session_last_error, s);
}

GroupOut::~GroupOut() { olm_clear_outbound_group_session(static_cast<OlmOutboundGroupSession*>(s_)); }

std::unique_ptr<GroupOut> GroupOut::unpickle(const std::string& pickle, const std::string& key, std::string* error) {
  // Uses the private non-initialising constructor, because the pickle overwrites the whole state;
  // make_unique could not reach it.
  std::unique_ptr<GroupOut> g(new GroupOut(false));
  auto* s = static_cast<OlmOutboundGroupSession*>(g->s_);
  std::string p = copy(pickle);
  if (olm_unpickle_outbound_group_session(s, key.data(), key.size(), p.data(), p.size()) == olm_error()) {
    *error = olm_outbound_group_session_last_error(s);
    return nullptr;
  }
  return g;
}

std::string GroupOut::pickle(const std::string& key) {
  auto* s = static_cast<OlmOutboundGroupSession*>(s_);
  std::string out = buffer(olm_pickle_outbound_group_session_length(s));
  CHECK_OLM(olm_pickle_outbound_group_session(s, key.data(), key.size(), out.data(), out.size()),
            olm_outbound_group_session_last_error, s);
  return out;
}

std::string GroupOut::id() {
  auto* s = static_cast<OlmOutboundGroupSession*>(s_);
  std::string out = buffer(olm_outbound_group_session_id_length(s));
  // The group-session calls take byte pointers, hence the reinterpret_cast on the string's
  // storage.
  CHECK_OLM(olm_outbound_group_session_id(s, reinterpret_cast<std::uint8_t*>(out.data()), out.size()),
            olm_outbound_group_session_last_error, s);
  return out;
}

std::string GroupOut::sessionKey() {
  auto* s = static_cast<OlmOutboundGroupSession*>(s_);
  std::string out = buffer(olm_outbound_group_session_key_length(s));
  CHECK_OLM(olm_outbound_group_session_key(s, reinterpret_cast<std::uint8_t*>(out.data()), out.size()),
            olm_outbound_group_session_last_error, s);
  return out;
}

// Reads the current message index from libolm.
std::uint32_t GroupOut::index() {
  return olm_outbound_group_session_message_index(static_cast<OlmOutboundGroupSession*>(s_));
}

std::string GroupOut::encrypt(const std::string& plaintext) {
  auto* s = static_cast<OlmOutboundGroupSession*>(s_);
  // The output length is computed for this plaintext's size before encrypting.
  std::string out = buffer(olm_group_encrypt_message_length(s, plaintext.size()));
  CHECK_OLM(olm_group_encrypt(s, reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size(),
                              reinterpret_cast<std::uint8_t*>(out.data()), out.size()),
            olm_outbound_group_session_last_error, s);
  return out;
}

GroupIn::GroupIn() : mem_(olm_inbound_group_session_size()), s_(olm_inbound_group_session(mem_.data())) {}
GroupIn::~GroupIn() { olm_clear_inbound_group_session(static_cast<OlmInboundGroupSession*>(s_)); }

// libolm takes the session key as const bytes, so no copy is made here, unlike the pickle and
// message paths.
std::unique_ptr<GroupIn> GroupIn::fromSessionKey(const std::string& key, std::string* error) {
  std::unique_ptr<GroupIn> g(new GroupIn());
  auto* s = static_cast<OlmInboundGroupSession*>(g->s_);
  if (olm_init_inbound_group_session(s, reinterpret_cast<const std::uint8_t*>(key.data()), key.size()) ==
      olm_error()) {
    *error = olm_inbound_group_session_last_error(s);
    return nullptr;
  }
  return g;
}

// Reads the exported-key format through olm_import_inbound_group_session, a separate call from the
// session-key path.
std::unique_ptr<GroupIn> GroupIn::import(const std::string& key, std::string* error) {
  std::unique_ptr<GroupIn> g(new GroupIn());
  auto* s = static_cast<OlmInboundGroupSession*>(g->s_);
  if (olm_import_inbound_group_session(s, reinterpret_cast<const std::uint8_t*>(key.data()), key.size()) ==
      olm_error()) {
    *error = olm_inbound_group_session_last_error(s);
    return nullptr;
  }
  return g;
}

std::unique_ptr<GroupIn> GroupIn::unpickle(const std::string& pickle, const std::string& key, std::string* error) {
  std::unique_ptr<GroupIn> g(new GroupIn());
  auto* s = static_cast<OlmInboundGroupSession*>(g->s_);
  std::string p = copy(pickle);
  if (olm_unpickle_inbound_group_session(s, key.data(), key.size(), p.data(), p.size()) == olm_error()) {
    *error = olm_inbound_group_session_last_error(s);
    return nullptr;
  }
  return g;
}

std::string GroupIn::pickle(const std::string& key) {
  auto* s = static_cast<OlmInboundGroupSession*>(s_);
  std::string out = buffer(olm_pickle_inbound_group_session_length(s));
  CHECK_OLM(olm_pickle_inbound_group_session(s, key.data(), key.size(), out.data(), out.size()),
            olm_inbound_group_session_last_error, s);
  return out;
}

std::string GroupIn::id() {
  auto* s = static_cast<OlmInboundGroupSession*>(s_);
  std::string out = buffer(olm_inbound_group_session_id_length(s));
  CHECK_OLM(olm_inbound_group_session_id(s, reinterpret_cast<std::uint8_t*>(out.data()), out.size()),
            olm_inbound_group_session_last_error, s);
  return out;
}

std::uint32_t GroupIn::firstKnownIndex() {
  return olm_inbound_group_session_first_known_index(static_cast<OlmInboundGroupSession*>(s_));
}

// Uses the same two passes as Session::decrypt. The message index is written to *index only by the
// second pass.
bool GroupIn::decrypt(const std::string& message, std::string* plaintext, std::uint32_t* index) {
  auto* s = static_cast<OlmInboundGroupSession*>(s_);
  std::string m = copy(message);
  const std::size_t max =
      olm_group_decrypt_max_plaintext_length(s, reinterpret_cast<std::uint8_t*>(m.data()), m.size());
  if (max == olm_error()) {
    *plaintext = olm_inbound_group_session_last_error(s);
    return false;
  }
  std::string out = buffer(max);
  // The length pass decoded m in place, so it is copied again before the real decrypt.
  m = copy(message);
  const std::size_t n = olm_group_decrypt(s, reinterpret_cast<std::uint8_t*>(m.data()), m.size(),
                                          reinterpret_cast<std::uint8_t*>(out.data()), out.size(), index);
  if (n == olm_error()) {
    *plaintext = olm_inbound_group_session_last_error(s);
    return false;
  }
  out.resize(n);
  *plaintext = out;
  return true;
}

// The export length does not depend on index, so the buffer is sized before the call. On refusal
// an empty string is returned and libolm's error text is dropped.
std::string GroupIn::exportAt(std::uint32_t index) {
  auto* s = static_cast<OlmInboundGroupSession*>(s_);
  std::string out = buffer(olm_export_inbound_group_session_length(s));
  if (olm_export_inbound_group_session(s, reinterpret_cast<std::uint8_t*>(out.data()), out.size(), index) ==
      olm_error()) {
    return {};
  }
  return out;
}

}  // namespace libolm
