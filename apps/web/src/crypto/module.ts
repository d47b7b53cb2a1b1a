// The encryption module: Olm and Megolm objects over the tovel_crypto WebAssembly build.
//
// Every object owns a handle into the module's memory and must be released with free(); release is
// idempotent, and any use after it raises "{class name} has been freed". Operations are
// synchronous, single-threaded and not re-entrant. Results are copied out of the module and its
// result records released before an operation returns. Errors are CryptoErrors: callers decide on
// their `code`; their message begins with one of the module's fixed phrases and is meant for
// people and logs, never to be parsed.

import { SAFETY_NUMBER } from "./labels";
import loadTovelCrypto, { type Handle, type Ptr, type TovelCryptoExports } from "./generated/tovel_crypto.mjs";

/**
 * The kinds of failure, as the crypto core reports them (ErrorCode in tovel_crypto.hpp):
 * - `bad_argument`: an input the operation never takes (a pickle key that is not 32 bytes, an Olm
 *   message type other than 0 or 1, a plaintext to encrypt that is not UTF-8, a record of the
 *   wrong type);
 * - `bad_state`: the object cannot serve the call now (the module is not initialised, the object
 *   was freed, a creation result's session was already taken, a group session's indexes are used
 *   up);
 * - `bad_base64`: a message, key or pickle text that is not Base64;
 * - `bad_key`: a key that decodes but cannot be used (wrong length or version, no usable shared
 *   secret);
 * - `bad_message`: a message with a wrong layout, damaged padding or text under a valid MAC, or
 *   one that names another sender than the one given;
 * - `bad_mac`: the message's MAC does not match;
 * - `bad_signature`: the signature over a Megolm message or session key does not verify;
 * - `unknown_message_index`: the session does not hold the key for the message's index (for a
 *   group session, the message comes from before `firstKnownIndex`; for an Olm session, its key
 *   was already used or is no longer kept);
 * - `unknown_one_time_key`: a pre-key message for a one-time key this account does not hold;
 * - `bad_pickle`: a pickle that does not open (wrong pickle key, damage, unknown version).
 */
export type CryptoErrorCode =
  | "bad_argument"
  | "bad_state"
  | "bad_base64"
  | "bad_key"
  | "bad_message"
  | "bad_mac"
  | "bad_signature"
  | "unknown_message_index"
  | "unknown_one_time_key"
  | "bad_pickle";

/** The codes by the core's numbers; the position is the number. */
const CODES: readonly (CryptoErrorCode | undefined)[] = [
  undefined,
  "bad_argument",
  "bad_state",
  "bad_base64",
  "bad_key",
  "bad_message",
  "bad_mac",
  "bad_signature",
  "unknown_message_index",
  "unknown_one_time_key",
  "bad_pickle",
];

export class CryptoError extends Error {
  override name = "CryptoError";
  readonly code: CryptoErrorCode;
  /**
   * For `unknown_message_index` from a group session: the first index that copy of the session can
   * decrypt, and the index the message was sent at (always below it).
   */
  readonly firstKnownIndex?: number;
  readonly messageIndex?: number;

  constructor(message: string, code: CryptoErrorCode, indexes?: { messageIndex: number; firstKnownIndex: number }) {
    super(message);
    this.code = code;
    if (indexes) {
      this.messageIndex = indexes.messageIndex;
      this.firstKnownIndex = indexes.firstKnownIndex;
    }
  }
}

export interface IdentityKeys {
  curve25519: string;
  ed25519: string;
}

/** An Olm message: type 0 is a pre-key message, type 1 a normal message. */
export interface OlmMessage {
  type: 0 | 1;
  body: string;
}

export interface InboundSessionResult {
  session: Session;
  plaintext: string;
}

export interface GroupDecryptResult {
  plaintext: string;
  messageIndex: number;
}

// ---------------------------------------------------------------------------------------------
// Loading

