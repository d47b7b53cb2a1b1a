// A media message in the timeline: a photo tile (placeholder, then thumbnail, then the full
// picture when it comes near the screen), a video that plays in place, a voice note with its
// waveform and speed, or a file row with Save; and for an upload, its progress with Cancel, or
// why it failed with Retry.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { useSession } from "../../app/context";
import type { TimelineMessage } from "../../chat/types";
import { formatOf, UPDATE_TO_OPEN, validateDescriptor, type MediaDescriptor } from "../engine/descriptor";
import { NO_SMALLER_COPY } from "../engine/errors";
import { prepare } from "./prepare";
import type { MediaEngine } from "../engine/media";
import type { PlaybackSource } from "../engine/playback";
import { mediaOf } from "../feature";
import { documentLine } from "./chatMedia";
import { sizeText } from "./tray";
import { viewer, type Viewing } from "./viewerStore";
import "./media.css";

const NEAR_PX = 600;
const clock = (s: number) => `${Math.floor(s / 60)}:${String(Math.floor(s % 60)).padStart(2, "0")}`;
const NOOP = () => () => undefined;
const NO_SAVES: readonly never[] = [];
const noSaves = () => NO_SAVES;

export function useMedia(): MediaEngine | null {
  const [session] = useSession();
  return mediaOf(session.client);
}

export function useSaves(media: MediaEngine | null) {
  return useSyncExternalStore(media ? media.saves.subscribe : NOOP, media ? media.saves.getSnapshot : noSaves);
}

/** Whether a stored descriptor is complete enough to download (an upload echo's is not yet). */
const remote = (d: MediaDescriptor | null): d is MediaDescriptor => !!d && !!d.key && !!d.file_key;

function useObjectUrl(blob: Blob | null): string | null {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    if (!blob) return setUrl(null);
    const u = URL.createObjectURL(blob);
    setUrl(u);
    return () => URL.revokeObjectURL(u);
  }, [blob]);
  return url;
}

function Photo({ d, local, media, onOpen }: { d: MediaDescriptor; local: Blob | null; media: MediaEngine | null; onOpen: (blob: Blob) => void }) {
  const [full, setFull] = useState<Blob | null>(local);
  const [status, setStatus] = useState<string | null>(null);
  const tile = useRef<HTMLButtonElement>(null);
  const url = useObjectUrl(full);
  useEffect(() => {
    if (full || !media || !remote(d)) return;
    if (!formatOf(d)) return setStatus(UPDATE_TO_OPEN);
    const el = tile.current;
    let stopped = false;
    const load = () => {
      setStatus(d.thumbnail ? "Loading the full photo." : "Opening the photo.");
      media.download(d, (f) => !stopped && f < 1 && setStatus(`Downloading ${Math.round(f * 100)}%`)).then(
        (blob) => {
          if (stopped) return;
          setFull(blob);
          setStatus(null);
        },
        (e: unknown) => !stopped && setStatus(e instanceof Error && e.message ? e.message : "Could not open"),
      );
    };
    if (!el || typeof IntersectionObserver !== "function") {
      load();
      return () => void (stopped = true);
    }
    const seen = new IntersectionObserver((entries) => {
      if (!entries.some((e) => e.isIntersecting)) return;
      seen.disconnect();
      load();
    }, { rootMargin: `${NEAR_PX}px` });
    seen.observe(el);
    return () => {
      stopped = true;
      seen.disconnect();
    };
  }, [d, media, full]);
  const ratio = d.width && d.height ? `${d.width} / ${d.height}` : undefined;
  return (
    <button type="button" ref={tile} className="photo-tile" style={{ aspectRatio: ratio }} onClick={() => full && onOpen(full)} aria-label={d.name ? `Open ${d.name}` : "Open photo"}>
      {d.placeholder && !url && <img className="placeholder" src={d.placeholder} alt="" aria-hidden="true" />}
      {d.thumbnail && !url && <img className="thumbnail" src={d.thumbnail} alt="" aria-hidden="true" />}
      {url && <img className="full" src={url} alt={d.name ?? "Photo"} onError={() => setStatus("This photo could not be shown on this device. Save it to open it in another app.")} />}
      {status && <small className="media-status">{status}</small>}
    </button>
  );
}

