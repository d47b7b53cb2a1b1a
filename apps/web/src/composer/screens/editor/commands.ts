// The composer's editing rules: formatting commands and their keys, closing markers that apply a
// mark, a "```" line that becomes a code block, list indentation limited to two levels, and
// pasting (markup with fences is parsed; a single address over a selection becomes a link).
import { chainCommands, setBlockType, splitBlockKeepMarks, toggleMark, wrapIn, lift } from "prosemirror-commands";
import type { Mark, MarkType, Node as PmNode, NodeType } from "prosemirror-model";
import { liftListItem, sinkListItem, splitListItem, wrapInList } from "prosemirror-schema-list";
import { TextSelection, type Command, type EditorState, type Transaction } from "prosemirror-state";
import { isPunctOrSymbol, isSpace } from "../../markup/chars";
import { schema } from "./schema";

export const isApple = () => typeof navigator !== "undefined" && /Mac|iPhone|iPad/.test(navigator.platform || navigator.userAgent);

/** Whether the selection sits in a node of this type. */
export function inNode(state: EditorState, type: NodeType): boolean {
  const { $from } = state.selection;
  for (let d = $from.depth; d > 0; d--) if ($from.node(d).type === type) return true;
  return false;
}

function listDepth(state: EditorState): number {
  const { $from } = state.selection;
  let n = 0;
  for (let d = $from.depth; d > 0; d--) if ($from.node(d).type === schema.nodes.list_item) n++;
  return n;
}

/** Tab indents a list item, but never past the second level. */
export const indent: Command = (state, dispatch) => {
  if (listDepth(state) >= 2) return true;
  return sinkListItem(schema.nodes.list_item)(state, dispatch);
};

export const outdent: Command = liftListItem(schema.nodes.list_item);

function toggleList(type: NodeType): Command {
  return (state, dispatch) => {
    if (inNode(state, type)) return liftListItem(schema.nodes.list_item)(state, dispatch);
    return wrapInList(type)(state, dispatch);
  };
}

export const toggleQuote: Command = (state, dispatch) => (inNode(state, schema.nodes.blockquote) ? lift(state, dispatch) : wrapIn(schema.nodes.blockquote)(state, dispatch));

export const toggleCodeBlock: Command = (state, dispatch) =>
  inNode(state, schema.nodes.code_block) ? setBlockType(schema.nodes.paragraph)(state, dispatch) : setBlockType(schema.nodes.code_block)(state, dispatch);

export type FormatCommand = "bold" | "italic" | "strike" | "link" | "ordered" | "bullet" | "quote" | "code" | "code_block";

export const FORMAT_COMMANDS: { id: FormatCommand; label: string; keys: string; minWidth: number }[] = [
  { id: "bold", label: "Bold", keys: "Mod-b", minWidth: 0 },
  { id: "italic", label: "Italic", keys: "Mod-i", minWidth: 0 },
  { id: "strike", label: "Strikethrough", keys: "Mod-Shift-x", minWidth: 0 },
  { id: "link", label: "Link", keys: "Mod-k", minWidth: 0 },
  { id: "ordered", label: "Numbered list", keys: "Mod-Shift-7", minWidth: 340 },
  { id: "bullet", label: "Bulleted list", keys: "Mod-Shift-8", minWidth: 340 },
  { id: "quote", label: "Quote", keys: "Mod-Shift-9", minWidth: 340 },
  { id: "code", label: "Inline code", keys: "Mod-e", minWidth: 450 },
  { id: "code_block", label: "Code block", keys: "Mod-Alt-Shift-c", minWidth: 450 },
];

export function formatCommand(id: Exclude<FormatCommand, "link">): Command {
  switch (id) {
    case "bold":
    case "italic":
    case "strike":
    case "code":
      return toggleMark(schema.marks[id]!);
    case "ordered":
      return toggleList(schema.nodes.ordered_list);
    case "bullet":
      return toggleList(schema.nodes.bullet_list);
    case "quote":
      return toggleQuote;
    case "code_block":
      return toggleCodeBlock;
  }
}

/** Whether a command's mark or block is active at the selection, for the toolbar. */
export function isActive(state: EditorState, id: FormatCommand): boolean {
  const markActive = (type: MarkType) => {
    const { from, to, empty, $from } = state.selection;
    if (empty) return !!type.isInSet(state.storedMarks ?? $from.marks());
    return state.doc.rangeHasMark(from, to, type);
  };
  switch (id) {
    case "bold":
    case "italic":
    case "strike":
    case "code":
    case "link":
      return markActive(schema.marks[id]!);
    case "ordered":
      return inNode(state, schema.nodes.ordered_list);
    case "bullet":
      return inNode(state, schema.nodes.bullet_list);
    case "quote":
      return inNode(state, schema.nodes.blockquote);
    case "code_block":
      return inNode(state, schema.nodes.code_block);
  }
}

