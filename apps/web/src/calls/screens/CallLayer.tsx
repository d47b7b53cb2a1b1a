// What calls put over every signed-in screen: the incoming-call dialog (or the call-waiting panel),
// the bar that leads back to a running call, the call's failure alert, the tones, the host's
// in-call flag and system ring, and the media session that follows the active call.
import { useEffect, useRef, useState } from "react";
import { useLocation, useNavigate } from "react-router";
import { useChatList, useSession, useSessionObject } from "../../app/context";
import { chatTitle } from "../../chat/texts";
import type { ChatRecord } from "../../api/types";
import { callPhase } from "../engine/rules";
import type { CallRecord } from "../engine/types";
import { playTone, unlockAudioOnFirstGesture, type StopTone } from "../tones/player";
import { ringtoneKey, type ToneKey } from "../tones/table";
import { chatRingtone } from "../tones/messageSounds";
import { soundPrefs } from "../../app/preferences";
import { useMessageSounds } from "./useMessageSounds";
import { useCallRoom, useCalls, useMicOn } from "./useCalls";
import { setMic, syncRoom } from "./media/session";
import { e2eeSupported } from "./media/support";
import { UNSUPPORTED_BROWSER, UNSUPPORTED_DESKTOP } from "../media/problems";
import { announce } from "../../app/Announcer";
import "./calls.css";

const kindWord = (call: CallRecord) => (call.media === "video" ? "video call" : "voice call");

export function nameOf(chat: ChatRecord | undefined, userId: string): string {
  return chat?.members?.find((m) => m.user.id === userId)?.user.display_name || "Someone";
}

/** Loops a tone while `key` is set; a new key replaces the old tone. */
function useLoop(key: ToneKey | null): void {
  useEffect(() => {
    if (!key) return;
    const stop = playTone(key, { loop: true });
    return stop;
  }, [key]);
}

