// The tables of the key backup and its escrow. They hold only what the service may hold: backup
// rows as ciphertext, key checks, PIN wraps it cannot open without the PIN, operator wraps only
// support can open, and, unless the user turned on advanced protection, the account copy of the
// backup key (which the service can read; see crypto/README.md for what each choice exposes).
export const BACKUP_SCHEMA = `
CREATE TABLE IF NOT EXISTS backup_versions (
  user_id TEXT NOT NULL,
  id TEXT NOT NULL,
  key_check TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (user_id, id)
);

-- Per user: the current backup version, advanced protection, and the PIN escrow's counters.
CREATE TABLE IF NOT EXISTS backup_state (
  user_id TEXT PRIMARY KEY,
  current_version TEXT,
  advanced_protection INTEGER NOT NULL DEFAULT 0,
  pin_key_id TEXT,
  pin_attempts INTEGER NOT NULL DEFAULT 0,
  pin_locked_until TEXT
);

-- One row per group session and version; seq orders every write, and is the restore cursor.
CREATE TABLE IF NOT EXISTS backup_rows (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id TEXT NOT NULL,
  version TEXT NOT NULL,
  chat_id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  first_index INTEGER NOT NULL,
  data TEXT NOT NULL,
  UNIQUE (user_id, version, chat_id, session_id)
);
CREATE INDEX IF NOT EXISTS backup_rows_page ON backup_rows(user_id, seq);

CREATE TABLE IF NOT EXISTS signing_key_backups (
  user_id TEXT NOT NULL,
  version TEXT NOT NULL,
  signing_key TEXT NOT NULL,
  data TEXT NOT NULL,
  PRIMARY KEY (user_id, version, signing_key)
);

CREATE TABLE IF NOT EXISTS account_keys (
  user_id TEXT NOT NULL,
  version TEXT NOT NULL,
  key TEXT NOT NULL,
  PRIMARY KEY (user_id, version)
);

-- OPRF keys of the PIN escrow. A new one is made each time a PIN is set; the one the stored
-- wraps were made with is the user's pin_key_id, and others are dropped once a PIN is stored.
CREATE TABLE IF NOT EXISTS oprf_keys (
  user_id TEXT NOT NULL,
  key_id TEXT NOT NULL,
  secret TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (user_id, key_id)
);

CREATE TABLE IF NOT EXISTS pin_wraps (
  user_id TEXT NOT NULL,
  version TEXT NOT NULL,
  key_id TEXT NOT NULL,
  salt TEXT NOT NULL,
  wrapped TEXT NOT NULL,
  auth_key TEXT NOT NULL,
  PRIMARY KEY (user_id, version)
);

-- Versions whose PIN wraps were destroyed after too many wrong PINs.
CREATE TABLE IF NOT EXISTS pin_exhausted (
  user_id TEXT NOT NULL,
  version TEXT NOT NULL,
  PRIMARY KEY (user_id, version)
);

-- Per session: the last holder-proof challenge, and when the session last proved it holds a key.
CREATE TABLE IF NOT EXISTS escrow_sessions (
  session_id TEXT PRIMARY KEY,
  nonce TEXT,
  nonce_expires_at TEXT,
  proven_at TEXT
);

CREATE TABLE IF NOT EXISTS operator_wraps (
  user_id TEXT NOT NULL,
  version TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  wrapped TEXT NOT NULL,
  PRIMARY KEY (user_id, version)
);

-- A support recovery: the verifier's hash, the wraps the code opens, and its counters.
CREATE TABLE IF NOT EXISTS recoveries (
  user_id TEXT PRIMARY KEY,
  salt TEXT NOT NULL,
  verifier_hash TEXT NOT NULL,
  wraps TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  locked_until TEXT,
  exhausted INTEGER NOT NULL DEFAULT 0,
  expires_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS backup_prompts (
  user_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  at TEXT NOT NULL
);
`;
