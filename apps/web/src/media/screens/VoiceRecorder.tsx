// Recording a voice message: hold the button (or Space or Enter on it) to record, release over it
// to send, slide away or press Escape to cancel. A recording shorter than half a second is dropped
// with a hint. The recording goes to the upload queue with its duration and waveform.
import { useEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from "react";
import { Mic } from "lucide-react";
import type { MediaEngine } from "../engine/media";
import { roundDuration, VOICE_FACTS_MS, VOICE_MIN_MS, VOICE_TOO_SHORT, voiceFileName, voiceType, waveform } from "../prepare/voice";

export const MIC_BLOCKED = "Tovel cannot use the microphone. Allow it in the browser's settings and try again.";
export const NO_RECORDER = "This browser cannot record voice messages.";
export const NO_MICROPHONE = "Tovel found no microphone. Connect one and try again.";
const VOICE_NOT_SENT = "The voice message could not be sent. Try again.";

interface Recording {
  type: string;
  stream: MediaStream | null;
  recorder: MediaRecorder | null;
  chunks: Blob[];
  startedAt: number;
  released: boolean;
}

/** Duration and waveform of a recording, within the time limit; the recording time when it does not decode. */
async function voiceFacts(file: Blob, recordedSeconds: number): Promise<{ duration: number; waveform?: number[] }> {
  const fallback = { duration: roundDuration(recordedSeconds) };
  const decode = (async () => {
    const context = new OfflineAudioContext(1, 1, 48000);
    const audio = await context.decodeAudioData(await file.arrayBuffer());
    const duration = Number.isFinite(audio.duration) && audio.duration > 0 ? roundDuration(audio.duration) : fallback.duration;
    return { duration, waveform: waveform(audio.getChannelData(0)) };
  })();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<typeof fallback>((resolve) => (timer = setTimeout(() => resolve(fallback), VOICE_FACTS_MS)));
  try {
    return await Promise.race([decode.catch(() => fallback), late]);
  } finally {
    clearTimeout(timer);
  }
}

const clock = (ms: number) => {
  const s = Math.floor(ms / 1000);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
};

/** `focus` puts the keyboard on the button (a link that opens the chat to record), so Space records. */
export function VoiceRecorder({ media, chatId, threadRoot, disabled, focus, onError, onSent }: { media: MediaEngine; chatId: string; threadRoot?: string; disabled?: boolean; focus?: boolean; onError: (text: string | null) => void; onSent?: () => void }) {
  const [phase, setPhase] = useState<"idle" | "starting" | "recording" | "sending">("idle");
  const [elapsed, setElapsed] = useState(0);
  const [hint, setHint] = useState<string | null>(null);
  const current = useRef<Recording | null>(null);
  const button = useRef<HTMLButtonElement>(null);

  const release = (r: Recording) => {
    r.stream?.getTracks().forEach((t) => t.stop());
    if (current.current === r) current.current = null;
  };

  // Leaving the chat while recording throws the recording away.
  useEffect(
    () => () => {
      const r = current.current;
      if (!r) return;
      r.released = true;
      if (r.recorder?.state === "recording") r.recorder.stop();
      release(r);
    },
    [],
  );

  useEffect(() => {
    if (focus) button.current?.focus();
  }, [focus, chatId]);

  useEffect(() => {
    if (phase !== "recording") return;
    const tick = setInterval(() => current.current && setElapsed(performance.now() - current.current.startedAt), 200);
    return () => clearInterval(tick);
  }, [phase]);

  const begin = async () => {
    if (current.current || phase === "sending") return;
    setHint(null);
    onError(null);
    const type = typeof MediaRecorder === "function" ? voiceType((t) => MediaRecorder.isTypeSupported(t)) : null;
    if (!type || !navigator.mediaDevices?.getUserMedia) {
      onError(NO_RECORDER);
      return;
    }
    const r: Recording = { type, stream: null, recorder: null, chunks: [], startedAt: 0, released: false };
    current.current = r;
    setPhase("starting");
    try {
      r.stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    } catch (error) {
      release(r);
      setPhase("idle");
      const name = error instanceof DOMException ? error.name : "";
      onError(name === "NotAllowedError" || name === "SecurityError" ? MIC_BLOCKED : name === "NotFoundError" || name === "OverconstrainedError" ? NO_MICROPHONE : NO_RECORDER);
      return;
    }
    // Let go before the microphone opened: far too short to be a message.
    if (r.released) {
      release(r);
      setPhase("idle");
      setHint(VOICE_TOO_SHORT);
      return;
    }
    const recorder = new MediaRecorder(r.stream, { mimeType: type });
    recorder.ondataavailable = (e) => e.data.size > 0 && r.chunks.push(e.data);
    r.recorder = recorder;
    recorder.start(250);
    r.startedAt = performance.now();
    setElapsed(0);
    setPhase("recording");
  };

  const finish = async (send: boolean) => {
    const r = current.current;
    if (!r || r.released) return;
    r.released = true;
    const recorder = r.recorder;
    // Still waiting for the microphone: `begin` ends it when the wait is over.
    if (!recorder) return;
    const took = performance.now() - r.startedAt;
    const stopped = new Promise<void>((resolve) => (recorder.onstop = () => resolve()));
    recorder.stop();
    await stopped;
    release(r);
    if (!send) return setPhase("idle");
    if (took < VOICE_MIN_MS) {
      setHint(VOICE_TOO_SHORT);
      return setPhase("idle");
    }
    setPhase("sending");
    try {
      const type = recorder.mimeType || r.type;
      const file = new Blob(r.chunks, { type });
      const facts = await voiceFacts(file, took / 1000);
      await media.sendAll(chatId, [{ file, kind: "voice", meta: { ...facts, mime: type, name: voiceFileName(type) } }], threadRoot ? { threadRoot } : {});
      onSent?.();
    } catch (error) {
      onError(error instanceof Error && error.message ? error.message : VOICE_NOT_SENT);
    } finally {
      setPhase("idle");
    }
  };

  const overButton = (e: PointerEvent) => {
    const box = button.current?.getBoundingClientRect();
    return !!box && e.clientX >= box.left && e.clientX <= box.right && e.clientY >= box.top && e.clientY <= box.bottom;
  };

  const recording = phase === "starting" || phase === "recording";
  return (
    <span className="voice-recorder" data-phase={phase}>
      <button
        ref={button}
        type="button"
        className={recording ? "icon-button recording" : "icon-button"}
        aria-label="Record voice message"
        title="Hold to record, release to send"
        disabled={disabled || phase === "sending"}
        onPointerDown={(e) => {
          if (e.button !== 0) return;
          e.preventDefault();
          e.currentTarget.setPointerCapture?.(e.pointerId);
          void begin();
        }}
        onPointerUp={(e) => void finish(overButton(e))}
        onPointerCancel={() => void finish(false)}
        onKeyDown={(e: KeyboardEvent) => {
          if (e.key === "Escape" && recording) {
            e.preventDefault();
            void finish(false);
          } else if ((e.key === " " || e.key === "Enter") && !e.repeat) {
            e.preventDefault();
            void begin();
          }
        }}
        onKeyUp={(e: KeyboardEvent) => {
          if (e.key === " " || e.key === "Enter") void finish(true);
        }}
        onClick={(e) => e.preventDefault()}
      >
        <Mic className="icon" aria-hidden="true" />
      </button>
      {recording && (
        <span className="voice-recording" role="status">
          <span className="voice-dot" aria-hidden="true" /> Recording {clock(elapsed)} · Release to send, slide away to cancel
        </span>
      )}
      {phase === "sending" && <span className="voice-recording" role="status">Preparing the voice message…</span>}
      {hint && !recording && (
        <span className="voice-hint" role="status">
          {hint}
        </span>
      )}
    </span>
  );
}