let wasm: TovelCryptoExports | null = null;
let loading: Promise<void> | null = null;

/** Loads the module once. Concurrent callers share the load; a failed load is forgotten. */
export function initCrypto(): Promise<void> {
  if (wasm !== null) return Promise.resolve();
  if (loading === null) {
    loading = loadTovelCrypto().then(
      (exports) => {
        wasm = exports;
      },
      (error: unknown) => {
        loading = null;
        throw error;
      },
    );
  }
  return loading;
}

function mod(): TovelCryptoExports {
  if (wasm === null) {
    throw new CryptoError("the encryption module is not initialised: initCrypto must be awaited first", "bad_state");
  }
  return wasm;
}

// ---------------------------------------------------------------------------------------------
// Crossing into the module

const encoder = new TextEncoder();
// Strict decoding: the module only returns UTF-8, and anything else must not be patched over.
const decoder = new TextDecoder("utf-8", { fatal: true });

interface Buf {
  ptr: Ptr;
  /** The bytes of the input. */
  len: number;
  /** The bytes allocated for it, all wiped when it is freed. */
  size: number;
}

/** Texts up to this many UTF-16 units are encoded straight into a buffer of the longest size. */
const DIRECT_TEXT = 64 * 1024;

function put(m: TovelCryptoExports, input: string | Uint8Array): Buf {
  if (typeof input === "string" && input.length <= DIRECT_TEXT) {
    // One UTF-16 unit never takes more than three bytes of UTF-8, so the text fits and is written
    // into the module's memory without a copy in between.
    const size = input.length * 3;
    const ptr = m.tc_alloc(size);
    const { written } = encoder.encodeInto(input, new Uint8Array(m.memory.buffer, ptr, size));
    return { ptr, len: written, size };
  }
  const bytes = typeof input === "string" ? encoder.encode(input) : input;
  const ptr = m.tc_alloc(bytes.length);
  new Uint8Array(m.memory.buffer, ptr, bytes.length).set(bytes);
  return { ptr, len: bytes.length, size: bytes.length };
}

/**
 * Copies the inputs into the module's memory, runs fn, and wipes and frees the copies afterwards,
 * whatever happened.
 */
function withInputs<T>(inputs: readonly (string | Uint8Array)[], fn: (m: TovelCryptoExports, bufs: Buf[]) => T): T {
  const m = mod();
  const bufs: Buf[] = [];
  try {
    for (const input of inputs) bufs.push(put(m, input));
    return fn(m, bufs);
  } finally {
    for (const b of bufs) m.tc_free(b.ptr, b.size);
  }
}

/** Reads the module's output buffer as text and wipes it. */
function takeOut(m: TovelCryptoExports): string {
  try {
    return decoder.decode(new Uint8Array(m.memory.buffer, m.tc_out_ptr(), m.tc_out_len()));
  } finally {
    m.tc_out_clear();
  }
}

/** Raises the module's last failure with its code (read before the message wipes the buffer). */
function fail(m: TovelCryptoExports): never {
  // A number this build does not know would be a mismatch between loader and module; it is not
  // guessed at.
  const code = CODES[m.tc_err_code()] ?? "bad_state";
  const indexes =
    m.tc_err_has_indexes() === 1
      ? { messageIndex: m.tc_err_message_index() >>> 0, firstKnownIndex: m.tc_err_first_known_index() >>> 0 }
      : undefined;
  throw new CryptoError(takeOut(m), code, indexes);
}

function checkString(name: string, value: unknown): string {
  if (typeof value !== "string") throw new TypeError(`${name} must be a string`);
  return value;
}

function checkPickleKey(key: unknown): Uint8Array {
  if (!(key instanceof Uint8Array) || key.length !== 32) throw new CryptoError("pickle key must be 32 bytes", "bad_argument");
  return key;
}

