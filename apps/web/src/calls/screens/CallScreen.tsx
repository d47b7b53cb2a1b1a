// The call screen of a chat (/calls/:chatId): the running call with its tiles and controls, or,
// without a call, the chat's call buttons and the outcome of the last attempt.
import { useEffect, useRef, useState } from "react";
import { useNavigate, useParams } from "react-router";
import type { Track } from "livekit-client";
import { useChatList, useSession, useSessionObject } from "../../app/context";
import { chatTitle } from "../../chat/texts";
import { avatarSize, callPhase, featuredTile, formatTalkTime, gridColumns, isBusy, OUTCOME_TEXT, outcomeOf } from "../engine/rules";
import type { CallMedia } from "../engine/types";
import { CallCancelled } from "../engine/callStore";
import { useCallRoom, useCalls, useMicOn } from "./useCalls";
import { currentRoom, setMic } from "./media/session";
import type { CallRoom, Snapshot, Tile } from "./media/callRoom";
import { e2eeSupported } from "./media/support";
import { UNSUPPORTED_BROWSER, UNSUPPORTED_DESKTOP } from "../media/problems";
import { nameOf } from "./CallLayer";

const NARROW = "(max-width: 600px)";

function VideoOf({ track, label }: { track: Track; label: string }) {
  const ref = useRef<HTMLVideoElement>(null);
  useEffect(() => {
    const element = ref.current;
    if (!element) return;
    track.attach(element);
    return () => void track.detach(element);
  }, [track]);
  return <video ref={ref} aria-label={label} autoPlay playsInline muted />;
}

function TileView({ tile, size, pin }: { tile: Tile; size: number; pin?: { pinned: boolean; toggle(): void } }) {
  const name = tile.local ? "You" : tile.name;
  return (
    <figure className={`call-tile${tile.speaking ? " speaking" : ""}`} data-identity={tile.identity} aria-label={name}>
      {tile.screen ? (
        <VideoOf track={tile.screen} label={tile.local ? "Your screen" : `${tile.name}'s screen`} />
      ) : tile.camera ? (
        <VideoOf track={tile.camera} label={tile.local ? "Your camera" : `${tile.name}'s camera`} />
      ) : (
        <span className="avatar" style={{ width: size, height: size }} aria-hidden="true">
          {name.slice(0, 1).toUpperCase()}
        </span>
      )}
      <figcaption>
        {name}
        {!tile.micOn && <span className="mark"> Muted</span>}
        {tile.handRaised && <span className="mark"> Hand raised</span>}
      </figcaption>
      {pin && (
        <button className="link" aria-pressed={pin.pinned} onClick={pin.toggle}>
          {pin.pinned ? `Stop showing ${tile.name} large` : `Show ${tile.name} large`}
        </button>
      )}
    </figure>
  );
}

const DEVICE_KINDS = [
  { kind: "audioinput", label: "Microphone" },
  { kind: "videoinput", label: "Camera" },
  { kind: "audiooutput", label: "Speaker" },
] as const;

/** Lists each kind of device when opened; a kind with nothing to choose (outputs where the page cannot pick them) is left out. */
function DeviceChooser({ room, onClose }: { room: CallRoom; onClose(): void }) {
  const [lists, setLists] = useState<{ kind: MediaDeviceKind; label: string; devices: MediaDeviceInfo[]; active: string }[] | null>(null);
  useEffect(() => {
    let live = true;
    void Promise.all(
      DEVICE_KINDS.map(async ({ kind, label }) => {
        const devices = await room.devices(kind);
        return { kind, label, devices, active: room.activeDevice(kind) ?? devices[0]?.deviceId ?? "" };
      }),
    ).then((found) => live && setLists(found.filter((l) => l.devices.length > 0)));
    return () => {
      live = false;
    };
  }, [room]);
  return (
    <div className="call-devices" role="dialog" aria-label="Devices">
      {lists === null && <p className="muted">Looking for devices</p>}
      {lists?.length === 0 && <p className="muted">No microphone, camera or speaker was found.</p>}
      {lists?.map((l) => (
        <label key={l.kind} className="field">
          <span>{l.label}</span>
          <select
            value={l.active}
            onChange={(e) => {
              const id = e.target.value;
              setLists((all) => all?.map((x) => (x.kind === l.kind ? { ...x, active: id } : x)) ?? null);
              void room.switchDevice(l.kind, id);
            }}
          >
            {l.devices.map((d, i) => (
              <option key={d.deviceId || i} value={d.deviceId}>
                {d.label || `${l.label} ${i + 1}`}
              </option>
            ))}
          </select>
        </label>
      ))}
      <button onClick={onClose}>Done</button>
    </div>
  );
}

