import { describe, expect, it } from "vitest";
import { touches, writeTargets } from "../src/db/rowCache.ts";

const all = null;

describe("what a statement writes", () => {
  it.each([
    ["SELECT * FROM members WHERE chat_id = ? AND role = ?", []],
    ["UPDATE members SET read_seq = ?, delivered_seq = MAX(delivered_seq, ?) WHERE chat_id = ? AND user_id = ? AND read_seq < ?", [["members", ["read_seq", "delivered_seq"]]]],
    // A subquery's WHERE inside the SET clause does not end it: the assignment after it counts.
    ["UPDATE messages SET reply_count = (SELECT COUNT(*) FROM messages WHERE thread_root = ?), last_reply_at = ? WHERE id = ?", [["messages", ["reply_count", "last_reply_at"]]]],
    ["UPDATE members SET role = CASE WHEN user_id = ? THEN 'owner' ELSE role END WHERE chat_id = ?", [["members", ["role"]]]],
    ["update OR IGNORE Members set User_Id = ? where user_id = ?", [["members", ["user_id"]]]],
    ['UPDATE "sessions" SET "revoked_at" = ? WHERE id = ?', [["sessions", ["revoked_at"]]]],
    ["UPDATE members SET (role, removed) = (?, 0) WHERE chat_id = ?", [["members", ["role", "removed"]]]],
    ["UPDATE chats SET title = 'a, b = c' , about = ? WHERE id = ?", [["chats", ["title", "about"]]]],
    ["UPDATE chats SET last_seq = last_seq + 1 WHERE id = ? RETURNING last_seq", [["chats", ["last_seq"]]]],
    ["INSERT INTO members (chat_id, user_id) VALUES (?, ?) ON CONFLICT (chat_id, user_id) DO UPDATE SET removed = 0", [["members", all]]],
    ["INSERT OR REPLACE INTO devices (id) VALUES (?)", [["devices", all]]],
    ["REPLACE INTO devices (id) VALUES (?)", [["devices", all]]],
    ["DELETE FROM sessions WHERE user_id = ?", [["sessions", all]]],
    ["WITH gone AS (SELECT id FROM users WHERE deleted = 1) DELETE FROM members WHERE user_id IN (SELECT id FROM gone)", [["members", all]]],
    // What the reading cannot follow counts as every column.
    ["UPDATE members SET role = ? || (", [["members", all]]],
    ["UPDATE users SET display_name = 'unterminated WHERE id = ?", [["users", all]]],
  ])("%s", (sql, expected) => {
    expect(writeTargets(sql).map((t) => [t.table, t.columns && [...t.columns].sort()])).toEqual(
      (expected as [string, string[] | null][]).map(([table, columns]) => [table, columns && [...columns].sort()]),
    );
  });

  it("empties a cache only for writes to what it depends on", () => {
    const deps = [
      { table: "sessions", except: ["last_used_at"] },
      { table: "users", columns: ["deleted"] },
    ];
    const hit = (sql: string) => writeTargets(sql).some((t) => touches(deps, t));
    expect(hit("UPDATE sessions SET last_used_at = ? WHERE id = ?")).toBe(false);
    expect(hit("UPDATE sessions SET revoked_at = ? WHERE id = ?")).toBe(true);
    expect(hit("UPDATE users SET last_seen_at = ? WHERE id = ?")).toBe(false);
    expect(hit("UPDATE users SET deleted = 1, email = NULL WHERE id = ?")).toBe(true);
    expect(hit("INSERT INTO users (id) VALUES (?)")).toBe(true);
    expect(hit("DELETE FROM members WHERE chat_id = ?")).toBe(false);
  });
});
