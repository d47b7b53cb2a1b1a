// "Media and files" of a chat: which loaded messages it lists, in what order, and how a file row
// describes its file.
import { describe, expect, test } from "vitest";
import type { TimelineMessage } from "../../chat/types";
import { chatMedia, documentLine, fileFacts } from "./chatMedia";

const stored = { key: "k", file_key: "a", iv: "b", sha256: "c" };
let n = 0;
function msg(seq: number, kind: string, media: Record<string, unknown> = stored, extra: Partial<TimelineMessage> = {}): TimelineMessage {
  n++;
  return {
    id: `m${n}`, clientId: null, chatId: "c", seq, senderId: "u", createdAt: n, kind: "message",
    content: { type: "media", kind, media: { ...media, name: `${kind}${seq}` } }, system: null, edited: null,
    reactions: {}, deleted: false, status: "sent", expiresAt: null, threadRoot: null, ...extra,
  } as TimelineMessage;
}
const names = (list: { d: { name?: string } }[]) => list.map((e) => e.d.name);

describe("the chat's media and files", () => {
  test("stored attachments only, newest first, pictures and videos apart from files and voice", () => {
    const text = { ...msg(9, "file"), content: { type: "text", body: "hi" } } as TimelineMessage;
    const { grid, files } = chatMedia([
      msg(1, "photo"),
      msg(2, "file"),
      msg(3, "video"),
      msg(4, "photo", stored, { deleted: true }),
      msg(5, "photo", { key: "", file_key: "", iv: "", sha256: "" }), // an upload still under way
      msg(6, "voice"),
      text,
      msg(0, "photo", stored, { status: "sending" }), // in the outbox: the newest of all
    ]);
    expect(names(grid)).toEqual(["photo0", "video3", "photo1"]);
    expect(names(files)).toEqual(["voice6", "file2"]);
  });

  test("the grid holds the thirty newest pictures; the file list is not cut", () => {
    const many = Array.from({ length: 35 }, (_, i) => msg(i + 1, i % 2 ? "photo" : "video"));
    const { grid, files } = chatMedia([...many, ...Array.from({ length: 40 }, (_, i) => msg(100 + i, "file"))]);
    expect(grid).toHaveLength(30);
    expect(grid[0]!.m.seq).toBe(35);
    expect(grid[29]!.m.seq).toBe(6);
    expect(files).toHaveLength(40);
  });
});

test.each([
  [{ kind: "pdf", pages: 12 }, 1258291, "12 pages · PDF · 1.2 MB"],
  [{ kind: "docx", pages: 1 }, 2048, "1 page · Word · 2.0 KB"],
  [{ kind: "pptx", pages: 30 }, 500, "30 slides · PowerPoint · 500 B"],
  [{ kind: "pdf" }, 0, "PDF · 0 B"],
] as const)("document line of %j", (doc, size, line) => {
  expect(documentLine(doc, size)).toBe(line);
});

test.each([
  [{ ...stored, name: "archive.zip", size: 3000000 }, "file", "ZIP file · 2.9 MB"],
  [{ ...stored, name: "Voice message.webm", size: 20000 }, "voice", "Voice message · 20 KB"],
  [{ ...stored, name: "a.pdf", size: 10, doc: { kind: "pdf", pages: 2 } }, "file", "2 pages · PDF · 10 B"],
  [{ ...stored, size: 10 }, "file", "File · 10 B"],
] as const)("file facts of %j", (d, kind, line) => {
  expect(fileFacts(d, kind)).toBe(line);
});
