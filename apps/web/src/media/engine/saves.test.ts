// Where a save goes in a browser with a save-file picker: into the chosen file, nowhere when the
// user closes the picker, and to a download link when the picker itself fails.
import { describe, expect, test } from "vitest";
import type { SaveSink } from "../../platform/types";
import type { MediaCache } from "./cache";
import type { MediaDescriptor } from "./descriptor";
import { Saves } from "./saves";

const d: MediaDescriptor = { key: "k", file_key: "", iv: "", sha256: "", name: "notes.txt", mime: "text/plain", size: 11 };
const local = new Blob(["hello world"], { type: "text/plain" });

function saves(picker: () => Promise<SaveSink | null>) {
  const offered: { name: string; text: Promise<string> }[] = [];
  const s = new Saves({
    cache: {} as MediaCache,
    pickSaveFile: picker,
    offerDownload: (file, name) => offered.push({ name, text: file.text() }),
    freshUrl: async () => "",
    setTimer: () => 0,
  });
  return { s, offered };
}

describe("saving through the browser's save-file picker", () => {
  test("the bytes go to the chosen file and nothing is downloaded", async () => {
    const written: Uint8Array[] = [];
    let closed = false;
    const { s, offered } = saves(async () => ({
      write: async (b) => void written.push(b.slice()),
      close: async () => (closed = true),
      abort: async () => undefined,
    }));
    await s.save(d, local);
    expect(new TextDecoder().decode(Buffer.concat(written))).toBe("hello world");
    expect(closed).toBe(true);
    expect(s.getSnapshot().map((e) => [e.name, e.state])).toEqual([["notes.txt", "saved"]]);
    expect(offered).toEqual([]);
  });

  const closed = async (): Promise<SaveSink | null> => null;
  const failing = async (): Promise<SaveSink | null> => {
    throw new Error("not allowed");
  };
  test.each([
    ["closing the picker ends the save quietly", closed, 0],
    ["a picker that fails falls back to a download", failing, 1],
  ] as const)("%s", async (_, picker, downloads) => {
    const { s, offered } = saves(picker);
    await s.save(d, local);
    expect(offered.length).toBe(downloads);
    if (downloads) {
      expect(offered[0]!.name).toBe("notes.txt");
      expect(await offered[0]!.text).toBe("hello world");
      expect(s.getSnapshot()[0]!.state).toBe("saved");
    } else expect(s.getSnapshot()).toEqual([]);
  });
});
