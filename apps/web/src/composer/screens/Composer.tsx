// The rich composer of a chat or a thread, on a ProseMirror editor: toolbar, keys and closing
// markers, suggestions for people, channels and emoji, paste and drop, drafts per conversation,
// the edit and reply banners, size warnings and the link card. It reports its value, and hands
// the value to send to the screen around it.
import { Check, SendHorizontal } from "lucide-react";
import { baseKeymap } from "prosemirror-commands";
import { history, redo, undo } from "prosemirror-history";
import { keymap } from "prosemirror-keymap";
import { Node as PmNode, Slice, Fragment } from "prosemirror-model";
import { EditorState, TextSelection, type Transaction } from "prosemirror-state";
import { EditorView } from "prosemirror-view";
import { forwardRef, useCallback, useEffect, useImperativeHandle, useLayoutEffect, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { sizeWarning } from "../../chat/content";
import { composerOf } from "../feature";
import { documentFromBody, serialize, type ComposerValue, type DocNode } from "../markup/document";
import { validAddress } from "../markup/address";
import { MAX_LINK_ADDRESS } from "../markup/inline";
import type { MentionName } from "../markup/types";
import { previewAddress, type Card } from "../engine/linkPreviews";
import { emojiFor, suggestChannels, suggestEmoji, suggestPeople, triggerAt, type Channel, type Person, type Suggestion, type Trigger } from "../suggestions";
import { closingMarker, codeBlockEnter, fenceToCodeBlock, formatCommand, indent, isEmptyDoc, linkAt, newLine, outdent, setLink } from "./editor/commands";
import { schema } from "./editor/schema";
import { LinkCard } from "./LinkCard";
import { LinkForm, Toolbar } from "./Toolbar";
import { useClientState, useSession } from "../../app/context";
import "./composer.css";

/** Above this many positions the value is reported 150 ms after the last change. */
const LARGE_DOC = 20000;
const REPORT_DELAY_MS = 150;
export const FILES_NOT_YET = "Tovel cannot send files yet.";

export interface ComposerHandle {
  fill(text: string): void;
  focus(): void;
  setContent(body: string, format: string | undefined, mentions: readonly MentionName[]): void;
  getValue(): ComposerValue;
  clear(): void;
  insertText(text: string): void;
  startMention(): void;
}

export interface Editing {
  /** The message being edited, so a new target restarts editing. */
  id: string;
  banner: string;
  body: string;
  format: string | undefined;
  mentions: readonly MentionName[];
}

export interface ComposerProps {
  /** The draft's conversation key: a chat id, or chat id + "#" + thread root. */
  conversation: string;
  label: string;
  placeholder: string;
  sendText: string;
  me: string;
  people: readonly Person[];
  channels: readonly Channel[];
  editing: Editing | null;
  reply: { id: string; name: string; text: string } | null;
  onCancelEdit(): void;
  onCancelReply(): void;
  /** A stored draft names this reply target; the screen restores it when the message is loaded. */
  onRestoreReply?(id: string): void;
  /** Arrow Up in an empty composer: edit the last message; false when there is none. */
  onEditLast?(): boolean;
  /** Sends or saves the value; false keeps the composer as it is. */
  onSend(value: ComposerValue, card: Card | null): Promise<boolean>;
  onChange?(value: ComposerValue): void;
  /** Files pasted or dropped on the composer; without it they are refused with a notice. */
  onFiles?(files: File[]): void;
  /** What stands before the field, inside the composer (the chat's menu of extra actions). */
  lead?: ReactNode;
  /**
   * Takes the focus when the conversation opens from the chat list (or with nothing focused), so
   * that the keyboard goes on in the chat that was picked rather than back through the list.
   */
  focusOnOpen?: boolean;
}

const emptyDoc = () => schema.node("doc", null, [schema.node("paragraph")]);

function docOf(body: string, format: string | undefined, mentions: readonly MentionName[]): PmNode {
  try {
    return PmNode.fromJSON(schema, documentFromBody(body, format, mentions));
  } catch {
    return schema.node("doc", null, body.split("\n").map((line) => schema.node("paragraph", null, line ? [schema.text(line)] : [])));
  }
}

const valueOf = (doc: PmNode): ComposerValue => serialize(doc.toJSON() as DocNode);

export const Composer = forwardRef<ComposerHandle, ComposerProps>(function Composer(p, ref) {
  const [session] = useSession();
  useClientState();
  const composer = composerOf(session.client);
  const host = useRef<HTMLDivElement>(null);
  const form = useRef<HTMLFormElement>(null);
  const view = useRef<EditorView | null>(null);
  const props = useRef(p);
  props.current = p;
  const [value, setValue] = useState<ComposerValue>({ body: "", mentions: [] });
  const [trigger, setTrigger] = useState<Trigger | null>(null);
  const [items, setItems] = useState<Suggestion[]>([]);
  const [active, setActive] = useState(0);
  const [dismissedQuery, setDismissedQuery] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [linkForm, setLinkForm] = useState<string | null>(null);
  const [card, setCard] = useState<{ url: string; card: Card } | null>(null);
  const [dismissedCards, setDismissedCards] = useState<ReadonlySet<string>>(new Set());
  const [previewing, setPreviewing] = useState(false);
  const [sending, setSending] = useState(false);
  const [width, setWidth] = useState<number | null>(null);
  const [, setTick] = useState(0);
  const reportTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const saved = useRef<{ doc: PmNode } | null>(null);
  const editingId = useRef<string | null>(null);
  const suggestion = useRef({ trigger, items, active, open: false });
  suggestion.current = { trigger, items, active, open: !!trigger && items.length > 0 && dismissedQuery !== trigger.kind + trigger.query };

  const drafts = composer?.drafts;
  useSyncExternalStore(drafts?.subscribe ?? (() => () => undefined), drafts?.getSnapshot ?? (() => null));

  // ---- Value reports and drafts ----

  const report = useCallback((doc: PmNode) => {
    const v = valueOf(doc);
    setValue(v);
    props.current.onChange?.(v);
    if (editingId.current === null && composer) composer.drafts.set(props.current.conversation, { ...v, replyTo: props.current.reply?.id });
  }, [composer]);

  const scheduleReport = useCallback(
    (doc: PmNode) => {
      if (reportTimer.current) clearTimeout(reportTimer.current);
      if (doc.content.size <= LARGE_DOC) return report(doc);
      reportTimer.current = setTimeout(() => report(doc), REPORT_DELAY_MS);
    },
    [report],
  );

  const updateSuggestions = (state: EditorState) => {
    const { $from, empty } = state.selection;
    if (!empty || !$from.parent.isTextblock || $from.parent.type.spec.code) return setTrigger(null);
    const before = state.doc.textBetween($from.start(), $from.pos, "\n", "\ufffc");
    const line = before.slice(before.lastIndexOf("\n") + 1);
    const t = triggerAt(line);
    setTrigger(t);
    const pp = props.current;
    const list = !t ? [] : t.kind === "mention" ? suggestPeople(pp.people, pp.me, t.query) : t.kind === "channel" ? suggestChannels(pp.channels, t.query) : suggestEmoji(t.query);
    setItems(list);
    setActive(0);
  };

  const getValue = () => (view.current ? valueOf(view.current.state.doc) : { body: "", mentions: [] });

  const replaceDoc = (doc: PmNode) => {
    const v = view.current;
    if (!v) return;
    const tr = v.state.tr.replaceWith(0, v.state.doc.content.size, doc.content);
    tr.setSelection(TextSelection.atEnd(tr.doc));
    v.dispatch(tr);
  };

  const choose = (s: Suggestion) => {
    const v = view.current;
    const t = suggestion.current.trigger;
    if (!v || !t) return;
    const { $from } = v.state.selection;
    const lineText = v.state.doc.textBetween($from.start(), $from.pos, "\n", "\ufffc");
    const from = $from.pos - (lineText.length - (lineText.lastIndexOf("\n") + 1) - t.at);
    const node =
      s.kind === "mention"
        ? schema.nodes.mention!.create({ id: s.value, label: s.label })
        : s.kind === "channel"
          ? schema.nodes.channel!.create({ label: s.value })
          : schema.text(s.value);
    const tr = v.state.tr.replaceWith(from, $from.pos, Fragment.from([node, schema.text(" ")]));
    v.dispatch(tr.scrollIntoView());
    v.focus();
  };

  // ---- Sending ----

  const send = async () => {
    const v = view.current;
    if (!v || sending) return;
    // The value is read now, not from the last report, so no keystroke is left out.
    const current = valueOf(v.state.doc);
    if (!current.body.trim()) return;
    if (sizeWarning(current.body, current.mentions.length)?.tooLong) {
      setValue(current);
      return;
    }
    const editingNow = editingId.current !== null;
    const address = previewAddress(current.body, current.format);
    const shown = address && card?.url === address && !dismissedCards.has(address) ? card.card : null;
    const fetchCard = !editingNow && !shown && !!address && !dismissedCards.has(address) && composer?.linkPreviewSetting.get() === true;
    const written = v.state.doc;
    try {
      let chosen = shown;
      if (fetchCard || editingNow) setSending(true);
      // The card is fetched while the text stays in the composer, so closing the page now loses nothing.
      if (fetchCard) chosen = await withTimeout(composer!.previews.card(address!), 6000);
      // A new message then leaves the composer at once, so the next one can be written while it
      // goes out; the draft stays stored until the message is queued.
      if (!editingNow && view.current?.state.doc.eq(written)) {
        replaceDoc(emptyDoc());
        setCard(null);
        setDismissedCards(new Set());
      }
      // The outbox keeps messages in the order they were handed over, so the composer is free
      // for the next message now; only an edit holds it until the service has the change.
      if (!editingNow) setSending(false);
      const ok = await props.current.onSend(current, editingNow ? null : chosen);
      const empty = view.current ? isEmptyDoc(view.current.state.doc) : false;
      if (!ok) {
        if (!editingNow && empty) replaceDoc(written);
        return;
      }
      if (!editingNow && empty) await composer?.drafts.clear(props.current.conversation);
    } finally {
      setSending(false);
    }
  };

  const requestPreview = async () => {
    const address = previewAddress(value.body, value.format);
    if (!address || !composer) return;
    setPreviewing(true);
    const got = await composer.previews.card(address);
    setPreviewing(false);
    if (got) setCard({ url: address, card: got });
    else setNotice("There is no preview for this link.");
    // Writing goes on where it stopped, so Enter sends rather than asking again.
    view.current?.focus();
  };

  // ---- Escape, one step per press ----

  const escape = (): boolean => {
    if (suggestion.current.open) {
      const t = suggestion.current.trigger!;
      setDismissedQuery(t.kind + t.query);
      return true;
    }
    if (props.current.editing) {
      props.current.onCancelEdit();
      return true;
    }
    if (props.current.reply) {
      props.current.onCancelReply();
      return true;
    }
    if (card) {
      setDismissedCards((d) => new Set([...d, card.url]));
      setCard(null);
      return true;
    }
    return false;
  };

  const keyHandlers = useRef({ send, escape, choose, openLink: () => setLinkForm(linkAt(view.current!.state) ?? "") });
  keyHandlers.current = { send, escape, choose, openLink: () => view.current && setLinkForm(linkAt(view.current.state) ?? "") };

  // ---- The editor ----

  useLayoutEffect(() => {
    const keys = keymap({
      Enter: (state, dispatch) => {
        const s = suggestion.current;
        if (s.open) {
          keyHandlers.current.choose(s.items[s.active]!);
          return true;
        }
        if (fenceToCodeBlock(state, dispatch)) return true;
        if (codeBlockEnter(state, dispatch)) return true;
        if (window.matchMedia?.("(pointer: coarse)").matches) return newLine(state, dispatch);
        void keyHandlers.current.send();
        return true;
      },
      "Shift-Enter": (state, dispatch) => codeBlockEnter(state, dispatch) || newLine(state, dispatch),
      "Mod-Enter": () => {
        void keyHandlers.current.send();
        return true;
      },
      Tab: (state, dispatch) => {
        const s = suggestion.current;
        if (s.open) {
          keyHandlers.current.choose(s.items[s.active]!);
          return true;
        }
        return indent(state, dispatch);
      },
      "Shift-Tab": outdent,
      ArrowDown: () => {
        const s = suggestion.current;
        if (!s.open) return false;
        setActive((s.active + 1) % s.items.length);
        return true;
      },
      ArrowUp: (state) => {
        const s = suggestion.current;
        if (s.open) {
          setActive((s.active - 1 + s.items.length) % s.items.length);
          return true;
        }
        if (isEmptyDoc(state.doc) && !props.current.editing) return props.current.onEditLast?.() ?? false;
        return false;
      },
      Escape: () => keyHandlers.current.escape(),
      "Mod-b": formatCommand("bold"),
      "Mod-i": formatCommand("italic"),
      "Mod-Shift-x": formatCommand("strike"),
      "Mod-e": formatCommand("code"),
      "Mod-Shift-7": formatCommand("ordered"),
      "Mod-Shift-8": formatCommand("bullet"),
      "Mod-Shift-9": formatCommand("quote"),
      "Mod-Alt-Shift-c": formatCommand("code_block"),
      "Mod-k": () => {
        keyHandlers.current.openLink();
        return true;
      },
      "Mod-z": undo,
      "Mod-Shift-z": redo,
      "Mod-y": redo,
    });
    const state = EditorState.create({ schema, doc: emptyDoc(), plugins: [history(), keys, keymap(baseKeymap)] });
    const v = new EditorView(host.current!, {
      state,
      attributes: { role: "textbox", "aria-multiline": "true", "aria-label": props.current.label, class: "composer-input" },
      dispatchTransaction(tr: Transaction) {
        const next = v.state.apply(tr);
        v.updateState(next);
        if (tr.docChanged) scheduleReport(next.doc);
        updateSuggestions(next);
        setTick((t) => t + 1);
      },
      handleTextInput(vw, from, to, text) {
        if (text === ":" ) {
          const { $from } = vw.state.selection;
          const before = vw.state.doc.textBetween($from.start(), from, "\n", "\ufffc");
          const m = /:([\w+-]+)$/.exec(before);
          const emoji = m ? emojiFor(m[1]!) : null;
          if (m && emoji) {
            vw.dispatch(vw.state.tr.insertText(emoji, from - m[0].length, to));
            return true;
          }
        }
        const tr = closingMarker(vw.state, from, to, text);
        if (!tr) return false;
        vw.dispatch(tr);
        return true;
      },
      handlePaste(vw, event) {
        const data = event.clipboardData;
        if (!data) return false;
        const text = data.getData("text/plain");
        if (data.files.length > 0 && !text) {
          const take = props.current.onFiles;
          if (take) take([...data.files]);
          else setNotice(FILES_NOT_YET);
          return true;
        }
        const { empty, $from } = vw.state.selection;
        if ($from.parent.type.spec.code) {
          vw.dispatch(vw.state.tr.insertText(text).scrollIntoView());
          return true;
        }
        const single = text.trim();
        if (!empty && validAddress(single) && !/\s/.test(single) && single.length <= MAX_LINK_ADDRESS) {
          setLink(vw.state, single, (tr) => vw.dispatch(tr));
          return true;
        }
        if (!data.getData("text/html") && /^ {0,3}```/m.test(text)) {
          const doc = docOf(text, "md", []);
          vw.dispatch(vw.state.tr.replaceSelection(new Slice(doc.content, 0, 0)).scrollIntoView());
          return true;
        }
        return false;
      },
      handleDrop(_vw, event) {
        const dropped = (event as DragEvent).dataTransfer?.files;
        if (dropped?.length) {
          event.preventDefault();
          const take = props.current.onFiles;
          if (take) take([...dropped]);
          else setNotice(FILES_NOT_YET);
          return true;
        }
        return false;
      },
    });
    view.current = v;
    return () => {
      v.destroy();
      view.current = null;
    };
  }, []);

  useEffect(() => {
    if (!p.focusOnOpen) return;
    const active = globalThis.document?.activeElement;
    if (!active || active === document.body || active.closest(".chat-list")) view.current?.focus();
  }, [p.conversation]);

  // A conversation opens with its draft when the composer is empty.
  useEffect(() => {
    const v = view.current;
    if (!v || !composer) return;
    let live = true;
    void composer.drafts.load().then(() => {
      if (!live || !view.current) return;
      const d = composer.drafts.get(p.conversation);
      if (!d || !isEmptyDoc(view.current.state.doc)) return;
      replaceDoc(docOf(d.body, d.format, mentionList(d.mentions, props.current.people)));
      if (d.replyTo) props.current.onRestoreReply?.(d.replyTo);
    });
    return () => {
      live = false;
      void composer.drafts.flush();
    };
  }, [p.conversation, composer]);

  // Editing sets the draft aside and brings it back afterwards.
  useEffect(() => {
    const v = view.current;
    if (!v) return;
    const next = p.editing?.id ?? null;
    if (next === editingId.current) return;
    if (next !== null) {
      if (editingId.current === null) saved.current = { doc: v.state.doc };
      editingId.current = next;
      replaceDoc(docOf(p.editing!.body, p.editing!.format, p.editing!.mentions));
    } else {
      editingId.current = null;
      replaceDoc(saved.current?.doc ?? emptyDoc());
      saved.current = null;
    }
    v.focus();
  }, [p.editing?.id]);

  // The reply target belongs to the draft too; opening the composer changes nothing.
  const replyShown = useRef(p.reply?.id);
  useEffect(() => {
    if (replyShown.current === p.reply?.id) return;
    replyShown.current = p.reply?.id;
    if (view.current && editingId.current === null && composer) composer.drafts.set(p.conversation, { ...getValue(), replyTo: p.reply?.id });
    // Choosing Reply on a message goes on to writing the reply.
    if (p.reply) view.current?.focus();
  }, [p.reply?.id]);

  useEffect(() => {
    const el = form.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver((entries) => setWidth(entries[0]!.contentRect.width));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  useEffect(() => {
    if (!notice) return;
    const t = setTimeout(() => setNotice(null), 5000);
    return () => clearTimeout(t);
  }, [notice]);

  useImperativeHandle(ref, () => ({
    fill: (text) => replaceDoc(docOf(text, undefined, [])),
    focus: () => view.current?.focus(),
    setContent: (body, format, mentions) => replaceDoc(docOf(body, format, mentions)),
    getValue,
    clear: () => replaceDoc(emptyDoc()),
    insertText: (text) => view.current?.dispatch(view.current.state.tr.insertText(text).scrollIntoView()),
    startMention: () => {
      const v = view.current;
      if (!v) return;
      const { $from } = v.state.selection;
      const before = $from.parent.textBetween(0, $from.parentOffset, "\n", "\ufffc");
      v.dispatch(v.state.tr.insertText(before && !/\s$/.test(before) ? " @" : "@").scrollIntoView());
      v.focus();
    },
  }));

  const warning = sizeWarning(value.body, value.mentions.length);
  const address = previewAddress(value.body, value.format);
  const shownCard = card && card.url === address && !dismissedCards.has(card.url) ? card : null;
  const open = suggestion.current.open;
  return (
    <form
      ref={form}
      className="composer rich-composer"
      onSubmit={(e) => {
        e.preventDefault();
        void send();
      }}
    >
      {p.editing && (
        <div className="editing banner">
          {p.editing.banner}{" "}
          <button type="button" className="link" onClick={p.onCancelEdit}>
            Cancel editing
          </button>
        </div>
      )}
      {!p.editing && p.reply && (
        <div className="replying banner">
          <span>
            Replying to {p.reply.name}
            <q>{p.reply.text}</q>
          </span>
          <button type="button" className="link" onClick={p.onCancelReply}>
            Cancel reply
          </button>
        </div>
      )}
      {view.current && <Toolbar state={view.current.state} view={view.current} width={width} onLink={() => setLinkForm(linkAt(view.current!.state) ?? "")} />}
      {linkForm !== null && view.current && (
        <LinkForm
          initial={linkForm}
          onApply={(href) => {
            setLink(view.current!.state, href, (tr) => view.current!.dispatch(tr));
            setLinkForm(null);
            view.current!.focus();
          }}
          onCancel={() => {
            setLinkForm(null);
            view.current?.focus();
          }}
        />
      )}
      <div className="composer-field">
        {p.lead}
        <div ref={host} className="composer-editor" data-placeholder={p.placeholder} data-empty={view.current ? isEmptyDoc(view.current.state.doc) : true} />
        {open && (
          <ul className="suggestions" role="listbox" aria-label="Suggestions">
            {items.map((s, i) => (
              <li key={s.kind + s.value + i} role="option" aria-selected={i === active} className={i === active ? "active" : ""} onMouseDown={(e) => { e.preventDefault(); choose(s); }}>
                <span>{s.label}</span>
                {s.detail && <small>{s.detail}</small>}
              </li>
            ))}
          </ul>
        )}
        <button type="submit" className="primary with-icon" disabled={sending || !value.body.trim() || warning?.tooLong === true}>
          {p.editing ? <Check className="icon" aria-hidden="true" /> : <SendHorizontal className="icon" aria-hidden="true" />}
          {p.editing ? "Save" : p.sendText}
        </button>
      </div>
      {shownCard && (
        <LinkCard
          card={shownCard.card}
          onDismiss={() => {
            setDismissedCards((d) => new Set([...d, shownCard.url]));
            setCard(null);
          }}
        />
      )}
      {!shownCard && address && !p.editing && !dismissedCards.has(address) && (
        <button type="button" className="link preview-link" disabled={previewing} onClick={() => void requestPreview()}>
          {previewing ? "Getting the preview…" : "Preview link"}
        </button>
      )}
      {warning && (
        <small className={warning.tooLong ? "error" : "hint"} role={warning.tooLong ? "alert" : undefined}>
          {warning.text}
        </small>
      )}
      {notice && (
        <small className="error" role="alert">
          {notice}
        </small>
      )}
    </form>
  );
});

function mentionList(ids: readonly string[] | undefined, people: readonly Person[]): MentionName[] {
  return (ids ?? []).flatMap((id) => {
    const person = people.find((x) => x.id === id);
    return person ? [{ id, name: person.name }] : [];
  });
}

function withTimeout<T>(p: Promise<T>, ms: number): Promise<T | null> {
  return Promise.race([p, new Promise<null>((r) => setTimeout(() => r(null), ms))]);
}
