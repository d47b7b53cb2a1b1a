// The C interface that the WebAssembly module exports to JavaScript. Objects cross as opaque
// handles; text crosses as (pointer, length) pairs of UTF-8 in the module's memory. Results and
// error messages come back through one output buffer, read by the caller right after the call and
// wiped when the next result replaces it. Functions that create an object return its handle, or 0
// with the error message in the output buffer; the others return 0 on success and 1 on failure.
// After a failure, tc_err_code and the index readers describe it until the next failure.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string_view>

#include "common.hpp"
#include "tovel_crypto/oprf.hpp"
#include "tovel_crypto/tovel_crypto.hpp"

using namespace tovel::crypto;

#define EXPORT extern "C" __attribute__((used, visibility("default")))

namespace {

// The output buffer: secrets and plaintexts go into g_out, which is wiped whenever it is cleared
// or reallocated; ciphertexts, which are public, are handed over in g_public without a copy.
SecureString g_out;
std::string g_public;
bool g_public_out = false;
Error g_error;

void set_out(std::string_view s) {
  g_out.assign(s.data(), s.size());
  g_public_out = false;
}

void set_public_out(std::string&& s) {
  g_public = std::move(s);
  g_public_out = true;
}

void set_error(const Error& e) {
  set_out(e.message);
  g_error.code = e.code;
  g_error.messageIndex = e.messageIndex;
  g_error.firstKnownIndex = e.firstKnownIndex;
}

std::string_view text(const char* p, std::uint32_t n) { return {p, n}; }
ByteView bytes(const std::uint8_t* p, std::uint32_t n) { return {p, n}; }

template <class T>
int status(const Result<T>& r) {
  if (r.ok()) return 0;
  set_error(r.error());
  return 1;
}

int out_or_error(const Result<std::string>& r) {
  if (!r.ok()) return status(r);
  set_out(r.value());
  return 0;
}

template <class T>
T* handle_or_error(Result<T>&& r) {
  if (!r.ok()) {
    set_error(r.error());
    return nullptr;
  }
  return new T(std::move(r).value());
}

}  // namespace

// ---- memory and results ----
EXPORT void* tc_alloc(std::uint32_t n) { return std::malloc(n == 0 ? 1 : n); }
EXPORT void tc_free(void* p, std::uint32_t n) {
  wipe(p, n);
  std::free(p);
}
EXPORT const char* tc_out_ptr() { return g_public_out ? g_public.data() : g_out.data(); }
EXPORT std::uint32_t tc_out_len() { return static_cast<std::uint32_t>(g_public_out ? g_public.size() : g_out.size()); }
EXPORT void tc_out_clear() {
  wipe(g_out.data(), g_out.size());
  g_out.clear();
  g_public.clear();
  g_public_out = false;
}
// 1 in the module built with WebAssembly SIMD, 0 in the scalar one.
EXPORT int tc_simd() {
#if defined(__wasm_simd128__)
  return 1;
#else
  return 0;
#endif
}
EXPORT int tc_init() { return initialise() ? 0 : 1; }
// The last failure's ErrorCode (see tovel_crypto.hpp for the numbers).
EXPORT int tc_err_code() { return static_cast<int>(g_error.code); }
// 1 when the last failure carries a message index and a first known index (Megolm's unknown index).
EXPORT int tc_err_has_indexes() { return g_error.firstKnownIndex.has_value() ? 1 : 0; }
EXPORT std::uint32_t tc_err_message_index() { return g_error.messageIndex.value_or(0); }
EXPORT std::uint32_t tc_err_first_known_index() { return g_error.firstKnownIndex.value_or(0); }

// ---- Account ----
EXPORT Account* tc_account_create() { return new Account(Account::create()); }
EXPORT void tc_account_free(Account* a) { delete a; }
EXPORT Account* tc_account_unpickle(const char* p, std::uint32_t pn, const std::uint8_t* k, std::uint32_t kn) {
  return handle_or_error(Account::unpickle(text(p, pn), bytes(k, kn)));
}
EXPORT int tc_account_pickle(Account* a, const std::uint8_t* k, std::uint32_t kn) {
  return out_or_error(a->pickle(bytes(k, kn)));
}
EXPORT void tc_account_identity_keys(Account* a) { set_out(a->identityKeysJson()); }
EXPORT void tc_account_sign(Account* a, const char* m, std::uint32_t mn) { set_out(a->sign(text(m, mn))); }
EXPORT std::uint32_t tc_account_max_one_time_keys(Account* a) {
  return static_cast<std::uint32_t>(a->maxOneTimeKeys());
}
EXPORT void tc_account_generate_one_time_keys(Account* a, std::uint32_t n) { a->generateOneTimeKeys(n); }
EXPORT void tc_account_one_time_keys(Account* a) { set_out(a->oneTimeKeys()); }
EXPORT void tc_account_generate_fallback_key(Account* a) { a->generateFallbackKey(); }
EXPORT void tc_account_fallback_key(Account* a) { set_out(a->fallbackKey()); }
EXPORT int tc_account_forget_fallback_key(Account* a) { return a->forgetFallbackKey() ? 1 : 0; }
EXPORT void tc_account_mark_keys_as_published(Account* a) { a->markKeysAsPublished(); }
EXPORT Session* tc_account_create_outbound_session(Account* a, const char* ik, std::uint32_t ikn, const char* otk,
                                                   std::uint32_t otkn) {
  return handle_or_error(a->createOutboundSession(text(ik, ikn), text(otk, otkn)));
}
EXPORT InboundCreation* tc_account_create_inbound_session(Account* a, const char* ik, std::uint32_t ikn,
                                                          const char* m, std::uint32_t mn) {
  return handle_or_error(a->createInboundSession(text(ik, ikn), text(m, mn)));
}

