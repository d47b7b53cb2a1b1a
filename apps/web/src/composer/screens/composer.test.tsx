// @vitest-environment happy-dom
// The composer's send key: a message whose link card is being fetched stays in the composer, and
// once it is handed over the next message can be sent while the first is still going out.
import { act, createRef } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { SessionContext } from "../../app/context";
import { MemoryKv } from "../../store/kv";
import { Drafts } from "../engine/drafts";
import { LinkPreviews, type Card } from "../engine/linkPreviews";
import { COMPOSER } from "../feature";
import type { ComposerValue } from "../markup/document";
import { Composer, type ComposerHandle } from "./Composer";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
});

/** A session whose running client has only the composer feature, with link previews on. */
function sessionWith(fetchCard: (url: string) => Promise<unknown>) {
  const composer = { drafts: new Drafts(new MemoryKv()), previews: new LinkPreviews({ fetchCard }), linkPreviewSetting: { get: () => true, set: () => undefined } };
  const snapshot = {};
  const client = { subscribe: () => () => undefined, getSnapshot: () => snapshot, feature: (name: string) => (name === COMPOSER ? composer : null) };
  const state = { client };
  return { subscribe: () => () => undefined, getSnapshot: () => state };
}

function mount(fetchCard: (url: string) => Promise<unknown>, onSend: (value: ComposerValue, card: Card | null) => Promise<boolean>) {
  const handle = createRef<ComposerHandle>();
  const container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  act(() =>
    root!.render(
      <SessionContext.Provider value={sessionWith(fetchCard) as never}>
        <Composer ref={handle} conversation="c1" label="Message" placeholder="Message" sendText="Send" me="me" people={[]} channels={[]} editing={null} reply={null} onCancelEdit={() => undefined} onCancelReply={() => undefined} onSend={onSend} />
      </SessionContext.Provider>,
    ),
  );
  const editor = container.querySelector<HTMLElement>('[role="textbox"]')!;
  const write = (text: string) => act(() => handle.current!.fill(text));
  const enter = () => act(() => void editor.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true })));
  return { write, enter, text: () => editor.textContent ?? "" };
}

describe("sending from the composer", () => {
  it("frees the composer for the next message once one with a link is handed over, before it is delivered", async () => {
    const delivered: ((ok: boolean) => void)[] = [];
    const sent: { body: string; card: Card | null }[] = [];
    const onSend = vi.fn((value: ComposerValue, card: Card | null) => {
      sent.push({ body: value.body, card });
      return new Promise<boolean>((resolve) => delivered.push(resolve));
    });
    let answerCard!: (card: unknown) => void;
    const ui = mount(() => new Promise((resolve) => (answerCard = resolve)), onSend);

    ui.write("lunch? https://example.org/menu");
    await ui.enter();
    // While the card is fetched the text stays, and another Enter does not send it twice.
    expect(ui.text()).toBe("lunch? https://example.org/menu");
    await ui.enter();
    await act(async () => answerCard({ title: "Menu" }));
    await vi.waitFor(() => expect(sent).toHaveLength(1));
    expect(sent[0]!.card).toMatchObject({ title: "Menu" });
    expect(ui.text()).toBe("");

    // The first message has not reached the service yet; the next one goes all the same.
    ui.write("and dinner https://example.org/menu");
    await ui.enter();
    await vi.waitFor(() => expect(sent.map((s) => s.body)).toEqual(["lunch? https://example.org/menu", "and dinner https://example.org/menu"]));
    await act(async () => delivered.forEach((resolve) => resolve(true)));
  });
});
