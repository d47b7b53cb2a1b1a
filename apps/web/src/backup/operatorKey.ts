// The fingerprint of the operator's recovery key this build trusts (lowercase hex SHA-256 of the
// key's DER), fixed when the web client is built from the setting TOVEL_OPERATOR_FINGERPRINT. An
// empty value means this build makes no operator wraps, so support can never recover a history.
declare const __TOVEL_OPERATOR_FINGERPRINT__: string | undefined;

export const OPERATOR_KEY_FINGERPRINT: string =
  typeof __TOVEL_OPERATOR_FINGERPRINT__ === "string" && /^[0-9a-f]{64}$/.test(__TOVEL_OPERATOR_FINGERPRINT__) ? __TOVEL_OPERATOR_FINGERPRINT__ : "";
