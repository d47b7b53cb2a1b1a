// Types of the WebAssembly module's exports (see c_api.cpp). Handles are addresses in the
// module's memory; 0 is the null handle.
export type Handle = number;
export type Ptr = number;

export interface TovelCryptoExports {
  memory: WebAssembly.Memory;
  tc_alloc(n: number): Ptr;
  tc_free(p: Ptr, n: number): void;
  tc_out_ptr(): Ptr;
  tc_out_len(): number;
  tc_out_clear(): void;
  tc_simd(): number;
  tc_err_code(): number;
  tc_err_has_indexes(): number;
  tc_err_message_index(): number;
  tc_err_first_known_index(): number;

  tc_account_create(): Handle;
  tc_account_free(h: Handle): void;
  tc_account_unpickle(p: Ptr, pn: number, k: Ptr, kn: number): Handle;
  tc_account_pickle(h: Handle, k: Ptr, kn: number): number;
  tc_account_identity_keys(h: Handle): void;
  tc_account_sign(h: Handle, m: Ptr, mn: number): void;
  tc_account_max_one_time_keys(h: Handle): number;
  tc_account_generate_one_time_keys(h: Handle, n: number): void;
  tc_account_one_time_keys(h: Handle): void;
  tc_account_generate_fallback_key(h: Handle): void;
  tc_account_fallback_key(h: Handle): void;
  tc_account_forget_fallback_key(h: Handle): number;
  tc_account_mark_keys_as_published(h: Handle): void;
  tc_account_create_outbound_session(h: Handle, ik: Ptr, ikn: number, otk: Ptr, otkn: number): Handle;
  tc_account_create_inbound_session(h: Handle, ik: Ptr, ikn: number, m: Ptr, mn: number): Handle;

  tc_creation_plaintext(h: Handle): void;
  tc_creation_take_session(h: Handle): Handle;
  tc_creation_free(h: Handle): void;

  tc_session_free(h: Handle): void;
  tc_session_unpickle(p: Ptr, pn: number, k: Ptr, kn: number): Handle;
  tc_session_pickle(h: Handle, k: Ptr, kn: number): number;
  tc_session_id(h: Handle): void;
  tc_session_has_received_message(h: Handle): number;
  tc_session_encrypt(h: Handle, p: Ptr, pn: number): Handle;
  tc_encrypted_type(h: Handle): number;
  tc_encrypted_body(h: Handle): void;
  tc_encrypted_free(h: Handle): void;
  tc_session_decrypt(h: Handle, type: number, m: Ptr, mn: number): number;
  tc_session_matches_pre_key(h: Handle, ik: Ptr, ikn: number, m: Ptr, mn: number): number;

  tc_group_create(): Handle;
  tc_group_free(h: Handle): void;
  tc_group_unpickle(p: Ptr, pn: number, k: Ptr, kn: number): Handle;
  tc_group_pickle(h: Handle, k: Ptr, kn: number): number;
  tc_group_id(h: Handle): void;
  tc_group_key(h: Handle): void;
  tc_group_index(h: Handle): number;
  tc_group_encrypt(h: Handle, p: Ptr, pn: number): number;

  tc_igs_new(k: Ptr, kn: number): Handle;
  tc_igs_import(k: Ptr, kn: number): Handle;
  tc_igs_free(h: Handle): void;
  tc_igs_unpickle(p: Ptr, pn: number, k: Ptr, kn: number): Handle;
  tc_igs_pickle(h: Handle, k: Ptr, kn: number): number;
  tc_igs_id(h: Handle): void;
  tc_igs_first_known_index(h: Handle): number;
  tc_igs_decrypt(h: Handle, m: Ptr, mn: number): Handle;
  tc_gdr_plaintext(h: Handle): void;
  tc_gdr_index(h: Handle): number;
  tc_gdr_free(h: Handle): void;
  tc_igs_export_at(h: Handle, index: number): number;

  tc_verify_signature(k: Ptr, kn: number, m: Ptr, mn: number, s: Ptr, sn: number): number;

  tc_oprf_blind(input: Ptr, inputLength: number, blind: Ptr, blindLength: number): number;
  tc_oprf_finalize(input: Ptr, inputLength: number, blind: Ptr, blindLength: number, evaluated: Ptr, evaluatedLength: number): number;
  tc_oprf_derive_key(seed: Ptr, seedLength: number, info: Ptr, infoLength: number): number;
  tc_oprf_evaluate(key: Ptr, keyLength: number, blinded: Ptr, blindedLength: number): number;
  tc_scrypt(password: Ptr, passwordLength: number, salt: Ptr, saltLength: number, logN: number, r: number, p: number, outLength: number): number;
}

export interface LoadOptions {
  /** The module's bytes, when the caller has them already. */
  wasmBinary?: BufferSource;
  /** Where to load the module from; by default next to this loader. */
  wasmUrl?: URL | string;
  /** Which build to load by default: with WebAssembly SIMD or without; by default what the engine runs. */
  simd?: boolean;
}

/** Whether this engine runs WebAssembly SIMD. */
export function simdSupported(): boolean;

export default function loadTovelCrypto(options?: LoadOptions): Promise<TovelCryptoExports>;
