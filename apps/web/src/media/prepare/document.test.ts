// Document facts read from the files themselves: page counts and titles of PDFs (plain and with
// compressed object streams) and of Word and PowerPoint files, and the kind by type or extension.
import { deflateRawSync, deflateSync } from "node:zlib";
import { describe, expect, test } from "vitest";
import { documentFacts, documentKind } from "./document";

const latin = (s: string) => Uint8Array.from(s, (c) => c.charCodeAt(0));
const reader = (b: Uint8Array) => async (start: number, end: number) => b.slice(start, end);
const facts = (kind: "pdf" | "docx" | "pptx", b: Uint8Array) => documentFacts(kind, b.length, reader(b));

/** A ZIP archive of the given entries, deflated or stored. */
function zip(entries: { name: string; text: string; stored?: boolean }[]): Uint8Array {
  const locals: Buffer[] = [];
  const central: Buffer[] = [];
  let offset = 0;
  for (const e of entries) {
    const name = Buffer.from(e.name);
    const plain = Buffer.from(e.text);
    const data = e.stored ? plain : deflateRawSync(plain);
    const head = Buffer.alloc(30);
    head.writeUInt32LE(0x04034b50, 0);
    head.writeUInt16LE(e.stored ? 0 : 8, 8);
    head.writeUInt32LE(data.length, 18);
    head.writeUInt32LE(plain.length, 22);
    head.writeUInt16LE(name.length, 26);
    const dir = Buffer.alloc(46);
    dir.writeUInt32LE(0x02014b50, 0);
    dir.writeUInt16LE(e.stored ? 0 : 8, 10);
    dir.writeUInt32LE(data.length, 20);
    dir.writeUInt32LE(plain.length, 24);
    dir.writeUInt16LE(name.length, 28);
    dir.writeUInt32LE(offset, 42);
    locals.push(head, name, data);
    central.push(dir, name);
    offset += head.length + name.length + data.length;
  }
  const dir = Buffer.concat(central);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(dir.length, 12);
  end.writeUInt32LE(offset, 16);
  return new Uint8Array(Buffer.concat([...locals, dir, end]));
}

const office = (count: string, title: string) =>
  zip([
    { name: "[Content_Types].xml", text: "<Types/>" },
    { name: "docProps/app.xml", text: `<Properties xmlns="x">${count}</Properties>` },
    { name: "docProps/core.xml", text: `<cp:coreProperties xmlns:dc="d"><dc:title>${title}</dc:title></cp:coreProperties>`, stored: true },
  ]);

describe("PDF facts", () => {
  test("the page tree's root count and the information dictionary's title, not a bookmark's", async () => {
    const pdf = latin(
      "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R /Outlines 5 0 R >> endobj\n" +
        "2 0 obj << /Type /Pages /Kids [3 0 R 4 0 R] /Count 3 >> endobj\n" +
        "3 0 obj << /Type /Pages /Parent 2 0 R /Kids [7 0 R 8 0 R] /Count 2 >> endobj\n" +
        "5 0 obj << /Title (Chapter one) /Parent 9 0 R >> endobj\n" +
        "16 0 obj << /Title (Annual \\(draft\\) report\\051) /Author (Ann) >> endobj\n" +
        "trailer << /Root 1 0 R /Info 16 0 R >>\n%%EOF\n",
    );
    expect(await facts("pdf", pdf)).toEqual({ kind: "pdf", pages: 3, title: "Annual (draft) report)" });
  });

  test("dictionaries inside a compressed object stream, with a UTF-16 title", async () => {
    const pages = "<< /Type /Pages /Kids [3 0 R] /Count 12 >>";
    const info = "<< /Title <FEFF0050006C0061006E0020263C> >>";
    const header = `2 0 6 ${pages.length + 1} `;
    const body = deflateSync(Buffer.from(header + pages + "\n" + info, "latin1"));
    const head = `%PDF-1.7\n4 0 obj << /Length ${body.length} /Type /ObjStm /N 2 /First ${header.length} /Filter /FlateDecode >>stream\n`;
    const tail = "\nendstream\nendobj\n9 0 obj << /Type /XRef /Root 1 0 R /Info 6 0 R /Size 10 >>\nstream\nendstream\nendobj\n%%EOF\n";
    const pdf = new Uint8Array(Buffer.concat([Buffer.from(head, "latin1"), body, Buffer.from(tail, "latin1")]));
    expect(await facts("pdf", pdf)).toEqual({ kind: "pdf", pages: 12, title: "Plan ☼" });
  });

  test("a file that is no PDF keeps only its kind", async () => {
    expect(await facts("pdf", latin("<html>not a pdf</html>"))).toEqual({ kind: "pdf" });
  });
});

describe("Office facts", () => {
  test.each([
    ["docx", office("<Pages>7</Pages><Words>900</Words>", "Q3 &amp; Q4 &lt;plan&gt;"), { kind: "docx", pages: 7, title: "Q3 & Q4 <plan>" }],
    ["pptx", office("<Slides>15</Slides><Pages>2</Pages>", "Launch"), { kind: "pptx", pages: 15, title: "Launch" }],
    ["docx", office("<Words>3</Words>", ""), { kind: "docx" }],
    ["docx", latin("PK but no archive at all"), { kind: "docx" }],
  ] as const)("%s", async (kind, bytes, expected) => {
    expect(await facts(kind, bytes)).toEqual(expected);
  });
});

test.each([
  [{ name: "a.pdf", type: "application/pdf" }, "pdf"],
  [{ name: "a.bin", type: "application/vnd.openxmlformats-officedocument.wordprocessingml.document" }, "docx"],
  [{ name: "Deck.PPTX", type: "" }, "pptx"],
  [{ name: "a.pdf", type: "application/octet-stream" }, "pdf"],
  [{ name: "a.pdf", type: "text/plain" }, null],
  [{ name: "a.doc", type: "" }, null],
])("kind of %j is %s", (file, kind) => {
  expect(documentKind(file)).toBe(kind);
});
