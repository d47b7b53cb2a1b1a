// @vitest-environment happy-dom
// A long timeline keeps only the rows near its view in the page, with blocks as tall as the rest
// standing in for them, and an arriving message draws its own row and no other.
import { act, createRef } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, onTestFinished, test, vi } from "vitest";
import { timelineMessage } from "../fixtures";
import type { TimelineMessage } from "../types";
import { bubble, cleanUp, mount, service } from "./chatTesting";
import { TIMELINE_VIEW, until } from "./screenTesting";
import { timelineItems } from "./timeline";
import { DAY_ESTIMATE, OVERSCAN, ROW_ESTIMATE, VirtualTimeline, type TimelineLayout } from "./VirtualTimeline";

const drawnBubbles = vi.hoisted(() => [] as string[]);
vi.mock("./Message", async (importOriginal) => {
  const real = await importOriginal<typeof import("./Message")>();
  return {
    ...real,
    MessageBubble: (p: Parameters<typeof real.MessageBubble>[0]) => {
      drawnBubbles.push(p.m.id);
      return real.MessageBubble(p);
    },
  };
});

afterEach(cleanUp);

/**
 * Lays rows out as a browser would for this test: a day line as tall as the height assumed for day
 * lines, every other row as tall as the one assumed for messages, and the scroller's content
 * moving up as it scrolls. The page here has no layout of its own.
 */
function fixedRows() {
  return vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
    const row = this.dataset.row;
    const height = row === undefined ? 0 : row.startsWith("day:") ? DAY_ESTIMATE : ROW_ESTIMATE;
    const scroller = this.closest<HTMLElement>(".timeline");
    const top = scroller && scroller !== this ? -scroller.scrollTop : 0;
    return { top, bottom: top + height, left: 0, right: 0, width: 0, height, x: 0, y: top, toJSON: () => ({}) } as DOMRect;
  });
}

describe("a timeline of 2,000 messages", () => {
  test("draws the rows in view and a few either side, wherever the view is, with the rest stood in for at their height", () => {
    const box = fixedRows();
    // One day, so the only row that is not a message is the day line at the top.
    const list: TimelineMessage[] = Array.from({ length: 2000 }, (_, i) => timelineMessage({ id: `m${i + 1}`, seq: i + 1, createdAt: Date.now(), content: { type: "text", body: `msg ${i + 1}` } }));
    const items = timelineItems(list);
    const scroller = createRef<HTMLDivElement>();
    const handle = createRef<TimelineLayout>();
    const container = document.body.appendChild(document.createElement("div"));
    const root = createRoot(container);
    act(() =>
      root.render(
        <VirtualTimeline scroller={scroller} handle={handle} items={items} onScroll={() => undefined} onLayout={() => undefined} renderRow={(item) => <div key={item.key} data-row={item.key} className="row">{item.key}</div>} />,
      ),
    );
    const el = scroller.current!;
    const drawn = () => [...el.querySelectorAll<HTMLElement>(".row")].map((r) => r.dataset.row!);
    const spacers = () => [...el.children].filter((c) => !c.classList.contains("row")).map((c) => Number.parseFloat((c as HTMLElement).style.height) || 0);
    // The top of a message row: the day line, then the messages before it.
    const topOf = (n: number) => DAY_ESTIMATE + (n - 1) * ROW_ESTIMATE;
    const whole = topOf(2001);
    const inView = Math.ceil(TIMELINE_VIEW / ROW_ESTIMATE);
    try {
      expect(drawn()[0]).toBe("day:m1");
      expect(drawn().length).toBeLessThanOrEqual(inView + OVERSCAN + 1);
      // The block below the drawn rows is as tall as the rows it stands for.
      expect(spacers().reduce((a, b) => a + b, 0)).toBe(whole - topOf(drawn().length));

      // In the middle of the chat: the rows there, and a block above as tall as the rows before them.
      el.scrollTop = topOf(1000);
      act(() => void el.dispatchEvent(new Event("scroll")));
      const middle = drawn();
      expect(middle.length).toBeLessThanOrEqual(inView + 2 * OVERSCAN + 1);
      expect(middle[0]).toBe(`m${1000 - OVERSCAN}`);
      expect(middle).toContain("m1000");
      expect(spacers()[0]).toBe(topOf(1000 - OVERSCAN));
      expect(spacers().reduce((a, b) => a + b, 0) + middle.length * ROW_ESTIMATE).toBe(whole);
      // A row not drawn is still found where it stands.
      expect(handle.current!.offsetOfSeq(5)).toBe(topOf(5));
      expect(handle.current!.offsetOfKey("m1995")).toBe(topOf(1995));
    } finally {
      act(() => root.unmount());
      container.remove();
      box.mockRestore();
    }
  });
});

describe("an arriving message", () => {
  test("draws its own row and leaves every other row as it was", async () => {
    const box = fixedRows();
    onTestFinished(() => box.mockRestore());
    // Eight messages and their day line fit the view, so all of them are drawn.
    const svc = service(8);
    const { sockets } = mount("/chats/c1", svc);
    await until(() => !!bubble("msg 1") && !!bubble("msg 8"), 10_000);
    await new Promise((r) => setTimeout(r, 200));
    drawnBubbles.length = 0;
    const record = svc.add({ body: "just arrived", sender_id: "ann" });
    act(() => sockets[0]!.event("message.new", record));
    await until(() => !!bubble("just arrived"));
    await new Promise((r) => setTimeout(r, 200));
    expect(new Set(drawnBubbles)).toEqual(new Set([record.id]));
  }, 20_000);
});
