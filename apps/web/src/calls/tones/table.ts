// The table every sound of the client is made from: message tones, ringtones, the short tick and
// sent sounds and the call progress tones. Nothing is decoded from a file; each tone is a few notes.

export type Shape = "struck" | "bell" | "flat";

export interface Note {
  at: number;
  dur: number;
  freq: number;
  /** End frequency of a linear glide. */
  to?: number;
  gain: number;
  shape: Shape;
  /** Relative amplitudes of the 2nd, 3rd, ... harmonics; the fundamental is 1. */
  partials?: number[];
  /** Per second; 5 when absent. */
  decay?: number;
}

export interface Tone {
  length: number;
  peak?: number;
  fadeOut?: number;
  notes: Note[];
}

const struck = (at: number, freq: number, gain: number, decay: number, dur: number): Note => ({ at, freq, gain, decay, dur, shape: "struck" });

/** Bursts of struck notes: each burst plays the frequencies `step` seconds apart. */
function bursts(starts: number[], step: number, freqs: number[], gain: number, decay: number, dur: number): Note[] {
  return starts.flatMap((b) => freqs.map((f, n) => struck(b + n * step, f, gain, decay, dur)));
}

const flat425 = (at: number, dur: number, gain: number, partials?: number[]): Note => ({ at, dur, freq: 425, gain, shape: "flat", partials });

export const TONES = {
  message: {
    length: 0.42,
    notes: [
      { at: 0, dur: 0.22, freq: 784, gain: 0.42, shape: "bell", partials: [0.18] },
      { at: 0.09, dur: 0.33, freq: 1046.5, gain: 0.46, shape: "bell", partials: [0.14] },
    ],
  },
  tick: { length: 0.08, notes: [{ at: 0, dur: 0.08, freq: 1568, gain: 0.22, shape: "bell", partials: [0.1] }] },
  sent: { length: 0.16, notes: [{ at: 0, dur: 0.16, freq: 520, to: 1040, gain: 0.3, shape: "bell" }] },
  ringback: { length: 4, notes: [flat425(0, 1, 0.32, [0.15])] },
  busy: { length: 2, notes: [0, 0.5, 1, 1.5].map((at) => flat425(at, 0.25, 0.32, [0.15])) },
  waiting: { length: 5, notes: [0, 0.35].map((at) => flat425(at, 0.18, 0.16)) },
  ended: {
    length: 0.4,
    notes: [
      { at: 0, dur: 0.14, freq: 660, gain: 0.3, shape: "flat" },
      { at: 0.16, dur: 0.22, freq: 495, gain: 0.3, shape: "bell" },
    ],
  },
  tovel_message: { length: 0.9, peak: 0.89, fadeOut: 0.02, notes: [struck(0, 659.26, 0.8, 7, 0.9), struck(0.13, 987.77, 0.7, 6, 0.77)] },
  tovel_tone_chime: {
    length: 0.8,
    peak: 0.89,
    fadeOut: 0.02,
    notes: [struck(0, 1046.5, 0.6, 8, 0.6), struck(0.09, 1318.51, 0.55, 8, 0.6), struck(0.18, 1567.98, 0.5, 6, 0.62)],
  },
  tovel_tone_drop: {
    length: 0.5,
    peak: 0.89,
    fadeOut: 0.02,
    notes: [
      { at: 0, dur: 0.12, freq: 1500, to: 650, gain: 0.7, shape: "bell" },
      { at: 0.14, dur: 0.3, freq: 1300, gain: 0.3, shape: "bell", partials: [0.1] },
    ],
  },
  tovel_tone_bloom: {
    length: 1.2,
    peak: 0.89,
    fadeOut: 0.03,
    notes: [struck(0, 440, 0.6, 3.5, 1.2), struck(0.02, 659.25, 0.45, 3.5, 1.18), struck(0.25, 880, 0.35, 4, 0.95)],
  },
  tovel_tone_glass: { length: 0.9, peak: 0.89, fadeOut: 0.02, notes: [struck(0, 2093, 0.6, 6, 0.9), struck(0.11, 2637.02, 0.45, 5, 0.79)] },
  tovel_tone_knock: { length: 0.4, peak: 0.89, fadeOut: 0.02, notes: [struck(0, 330, 0.8, 18, 0.26), struck(0.14, 330, 0.8, 18, 0.26)] },
  tovel_call: { length: 3.6, peak: 0.89, fadeOut: 0.02, notes: bursts([0, 1.1], 0.16, [783.99, 987.77, 1174.66], 0.75, 4.5, 0.9) },
  tovel_ring_marimba: {
    length: 3.2,
    peak: 0.89,
    fadeOut: 0.02,
    notes: bursts([0, 1.1], 0.15, [523.25, 659.25, 783.99, 659.25, 1046.5], 0.7, 9, 0.5),
  },
  tovel_ring_pulse: {
    length: 2.6,
    peak: 0.89,
    fadeOut: 0.02,
    notes: [0, 0.2, 0.7, 0.9].map((at, i) => ({ at, dur: 0.14, freq: i % 2 === 0 ? 880 : 1760, gain: 0.5, shape: "bell" as const, partials: [0.25] })),
  },
  tovel_ring_horizon: {
    length: 4,
    peak: 0.89,
    fadeOut: 0.03,
    notes: [587.33, 739.99, 880, 1174.66].map((f, n) => struck(n * 0.35, f, 0.55, 2.5, 1.6)),
  },
  tovel_ring_trill: {
    length: 3,
    peak: 0.89,
    fadeOut: 0.02,
    notes: [0, 1.2].flatMap((b) =>
      Array.from({ length: 16 }, (_, n) => ({ at: b + n * 0.05, dur: 0.05, freq: n % 2 === 0 ? 1046.5 : 1318.51, gain: 0.4, shape: "flat" as const, partials: [0.2] })),
    ),
  },
} satisfies Record<string, Tone>;

export type ToneKey = keyof typeof TONES;

export const MESSAGE_TONES = [
  { id: "tovel", label: "Tovel", tone: "tovel_message" },
  { id: "chime", label: "Chime", tone: "tovel_tone_chime" },
  { id: "drop", label: "Drop", tone: "tovel_tone_drop" },
  { id: "bloom", label: "Bloom", tone: "tovel_tone_bloom" },
  { id: "glass", label: "Glass", tone: "tovel_tone_glass" },
  { id: "knock", label: "Knock", tone: "tovel_tone_knock" },
  { id: "none", label: "None", tone: null },
] as const;

export const RINGTONES = [
  { id: "tovel", label: "Tovel", tone: "tovel_call" },
  { id: "marimba", label: "Marimba", tone: "tovel_ring_marimba" },
  { id: "pulse", label: "Pulse", tone: "tovel_ring_pulse" },
  { id: "horizon", label: "Horizon", tone: "tovel_ring_horizon" },
  { id: "trill", label: "Trill", tone: "tovel_ring_trill" },
] as const;

/**
 * The tone a message sound plays for a message tone id. The default id plays the short two-note
 * bell (`message`), not `tovel_message`, whose name identifies the tone outside the web client;
 * the settings preview uses this same map, so what the user hears there is what messages play.
 */
export function messageToneKey(id: string | null | undefined): ToneKey | null {
  if (id === "none") return null;
  if (id === "tovel") return "message";
  const found = MESSAGE_TONES.find((t) => t.id === id);
  return found?.tone ?? "message";
}

/** The ringtone for an id; an unknown id rings with the default. */
export function ringtoneKey(id: string | null | undefined): ToneKey {
  return RINGTONES.find((t) => t.id === id)?.tone ?? "tovel_call";
}