const FENCE_LINE = /^```([A-Za-z0-9_#+.-]{0,32})$/;

/** A paragraph holding only "```" and a language turns into a code block on Enter. */
export const fenceToCodeBlock: Command = (state, dispatch) => {
  const { $from, empty } = state.selection;
  if (!empty || $from.parent.type !== schema.nodes.paragraph) return false;
  const m = FENCE_LINE.exec($from.parent.textContent);
  if (!m || $from.parent.childCount > 1) return false;
  if (dispatch) {
    const start = $from.start();
    const tr = state.tr.delete(start, $from.end()).setBlockType(start, start, schema.nodes.code_block, { lang: m[1] ? m[1].toLowerCase() : null });
    dispatch(tr.scrollIntoView());
  }
  return true;
};

/** Enter inside a code block: a new line, or leaving the block from an empty last line. */
export const codeBlockEnter: Command = (state, dispatch) => {
  const { $from, empty } = state.selection;
  if (!empty || $from.parent.type !== schema.nodes.code_block) return false;
  const text = $from.parent.textContent;
  if ($from.parentOffset === text.length && text.endsWith("\n")) {
    if (dispatch) {
      let tr = state.tr.delete($from.pos - 1, $from.pos);
      const after = tr.mapping.map($from.after());
      tr = tr.insert(after, schema.nodes.paragraph.create());
      tr.setSelection(TextSelection.create(tr.doc, after + 1));
      dispatch(tr.scrollIntoView());
    }
    return true;
  }
  if (dispatch) dispatch(state.tr.insertText("\n").scrollIntoView());
  return true;
};

/** An empty list item leaves its list. */
const leaveEmptyItem: Command = (state, dispatch) => {
  const { $from, empty } = state.selection;
  if (!empty || $from.parent.content.size > 0 || !inNode(state, schema.nodes.list_item)) return false;
  return liftListItem(schema.nodes.list_item)(state, dispatch);
};

/** Shift+Enter: a new list item in a list (leaving it from an empty one), else a new line. */
export const newLine: Command = chainCommands(leaveEmptyItem, splitListItem(schema.nodes.list_item), splitBlockKeepMarks);

const MARK_OF: Record<string, MarkType> = { "*": schema.marks.bold!, _: schema.marks.italic!, "~": schema.marks.strike!, "`": schema.marks.code! };

/**
 * Typing a closing marker applies its mark to the text since the same marker earlier on the line,
 * removing both markers, when the markup parser would read it that way.
 */
export function closingMarker(state: EditorState, from: number, to: number, text: string): Transaction | null {
  const type = MARK_OF[text];
  if (!type || from !== to) return null;
  const $from = state.doc.resolve(from);
  const parent = $from.parent;
  if (!parent.isTextblock || parent.type.spec.code) return null;
  const start = $from.start();
  // The line before the cursor: text since the last hard break, atoms as a stand-in character.
  const before = state.doc.textBetween(start, from, "\n", "\ufffc");
  const lineStart = before.lastIndexOf("\n") + 1;
  const line = before.slice(lineStart);
  const opener = line.lastIndexOf(text);
  if (opener < 0) return null;
  const inner = line.slice(opener + 1);
  if (!inner) return null;
  const charBefore = line[opener - 1];
  if (text === "`") {
    if (charBefore === "`" || inner.includes("\ufffc")) return null;
  } else {
    if (isSpace(inner[0]) || isSpace(inner[inner.length - 1])) return null;
    if (charBefore !== undefined && (charBefore === text || !(isSpace(charBefore) || isPunctOrSymbol(charBefore)))) return null;
  }
  // An address that runs past the opener keeps its characters.
  const word = line.slice(0, opener).split(/\s/).pop() ?? "";
  if (/^(?:https?:\/\/|mailto:|www\.)/i.test(word)) return null;
  const openPos = start + lineStart + opener;
  // Positions count atoms as one, as textBetween does with its stand-in.
  if (state.doc.rangeHasMark(openPos, from, schema.marks.code!)) return null;
  let tr = state.tr.delete(openPos, openPos + 1);
  const end = from - 1;
  tr = tr.addMark(openPos, end, type.create());
  tr.setSelection(TextSelection.create(tr.doc, end));
  // What is typed next is no longer inside the mark.
  tr.setStoredMarks(tr.doc.resolve(end).marks().filter((m) => m.type !== type));
  return tr;
}

/** Links keep only addresses that may be links and are short enough to write. */
export function setLink(state: EditorState, href: string | null, dispatch: (tr: Transaction) => void): void {
  const { from, to, empty } = state.selection;
  const type = schema.marks.link!;
  if (!href) {
    if (!empty) dispatch(state.tr.removeMark(from, to, type));
    return;
  }
  if (empty) {
    const node = schema.text(href, [type.create({ href })]);
    dispatch(state.tr.replaceSelectionWith(node, false).scrollIntoView());
    return;
  }
  dispatch(state.tr.removeMark(from, to, type).addMark(from, to, type.create({ href })));
}

export function linkAt(state: EditorState): string | null {
  const { $from } = state.selection;
  const m: Mark | undefined = schema.marks.link!.isInSet($from.marks()) ?? undefined;
  return m ? String(m.attrs.href) : null;
}

export function isEmptyDoc(doc: PmNode): boolean {
  return doc.childCount === 1 && doc.firstChild!.type === schema.nodes.paragraph && doc.firstChild!.content.size === 0;
}