/** How many cameras the device has, counted once a call screen shows (labels need no permission). */
function useCameraCount(): number {
  const [count, setCount] = useState(0);
  useEffect(() => {
    const media = globalThis.navigator?.mediaDevices;
    if (!media?.enumerateDevices) return;
    const count = () => void media.enumerateDevices().then((all) => setCount(all.filter((d) => d.kind === "videoinput").length), () => setCount(0));
    count();
    media.addEventListener?.("devicechange", count);
    return () => media.removeEventListener?.("devicechange", count);
  }, []);
  return count;
}

function useTalkTime(answeredAt: string | null): string | null {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (!answeredAt) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [answeredAt]);
  return answeredAt ? formatTalkTime((now - Date.parse(answeredAt)) / 1000) : null;
}

function statusLine(room: Snapshot | null): string {
  if (room?.encrypted) return "Encrypted";
  if (room?.status === "connected") return "Setting up encryption";
  if (room?.status === "reconnecting") return "Reconnecting";
  return "Connecting";
}

export function CallScreen() {
  const { id: chatId = "" } = useParams();
  const [session] = useSession();
  const [state, store] = useCalls();
  const room = useCallRoom();
  const micOn = useMicOn();
  const chats = useChatList();
  const navigate = useNavigate();
  const me = session.client?.me.id ?? "";
  const chat = chats?.chats.get(chatId);
  const active = state.active?.chatId === chatId ? state.active : null;
  const talk = useTalkTime(active?.call.answered_at ?? null);
  const narrow = globalThis.matchMedia?.(NARROW).matches ?? false;
  const desktop = useSessionObject().platform?.kind === "desktop";
  const [pinned, setPinned] = useState<string | null>(null);
  const [choosing, setChoosing] = useState(false);
  const cameras = useCameraCount();

  if (!active) return <NoCallScreen chatId={chatId} />;

  const call = active.call;
  const remote = room?.tiles.filter((t) => !t.local) ?? [];
  const mine = room?.tiles.find((t) => t.local) ?? null;
  const phase = callPhase(call, me);
  const second = talk ?? (remote.length > 0 || call.huddle ? null : isBusy(call, me) ? "On another call" : phase === "ringing" ? "Ringing" : "Calling");
  // Before anyone joins, the other members of the chat stand in as placeholders (at most 31).
  const placeholders =
    remote.length === 0 ? (chat?.members ?? []).filter((m) => m.user.id !== me).slice(0, 31) : [];
  // The grid holds the remote tiles (the own picture sits apart), so nine people use three columns.
  const n = remote.length || placeholders.length || 1;
  const big = remote.length > 1 ? featuredTile(remote, pinned) : null;
  // Pinning is for a group call with more than one other person in it.
  const pinOf = (t: Tile) => (chat?.kind !== "direct" && remote.length > 1 ? { pinned: pinned === t.identity, toggle: () => setPinned(pinned === t.identity ? null : t.identity) } : undefined);
  const r = currentRoom();
  return (
    <main className="call-screen" aria-label="Call">
      <header>
        <h1>{chat ? chatTitle(chat, me) : "Call"}</h1>
        <p className="call-status" aria-live="polite">
          {statusLine(room)}
        </p>
        {/* The talk time ticks every second, so only the words before it are read out. */}
        <p className="call-second" aria-live={talk ? "off" : "polite"}>
          {second}
        </p>
      </header>
      {room?.problem && (
        <div className="call-problem" role="alert">
          <span>{room.problem}</span>
          <button onClick={() => r?.clearProblem()}>Dismiss</button>
        </div>
      )}
      {big && (
        <div className="call-featured">
          <TileView tile={big} size={92} />
        </div>
      )}
      <div className="call-grid" style={{ gridTemplateColumns: `repeat(${gridColumns(n, narrow)}, 1fr)` }}>
        {remote.map((t) => (
          <TileView key={t.identity} tile={t} size={avatarSize(n)} pin={pinOf(t)} />
        ))}
        {placeholders.map((m) => (
          <figure key={m.user.id} className="call-tile placeholder" aria-label={m.user.display_name ?? ""}>
            <span className="avatar" style={{ width: avatarSize(n), height: avatarSize(n) }} aria-hidden="true">
              {(m.user.display_name ?? "?").slice(0, 1).toUpperCase()}
            </span>
            <figcaption>{m.user.display_name}</figcaption>
          </figure>
        ))}
      </div>
      {mine && (
        <div className="call-self">
          <TileView tile={mine} size={44} />
        </div>
      )}
      {desktop && <p className="muted">This computer plays calls through its default speaker.</p>}
      {choosing && r && <DeviceChooser room={r} onClose={() => setChoosing(false)} />}
      <nav className="call-controls" aria-label="Call controls">
        <button aria-label="Choose devices" aria-expanded={choosing} onClick={() => setChoosing(!choosing)}>
          Devices
        </button>
        {cameras > 1 && room?.cameraOn && (
          <button aria-label="Flip camera" onClick={() => void r?.flipCamera()}>
            Flip
          </button>
        )}
        <button aria-label={micOn ? "Mute microphone" : "Unmute microphone"} onClick={() => void setMic(!micOn)}>
          {micOn ? "Mute" : "Unmute"}
        </button>
        <button aria-label={room?.cameraOn ? "Turn camera off" : "Turn camera on"} onClick={() => void r?.setCamera(!room?.cameraOn)}>
          {room?.cameraOn ? "Camera off" : "Camera on"}
        </button>
        {typeof globalThis.navigator?.mediaDevices?.getDisplayMedia === "function" && (
          <button aria-label={room?.screenOn ? "Stop sharing screen" : "Share screen"} onClick={() => void r?.setScreen(!room?.screenOn)}>
            {room?.screenOn ? "Stop sharing" : "Share screen"}
          </button>
        )}
        <button aria-label={room?.handRaised ? "Lower hand" : "Raise hand"} onClick={() => void r?.setHand(!room?.handRaised)}>
          {room?.handRaised ? "Lower hand" : "Raise hand"}
        </button>
        <button aria-label="Minimise call" onClick={() => navigate(`/chats/${chatId}`)}>
          Minimise
        </button>
        <button className="danger" aria-label="End call" onClick={() => void store?.leaveCall()}>
          End
        </button>
      </nav>
    </main>
  );
}