function checkUint32(name: string, value: unknown): number {
  if (typeof value !== "number" || !Number.isInteger(value) || value < 0 || value > 0xffffffff) {
    throw new RangeError(`${name} must be an integer from 0 to 4294967295`);
  }
  return value;
}

/** The body of a pre-key message given either bare or as a record of type 0. */
function preKeyBody(message: unknown): string {
  if (typeof message === "string") return message;
  if (typeof message === "object" && message !== null) {
    const record = message as { type?: unknown; body?: unknown };
    if (record.type !== 0) throw new CryptoError("expected a pre-key message (type 0)", "bad_argument");
    return checkString("message body", record.body);
  }
  throw new TypeError("a pre-key message must be a string or a record of type 0");
}

function parseKeyMap(json: string): Record<string, string> {
  const parsed: unknown = JSON.parse(json);
  const out: Record<string, string> = {};
  if (typeof parsed === "object" && parsed !== null) {
    for (const [id, key] of Object.entries(parsed)) if (typeof key === "string") out[id] = key;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Objects

abstract class ModuleObject {
  #handle: Handle;
  readonly #className: string;

  protected constructor(handle: Handle, className: string) {
    mod();
    this.#handle = handle;
    // Named explicitly: a bundler may shorten constructor names, and the name is part of the error.
    this.#className = className;
  }

  protected abstract destroy(m: TovelCryptoExports, handle: Handle): void;

  protected get handle(): Handle {
    if (this.#handle === 0) throw new CryptoError(`${this.#className} has been freed`, "bad_state");
    return this.#handle;
  }

  /** Releases the object and wipes its secrets. Safe to call more than once. */
  free(): void {
    if (this.#handle === 0) return;
    const handle = this.#handle;
    this.#handle = 0;
    this.destroy(mod(), handle);
  }

  protected pickleWith(key: Uint8Array, fn: (m: TovelCryptoExports, h: Handle, k: Buf) => number): string {
    checkPickleKey(key);
    const h = this.handle;
    return withInputs([key], (m, [k]) => {
      if (fn(m, h, k!) !== 0) fail(m);
      return takeOut(m);
    });
  }
}

function unpickleWith(
  pickle: unknown,
  key: unknown,
  fn: (m: TovelCryptoExports, p: Buf, k: Buf) => Handle,
): Handle {
  checkPickleKey(key);
  return withInputs([checkString("pickle", pickle), key as Uint8Array], (m, [p, k]) => {
    const h = fn(m, p!, k!);
    if (h === 0) fail(m);
    return h;
  });
}

export class Account extends ModuleObject {
  private constructor(handle: Handle) {
    super(handle, "Account");
  }

  static create(): Account {
    return new Account(mod().tc_account_create());
  }

  static unpickle(pickle: string, key: Uint8Array): Account {
    return new Account(unpickleWith(pickle, key, (m, p, k) => m.tc_account_unpickle(p.ptr, p.len, k.ptr, k.len)));
  }

  protected destroy(m: TovelCryptoExports, handle: Handle): void {
    m.tc_account_free(handle);
  }

  pickle(key: Uint8Array): string {
    return this.pickleWith(key, (m, h, k) => m.tc_account_pickle(h, k.ptr, k.len));
  }

  identityKeys(): IdentityKeys {
    const m = mod();
    m.tc_account_identity_keys(this.handle);
    const keys = JSON.parse(takeOut(m)) as IdentityKeys;
    return { curve25519: keys.curve25519, ed25519: keys.ed25519 };
  }

  sign(message: string): string {
    const h = this.handle;
    return withInputs([checkString("message", message)], (m, [b]) => {
      m.tc_account_sign(h, b!.ptr, b!.len);
      return takeOut(m);
    });
  }

  maxOneTimeKeys(): number {
    return mod().tc_account_max_one_time_keys(this.handle);
  }

  generateOneTimeKeys(count: number): void {
    const h = this.handle;
    mod().tc_account_generate_one_time_keys(h, checkUint32("count", count));
  }

  oneTimeKeys(): Record<string, string> {
    const m = mod();
    m.tc_account_one_time_keys(this.handle);
    return parseKeyMap(takeOut(m));
  }

  generateFallbackKey(): void {
    mod().tc_account_generate_fallback_key(this.handle);
  }

  fallbackKey(): Record<string, string> {
    const m = mod();
    m.tc_account_fallback_key(this.handle);
    return parseKeyMap(takeOut(m));
  }

  forgetFallbackKey(): boolean {
    return mod().tc_account_forget_fallback_key(this.handle) === 1;
  }

  markKeysAsPublished(): void {
    mod().tc_account_mark_keys_as_published(this.handle);
  }

  createOutboundSession(theirIdentityKey: string, theirOneTimeKey: string): Session {
    const h = this.handle;
    const inputs = [checkString("identity key", theirIdentityKey), checkString("one-time key", theirOneTimeKey)];
    return Session.adopt(
      withInputs(inputs, (m, [ik, otk]) => {
        const s = m.tc_account_create_outbound_session(h, ik!.ptr, ik!.len, otk!.ptr, otk!.len);
        if (s === 0) fail(m);
        return s;
      }),
    );
  }

  /**
   * Answers a pre-key message: creates the session, decrypts the message and removes the one-time
   * key it used. The caller must save the account afterwards.
   */
  createInboundSession(theirIdentityKey: string, message: string | OlmMessage): InboundSessionResult {
    const h = this.handle;
    const body = preKeyBody(message);
    const identity = checkString("identity key", theirIdentityKey);
    return withInputs([identity, body], (m, [ik, b]) => {
      const creation = m.tc_account_create_inbound_session(h, ik!.ptr, ik!.len, b!.ptr, b!.len);
      if (creation === 0) fail(m);
      try {
        m.tc_creation_plaintext(creation);
        const plaintext = takeOut(m);
        const s = m.tc_creation_take_session(creation);
        if (s === 0) fail(m);
        return { session: Session.adopt(s), plaintext };
      } finally {
        m.tc_creation_free(creation);
      }
    });
  }
}

export class Session extends ModuleObject {
  private constructor(handle: Handle) {
    super(handle, "Session");
  }

  /** @internal Wraps a handle the module has just handed over. */
  static adopt(handle: Handle): Session {
    return new Session(handle);
  }

  static unpickle(pickle: string, key: Uint8Array): Session {
    return new Session(unpickleWith(pickle, key, (m, p, k) => m.tc_session_unpickle(p.ptr, p.len, k.ptr, k.len)));
  }

  protected destroy(m: TovelCryptoExports, handle: Handle): void {
    m.tc_session_free(handle);
  }

  pickle(key: Uint8Array): string {
    return this.pickleWith(key, (m, h, k) => m.tc_session_pickle(h, k.ptr, k.len));
  }

  sessionId(): string {
    const m = mod();
    m.tc_session_id(this.handle);
    return takeOut(m);
  }

  hasReceivedMessage(): boolean {
    return mod().tc_session_has_received_message(this.handle) === 1;
  }

  /** A pre-key message (type 0) until the session has heard from the other side, then type 1. */
  encrypt(plaintext: string): OlmMessage {
    const h = this.handle;
    return withInputs([checkString("plaintext", plaintext)], (m, [p]) => {
      const record = m.tc_session_encrypt(h, p!.ptr, p!.len);
      if (record === 0) fail(m);
      try {
        const type = m.tc_encrypted_type(record);
        m.tc_encrypted_body(record);
        const body = takeOut(m);
        if (type !== 0 && type !== 1) throw new CryptoError(`unexpected Olm message type ${type}`, "bad_state");
        return { type, body };
      } finally {
        m.tc_encrypted_free(record);
      }
    });
  }

  decrypt(message: OlmMessage): string {
    const h = this.handle;
    const type: unknown = message?.type;
    if (type !== 0 && type !== 1) throw new CryptoError("message type must be 0 or 1", "bad_argument");
    return withInputs([checkString("message body", message.body)], (m, [b]) => {
      if (m.tc_session_decrypt(h, type, b!.ptr, b!.len) !== 0) fail(m);
      return takeOut(m);
    });
  }

  /** True if the pre-key message belongs to this session, whether or not it still decrypts. */
  matchesPreKey(theirIdentityKey: string, message: string | OlmMessage): boolean {
    const h = this.handle;
    const body = preKeyBody(message);
    return withInputs([checkString("identity key", theirIdentityKey), body], (m, [ik, b]) => {
      const r = m.tc_session_matches_pre_key(h, ik!.ptr, ik!.len, b!.ptr, b!.len);
      if (r < 0) fail(m);
      return r === 1;
    });
  }
}

export class GroupSession extends ModuleObject {
  private constructor(handle: Handle) {
    super(handle, "GroupSession");
  }

  static create(): GroupSession {
    return new GroupSession(mod().tc_group_create());
  }

  static unpickle(pickle: string, key: Uint8Array): GroupSession {
    return new GroupSession(unpickleWith(pickle, key, (m, p, k) => m.tc_group_unpickle(p.ptr, p.len, k.ptr, k.len)));
  }

  protected destroy(m: TovelCryptoExports, handle: Handle): void {
    m.tc_group_free(handle);
  }

  pickle(key: Uint8Array): string {
    return this.pickleWith(key, (m, h, k) => m.tc_group_pickle(h, k.ptr, k.len));
  }

  sessionId(): string {
    const m = mod();
    m.tc_group_id(this.handle);
    return takeOut(m);
  }

  sessionKey(): string {
    const m = mod();
    m.tc_group_key(this.handle);
    return takeOut(m);
  }

  messageIndex(): number {
    return mod().tc_group_index(this.handle) >>> 0;
  }

  encrypt(plaintext: string): string {
    const h = this.handle;
    return withInputs([checkString("plaintext", plaintext)], (m, [p]) => {
      if (m.tc_group_encrypt(h, p!.ptr, p!.len) !== 0) fail(m);
      return takeOut(m);
    });
  }
}

export class InboundGroupSession extends ModuleObject {
  private constructor(handle: Handle) {
    super(handle, "InboundGroupSession");
  }

  /** From a shared, signed session key. */
  static new(sessionKey: string): InboundGroupSession {
    return new InboundGroupSession(
      withInputs([checkString("session key", sessionKey)], (m, [k]) => {
        const h = m.tc_igs_new(k!.ptr, k!.len);
        if (h === 0) fail(m);
        return h;
      }),
    );
  }

  /** From an exported (forwarded or backed-up) session key. */
  static import(exportedKey: string): InboundGroupSession {
    return new InboundGroupSession(
      withInputs([checkString("exported session key", exportedKey)], (m, [k]) => {
        const h = m.tc_igs_import(k!.ptr, k!.len);
        if (h === 0) fail(m);
        return h;
      }),
    );
  }

  static unpickle(pickle: string, key: Uint8Array): InboundGroupSession {
    return new InboundGroupSession(
      unpickleWith(pickle, key, (m, p, k) => m.tc_igs_unpickle(p.ptr, p.len, k.ptr, k.len)),
    );
  }

  protected destroy(m: TovelCryptoExports, handle: Handle): void {
    m.tc_igs_free(handle);
  }

  pickle(key: Uint8Array): string {
    return this.pickleWith(key, (m, h, k) => m.tc_igs_pickle(h, k.ptr, k.len));
  }

  sessionId(): string {
    const m = mod();
    m.tc_igs_id(this.handle);
    return takeOut(m);
  }

  firstKnownIndex(): number {
    return mod().tc_igs_first_known_index(this.handle) >>> 0;
  }

  /** Verifies the sender's signature and decrypts. */
  decrypt(message: string): GroupDecryptResult {
    const h = this.handle;
    return withInputs([checkString("message", message)], (m, [b]) => {
      const record = m.tc_igs_decrypt(h, b!.ptr, b!.len);
      if (record === 0) fail(m);
      try {
        const messageIndex = m.tc_gdr_index(record) >>> 0;
        m.tc_gdr_plaintext(record);
        return { plaintext: takeOut(m), messageIndex };
      } finally {
        m.tc_gdr_free(record);
      }
    });
  }

  /** The session key exported at index, or undefined when index is below firstKnownIndex. */
  exportAt(index: number): string | undefined {
    const m = mod();
    if (m.tc_igs_export_at(this.handle, checkUint32("index", index)) !== 1) return undefined;
    return takeOut(m);
  }
}

// ---------------------------------------------------------------------------------------------
// Functions

/** Ed25519 verification over the UTF-8 bytes of message. Never raises for bad input. */
export function verifySignature(ed25519Key: string, message: string, signature: string): boolean {
  mod();
  if (typeof ed25519Key !== "string" || typeof message !== "string" || typeof signature !== "string") return false;
  return withInputs([ed25519Key, message, signature], (m, [k, msg, s]) =>
    m.tc_verify_signature(k!.ptr, k!.len, msg!.ptr, msg!.len, s!.ptr, s!.len) === 1,
  );
}

/** The fixed, version-tagged label hashed into every safety number; the same in every client. */
export const SAFETY_NUMBER_LABEL = SAFETY_NUMBER;

function decodeBase64(text: string): Uint8Array | null {
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(text)) return null;
  const bare = text.replace(/=+$/, "");
  if (text.length !== bare.length && text.length % 4 !== 0) return null;
  if (bare.length % 4 === 1) return null;
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const out = new Uint8Array(Math.floor((bare.length * 6) / 8));
  let acc = 0;
  let bits = 0;
  let pos = 0;
  for (const ch of bare) {
    acc = (acc << 6) | alphabet.indexOf(ch);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[pos++] = (acc >> bits) & 0xff;
    }
  }
  if ((acc & ((1 << bits) - 1)) !== 0) return null;
  return out;
}

function compareBytes(a: Uint8Array, b: Uint8Array): number {
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return a[i]! - b[i]!;
  return 0;
}

/**
 * The number two people compare to check each other's Ed25519 keys: twelve groups of five digits,
 * the same whichever key comes first.
 */
export async function safetyNumber(keyA: string, keyB: string): Promise<string> {
  const keys = [keyA, keyB].map((k) => {
    const bytes = typeof k === "string" ? decodeBase64(k) : null;
    if (bytes === null) throw new CryptoError("safety number key is not valid base64", "bad_base64");
    if (bytes.length !== 32) throw new CryptoError("safety number key must be a 32 byte Ed25519 key", "bad_key");
    return bytes;
  });
  keys.sort(compareBytes);
  const label = encoder.encode(SAFETY_NUMBER_LABEL);
  const input = new Uint8Array(label.length + 1 + 64);
  input.set(label, 0);
  input[label.length] = 0;
  input.set(keys[0]!, label.length + 1);
  input.set(keys[1]!, label.length + 33);
  const digest = new Uint8Array(await globalThis.crypto.subtle.digest("SHA-512", input));
  const groups: string[] = [];
  for (let g = 0; g < 12; g++) {
    let value = 0;
    for (let i = 0; i < 5; i++) value = value * 256 + digest[5 * g + i]!;
    groups.push(String(value % 100000).padStart(5, "0"));
  }
  return groups.join(" ");
}

// ---------------------------------------------------------------------------------------------
// The backup PIN: the OPRF of RFC 9497 (base mode, ristretto255-SHA512) and scrypt (RFC 7914)

/** Reads the module's output buffer as bytes and wipes it. */
function takeOutBytes(m: TovelCryptoExports): Uint8Array {
  try {
    return new Uint8Array(m.memory.buffer, m.tc_out_ptr(), m.tc_out_len()).slice();
  } finally {
    m.tc_out_clear();
  }
}

function checkBytes(name: string, value: unknown, length?: number): Uint8Array {
  if (!(value instanceof Uint8Array)) throw new TypeError(`${name} must be a Uint8Array`);
  if (length !== undefined && value.length !== length) throw new CryptoError(`${name} must be ${length} bytes`, "bad_argument");
  return value;
}

/** A blinded OPRF input; `blind` is secret and is kept only until the evaluation is finalised. */
export interface OprfBlinded {
  blind: Uint8Array;
  blinded: Uint8Array;
}

/**
 * Blinds an OPRF input with a fresh random scalar. `fixedBlind` exists only for the published
 * test vectors; a blind must never be used twice.
 */
export function oprfBlind(input: Uint8Array, fixedBlind?: Uint8Array): OprfBlinded {
  checkBytes("OPRF input", input);
  const blind = fixedBlind === undefined ? new Uint8Array(0) : checkBytes("OPRF blind", fixedBlind, 32);
  return withInputs([input, blind], (m, [i, b]) => {
    if (m.tc_oprf_blind(i!.ptr, i!.len, b!.ptr, b!.len) !== 0) fail(m);
    const both = takeOutBytes(m);
    return { blind: both.slice(0, 32), blinded: both.slice(32) };
  });
}

/** Unblinds the service's evaluation and hashes it with the input: the 64-byte OPRF output. */
export function oprfFinalize(input: Uint8Array, blind: Uint8Array, evaluated: Uint8Array): Uint8Array {
  checkBytes("OPRF input", input);
  checkBytes("OPRF blind", blind, 32);
  checkBytes("evaluated element", evaluated);
  return withInputs([input, blind, evaluated], (m, [i, b, e]) => {
    if (m.tc_oprf_finalize(i!.ptr, i!.len, b!.ptr, b!.len, e!.ptr, e!.len) !== 0) fail(m);
    return takeOutBytes(m);
  });
}

/** The service's half, for tests and tools: DeriveKeyPair's secret scalar and BlindEvaluate. */
export function oprfDeriveKey(seed: Uint8Array, info: Uint8Array): Uint8Array {
  return withInputs([checkBytes("seed", seed, 32), checkBytes("key info", info)], (m, [s, i]) => {
    if (m.tc_oprf_derive_key(s!.ptr, s!.len, i!.ptr, i!.len) !== 0) fail(m);
    return takeOutBytes(m);
  });
}

export function oprfEvaluate(secretKey: Uint8Array, blinded: Uint8Array): Uint8Array {
  return withInputs([checkBytes("OPRF key", secretKey, 32), checkBytes("blinded element", blinded)], (m, [k, e]) => {
    if (m.tc_oprf_evaluate(k!.ptr, k!.len, e!.ptr, e!.len) !== 0) fail(m);
    return takeOutBytes(m);
  });
}

/** scrypt (RFC 7914); `n` must be a power of two from 2 to 2^20. */
export function scrypt(password: Uint8Array, salt: Uint8Array, n: number, r: number, p: number, length: number): Uint8Array {
  checkBytes("password", password);
  checkBytes("salt", salt);
  const logN = Math.log2(n);
  if (!Number.isInteger(logN) || logN < 1 || logN > 20) throw new CryptoError("scrypt failed: N must be a power of two from 2 to 2^20", "bad_argument");
  checkUint32("r", r);
  checkUint32("p", p);
  checkUint32("length", length);
  return withInputs([password, salt], (m, [pw, s]) => {
    if (m.tc_scrypt(pw!.ptr, pw!.len, s!.ptr, s!.len, logN, r, p, length) !== 0) fail(m);
    return takeOutBytes(m);
  });
}
