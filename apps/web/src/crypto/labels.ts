// Every label that binds a purpose into a cryptographic operation of the encryption subsystem, in
// one place. Each is a version-tagged ASCII text; the parts of a composed input are joined by line
// feeds. These are part of the formats shared by every client and by the service (which checks key
// checks, holder proofs and auth keys with the same texts): a label never changes; a new format
// gets a new version tag. crypto/README.md lists them with their roles.

/** First line of the statement a user's signing key signs to approve one device. */
export const DEVICE_STATEMENT = "tovel.device.v1";
/** Hashed before the two keys of a safety number. */
export const SAFETY_NUMBER = "tovel.safety-number.v1";
/** Hashed before a device statement into the comparison value shown when approving a device. */
export const APPROVAL_CODE = "tovel.approval.v2";
/** HMAC-SHA-256 of a backup key over this text is the version's key check. */
export const KEY_CHECK = "tovel.backup.check.v1";
/** First line of the text a holder proof's HMAC covers (then the service's nonce). */
export const HOLDER_PROOF = "tovel.escrow.proof.v1";

/** HKDF info of the key that seals values on this device (the ring, the signing key). */
export const LOCAL_SEAL_INFO = "tovel.local.v1";
/** Associated data of a locally sealed value, followed by a line feed and its store key. */
export const LOCAL_SEAL_AAD = "tovel.local";
/** Associated data of a backup row, then version, chat id and session id. */
export const BACKUP_ROW = "tovel.backup.v1";
/** HKDF info of the key that encrypts the signing key's backup. */
export const SIGNING_BACKUP_INFO = "tovel.signing.v1";
/** Associated data of the signing key's backup, then user id, version and public key. */
export const SIGNING_BACKUP_AAD = "tovel.signing";
/** First line of the OPRF input of a backup PIN. */
export const PIN_INPUT = "tovel.backup.pin.v1";
/** Associated data of a PIN wrap, then the version. */
export const PIN_WRAP = "tovel.escrow.v1";
/** HKDF info of a PIN wrap's auth key. */
export const ESCROW_AUTH_INFO = "tovel.escrow.auth.v1";
/** First line of the scrypt password of a recovery code, and of a recovery wrap's associated data. */
export const RECOVERY = "tovel.recovery.v1";
/** First line of the text an operator wrap encrypts. */
export const OPERATOR_WRAP = "tovel.operator.v1";
