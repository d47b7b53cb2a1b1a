import { describe, expect, it } from "vitest";
import { SAMPLE_RATE, synthesize, synthesizeTone } from "./synth";
import { messageToneKey, ringtoneKey, TONES, type ToneKey } from "./table";

/** The power of one frequency in a stretch of samples (Goertzel), per sample. */
function power(samples: Float32Array, from: number, to: number, freq: number): number {
  const a = Math.round(from * SAMPLE_RATE);
  const b = Math.round(to * SAMPLE_RATE);
  const w = (2 * Math.PI * freq) / SAMPLE_RATE;
  const c = 2 * Math.cos(w);
  let s1 = 0;
  let s2 = 0;
  for (let i = a; i < b; i++) {
    const s0 = samples[i]! + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (s1 * s1 + s2 * s2 - c * s1 * s2) / ((b - a) * (b - a));
}

const rms = (samples: Float32Array, from: number, to: number) => {
  let sum = 0;
  const a = Math.round(from * SAMPLE_RATE);
  const b = Math.round(to * SAMPLE_RATE);
  for (let i = a; i < b; i++) sum += samples[i]! * samples[i]!;
  return Math.sqrt(sum / (b - a));
};

describe("tone synthesizer", () => {
  it("makes every tone exactly its length, within [-1, 1], normalised tones at their peak", () => {
    for (const key of Object.keys(TONES) as ToneKey[]) {
      const tone = TONES[key];
      const samples = synthesize(key);
      expect([key, samples.length]).toEqual([key, Math.round(tone.length * SAMPLE_RATE)]);
      let max = 0;
      for (const s of samples) max = Math.max(max, Math.abs(s));
      expect(max).toBeLessThanOrEqual(1);
      if ("peak" in tone) expect(max).toBeCloseTo(0.89, 6);
      if ("fadeOut" in tone) expect(Math.abs(samples[samples.length - 1]!)).toBe(0);
    }
  });

  // Call progress cadences: [tone, frequency, windows that sound, windows that are silent].
  const cadences: [ToneKey, number, [number, number][], [number, number][]][] = [
    ["ringback", 425, [[0.01, 0.99]], [[1.01, 3.99]]],
    ["busy", 425, [[0.01, 0.24], [0.51, 0.74], [1.01, 1.24], [1.51, 1.74]], [[0.26, 0.49], [0.76, 0.99], [1.76, 1.99]]],
    ["waiting", 425, [[0.01, 0.17], [0.36, 0.52]], [[0.19, 0.34], [0.54, 4.99]]],
  ];
  it.each(cadences)("plays %s at %d Hz on its cadence", (key, freq, on, off) => {
    const samples = synthesize(key);
    for (const [a, b] of on) {
      expect(rms(samples, a, b)).toBeGreaterThan(0.1);
      // The named frequency carries the sound; a semitone off carries almost nothing.
      expect(power(samples, a, b, freq)).toBeGreaterThan(50 * power(samples, a, b, freq * 1.06));
    }
    for (const [a, b] of off) expect(rms(samples, a, b)).toBe(0);
  });

  it("glides the sent sound upwards and strikes the ringtone notes at their table times", () => {
    const sent = synthesize("sent");
    expect(power(sent, 0, 0.04, 560)).toBeGreaterThan(power(sent, 0, 0.04, 1000));
    expect(power(sent, 0.12, 0.16, 1000)).toBeGreaterThan(power(sent, 0.12, 0.16, 560));
    const call = synthesize("tovel_call");
    // The second burst's first note (783.99 Hz) begins at 1.1 s; before it the first burst has faded.
    expect(power(call, 1.1, 1.25, 783.99)).toBeGreaterThan(10 * power(call, 0.95, 1.09, 783.99));
  });

  it("drops a note that starts beyond the buffer and clamps loud notes", () => {
    const beyond = synthesizeTone({ length: 0.1, notes: [{ at: 0.2, dur: 0.1, freq: 440, gain: 1, shape: "struck" }] });
    expect(beyond.length).toBe(2400);
    expect(beyond.every((s) => s === 0)).toBe(true);
    const loud = synthesizeTone({ length: 0.1, notes: [{ at: 0, dur: 0.1, freq: 440, gain: 3, shape: "flat" }] });
    expect(Math.max(...loud)).toBe(1);
    expect(Math.min(...loud)).toBe(-1);
  });

  it("maps tone choices to tones", () => {
    expect([messageToneKey("tovel"), messageToneKey("none"), messageToneKey("glass"), messageToneKey("bogus")]).toEqual([
      "message",
      null,
      "tovel_tone_glass",
      "message",
    ]);
    expect([ringtoneKey("trill"), ringtoneKey("unknown"), ringtoneKey(null)]).toEqual(["tovel_ring_trill", "tovel_call", "tovel_call"]);
  });
});
