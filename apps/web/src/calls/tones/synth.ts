// Synthesis of one tone of the table into samples: 24 kHz, mono, 32-bit float. Pure arithmetic, so
// the same numbers come out under Node, in a page and in an offline audio context.
import { TONES, type Note, type Tone, type ToneKey } from "./table";

export const SAMPLE_RATE = 24_000;
const RAMP_S = 0.006;
const TAU = 2 * Math.PI;

function addStruck(out: Float32Array, start: number, count: number, note: Note): void {
  const decay = note.decay ?? 5;
  for (let l = 0; l < count; l++) {
    const t = l / SAMPLE_RATE;
    const d = Math.min(1, t / RAMP_S, (note.dur - t) / RAMP_S);
    const x = TAU * note.freq * t;
    const body =
      Math.sin(x) + 0.28 * Math.sin(2 * x) * Math.exp(-1.5 * decay * t) + 0.08 * Math.sin(3 * x) * Math.exp(-2.5 * decay * t);
    out[start + l]! += (note.gain * d * Math.exp(-decay * t) * body) / 1.36;
  }
}

function addVoiced(out: Float32Array, start: number, count: number, note: Note): void {
  const amplitudes = [1, ...(note.partials ?? [])];
  let phase = 0;
  for (let l = 0; l < count; l++) {
    const t = l / SAMPLE_RATE;
    const d = Math.min(1, t / RAMP_S, (note.dur - t) / RAMP_S);
    const envelope = note.shape === "bell" ? Math.exp((-5 * t) / note.dur) : 1;
    const freq = note.to === undefined ? note.freq : note.freq + ((note.to - note.freq) * t) / note.dur;
    phase += (TAU * freq) / SAMPLE_RATE;
    let sum = 0;
    for (let k = 0; k < amplitudes.length; k++) sum += amplitudes[k]! * Math.sin((k + 1) * phase);
    out[start + l]! += note.gain * d * envelope * sum;
  }
}

/** The samples of a tone definition; always exactly round(length × 24000) of them. */
export function synthesizeTone(tone: Tone): Float32Array {
  const length = Math.round(tone.length * SAMPLE_RATE);
  const out = new Float32Array(length);
  for (const note of tone.notes) {
    const start = Math.round(note.at * SAMPLE_RATE);
    // A note that starts beyond the end contributes nothing.
    const count = Math.min(Math.round(note.dur * SAMPLE_RATE), length - start);
    if (count <= 0) continue;
    if (note.shape === "struck") addStruck(out, start, count, note);
    else addVoiced(out, start, count, note);
  }
  if (tone.fadeOut) {
    const n = Math.round(tone.fadeOut * SAMPLE_RATE);
    for (let i = 0; i < n && i < length; i++) out[length - 1 - i]! *= i / n;
  }
  if (tone.peak !== undefined) {
    let max = 0;
    for (const s of out) max = Math.max(max, Math.abs(s));
    const scale = max > 0 ? tone.peak / max : 1;
    for (let i = 0; i < length; i++) out[i]! *= scale;
  }
  for (let i = 0; i < length; i++) out[i] = Math.max(-1, Math.min(1, out[i]!));
  return out;
}

export const synthesize = (key: ToneKey): Float32Array => synthesizeTone(TONES[key]);
