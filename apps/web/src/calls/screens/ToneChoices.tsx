// The sound settings: the in-app sounds switch and the message tone and ringtone every chat uses,
// and a chat's own tones in its details. Choosing a tone plays it once, through the same map the
// messages use, so what the user hears here is what they will hear.
import { useRef, useSyncExternalStore } from "react";
import { soundPrefs } from "../../app/preferences";
import type { ChatRecord } from "../../api/types";
import { chatMessageTone, chatRingtone } from "../tones/messageSounds";
import { playShort, playTone, type StopTone } from "../tones/player";
import { MESSAGE_TONES, messageToneKey, RINGTONES, ringtoneKey } from "../tones/table";

function usePref<T>(pref: { get(): T; subscribe(l: (v: T) => void): () => void }): T {
  return useSyncExternalStore((l) => pref.subscribe(l), () => pref.get());
}

const labelOf = (list: readonly { id: string; label: string }[], id: string) => list.find((t) => t.id === id)?.label ?? list[0]!.label;

/** One list of tones; with a fallback, its empty choice stands for the tone chosen in Settings. */
function ToneSelect(p: { label: string; tones: readonly { id: string; label: string }[]; value: string; fallback?: string; disabled?: boolean; onChoose(id: string): void }) {
  return (
    <label className="field">
      <span>{p.label}</span>
      <select value={p.value} disabled={p.disabled} onChange={(e) => p.onChoose(e.target.value)}>
        {p.fallback !== undefined && <option value="">{p.fallback}</option>}
        {p.tones.map((t) => (
          <option key={t.id} value={t.id}>
            {t.label}
          </option>
        ))}
      </select>
    </label>
  );
}

/** Plays a choice once; a ringtone still playing from the previous choice stops first. */
function usePreview(): { message(id: string): void; ring(id: string): void } {
  const stop = useRef<StopTone | null>(null);
  return {
    message(id) {
      const key = messageToneKey(id);
      if (key) playShort(key);
    },
    ring(id) {
      stop.current?.();
      stop.current = playTone(ringtoneKey(id));
    },
  };
}

export function SoundSettings() {
  const on = usePref(soundPrefs.sounds);
  const message = chatMessageTone(undefined, usePref(soundPrefs.messageTone));
  const ring = chatRingtone(undefined, usePref(soundPrefs.ringtone));
  const preview = usePreview();
  return (
    <section className="setting" aria-label="Sounds">
      <h2>Sounds</h2>
      <label className="switch-row">
        <input type="checkbox" checked={on} onChange={(e) => soundPrefs.sounds.set(e.target.checked)} />
        Sounds in Tovel
      </label>
      <p className="setting-hint">A tone for new messages while Tovel is open and a sound when yours are sent. Calls still ring.</p>
      <ToneSelect
        label="Message tone"
        tones={MESSAGE_TONES}
        value={message}
        onChoose={(id) => {
          soundPrefs.messageTone.set(id);
          preview.message(id);
        }}
      />
      <ToneSelect
        label="Ringtone"
        tones={RINGTONES}
        value={ring}
        onChoose={(id) => {
          soundPrefs.ringtone.set(id);
          preview.ring(id);
        }}
      />
    </section>
  );
}

/** A chat's own tones: "Default" follows the choice in Settings. */
export function ChatTones({ chat, busy, save }: { chat: ChatRecord; busy: boolean; save(patch: { message_tone?: string | null; ringtone?: string | null }): void }) {
  const globalMessage = chatMessageTone(undefined, usePref(soundPrefs.messageTone));
  const globalRing = chatRingtone(undefined, usePref(soundPrefs.ringtone));
  const preview = usePreview();
  const ownMessage = MESSAGE_TONES.some((t) => t.id === chat.message_tone) ? chat.message_tone! : "";
  const ownRing = RINGTONES.some((t) => t.id === chat.ringtone) ? chat.ringtone! : "";
  const rings = chat.kind === "direct" || chat.kind === "group";
  return (
    <>
      <ToneSelect
        label="Message tone"
        tones={MESSAGE_TONES}
        value={ownMessage}
        fallback={`Default (${labelOf(MESSAGE_TONES, globalMessage)})`}
        disabled={busy}
        onChoose={(id) => {
          save({ message_tone: id || null });
          preview.message(id || globalMessage);
        }}
      />
      {rings && (
        <ToneSelect
          label="Ringtone"
          tones={RINGTONES}
          value={ownRing}
          fallback={`Default (${labelOf(RINGTONES, globalRing)})`}
          disabled={busy}
          onChoose={(id) => {
            save({ ringtone: id || null });
            preview.ring(id || globalRing);
          }}
        />
      )}
    </>
  );
}