export function CallLayer() {
  const [session] = useSession();
  const [state, store] = useCalls();
  const room = useCallRoom();
  const micOn = useMicOn();
  const chats = useChatList();
  const navigate = useNavigate();
  const location = useLocation();
  const me = session.client?.me.id ?? "";
  const platform = useSessionObject().platform;
  const place = platform?.kind === "desktop" ? "desktop" : "browser";
  const { active, incoming } = state;

  useEffect(() => unlockAudioOnFirstGesture(globalThis as unknown as Window), []);
  useMessageSounds();

  // A page that goes away during a call leaves it at once, so the others are not left waiting for
  // the media server to notice the silence.
  useEffect(() => {
    if (!store) return;
    const exit = () => store.leaveOnExit();
    globalThis.addEventListener?.("pagehide", exit);
    return () => globalThis.removeEventListener?.("pagehide", exit);
  }, [store]);

  // The media session follows the active call.
  useEffect(() => {
    if (!store) return;
    syncRoom(active, place, {}, (text) => void store.mediaFailed(text));
  }, [active?.call.id, store]);

  // The host holds update restarts back while a call runs or is being joined.
  const inCall = !!active || !!state.joining;
  useEffect(() => {
    platform?.setInCall?.(inCall);
  }, [inCall]);

  // Tones: the ringtone (the ringing chat's own, else the global one) or the waiting tone while a
  // call rings here, ringback while an outgoing call rings the others, and an end tone when the
  // active call goes away.
  const ringingChat = incoming ? chats?.chats.get(incoming.chat_id) : undefined;
  const ringing = incoming && !active ? ringtoneKey(chatRingtone(ringingChat, soundPrefs.ringtone.get())) : null;
  const waiting = incoming && active ? "waiting" : null;
  const othersJoined = (room?.tiles.length ?? 0) > 1;
  const phase = active ? callPhase(active.call, me) : null;
  const ringback = active && active.outgoing && !active.call.huddle && (phase === "calling" || phase === "ringing") && !othersJoined;
  useLoop(ringing ?? waiting ?? (ringback ? "ringback" : null));
  const lastActive = useRef<string | null>(null);
  useEffect(() => {
    const previous = lastActive.current;
    lastActive.current = active?.call.id ?? null;
    if (!previous || active) return;
    let stop: StopTone = () => undefined;
    const tone = store?.wasBusy(previous) ? "busy" : "ended";
    stop = playTone(tone);
    const safety = setTimeout(stop, (tone === "busy" ? 2 : 0.4) * 1000 + 1500);
    return () => clearTimeout(safety);
  }, [active?.call.id]);

  // On the desktop the system rings while the window is hidden or not focused.
  const chat = incoming ? chats?.chats.get(incoming.chat_id) : undefined;
  useEffect(() => {
    if (!incoming || incoming.huddle || active || !platform?.ring) return;
    const hidden = globalThis.document?.hidden || !globalThis.document?.hasFocus();
    if (!hidden) return;
    const direct = chat?.kind === "direct";
    const caller = nameOf(chat, incoming.started_by);
    platform.ring(direct ? caller : chat ? chatTitle(chat, me) : "Tovel", direct ? `Incoming ${kindWord(incoming)}` : `${caller} started a ${kindWord(incoming)}`);
    return () => platform.stopRing?.();
  }, [incoming?.id, !!active]);

  // A call that rings here is read out at once, whatever the reader was doing; one that ends is
  // said after it.
  useEffect(() => {
    if (!incoming) return;
    const caller = nameOf(chat, incoming.started_by);
    announce(active ? `Call waiting from ${caller}` : chat && chat.kind !== "direct" ? `${caller} is starting a group ${kindWord(incoming)} in ${chatTitle(chat, me)}` : `Incoming ${kindWord(incoming)} from ${caller}`, true);
  }, [incoming?.id]);
  const hadActive = useRef(false);
  useEffect(() => {
    if (active) hadActive.current = true;
    else if (hadActive.current) {
      hadActive.current = false;
      announce("Call ended");
    }
  }, [!!active]);

  const [refusal, setRefusal] = useState<string | null>(null);
  const answer = async (endFirst: boolean) => {
    if (!incoming || !store) return;
    if (!e2eeSupported()) {
      setRefusal(place === "desktop" ? UNSUPPORTED_DESKTOP : UNSUPPORTED_BROWSER);
      return;
    }
    if (endFirst) await store.leaveCall();
    const joined = await store.joinCall(incoming.id).catch(() => null);
    if (joined) navigate(`/calls/${joined.chatId}`);
  };

  const onCallScreen = active && location.pathname === `/calls/${active.chatId}`;
  const activeChat = active ? chats?.chats.get(active.chatId) : undefined;
  const group = chat && chat.kind !== "direct";
  return (
    <>
      {incoming && !active && (
        <div className="call-incoming" role="dialog" aria-label="Incoming call">
          <strong>{group && chat ? chatTitle(chat, me) : nameOf(chat, incoming.started_by)}</strong>
          <p>{group ? `${nameOf(chat, incoming.started_by)} is starting a group ${kindWord(incoming)}` : `Incoming ${kindWord(incoming)}`}</p>
          <p className="muted">End-to-end encrypted</p>
          {refusal && <p role="alert">{refusal}</p>}
          <div className="actions">
            <button onClick={() => void store?.declineCall(incoming.id)}>Decline</button>
            <button className="primary" onClick={() => void answer(false)}>
              Accept
            </button>
          </div>
        </div>
      )}
      {incoming && active && (
        <div className="call-incoming compact" role="dialog" aria-label="Call waiting">
          <strong>Call waiting from {nameOf(chat, incoming.started_by)}</strong>
          <p>{incoming.media === "video" ? "Video call waiting" : "Voice call waiting"}</p>
          <div className="actions">
            <button onClick={() => void store?.declineCall(incoming.id)}>Decline</button>
            <button className="primary" onClick={() => void answer(true)}>
              End call and answer
            </button>
          </div>
        </div>
      )}
      {active && !onCallScreen && (
        <div className="call-return" role="region" aria-label="Call">
          <button className="link" onClick={() => navigate(`/calls/${active.chatId}`)}>
            Return to the call with {activeChat ? chatTitle(activeChat, me) : "your chat"}
          </button>
          <button onClick={() => void setMic(!micOn)}>{micOn ? "Mute microphone" : "Unmute microphone"}</button>
          <button className="danger" onClick={() => void store?.leaveCall()}>
            End call
          </button>
        </div>
      )}
      {state.error && (
        <div className="call-error" role="alert">
          <span>{state.error}</span>
          <button onClick={() => store?.clearError()}>Dismiss</button>
        </div>
      )}
    </>
  );
}
