// "Media and files" in a chat's details: the photos and videos of the loaded messages in a grid
// that opens them in the viewer, and the other files in a list with a save action each.
import { useMemo, useState } from "react";
import type { TimelineMessage } from "../../chat/types";
import { formatOf, UPDATE_TO_OPEN } from "../engine/descriptor";
import { chatMedia, fileFacts, type ChatMediaEntry } from "./chatMedia";
import { SaveList, useMedia, ViewerHost } from "./MediaBody";
import { viewer } from "./viewerStore";
import "./media.css";

const duration = (s: number) => `${Math.floor(s / 60)}:${String(Math.floor(s % 60)).padStart(2, "0")}`;

function Tile({ e }: { e: ChatMediaEntry }) {
  const media = useMedia();
  const [status, setStatus] = useState<string | null>(null);
  const { d, kind } = e;
  const open = () => {
    if (!media) return;
    if (!formatOf(d)) return setStatus(UPDATE_TO_OPEN);
    if (kind === "video") return viewer.open({ d, video: true });
    setStatus("Opening the photo.");
    media.download(d, (f) => f < 1 && setStatus(`Downloading ${Math.round(f * 100)}%`)).then(
      (blob) => {
        setStatus(null);
        viewer.open({ blob, d });
      },
      (error: unknown) => setStatus(error instanceof Error && error.message ? error.message : "Could not open"),
    );
  };
  const label = `${kind === "video" ? "Play" : "Open"} ${d.name ?? (kind === "video" ? "video" : "photo")}`;
  return (
    <li>
      <button type="button" className="chat-media-tile" onClick={open} aria-label={label} data-kind={kind}>
        {d.thumbnail ? <img src={d.thumbnail} alt="" /> : d.placeholder ? <img className="placeholder" src={d.placeholder} alt="" /> : null}
        {kind === "video" && <span className="chat-media-mark">▶{d.duration !== undefined ? ` ${duration(d.duration)}` : ""}</span>}
      </button>
      {status && <small className="media-status" role="status">{status}</small>}
    </li>
  );
}

function FileItem({ e }: { e: ChatMediaEntry }) {
  const media = useMedia();
  const { d, kind } = e;
  return (
    <li className="file-row">
      <span className="file-text">
        <span className="file-name">{d.name ?? (kind === "voice" ? "Voice message" : "File")}</span>
        <small className="file-facts">{fileFacts(d, kind)}</small>
      </span>
      <button type="button" onClick={() => void media?.save(d)} disabled={!media}>
        {kind === "voice" ? "Save voice message" : "Save file"}
      </button>
    </li>
  );
}

/** The block itself; `messages` are the chat's loaded messages. */
export function ChatMedia({ messages }: { messages: readonly TimelineMessage[] }) {
  const { grid, files } = useMemo(() => chatMedia(messages), [messages]);
  return (
    <section className="info-block chat-media" aria-label="Media and files">
      <h3>Media and files</h3>
      <p className="info-note">From the messages on this device.</p>
      {!grid.length && !files.length && <p className="info-note">No photos, videos or files yet.</p>}
      {grid.length > 0 && (
        <ul className="chat-media-grid" aria-label="Photos and videos">
          {grid.map((e) => (
            <Tile key={e.m.id} e={e} />
          ))}
        </ul>
      )}
      {files.length > 0 && (
        <ul className="chat-media-files" aria-label="Files">
          {files.map((e) => (
            <FileItem key={e.m.id} e={e} />
          ))}
        </ul>
      )}
      <ViewerHost />
      <SaveList />
    </section>
  );
}
