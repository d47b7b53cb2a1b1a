// The composer's formatting toolbar: the commands that fit the composer's width, the rest in an
// overflow menu, and the small form for a link's address.
import type { EditorState } from "prosemirror-state";
import type { EditorView } from "prosemirror-view";
import { useState, type ReactNode } from "react";
import { Code, List, ListOrdered, Quote, SquareCode } from "lucide-react";
import { validAddress } from "../markup/address";
import { MAX_LINK_ADDRESS } from "../markup/inline";
import { FORMAT_COMMANDS, formatCommand, isActive, isApple, type FormatCommand } from "./editor/commands";

// Letters where the letter is the usual mark of the command, icons for the rest; the command's
// name is the button's name either way.
const icon = (Icon: typeof Code) => <Icon className="icon" aria-hidden="true" />;
const SHORT: Record<FormatCommand, ReactNode> = {
  bold: "B",
  italic: "I",
  strike: "S",
  link: "Link",
  ordered: icon(ListOrdered),
  bullet: icon(List),
  quote: icon(Quote),
  code: icon(Code),
  code_block: icon(SquareCode),
};

function keysText(keys: string): string {
  return keys.replace("Mod", isApple() ? "Cmd" : "Ctrl").replace(/-/g, "+").replace(/\+([a-z])$/, (_, k: string) => "+" + k.toUpperCase());
}

/** Which commands show on the bar at a width: the rest go to the overflow menu. */
export function visibleCommands(width: number | null, touch: boolean): { shown: FormatCommand[]; more: FormatCommand[] } {
  const shown: FormatCommand[] = [];
  const more: FormatCommand[] = [];
  for (const c of FORMAT_COMMANDS) (touch || width === null || width >= c.minWidth ? shown : more).push(c.id);
  return { shown, more };
}

export function Toolbar({ state, view, width, onLink }: { state: EditorState; view: EditorView; width: number | null; onLink(): void }) {
  const [menu, setMenu] = useState(false);
  const touch = typeof window !== "undefined" && !!window.matchMedia?.("(pointer: coarse)").matches;
  const { shown, more } = visibleCommands(width, touch);
  const run = (id: FormatCommand) => {
    setMenu(false);
    if (id === "link") return onLink();
    formatCommand(id)(view.state, view.dispatch);
    view.focus();
  };
  const button = (id: FormatCommand) => {
    const c = FORMAT_COMMANDS.find((x) => x.id === id)!;
    return (
      <button
        key={id}
        type="button"
        className={`format fmt-${id}`}
        aria-label={c.label}
        aria-pressed={isActive(state, id)}
        title={`${c.label} (${keysText(c.keys)})`}
        onMouseDown={(e) => e.preventDefault()}
        onClick={() => run(id)}
      >
        {SHORT[id]}
      </button>
    );
  };
  return (
    <div className="composer-toolbar" role="toolbar" aria-label="Formatting">
      {shown.map(button)}
      {more.length > 0 && (
        <span className="overflow">
          <button type="button" aria-haspopup="menu" aria-expanded={menu} onMouseDown={(e) => e.preventDefault()} onClick={() => setMenu((m) => !m)}>
            More
          </button>
          {menu && (
            <span role="menu" className="overflow-menu">
              {more.map((id) => (
                <button key={id} type="button" role="menuitem" onMouseDown={(e) => e.preventDefault()} onClick={() => run(id)}>
                  {FORMAT_COMMANDS.find((x) => x.id === id)!.label}
                </button>
              ))}
            </span>
          )}
        </span>
      )}
    </div>
  );
}

export const LINK_ERROR = "Use a web address that starts with http:// or https://, at most 2,048 characters long.";

export function LinkForm({ initial, onApply, onCancel }: { initial: string; onApply(href: string | null): void; onCancel(): void }) {
  const [href, setHref] = useState(initial);
  const [error, setError] = useState<string | null>(null);
  const apply = () => {
    const trimmed = href.trim().replace(/ /g, "%20");
    if (!trimmed) return onApply(null);
    if (!validAddress(trimmed) || trimmed.length > MAX_LINK_ADDRESS) return setError(LINK_ERROR);
    onApply(trimmed);
  };
  return (
    <div className="link-form">
      <input
        aria-label="Link address"
        placeholder="https://"
        value={href}
        autoFocus
        onChange={(e) => setHref(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            apply();
          } else if (e.key === "Escape") {
            e.preventDefault();
            onCancel();
          }
        }}
      />
      <button type="button" onClick={apply}>
        Apply
      </button>
      {initial && (
        <button type="button" onClick={() => onApply(null)}>
          Remove link
        </button>
      )}
      <button type="button" className="link" onClick={onCancel}>
        Cancel
      </button>
      {error && (
        <small className="error" role="alert">
          {error}
        </small>
      )}
    </div>
  );
}
