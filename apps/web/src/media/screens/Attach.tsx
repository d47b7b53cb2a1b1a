// Ways in for files: the attach button with its choices, and dropping or pasting files on the
// chat. Each hands the files to the attach tray.
import { File as FileIcon, Image, MapPin, Plus, UserRound } from "lucide-react";
import { useEffect, useRef, useState, type ClipboardEvent, type DragEvent, type KeyboardEvent, type ReactNode } from "react";

export interface Picked {
  file: File;
  fromDocuments: boolean;
}

/** One more choice of the composer's menu, after the attachments. */
export interface MenuChoice {
  label: string;
  icon: ReactNode;
  onSelect: () => void;
  disabled?: boolean;
}

/**
 * The composer's one menu of extra actions: photos and files, a location, a contact, and what the
 * screen adds (a poll, sending later). It opens on its first choice and moves with the arrow keys;
 * Escape or Tab closes it and gives the focus back to its button.
 */
export function AttachButton({
  onFiles,
  onLocation,
  onContact,
  disabled,
  filesDisabled,
  more = [],
}: {
  onFiles: (files: Picked[]) => void;
  onLocation?: () => void;
  onContact?: () => void;
  disabled?: boolean;
  /** The attachments alone are off (no media here); the other choices stay. */
  filesDisabled?: boolean;
  more?: MenuChoice[];
}) {
  const [open, setOpen] = useState(false);
  const media = useRef<HTMLInputElement>(null);
  const documents = useRef<HTMLInputElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const take = (input: HTMLInputElement | null, fromDocuments: boolean) => {
    const files = [...(input?.files ?? [])];
    if (input) input.value = "";
    setOpen(false);
    if (files.length) onFiles(files.map((file) => ({ file, fromDocuments })));
  };
  const close = (refocus: boolean) => {
    setOpen(false);
    if (refocus) button.current?.focus();
  };
  const items = () => [...(menu.current?.querySelectorAll<HTMLButtonElement>("[role=menuitem]:not(:disabled)") ?? [])];
  useEffect(() => {
    if (!open) return;
    items()[0]?.focus();
    const onDown = (e: PointerEvent) => {
      const root = menu.current?.parentElement;
      if (root && !root.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("pointerdown", onDown);
    return () => document.removeEventListener("pointerdown", onDown);
  }, [open]);
  const onMenuKey = (e: KeyboardEvent) => {
    const list = items();
    const at = list.indexOf(document.activeElement as HTMLButtonElement);
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      close(true);
    } else if (e.key === "Tab") {
      close(false);
    } else if (e.key === "ArrowDown" || e.key === "ArrowUp" || e.key === "Home" || e.key === "End") {
      e.preventDefault();
      const next = e.key === "Home" ? 0 : e.key === "End" ? list.length - 1 : (at + (e.key === "ArrowDown" ? 1 : -1) + list.length) % list.length;
      list[next]?.focus();
    }
  };
  const choose = (action: () => void) => {
    close(true);
    action();
  };
  return (
    <span className="attach-menu">
      <button
        ref={button}
        type="button"
        className="icon-button attach-button"
        aria-label="Attach"
        title="Attach and more"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        disabled={disabled}
      >
        <Plus className="icon" aria-hidden="true" />
      </button>
      {open && (
        <div ref={menu} role="menu" aria-label="Attach" className="attach-choices" onKeyDown={onMenuKey}>
          <button type="button" role="menuitem" disabled={filesDisabled} onClick={() => media.current?.click()}>
            <Image className="icon" aria-hidden="true" />
            Photo or video
          </button>
          <button type="button" role="menuitem" disabled={filesDisabled} onClick={() => documents.current?.click()}>
            <FileIcon className="icon" aria-hidden="true" />
            File
          </button>
          {onLocation && (
            <button type="button" role="menuitem" disabled={filesDisabled} onClick={() => choose(onLocation)}>
              <MapPin className="icon" aria-hidden="true" />
              Location
            </button>
          )}
          {onContact && (
            <button type="button" role="menuitem" disabled={filesDisabled} onClick={() => choose(onContact)}>
              <UserRound className="icon" aria-hidden="true" />
              Contact
            </button>
          )}
          {more.map((c) => (
            <button key={c.label} type="button" role="menuitem" disabled={c.disabled} onClick={() => choose(c.onSelect)}>
              {c.icon}
              {c.label}
            </button>
          ))}
        </div>
      )}
      <input ref={media} type="file" accept="image/*,video/*" multiple hidden aria-label="Photos or videos to send" onChange={(e) => take(e.currentTarget, false)} />
      <input ref={documents} type="file" multiple hidden aria-label="Files to send" onChange={(e) => take(e.currentTarget, true)} />
    </span>
  );
}

/** Props that make an element take dropped and pasted files, and whether files hover over it. */
export function useFileDrop(onFiles: (files: Picked[]) => void) {
  const [over, setOver] = useState(false);
  const props = {
    onDragOver: (e: DragEvent) => {
      if (![...e.dataTransfer.types].includes("Files")) return;
      e.preventDefault();
      setOver(true);
    },
    onDragLeave: () => setOver(false),
    onDrop: (e: DragEvent) => {
      setOver(false);
      // The composer takes files dropped on it itself.
      if (e.defaultPrevented) return;
      const files = [...e.dataTransfer.files];
      if (!files.length) return;
      e.preventDefault();
      onFiles(files.map((file) => ({ file, fromDocuments: false })));
    },
    onPaste: (e: ClipboardEvent) => {
      if (e.defaultPrevented) return;
      const files = [...e.clipboardData.files];
      if (!files.length) return;
      e.preventDefault();
      onFiles(files.map((file) => ({ file, fromDocuments: false })));
    },
  };
  return { over, props };
}
