// Voice messages: the recording format the browser is asked for, the file's name, the shortest
// recording that is sent, and the facts that travel with it (duration and a waveform of forty bars).

/** Formats in the order they are tried; the first the platform records wins. */
export const VOICE_TYPES = ["audio/webm;codecs=opus", "audio/ogg;codecs=opus", "audio/webm", "audio/mp4"] as const;
export const VOICE_MIN_MS = 500;
export const VOICE_TOO_SHORT = "Hold to record, release to send.";
export const VOICE_FACTS_MS = 8000;
export const WAVEFORM_BARS = 40;
const BAR_FLOOR = 4;

/** The first recording format the platform supports, or null when it supports none. */
export function voiceType(supported: (type: string) => boolean): string | null {
  return VOICE_TYPES.find((t) => supported(t)) ?? null;
}

/** "Voice message." followed by the extension of the recorded format. */
export function voiceFileName(type: string): string {
  const base = type.toLowerCase().split(";")[0]!.trim();
  const ext = base === "audio/ogg" ? "ogg" : base === "audio/mp4" ? "m4a" : "webm";
  return `Voice message.${ext}`;
}

/** Seconds with one decimal. */
export const roundDuration = (seconds: number): number => Math.round(seconds * 10) / 10;

/**
 * Forty bars from the first channel's samples: the samples are cut into forty equal buckets (at
 * least one sample each), a bar is the loudest absolute sample of its bucket, and the bars are
 * scaled so the loudest is 100, rounded, never below 4. Silence gives forty bars of 4.
 */
export function waveform(samples: ArrayLike<number>): number[] {
  const bucket = Math.max(1, Math.floor(samples.length / WAVEFORM_BARS));
  const peaks: number[] = [];
  for (let bar = 0; bar < WAVEFORM_BARS; bar++) {
    let peak = 0;
    const start = bar * bucket;
    for (let i = start; i < Math.min(samples.length, start + bucket); i++) {
      const v = Math.abs(samples[i]!);
      if (v > peak) peak = v;
    }
    peaks.push(peak);
  }
  const loudest = Math.max(...peaks);
  if (!(loudest > 0)) return peaks.map(() => BAR_FLOOR);
  return peaks.map((p) => Math.max(BAR_FLOOR, Math.round((p / loudest) * 100)));
}