/** Starts a call from a button, refusing where the page cannot encrypt call media. */
export function useStartCall(): { start: (chatId: string, media: CallMedia) => Promise<void>; refusal: string | null; unsupported: string | null } {
  // Test stand-ins of the session may carry no platform; that reads as a browser.
  const desktopPage = useSessionObject().platform?.kind === "desktop";
  const [, store] = useCalls();
  const navigate = useNavigate();
  const [refusal, setRefusal] = useState<string | null>(null);
  const unsupported = e2eeSupported() ? null : desktopPage ? UNSUPPORTED_DESKTOP : UNSUPPORTED_BROWSER;
  const start = async (chatId: string, media: CallMedia) => {
    if (unsupported) return setRefusal(unsupported);
    if (!store) return;
    navigate(`/calls/${chatId}`);
    await store.startCall(chatId, media).catch((e: unknown) => {
      if (e instanceof CallCancelled) return;
    });
  };
  return { start, refusal, unsupported };
}

function NoCallScreen({ chatId }: { chatId: string }) {
  const [session] = useSession();
  const [state, store] = useCalls();
  const chats = useChatList();
  const navigate = useNavigate();
  const { start, refusal } = useStartCall();
  const me = session.client?.me.id ?? "";
  const chat = chats?.chats.get(chatId);
  if (!chat) return <main className="call-screen"><h1>Call not found</h1></main>;
  const last = state.history.find((c) => c.chat_id === chatId);
  const outcome = last && last.started_by === me ? outcomeOf(last, me) : null;
  const running = state.history.find((c) => c.chat_id === chatId && !c.ended_at) ?? state.huddles[chatId];
  const dialling = state.joining === chatId;
  return (
    <main className="call-screen" aria-label="Call">
      <h1>{chatTitle(chat, me)}</h1>
      <p className="muted">Calls are end-to-end encrypted.</p>
      {dialling && <p className="call-second">Calling</p>}
      {!dialling && state.joining && <p className="call-second">Connecting</p>}
      {!dialling && outcome && <p className="call-outcome">{OUTCOME_TEXT[outcome]}</p>}
      {refusal && <p role="alert">{refusal}</p>}
      <div className="actions">
        {dialling ? (
          <button className="danger" onClick={() => store?.cancelStart()}>
            End call
          </button>
        ) : state.active ? (
          <button onClick={() => navigate(`/calls/${state.active!.chatId}`)}>Return to your call</button>
        ) : outcome && last ? (
          <>
            <button onClick={() => navigate(`/chats/${chatId}`)}>Cancel</button>
            <button className="primary" onClick={() => void start(chatId, last.media)}>
              Call again
            </button>
          </>
        ) : running ? (
          <button className="primary" onClick={() => void store?.joinCall(running.id).catch(() => undefined)}>
            Join call
          </button>
        ) : (
          <>
            <button onClick={() => void start(chatId, "voice")}>Voice call</button>
            <button onClick={() => void start(chatId, "video")}>Video call</button>
          </>
        )}
      </div>
    </main>
  );
}

export { nameOf };
