// The service's tables. Every statement is idempotent so that opening an existing file is safe;
// `user_version` records which migrations a file has seen.
export const SCHEMA_VERSION = 5;

// Columns added after the first version: a file written earlier gets them when it is opened.
// Tables that are missing altogether are made by the schema itself.
export const ADDED_COLUMNS: [table: string, column: string, definition: string][] = [
  ["members", "hidden", "INTEGER NOT NULL DEFAULT 0"],
  ["identities", "secret_hash", "TEXT"],
  ["sessions", "reauth_at", "TEXT"],
  ["chats", "space_id", "TEXT"],
  ["chats", "private", "INTEGER NOT NULL DEFAULT 0"],
  ["chats", "auto_join", "INTEGER NOT NULL DEFAULT 0"],
  ["chats", "share_code", "TEXT"],
  ["members", "message_tone", "TEXT"],
  ["members", "ringtone", "TEXT"],
];

// Pictures that files written earlier kept in the row of their chat or person: opening such a file
// moves them to their own table (made by the schema) and drops the old columns.
export const MOVED_PICTURES: [table: string, column: string, typeColumn: string, to: string, toKey: string, toColumn: string][] = [
  ["chats", "photo", "photo_type", "chat_photos", "chat_id", "photo"],
  ["users", "avatar", "avatar_type", "user_avatars", "user_id", "avatar"],
];

// Data steps that run once, when a file older than their version is opened (after the schema).
export const MIGRATIONS: [version: number, sql: string][] = [
  [
    4,
    `INSERT OR IGNORE INTO published_keys (key, user_id) SELECT curve25519, user_id FROM devices;
     INSERT OR IGNORE INTO published_keys (key, user_id) SELECT ed25519, user_id FROM devices;
     INSERT OR IGNORE INTO published_keys (key, user_id)
       SELECT json_extract(d.fallback_key, '$.key'), d.user_id FROM devices d WHERE d.fallback_key IS NOT NULL AND json_valid(d.fallback_key);
     INSERT OR IGNORE INTO published_keys (key, user_id)
       SELECT json_extract(k.signed, '$.key'), d.user_id FROM one_time_keys k JOIN devices d ON d.id = k.device_id WHERE json_valid(k.signed);`,
  ],
];

