// The parse tree of a message body: blocks holding inline nodes. One parser produces it for the
// timeline, previews, notifications, search, copying and re-editing.

export type Inline =
  | { type: "text"; text: string }
  | { type: "code"; text: string }
  | { type: "bold" | "italic" | "strike"; children: Inline[] }
  | { type: "link"; href: string; children: Inline[]; auto: boolean }
  | { type: "mention"; id: string; name: string }
  | { type: "channel"; name: string };

export type MarkType = "bold" | "italic" | "strike";

export interface ListItem {
  children: Inline[];
  lists: ListBlock[];
}

export interface ListBlock {
  type: "list";
  ordered: boolean;
  start: number;
  items: ListItem[];
}

export type Block =
  | { type: "paragraph"; children: Inline[] }
  | { type: "quote"; children: Inline[] }
  | { type: "code_block"; lang: string | null; text: string }
  | ListBlock;

/** The only format a body may name; without it the body is plain text. */
export type Format = "md" | undefined;

/** A person a body may mention: the content's `mentions` ids mapped to member names. */
export interface MentionName {
  id: string;
  name: string;
}

export interface ParseOptions {
  format?: Format | string | null;
  mentions?: readonly MentionName[];
}
