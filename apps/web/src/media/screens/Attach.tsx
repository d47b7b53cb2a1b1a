// Ways in for files: the attach button with its choices, and dropping or pasting files on the
// chat. Each hands the files to the attach tray.
import { useRef, useState, type ClipboardEvent, type DragEvent } from "react";

export interface Picked {
  file: File;
  fromDocuments: boolean;
}

export function AttachButton({ onFiles, onLocation, onContact, disabled }: { onFiles: (files: Picked[]) => void; onLocation?: () => void; onContact?: () => void; disabled?: boolean }) {
  const [open, setOpen] = useState(false);
  const media = useRef<HTMLInputElement>(null);
  const documents = useRef<HTMLInputElement>(null);
  const take = (input: HTMLInputElement | null, fromDocuments: boolean) => {
    const files = [...(input?.files ?? [])];
    if (input) input.value = "";
    setOpen(false);
    if (files.length) onFiles(files.map((file) => ({ file, fromDocuments })));
  };
  return (
    <span className="attach-menu">
      <button type="button" className="link" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen((o) => !o)} disabled={disabled}>
        Attach
      </button>
      {open && (
        <span role="menu" className="attach-choices">
          <button type="button" role="menuitem" onClick={() => media.current?.click()}>
            Photo or video
          </button>
          <button type="button" role="menuitem" onClick={() => documents.current?.click()}>
            File
          </button>
          {onLocation && (
            <button type="button" role="menuitem" onClick={() => { setOpen(false); onLocation(); }}>
              Location
            </button>
          )}
          {onContact && (
            <button type="button" role="menuitem" onClick={() => { setOpen(false); onContact(); }}>
              Contact
            </button>
          )}
        </span>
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