export const SCHEMA = `
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  email TEXT UNIQUE,
  email_verified INTEGER NOT NULL DEFAULT 0,
  password_hash TEXT,
  phone TEXT UNIQUE,
  display_name TEXT NOT NULL DEFAULT '',
  about TEXT NOT NULL DEFAULT '',
  handle TEXT UNIQUE,
  avatar_version INTEGER NOT NULL DEFAULT 0,
  status_emoji TEXT,
  status_text TEXT,
  status_until TEXT,
  quiet_hours TEXT,
  privacy TEXT NOT NULL DEFAULT '{}',
  keep_archived INTEGER NOT NULL DEFAULT 0,
  calls_seen_at TEXT,
  pin_hash TEXT,
  pin_failures INTEGER NOT NULL DEFAULT 0,
  pin_locked_until TEXT,
  recovery_email TEXT,
  totp_secret TEXT,
  totp_pending TEXT,
  totp_last_step INTEGER NOT NULL DEFAULT 0,
  login_failures INTEGER NOT NULL DEFAULT 0,
  login_locked_until TEXT,
  merged_into TEXT,
  last_seen_at TEXT,
  deleted INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS identities (
  provider TEXT NOT NULL,
  subject TEXT NOT NULL,
  user_id TEXT NOT NULL REFERENCES users(id),
  secret_hash TEXT,
  PRIMARY KEY (provider, subject)
);

CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id),
  token_hash TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL,
  user_agent TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  last_used_at TEXT NOT NULL,
  revoked_at TEXT,
  -- When the password was last entered again in this session, for actions that need it fresh.
  reauth_at TEXT
);
CREATE INDEX IF NOT EXISTS sessions_user ON sessions(user_id);

-- One-use secrets sent by mail or text, and the short-lived tokens of multi-step sign-ins.
CREATE TABLE IF NOT EXISTS tickets (
  hash TEXT PRIMARY KEY,
  purpose TEXT NOT NULL,
  user_id TEXT,
  data TEXT NOT NULL DEFAULT '{}',
  attempts INTEGER NOT NULL DEFAULT 0,
  expires_at TEXT NOT NULL,
  used_at TEXT,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS tickets_expiry ON tickets(expires_at);

-- Counted attempts by key (a sign-in address, a client network, an account's PIN or codes, key
-- claims, mail cooldowns), with the lock that follows too many.
CREATE TABLE IF NOT EXISTS attempts (
  key TEXT PRIMARY KEY,
  count INTEGER NOT NULL DEFAULT 0,
  since TEXT NOT NULL,
  locked_until TEXT,
  expires_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS attempts_expiry ON attempts(expires_at);

CREATE TABLE IF NOT EXISTS contacts (
  user_id TEXT NOT NULL,
  contact_id TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (user_id, contact_id)
);
CREATE TABLE IF NOT EXISTS blocks (
  user_id TEXT NOT NULL,
  blocked_id TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (user_id, blocked_id)
);
CREATE TABLE IF NOT EXISTS reports (
  id TEXT PRIMARY KEY,
  reporter_id TEXT NOT NULL,
  body TEXT NOT NULL,
  created_at TEXT NOT NULL
);

-- The service's own settings that are made once and kept with its data (the push signing keys).
CREATE TABLE IF NOT EXISTS service_settings (
  name TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

-- Browser push subscriptions, one per endpoint; a session that signs out takes its own with it.
CREATE TABLE IF NOT EXISTS push_subscriptions (
  endpoint TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  p256dh TEXT NOT NULL,
  auth TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS push_user ON push_subscriptions(user_id);

-- Invitations sent by text message to numbers that are not on Tovel yet.
CREATE TABLE IF NOT EXISTS sms_invites (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  phone TEXT NOT NULL,
  delivery TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS sms_invites_user ON sms_invites(user_id, created_at);

CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id),
  session_id TEXT NOT NULL,
  name TEXT NOT NULL,
  platform TEXT NOT NULL,
  curve25519 TEXT NOT NULL,
  ed25519 TEXT NOT NULL,
  fallback_key TEXT,
  created_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS devices_user ON devices(user_id);
CREATE UNIQUE INDEX IF NOT EXISTS devices_session ON devices(session_id);

CREATE TABLE IF NOT EXISTS one_time_keys (
  device_id TEXT NOT NULL,
  key_id TEXT NOT NULL,
  signed TEXT NOT NULL,
  claimed INTEGER NOT NULL DEFAULT 0,
  rowid_order INTEGER PRIMARY KEY AUTOINCREMENT,
  UNIQUE (device_id, key_id)
);
CREATE INDEX IF NOT EXISTS otk_free ON one_time_keys(device_id, claimed, rowid_order);

CREATE TABLE IF NOT EXISTS to_device (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  device_id TEXT NOT NULL,
  sender_user_id TEXT NOT NULL,
  sender_device_id TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS to_device_queue ON to_device(device_id, id);
CREATE INDEX IF NOT EXISTS to_device_sender ON to_device(device_id, sender_device_id);

-- Every public key a device has published (identity, one-time and fallback keys) and the account
-- that published it first. A key is never taken over by another account, so nobody can register a
-- device under someone else's keys or replay their signed keys as proof of holding them.
CREATE TABLE IF NOT EXISTS published_keys (
  key TEXT PRIMARY KEY,
  user_id TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS signing (
  user_id TEXT PRIMARY KEY,
  key TEXT,
  signatures TEXT NOT NULL DEFAULT '{}'
);

CREATE TABLE IF NOT EXISTS chats (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  about TEXT NOT NULL DEFAULT '',
  photo_version INTEGER NOT NULL DEFAULT 0,
  direct_key TEXT UNIQUE,
  created_by TEXT,
  created_at TEXT NOT NULL,
  last_seq INTEGER NOT NULL DEFAULT 0,
  last_message_id TEXT,
  last_message_at TEXT NOT NULL,
  disappear_after INTEGER NOT NULL DEFAULT 0,
  only_admins_post INTEGER NOT NULL DEFAULT 0,
  assistant_allowed INTEGER NOT NULL DEFAULT 1,
  invite_code TEXT UNIQUE,
  -- Channels: the space the channel belongs to, whether only people added to it see it, whether
  -- everyone in that space is put in it, and the one-use code that shares it into another space.
  space_id TEXT,
  private INTEGER NOT NULL DEFAULT 0,
  auto_join INTEGER NOT NULL DEFAULT 0,
  share_code TEXT
);
-- Pictures live apart from the rows they belong to. SQLite rewrites a whole row when any column of
-- it changes, and reads through a large value to reach the columns stored after it: a chat's
-- counter moves with every message and a person's last-seen time with every disconnect, which
-- must not copy a picture of up to 3 MB each time.
CREATE TABLE IF NOT EXISTS chat_photos (
  chat_id TEXT PRIMARY KEY,
  photo BLOB NOT NULL,
  type TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS user_avatars (
  user_id TEXT PRIMARY KEY,
  avatar BLOB NOT NULL,
  type TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS chats_share_code ON chats(share_code) WHERE share_code IS NOT NULL;
CREATE INDEX IF NOT EXISTS chats_space ON chats(space_id) WHERE space_id IS NOT NULL;

CREATE TABLE IF NOT EXISTS members (
  chat_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  role TEXT NOT NULL,
  read_seq INTEGER NOT NULL DEFAULT 0,
  delivered_seq INTEGER NOT NULL DEFAULT 0,
  joined_at TEXT NOT NULL,
  pinned INTEGER NOT NULL DEFAULT 0,
  archived INTEGER NOT NULL DEFAULT 0,
  starred INTEGER NOT NULL DEFAULT 0,
  muted_until TEXT,
  mentions_only INTEGER NOT NULL DEFAULT 0,
  marked_unread INTEGER NOT NULL DEFAULT 0,
  follow_space INTEGER NOT NULL DEFAULT 1,
  cleared_seq INTEGER NOT NULL DEFAULT 0,
  removed INTEGER NOT NULL DEFAULT 0,
  hidden INTEGER NOT NULL DEFAULT 0,
  -- The member's own tones for this chat (ids the client knows); null follows their global choice.
  message_tone TEXT,
  ringtone TEXT,
  PRIMARY KEY (chat_id, user_id)
);
CREATE INDEX IF NOT EXISTS members_user ON members(user_id);

CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  chat_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  client_id TEXT,
  sender_id TEXT,
  sender_device_id TEXT,
  kind TEXT NOT NULL,
  envelope TEXT,
  relates_to TEXT,
  thread_root TEXT,
  system TEXT,
  deleted INTEGER NOT NULL DEFAULT 0,
  silent INTEGER NOT NULL DEFAULT 0,
  attachments TEXT,
  forwarded TEXT,
  reply_count INTEGER NOT NULL DEFAULT 0,
  last_reply_at TEXT,
  created_at TEXT NOT NULL,
  expires_at TEXT,
  UNIQUE (chat_id, seq)
);
CREATE UNIQUE INDEX IF NOT EXISTS messages_client ON messages(chat_id, sender_id, client_id) WHERE client_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS messages_thread ON messages(chat_id, thread_root, seq) WHERE thread_root IS NOT NULL;
CREATE INDEX IF NOT EXISTS messages_relates ON messages(relates_to) WHERE relates_to IS NOT NULL;
CREATE INDEX IF NOT EXISTS messages_expiry ON messages(expires_at) WHERE expires_at IS NOT NULL;

CREATE TABLE IF NOT EXISTS mentions (
  chat_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  user_id TEXT NOT NULL,
  PRIMARY KEY (chat_id, user_id, seq)
);

CREATE TABLE IF NOT EXISTS hidden_messages (
  user_id TEXT NOT NULL,
  message_id TEXT NOT NULL,
  PRIMARY KEY (user_id, message_id)
);

-- Calls: the record the service keeps for each call and each person it rang or who joined. The
-- media itself never passes through here; \`present\` says who is in the call's media room now.
CREATE TABLE IF NOT EXISTS calls (
  id TEXT PRIMARY KEY,
  chat_id TEXT NOT NULL,
  media TEXT NOT NULL,
  huddle INTEGER NOT NULL DEFAULT 0,
  started_by TEXT NOT NULL,
  started_at TEXT NOT NULL,
  answered_at TEXT,
  ended_at TEXT
);
CREATE INDEX IF NOT EXISTS calls_chat ON calls(chat_id, ended_at);
CREATE INDEX IF NOT EXISTS calls_open ON calls(ended_at) WHERE ended_at IS NULL;
CREATE TABLE IF NOT EXISTS call_participants (
  call_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  state TEXT NOT NULL,
  ringing_at TEXT,
  busy INTEGER NOT NULL DEFAULT 0,
  present INTEGER NOT NULL DEFAULT 0,
  joined_at TEXT,
  PRIMARY KEY (call_id, user_id)
);
CREATE INDEX IF NOT EXISTS call_participants_user ON call_participants(user_id, present);

-- Every advance of a member's read or delivered mark, so message info can say when it happened.
CREATE TABLE IF NOT EXISTS receipts (
  chat_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  seq INTEGER NOT NULL,
  at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS receipts_lookup ON receipts(chat_id, user_id, kind, seq);

-- Keys the service makes for itself at its first start, such as the one that signs storage addresses.
CREATE TABLE IF NOT EXISTS service_keys (
  name TEXT PRIMARY KEY,
  value BLOB NOT NULL
);

-- Stored attachments: ciphertext only, kept as numbered part files under the media folder.
CREATE TABLE IF NOT EXISTS uploads (
  key TEXT PRIMARY KEY,
  owner_id TEXT NOT NULL,
  chat_id TEXT NOT NULL,
  size INTEGER NOT NULL,
  part_size INTEGER NOT NULL,
  parts INTEGER NOT NULL,
  multipart INTEGER NOT NULL,
  whole INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL,
  purpose TEXT,
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS upload_parts (
  key TEXT NOT NULL REFERENCES uploads(key) ON DELETE CASCADE,
  part INTEGER NOT NULL,
  size INTEGER NOT NULL,
  stored_at TEXT NOT NULL,
  PRIMARY KEY (key, part)
);

-- Spaces group channels. A member's role is owner, admin, member or guest; a guest sees only the
-- channels they were invited to. The member's notification setting for the space lives here too
-- (a missing mentions_only counts as on).
CREATE TABLE IF NOT EXISTS spaces (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  about TEXT NOT NULL DEFAULT '',
  photo BLOB,
  photo_type TEXT,
  photo_version INTEGER NOT NULL DEFAULT 0,
  invite_code TEXT UNIQUE,
  apps TEXT NOT NULL DEFAULT '{}',
  created_by TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS space_members (
  space_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  role TEXT NOT NULL,
  muted_until TEXT,
  mentions_only INTEGER,
  joined_at TEXT NOT NULL,
  PRIMARY KEY (space_id, user_id)
);
CREATE INDEX IF NOT EXISTS space_members_user ON space_members(user_id);

-- Where a channel shows: its own space (home = 1) and every space it is shared into.
CREATE TABLE IF NOT EXISTS space_channels (
  channel_id TEXT NOT NULL,
  space_id TEXT NOT NULL,
  home INTEGER NOT NULL DEFAULT 0,
  added_at TEXT NOT NULL,
  PRIMARY KEY (channel_id, space_id)
);
CREATE INDEX IF NOT EXISTS space_channels_space ON space_channels(space_id);

-- Invite codes of spaces: member invites and guest invites (which name their channels). A code
-- that was turned off is kept, so the link can say so.
CREATE TABLE IF NOT EXISTS space_invites (
  code TEXT PRIMARY KEY,
  space_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  channel_ids TEXT NOT NULL DEFAULT '[]',
  created_by TEXT,
  created_at TEXT NOT NULL,
  revoked_at TEXT
);
CREATE INDEX IF NOT EXISTS space_invites_space ON space_invites(space_id, kind);

-- Messages encrypted on the device and held until their time. The scheduler sends each once:
-- the message is stored and the row marked sent in one transaction.
CREATE TABLE IF NOT EXISTS scheduled (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  chat_id TEXT NOT NULL,
  client_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  envelope TEXT NOT NULL,
  send_at TEXT NOT NULL,
  thread_root TEXT,
  mentions TEXT,
  state TEXT NOT NULL DEFAULT 'waiting',
  failure TEXT,
  message_id TEXT,
  created_at TEXT NOT NULL,
  UNIQUE (user_id, client_id)
);
CREATE INDEX IF NOT EXISTS scheduled_due ON scheduled(state, send_at);
CREATE INDEX IF NOT EXISTS scheduled_user ON scheduled(user_id, state);

CREATE TABLE IF NOT EXISTS reminders (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  chat_id TEXT NOT NULL,
  message_id TEXT NOT NULL,
  remind_at TEXT NOT NULL,
  notified INTEGER NOT NULL DEFAULT 0,
  done INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS reminders_user ON reminders(user_id, done, remind_at);
CREATE INDEX IF NOT EXISTS reminders_due ON reminders(notified, done, remind_at);

CREATE TABLE IF NOT EXISTS pins (
  chat_id TEXT NOT NULL,
  message_id TEXT NOT NULL,
  pinned_by TEXT NOT NULL,
  pinned_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  PRIMARY KEY (chat_id, message_id)
);
CREATE INDEX IF NOT EXISTS pins_expiry ON pins(expires_at);

CREATE TABLE IF NOT EXISTS stars (
  user_id TEXT NOT NULL,
  chat_id TEXT NOT NULL,
  message_id TEXT NOT NULL,
  starred_at TEXT NOT NULL,
  PRIMARY KEY (user_id, message_id)
);
CREATE INDEX IF NOT EXISTS stars_user ON stars(user_id, starred_at);
`;