// ---- InboundCreation ----
EXPORT void tc_creation_plaintext(InboundCreation* c) { set_out(c->plaintext()); }
EXPORT Session* tc_creation_take_session(InboundCreation* c) { return handle_or_error(c->takeSession()); }
EXPORT void tc_creation_free(InboundCreation* c) {
  if (c != nullptr) {
    const std::string& plaintext = c->plaintext();
    wipe(const_cast<char*>(plaintext.data()), plaintext.size());
  }
  delete c;
}

// ---- Session ----
EXPORT void tc_session_free(Session* s) { delete s; }
EXPORT Session* tc_session_unpickle(const char* p, std::uint32_t pn, const std::uint8_t* k, std::uint32_t kn) {
  return handle_or_error(Session::unpickle(text(p, pn), bytes(k, kn)));
}
EXPORT int tc_session_pickle(Session* s, const std::uint8_t* k, std::uint32_t kn) {
  return out_or_error(s->pickle(bytes(k, kn)));
}
EXPORT void tc_session_id(Session* s) { set_out(s->sessionId()); }
EXPORT int tc_session_has_received_message(Session* s) { return s->hasReceivedMessage() ? 1 : 0; }
EXPORT EncryptedOlm* tc_session_encrypt(Session* s, const char* p, std::uint32_t pn) {
  return handle_or_error(s->encrypt(text(p, pn)));
}
EXPORT int tc_encrypted_type(EncryptedOlm* e) { return e->messageType; }
EXPORT void tc_encrypted_body(EncryptedOlm* e) { set_public_out(std::move(e->body)); }
EXPORT void tc_encrypted_free(EncryptedOlm* e) { delete e; }
EXPORT int tc_session_decrypt(Session* s, int type, const char* m, std::uint32_t mn) {
  return out_or_error(s->decrypt(type, text(m, mn)));
}
// 1 when it matches, 0 when not, -1 on error (message in the output buffer).
EXPORT int tc_session_matches_pre_key(Session* s, const char* ik, std::uint32_t ikn, const char* m, std::uint32_t mn) {
  const Result<bool> r = s->matchesPreKey(text(ik, ikn), text(m, mn));
  if (!r.ok()) {
    set_error(r.error());
    return -1;
  }
  return r.value() ? 1 : 0;
}

// ---- GroupSession ----
EXPORT GroupSession* tc_group_create() { return new GroupSession(GroupSession::create()); }
EXPORT void tc_group_free(GroupSession* g) { delete g; }
EXPORT GroupSession* tc_group_unpickle(const char* p, std::uint32_t pn, const std::uint8_t* k, std::uint32_t kn) {
  return handle_or_error(GroupSession::unpickle(text(p, pn), bytes(k, kn)));
}
EXPORT int tc_group_pickle(GroupSession* g, const std::uint8_t* k, std::uint32_t kn) {
  return out_or_error(g->pickle(bytes(k, kn)));
}
EXPORT void tc_group_id(GroupSession* g) { set_out(g->sessionId()); }
EXPORT void tc_group_key(GroupSession* g) { set_out(g->sessionKey()); }
EXPORT std::uint32_t tc_group_index(GroupSession* g) { return g->messageIndex(); }
EXPORT int tc_group_encrypt(GroupSession* g, const char* p, std::uint32_t pn) {
  auto r = g->encrypt(text(p, pn));
  if (!r.ok()) return status(r);
  set_public_out(std::move(r).value());
  return 0;
}

