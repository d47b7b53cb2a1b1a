// Plays synthesized tones through Web Audio. Short sounds share one context that is suspended a
// few seconds after the last one; long and looping tones (ringtones, call progress tones) each get
// a context of their own that closes when they stop. Audio failures never reach the user: a
// refused or missing audio context simply means no sound.
import { SAMPLE_RATE, synthesize } from "./synth";
import type { ToneKey } from "./table";

type AudioContextCtor = new (options?: AudioContextOptions) => AudioContext;

const SUSPEND_AFTER_MS = 3000;

function contextClass(): AudioContextCtor | null {
  const g = globalThis as { AudioContext?: AudioContextCtor; webkitAudioContext?: AudioContextCtor };
  return g.AudioContext ?? g.webkitAudioContext ?? null;
}

function bufferOf(context: BaseAudioContext, key: ToneKey): AudioBuffer {
  const samples = synthesize(key);
  const buffer = context.createBuffer(1, samples.length, SAMPLE_RATE);
  buffer.copyToChannel(samples as Float32Array<ArrayBuffer>, 0);
  return buffer;
}

let shared: AudioContext | null = null;
let suspendTimer: ReturnType<typeof setTimeout> | null = null;
const cache = new Map<ToneKey, AudioBuffer>();

function sharedContext(): AudioContext | null {
  if (shared) return shared;
  const Ctor = contextClass();
  if (!Ctor) return null;
  try {
    shared = new Ctor();
  } catch {
    return null;
  }
  return shared;
}

/** A short sound (message, tick, sent), played once. */
export function playShort(key: ToneKey): void {
  const context = sharedContext();
  if (!context) return;
  try {
    void context.resume().catch(() => undefined);
    let buffer = cache.get(key);
    if (!buffer) {
      buffer = bufferOf(context, key);
      cache.set(key, buffer);
    }
    const source = context.createBufferSource();
    source.buffer = buffer;
    source.connect(context.destination);
    source.start();
    if (suspendTimer) clearTimeout(suspendTimer);
    suspendTimer = setTimeout(() => void context.suspend().catch(() => undefined), SUSPEND_AFTER_MS);
  } catch {
    // No sound, and nothing to tell the user.
  }
}

/**
 * Lets later sounds play without a gesture: the first pointer or key press resumes the shared
 * context and suspends it again at once.
 */
export function unlockAudioOnFirstGesture(target: Pick<Window, "addEventListener" | "removeEventListener">): void {
  const unlock = () => {
    target.removeEventListener("pointerdown", unlock);
    target.removeEventListener("keydown", unlock);
    const context = sharedContext();
    if (context) void context.resume().then(() => context.suspend()).catch(() => undefined);
  };
  target.addEventListener("pointerdown", unlock);
  target.addEventListener("keydown", unlock);
}

export type StopTone = () => void;

/** A long or looping tone in a context of its own. `onEnd` runs exactly once, however it stops. */
export function playTone(key: ToneKey, options: { loop?: boolean; onEnd?: () => void } = {}): StopTone {
  let ended = false;
  const finish = (context: AudioContext | null) => {
    if (ended) return;
    ended = true;
    if (context) void context.close().catch(() => undefined);
    options.onEnd?.();
  };
  const Ctor = contextClass();
  let context: AudioContext | null = null;
  try {
    if (!Ctor) throw new Error("no Web Audio");
    context = new Ctor();
    void context.resume().catch(() => undefined);
    const source = context.createBufferSource();
    source.buffer = bufferOf(context, key);
    source.loop = options.loop === true;
    source.connect(context.destination);
    const own = context;
    source.onended = () => finish(own);
    source.start();
  } catch {
    finish(context);
    return () => undefined;
  }
  const own = context;
  return () => finish(own);
}
