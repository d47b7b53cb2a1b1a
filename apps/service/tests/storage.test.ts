import Database from "better-sqlite3";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { Db } from "../src/db/open.ts";
import { startService } from "../src/index.ts";
import { call, envelope, FakeDevice } from "./helpers.ts";

describe("storage", () => {
  it("keeps accounts, sessions and messages across a restart, and numbering goes on", async () => {
    const dir = mkdtempSync(join(tmpdir(), "tovel-restart-"));
    const options = { port: 0, dataFile: join(dir, "data.sqlite3"), outboxDir: join(dir, "outbox"), webRoot: null, devCodes: true };
    try {
      let svc = await startService(options);
      const start = await call(svc.url, "POST", "/auth/phone/start", { body: { phone: "+15557654321" } });
      const signedIn = await call(svc.url, "POST", "/auth/phone/verify", { body: { start_token: start.body.start_token, code: "123456" } });
      const token = signedIn.body.token;
      const keys = new FakeDevice();
      const device = await call(svc.url, "POST", "/api/devices", { token, body: keys.registration(2) });
      const chat = await call(svc.url, "POST", "/api/chats/self", { token });
      const post = (url: string) =>
        call(url, "POST", `/api/chats/${chat.body.id}/messages`, { token, body: { client_id: crypto.randomUUID(), kind: "message", envelope: envelope(device.body.id, keys) } });
      expect((await post(svc.url)).body.seq).toBe(1);
      await svc.close();

      svc = await startService(options);
      expect((await call(svc.url, "GET", "/api/me", { token })).body.id).toBe(signedIn.body.user.id);
      expect((await call(svc.url, "GET", "/api/devices/me", { token })).body.one_time_key_count).toBe(2);
      expect((await post(svc.url)).body.seq).toBe(2);
      await svc.close();
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  it("brings a data file of the first version up to date", async () => {
    const dir = mkdtempSync(join(tmpdir(), "tovel-migrate-"));
    try {
      const file = join(dir, "old.sqlite3");
      const old = new Database(file);
      old.exec("CREATE TABLE members (chat_id TEXT NOT NULL, user_id TEXT NOT NULL, role TEXT NOT NULL, read_seq INTEGER NOT NULL DEFAULT 0, delivered_seq INTEGER NOT NULL DEFAULT 0, joined_at TEXT NOT NULL, pinned INTEGER NOT NULL DEFAULT 0, archived INTEGER NOT NULL DEFAULT 0, starred INTEGER NOT NULL DEFAULT 0, muted_until TEXT, mentions_only INTEGER NOT NULL DEFAULT 0, marked_unread INTEGER NOT NULL DEFAULT 0, follow_space INTEGER NOT NULL DEFAULT 1, cleared_seq INTEGER NOT NULL DEFAULT 0, removed INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (chat_id, user_id))");
      old.exec("INSERT INTO members (chat_id, user_id, role, joined_at) VALUES ('c', 'u', 'owner', 'x')");
      old.pragma("user_version = 1");
      old.close();
      const db = new Db(file);
      expect(db.one("SELECT hidden FROM members WHERE chat_id = 'c'")).toEqual({ hidden: 0 });
      await db.close();
      const newer = new Database(file);
      newer.pragma("user_version = 99");
      newer.close();
      expect(() => new Db(file)).toThrow(/newer version/);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  it("moves pictures kept in the rows of chats and people to their own tables", async () => {
    const dir = mkdtempSync(join(tmpdir(), "tovel-pictures-"));
    try {
      const file = join(dir, "pictures.sqlite3");
      await new Db(file).close();
      // The layout of earlier files: the picture and its type in the row itself.
      const old = new Database(file);
      old.exec("ALTER TABLE chats ADD COLUMN photo BLOB; ALTER TABLE chats ADD COLUMN photo_type TEXT");
      old.exec("ALTER TABLE users ADD COLUMN avatar BLOB; ALTER TABLE users ADD COLUMN avatar_type TEXT");
      old.prepare("INSERT INTO chats (id, kind, created_at, last_message_at, photo, photo_type, photo_version) VALUES ('c1', 'group', 'x', 'x', ?, 'image/png', 2)").run(Buffer.from("chat picture"));
      old.exec("INSERT INTO chats (id, kind, created_at, last_message_at) VALUES ('c2', 'group', 'x', 'x')");
      old.prepare("INSERT INTO users (id, created_at, avatar, avatar_type, avatar_version) VALUES ('u1', 'x', ?, 'image/webp', 1)").run(Buffer.from("face"));
      old.close();

      const db = new Db(file);
      expect(db.all("SELECT chat_id, photo, type FROM chat_photos")).toEqual([{ chat_id: "c1", photo: Buffer.from("chat picture"), type: "image/png" }]);
      expect(db.all("SELECT user_id, avatar, type FROM user_avatars")).toEqual([{ user_id: "u1", avatar: Buffer.from("face"), type: "image/webp" }]);
      expect(db.all<{ name: string }>("SELECT name FROM pragma_table_info('chats') WHERE name LIKE 'photo%'").map((c) => c.name)).toEqual(["photo_version"]);
      expect(db.one("SELECT photo_version FROM chats WHERE id = 'c1'")).toEqual({ photo_version: 2 });
      await db.close();
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
