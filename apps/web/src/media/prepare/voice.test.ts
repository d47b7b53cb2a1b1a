// Voice message facts: the forty bars of the waveform, the recording format asked for and the
// file's name.
import { describe, expect, test } from "vitest";
import { voiceFileName, voiceType, waveform } from "./voice";

describe("waveform", () => {
  test("each bar is its bucket's loudest sample, scaled to 100, never below 4", () => {
    // 400 samples, ten per bucket: bucket i peaks at i / 40 (negative in odd buckets).
    const samples = new Float32Array(400);
    for (let bar = 0; bar < 40; bar++) samples[bar * 10 + (bar % 10)] = ((bar % 2 ? -1 : 1) * (bar + 1)) / 40;
    const bars = waveform(samples);
    expect(bars).toHaveLength(40);
    expect(bars[39]).toBe(100);
    expect(bars[19]).toBe(50);
    expect(bars[0]).toBe(4); // 2.5 rounds to 3, lifted to the floor
    expect(bars[1]).toBe(5);
  });

  test.each([
    ["silence", new Float32Array(1000), Array(40).fill(4)],
    ["no samples", new Float32Array(0), Array(40).fill(4)],
    ["fewer samples than bars", Float32Array.from([0.5, -1]), [50, 100, ...Array(38).fill(4)]],
  ])("%s", (_, samples, expected) => {
    expect(waveform(samples)).toEqual(expected);
  });

  test("samples past forty equal buckets are not counted", () => {
    const samples = new Float32Array(81);
    samples[80] = 1; // the 81st sample is outside 40 buckets of 2
    samples[0] = 0.5;
    expect(waveform(samples)[0]).toBe(100);
    expect(waveform(samples)[39]).toBe(4);
  });
});

describe("recording format", () => {
  test.each([
    [["audio/webm;codecs=opus", "audio/mp4"], "audio/webm;codecs=opus", "Voice message.webm"],
    [["audio/ogg;codecs=opus"], "audio/ogg;codecs=opus", "Voice message.ogg"],
    [["audio/mp4"], "audio/mp4", "Voice message.m4a"],
  ])("supported %j: records %s as %s", (supported, type, name) => {
    expect(voiceType((t) => supported.includes(t))).toBe(type);
    expect(voiceFileName(type)).toBe(name);
  });

  test("no supported format", () => {
    expect(voiceType(() => false)).toBeNull();
  });
});