// ---- InboundGroupSession ----
EXPORT InboundGroupSession* tc_igs_new(const char* k, std::uint32_t kn) {
  return handle_or_error(InboundGroupSession::fromSessionKey(text(k, kn)));
}
EXPORT InboundGroupSession* tc_igs_import(const char* k, std::uint32_t kn) {
  return handle_or_error(InboundGroupSession::import(text(k, kn)));
}
EXPORT void tc_igs_free(InboundGroupSession* g) { delete g; }
EXPORT InboundGroupSession* tc_igs_unpickle(const char* p, std::uint32_t pn, const std::uint8_t* k, std::uint32_t kn) {
  return handle_or_error(InboundGroupSession::unpickle(text(p, pn), bytes(k, kn)));
}
EXPORT int tc_igs_pickle(InboundGroupSession* g, const std::uint8_t* k, std::uint32_t kn) {
  return out_or_error(g->pickle(bytes(k, kn)));
}
EXPORT void tc_igs_id(InboundGroupSession* g) { set_out(g->sessionId()); }
EXPORT std::uint32_t tc_igs_first_known_index(InboundGroupSession* g) { return g->firstKnownIndex(); }
EXPORT GroupDecryption* tc_igs_decrypt(InboundGroupSession* g, const char* m, std::uint32_t mn) {
  return handle_or_error(g->decrypt(text(m, mn)));
}
EXPORT void tc_gdr_plaintext(GroupDecryption* r) { set_out(r->plaintext); }
EXPORT std::uint32_t tc_gdr_index(GroupDecryption* r) { return r->messageIndex; }
EXPORT void tc_gdr_free(GroupDecryption* r) {
  if (r != nullptr) wipe(r->plaintext.data(), r->plaintext.size());
  delete r;
}
// 1 with the key in the output buffer, 0 when the index is below the first known index.
EXPORT int tc_igs_export_at(InboundGroupSession* g, std::uint32_t index) {
  auto key = g->exportAt(index);
  if (!key) return 0;
  set_out(*key);
  return 1;
}

// ---- functions ----
EXPORT int tc_verify_signature(const char* k, std::uint32_t kn, const char* m, std::uint32_t mn, const char* s,
                               std::uint32_t sn) {
  return verifySignature(text(k, kn), text(m, mn), text(s, sn)) ? 1 : 0;
}

// ---- the backup PIN: OPRF (RFC 9497, ristretto255-SHA512) and scrypt ----
// Outputs are raw bytes in the output buffer. A blind is given (bn = 32) only by the test vectors;
// with bn = 0 a fresh one is drawn. The output is the blind followed by the blinded element.
EXPORT int tc_oprf_blind(const std::uint8_t* in, std::uint32_t inn, const std::uint8_t* b, std::uint32_t bn) {
  auto r = bn == 0 ? oprf::blind(bytes(in, inn)) : oprf::blindWith(bytes(in, inn), bytes(b, bn));
  if (!r.ok()) return status(r);
  std::uint8_t both[64];
  std::copy(r->blind.begin(), r->blind.end(), both);
  std::copy(r->element.begin(), r->element.end(), both + 32);
  set_out(std::string_view(reinterpret_cast<const char*>(both), sizeof both));
  wipe(both, sizeof both);
  wipe(r->blind.data(), r->blind.size());
  return 0;
}
EXPORT int tc_oprf_finalize(const std::uint8_t* in, std::uint32_t inn, const std::uint8_t* b, std::uint32_t bn,
                            const std::uint8_t* e, std::uint32_t en) {
  auto r = oprf::finalize(bytes(in, inn), bytes(b, bn), bytes(e, en));
  if (!r.ok()) return status(r);
  set_out(std::string_view(reinterpret_cast<const char*>(r->data()), r->size()));
  wipe(r->data(), r->size());
  return 0;
}
EXPORT int tc_oprf_derive_key(const std::uint8_t* seed, std::uint32_t sn, const std::uint8_t* info, std::uint32_t infon) {
  auto r = oprf::deriveKey(bytes(seed, sn), bytes(info, infon));
  if (!r.ok()) return status(r);
  set_out(std::string_view(reinterpret_cast<const char*>(r->data()), r->size()));
  wipe(r->data(), r->size());
  return 0;
}
EXPORT int tc_oprf_evaluate(const std::uint8_t* k, std::uint32_t kn, const std::uint8_t* e, std::uint32_t en) {
  auto r = oprf::blindEvaluate(bytes(k, kn), bytes(e, en));
  if (!r.ok()) return status(r);
  set_out(std::string_view(reinterpret_cast<const char*>(r->data()), r->size()));
  return 0;
}
// n is given as its base-2 logarithm, so that it fits a 32-bit argument and is always a power of two.
EXPORT int tc_scrypt(const std::uint8_t* pw, std::uint32_t pwn, const std::uint8_t* salt, std::uint32_t saltn,
                     std::uint32_t log_n, std::uint32_t r, std::uint32_t p, std::uint32_t out_len) {
  if (log_n > 63) log_n = 63;
  auto out = scrypt(bytes(pw, pwn), bytes(salt, saltn), std::uint64_t{1} << log_n, r, p, out_len);
  if (!out.ok()) return status(out);
  set_out(std::string_view(reinterpret_cast<const char*>(out->data()), out->size()));
  wipe(out->data(), out->size());
  return 0;
}