function Player({ d, local, media, audio }: { d: MediaDescriptor; local: Blob | null; media: MediaEngine | null; audio: boolean }) {
  const [source, setSource] = useState<PlaybackSource | null>(null);
  const [status, setStatus] = useState<string | null>(null);
  const localUrl = useObjectUrl(local);
  useEffect(() => () => source?.release(), [source]);
  const start = () => {
    if (!media || !remote(d)) return;
    if (!formatOf(d)) return setStatus(UPDATE_TO_OPEN);
    setStatus("Opening…");
    media.playback(d, (f) => setStatus(`Downloading ${Math.round(f * 100)}%`)).then(
      (s) => {
        setSource(s);
        setStatus(null);
      },
      (e: unknown) => setStatus(e instanceof Error && e.message ? e.message : "Could not open"),
    );
  };
  const src = localUrl ?? source?.url ?? null;
  if (!src && audio) {
    return (
      <div className="voice-player">
        <button type="button" className="play" onClick={start} aria-label="Play voice message">
          ▶
        </button>
        <Waveform d={d} />
        {d.duration !== undefined && <small className="duration">{clock(d.duration)}</small>}
        {status && <small className="media-status">{status}</small>}
      </div>
    );
  }
  if (!src) {
    return (
      <div className={audio ? "voice-tile" : "video-tile"}>
        {d.thumbnail && <img className="thumbnail" src={d.thumbnail} alt="" aria-hidden="true" />}
        <button type="button" className="play" onClick={start} aria-label={audio ? "Play voice message" : "Play video"}>
          ▶
        </button>
        {d.duration !== undefined && <small className="duration">{clock(d.duration)}</small>}
        {status && <small className="media-status">{status}</small>}
      </div>
    );
  }
  // Metadata only until the user plays: the player then asks for byte ranges as it needs them,
  // and never buffers the whole decrypted file anywhere.
  return audio ? (
    <Voice d={d} src={src} />
  ) : (
    <video className="video-player" src={src} controls preload="metadata" autoPlay={!localUrl} playsInline data-mode={source?.mode ?? "local"} />
  );
}

const SPEEDS = [1, 1.5, 2];

function Voice({ d, src }: { d: MediaDescriptor; src: string }) {
  const [speed, setSpeed] = useState(0);
  const audio = useRef<HTMLAudioElement>(null);
  return (
    <div className="voice-player">
      <audio ref={audio} src={src} controls preload="metadata" autoPlay />
      <button type="button" className="speed" onClick={() => {
        const next = (speed + 1) % SPEEDS.length;
        setSpeed(next);
        if (audio.current) audio.current.playbackRate = SPEEDS[next]!;
      }}>
        {SPEEDS[speed]}×
      </button>
      <Waveform d={d} />
    </div>
  );
}

/** The descriptor's bars, or forty bars of height 30 when it has none. */
function Waveform({ d }: { d: MediaDescriptor }) {
  const bars = d.waveform?.length ? d.waveform : Array.from({ length: 40 }, () => 30);
  return (
    <span className="waveform" aria-hidden="true">
      {bars.map((h, i) => (
        <i key={i} style={{ height: `${Math.max(4, Math.min(100, h))}%` }} />
      ))}
    </span>
  );
}

function FileRow({ d, local, media }: { d: MediaDescriptor; local: Blob | null; media: MediaEngine | null }) {
  return (
    <div className="file-row">
      <span className="file-name">{d.name ?? "File"}</span>
      <small>{d.doc ? documentLine(d.doc, d.size ?? local?.size ?? 0) : sizeText(d.size ?? local?.size ?? 0)}</small>
      <button type="button" onClick={() => void media?.save(remote(d) ? d : null, local)} disabled={!media || (!remote(d) && !local)}>
        Save file
      </button>
    </div>
  );
}

function UploadLine({ m, media }: { m: TimelineMessage; media: MediaEngine | null }) {
  const u = m.upload!;
  const id = m.clientId!;
  const [smallerError, setSmallerError] = useState<string | null>(null);
  if (u.failure) {
    const name = (m.content?.media as { name?: string } | undefined)?.name ?? "Photo";
    const smaller = () => {
      setSmallerError(null);
      media
        ?.sendSmaller(id, (file) => prepare(new File([file], name, { type: file.type }), false, true))
        .catch((e: unknown) => setSmallerError(e instanceof Error && e.message ? e.message : NO_SMALLER_COPY));
    };
    return (
      <div className="upload-line failed" role="status">
        <span>{smallerError ?? u.failure}</span>
        {u.smaller && media && (
          <button type="button" onClick={smaller}>
            Send a smaller copy
          </button>
        )}
        <button type="button" onClick={() => void media?.retryUpload(id)}>
          Retry
        </button>
        <button type="button" onClick={() => void media?.cancelUpload(id)}>
          Discard
        </button>
      </div>
    );
  }
  return (
    <div className="upload-line" role="status">
      <progress max={1} value={u.progress} aria-label="Upload progress" />
      <span>{u.retrying ? "Retrying…" : u.progress >= 1 ? "Sending…" : `Uploading ${Math.round(u.progress * 100)}%`}</span>
      {u.progress < 1 && (
        <button type="button" onClick={() => void media?.cancelUpload(id)}>
          Cancel
        </button>
      )}
    </div>
  );
}

