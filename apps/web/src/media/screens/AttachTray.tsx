// The preview before sending: the picked files, each prepared as soon as it arrives (location and
// camera data removed from photos), a caption, the summary and size warnings, the switch for a
// smaller copy of photos, and Send.
import { useEffect, useMemo, useRef, useState } from "react";
import type { MediaEngine } from "../engine/media";
import { kindOf, prepare, type Prepared } from "./prepare";
import { largeWarning, refusal, summary } from "./tray";
import "./media.css";
import { ErrorLine } from "../../app/screens/forms";

interface TrayItem {
  id: number;
  file: File;
  fromDocuments: boolean;
  prepared: Prepared | null;
  error: string | null;
  preview: string | null;
}

let counter = 0;

export interface AttachTrayProps {
  media: MediaEngine;
  chatId: string;
  threadRoot?: string;
  files: readonly { file: File; fromDocuments: boolean }[];
  onClose: () => void;
  onSent: () => void;
}

export function AttachTray({ media, chatId, threadRoot, files, onClose, onSent }: AttachTrayProps) {
  const [items, setItems] = useState<TrayItem[]>([]);
  const [refused, setRefused] = useState<string[]>([]);
  const [caption, setCaption] = useState("");
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const taken = useRef(0);
  const smallerRef = useRef(false);
  const [smaller, setSmaller] = useState(false);

  useEffect(() => {
    const fresh = files.slice(taken.current);
    taken.current = files.length;
    const add: TrayItem[] = [];
    const no: string[] = [];
    for (const { file, fromDocuments } of fresh) {
      const why = refusal(file);
      if (why) no.push(why);
      else add.push({ id: ++counter, file, fromDocuments, prepared: null, error: null, preview: file.type.startsWith("image/") || file.type.startsWith("video/") ? URL.createObjectURL(file) : null });
    }
    if (no.length) setRefused((r) => [...r, ...no]);
    if (!add.length) return;
    setItems((list) => [...list, ...add]);
    // Preparation starts at once and its result waits for Send.
    for (const item of add) run(item, smallerRef.current);
  }, [files]);

  /** Prepares one item; a result counts only while the switch still stands as it was asked. */
  function run(item: TrayItem, small: boolean) {
    const photo = kindOf(item.file, item.fromDocuments) === "photo";
    prepare(item.file, item.fromDocuments, photo && small).then(
      (prepared) => (!photo || smallerRef.current === small) && setItems((list) => list.map((i) => (i.id === item.id ? { ...i, prepared, error: null } : i))),
      (e: unknown) => (!photo || smallerRef.current === small) && setItems((list) => list.map((i) => (i.id === item.id ? { ...i, prepared: null, error: e instanceof Error ? e.message : "This file could not be prepared." } : i))),
    );
  }
  const switchSmaller = (on: boolean) => {
    smallerRef.current = on;
    setSmaller(on);
    const photos = items.filter((i) => kindOf(i.file, i.fromDocuments) === "photo");
    setItems((list) => list.map((i) => (photos.some((p) => p.id === i.id) ? { ...i, prepared: null, error: null } : i)));
    for (const item of photos) run(item, on);
  };
  const hasPhotos = items.some((i) => kindOf(i.file, i.fromDocuments) === "photo");

  const previews = useRef<string[]>([]);
  previews.current = items.map((i) => i.preview).filter((p): p is string => !!p);
  useEffect(() => () => previews.current.forEach((p) => URL.revokeObjectURL(p)), []);

  const ready = items.length > 0 && items.every((i) => i.prepared || i.error) && items.some((i) => i.prepared);
  const line = useMemo(() => summary(items.map((i) => ({ kind: i.prepared?.kind ?? "file", size: i.prepared?.file.size ?? i.file.size }))), [items]);
  const warning = largeWarning(items.map((i) => i.file));

  const send = async () => {
    setSending(true);
    setError(null);
    try {
      const good = items.filter((i) => i.prepared);
      await media.sendAll(
        chatId,
        good.map((i, index) => ({ file: i.prepared!.file, kind: i.prepared!.kind, meta: i.prepared!.meta, caption: index === 0 ? caption : undefined })),
        threadRoot ? { threadRoot } : {},
      );
      onSent();
    } catch (e) {
      setError(e instanceof Error && e.message ? e.message : "Those files could not be sent. Try again.");
      setSending(false);
    }
  };

  if (!items.length && refused.length) {
    return (
      <div className="attach-tray" role="dialog" aria-label="Send files">
        {refused.map((r, i) => (
          <p key={i} className="error" role="alert">
            {r}
          </p>
        ))}
        <button onClick={onClose}>Close</button>
      </div>
    );
  }

  return (
    <div className="attach-tray" role="dialog" aria-label="Send files">
      <ul className="tray-items">
        {items.map((i) => (
          <li key={i.id} data-state={i.error ? "failed" : i.prepared ? "ready" : "preparing"}>
            {i.preview && i.file.type.startsWith("image/") ? <img src={i.preview} alt={i.file.name} /> : <span className="file-icon">{i.file.name}</span>}
            {i.error ? <small className="error">{i.error}</small> : !i.prepared ? <small>Preparing…</small> : null}
            <button type="button" className="link" aria-label={`Remove ${i.file.name}`} onClick={() => setItems((list) => list.filter((x) => x.id !== i.id))}>
              Remove
            </button>
          </li>
        ))}
      </ul>
      {refused.map((r, i) => (
        <p key={i} className="error" role="alert">
          {r}
        </p>
      ))}
      <p className="tray-summary">{line}</p>
      {warning && <p className="hint">{warning}</p>}
      {hasPhotos && (
        <label className="tray-smaller">
          <input type="checkbox" checked={smaller} disabled={sending} onChange={(e) => switchSmaller(e.target.checked)} />
          Send a smaller copy
        </label>
      )}
      <input aria-label="Caption" placeholder="Add a caption" value={caption} onChange={(e) => setCaption(e.target.value)} />
      <ErrorLine text={error} />
      <div className="tray-actions">
        <button type="button" onClick={onClose} disabled={sending}>
          Cancel
        </button>
        <button type="button" className="primary" onClick={() => void send()} disabled={!ready || sending}>
          Send
        </button>
      </div>
    </div>
  );
}