/** The attachment of a media message; `onOpen` shows a photo in the viewer. */
export function MediaBody({ m, onOpen }: { m: TimelineMessage; onOpen?: (blob: Blob, d: MediaDescriptor) => void }) {
  const media = useMedia();
  const c = m.content!;
  const d = validateDescriptor(c.media) ?? ({ ...(c.media as object), key: "", file_key: "", iv: "", sha256: "" } as MediaDescriptor);
  const local = m.upload?.localFile ?? null;
  const kind = c.kind;
  let body;
  if (kind === "photo") body = <Photo d={d} local={local} media={media} onOpen={(blob) => (onOpen ? onOpen(blob, d) : viewer.open({ blob, d }))} />;
  else if (kind === "video" || kind === "voice") body = <Player d={d} local={local} media={media} audio={kind === "voice"} />;
  else body = <FileRow d={d} local={local} media={media} />;
  return (
    <div className={`media media-${kind}`} data-kind={kind}>
      {body}
      {(kind === "photo" || kind === "video") && remote(d) && (
        <button type="button" className="link save" onClick={() => void media?.save(d, local)}>
          {kind === "photo" ? "Save photo" : "Save video"}
        </button>
      )}
      {m.upload && <UploadLine m={m} media={media} />}
    </div>
  );
}

/** The saves under way and just ended, each with its progress and a cancel. */
export function SaveList() {
  const media = useMedia();
  const saves = useSaves(media);
  if (!saves.length) return null;
  return (
    <ul className="save-list" aria-label="Saves">
      {saves.map((s) => (
        <li key={s.id} data-state={s.state}>
          <span>{s.name}</span>
          {s.state === "saving" && <progress max={s.total || 1} value={s.done} />}
          {s.state === "saved" && <span>Saved</span>}
          {s.state === "browser" && <span>Downloading in the browser</span>}
          {s.state === "failed" && <span role="alert">{s.error}</span>}
          {s.state === "saving" && (
            <button type="button" onClick={s.cancel}>
              Cancel
            </button>
          )}
        </li>
      ))}
    </ul>
  );
}

/** A video played in the viewer from its descriptor, streamed where the platform can. */
function ViewerVideo({ d, media }: { d: MediaDescriptor; media: MediaEngine | null }) {
  const [source, setSource] = useState<PlaybackSource | null>(null);
  const [status, setStatus] = useState<string | null>("Opening…");
  useEffect(() => {
    if (!media) return;
    let live = true;
    let got: PlaybackSource | null = null;
    media.playback(d, (f) => live && setStatus(`Downloading ${Math.round(f * 100)}%`)).then(
      (s) => {
        got = s;
        if (!live) return s.release();
        setSource(s);
        setStatus(null);
      },
      (e: unknown) => live && setStatus(e instanceof Error && e.message ? e.message : "Could not open"),
    );
    return () => {
      live = false;
      got?.release();
    };
  }, [d, media]);
  return (
    <>
      {source && <video className="viewer-video" src={source.url} controls preload="metadata" autoPlay playsInline data-mode={source.mode} />}
      {status && <p className="media-status" role="status">{status}</p>}
    </>
  );
}

/** A photo or a video shown large, with Save and Close. */
export function Viewer({ shown, onClose }: { shown: Viewing; onClose: () => void }) {
  const media = useMedia();
  const { blob, d } = shown;
  const url = useObjectUrl(blob ?? null);
  useEffect(() => {
    const key = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, [onClose]);
  return (
    <div className="media-viewer" role="dialog" aria-label={shown.video ? "Video" : "Photo"}>
      {shown.video ? <ViewerVideo d={d} media={media} /> : url && <img src={url} alt={d.name ?? "Photo"} />}
      <div className="viewer-actions">
        <button type="button" onClick={() => void media?.save(remote(d) ? d : null, remote(d) ? null : (blob ?? null))}>
          {shown.video ? "Save video" : "Save photo"}
        </button>
        <button type="button" onClick={onClose}>
          Close
        </button>
      </div>
    </div>
  );
}

/** The viewer of the photo or video opened last, if any. */
export function ViewerHost() {
  const shown = useSyncExternalStore(viewer.subscribe, viewer.get);
  useEffect(() => () => viewer.open(null), []);
  return shown ? <Viewer shown={shown} onClose={() => viewer.open(null)} /> : null;
}
