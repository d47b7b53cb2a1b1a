// The media session of one call: a LiveKit room whose audio and video are encrypted end to end
// with the call key before any of it is sent. The media server only ever relays ciphertext.
import {
  ConnectionState,
  ExternalE2EEKeyProvider,
  LocalTrack,
  LocalVideoTrack,
  Room,
  RoomEvent,
  Track,
  TrackEvent,
  type LocalTrackPublication,
  VideoPresets,
  type Participant,
  type RemoteTrack,
  type RemoteTrackPublication,
  type RemoteParticipant,
} from "livekit-client";
import { callKeyBytes, FRAME_KEY_BITS } from "../../media/e2ee";
import { e2eeSupported } from "./support";
import { CONNECT_FAILED, deviceProblem, isDenied, KEY_MISMATCH, screenProblem, undecodable, UNSUPPORTED_BROWSER, type Place } from "../../media/problems";

export const HAND_TOPIC = "tovel.hand";

export type Status = "connecting" | "connected" | "reconnecting" | "disconnected";

export interface Tile {
  identity: string;
  name: string;
  local: boolean;
  speaking: boolean;
  micOn: boolean;
  cameraOn: boolean;
  handRaised: boolean;
  camera: Track | null;
  screen: Track | null;
}

export interface Snapshot {
  status: Status;
  encrypted: boolean;
  tiles: Tile[];
  micOn: boolean;
  cameraOn: boolean;
  screenOn: boolean;
  handRaised: boolean;
  problem: string | null;
  problemDenied: boolean;
}

export interface ConnectOptions {
  url: string;
  token: string;
  key: string;
  video: boolean;
  micOn?: boolean;
  /** ICE servers for the peer connection; none by default, so nothing beyond the media server is asked. */
  iceServers?: RTCIceServer[];
}


const EMPTY: Snapshot = {
  status: "connecting",
  encrypted: false,
  tiles: [],
  micOn: true,
  cameraOn: false,
  screenOn: false,
  handRaised: false,
  problem: null,
  problemDenied: false,
};

const STATS_EVERY_MS = 2000;

export class CallRoom {
  private snapshot: Snapshot = EMPTY;
  private readonly listeners = new Set<(s: Snapshot) => void>();
  private room: Room | null = null;
  private closed = false;
  private starting = true;
  private wantMic = true;
  private wantCamera = false;
  private readonly hands = new Set<string>();
  private readonly audio = new Map<string, HTMLMediaElement>();
  private readonly received = new Map<string, { packets: number; frames: number }>();
  private undecodableFrom = new Set<string>();
  private statsTimer: ReturnType<typeof setInterval> | null = null;

  constructor(private readonly place: Place) {}

  getSnapshot = (): Snapshot => this.snapshot;

  subscribe = (listener: (s: Snapshot) => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(changes: Partial<Snapshot>): void {
    this.snapshot = { ...this.snapshot, ...changes };
    for (const l of [...this.listeners]) l(this.snapshot);
  }

  private problem(text: string, denied = false): void {
    this.set({ problem: text, problemDenied: denied });
  }

  clearProblem(): void {
    this.set({ problem: null, problemDenied: false });
  }

  async connect(options: ConnectOptions): Promise<void> {
    if (!e2eeSupported()) throw new Error(UNSUPPORTED_BROWSER);
    const keyBytes = callKeyBytes(options.key);
    if (!keyBytes) throw new Error(CONNECT_FAILED);
    this.wantMic = options.micOn ?? true;
    this.wantCamera = options.video;
    this.set({ micOn: this.wantMic, cameraOn: this.wantCamera });

    const keyProvider = new ExternalE2EEKeyProvider({ keySize: FRAME_KEY_BITS });
    await keyProvider.setKey(keyBytes);
    const worker = new Worker(new URL("livekit-client/e2ee-worker", import.meta.url), { type: "module" });
    const room = new Room({
      adaptiveStream: true,
      dynacast: true,
      audioCaptureDefaults: { echoCancellation: true, noiseSuppression: true, autoGainControl: true, voiceIsolation: true, channelCount: 1 },
      publishDefaults: { audioPreset: { maxBitrate: 48_000 }, dtx: true, red: true, forceStereo: false, stopMicTrackOnMute: false },
      videoCaptureDefaults: { resolution: VideoPresets.h720.resolution },
      encryption: { keyProvider, worker },
    });
    this.room = room;
    this.attach(room);
    // Encryption is on before the connection exists, so not one frame leaves in the clear.
    await (room as unknown as { setE2EEEnabled(on: boolean): Promise<void> }).setE2EEEnabled(true);
    await room.connect(options.url, options.token, { rtcConfig: { iceServers: options.iceServers ?? [] } });
    if (this.closed) {
      await room.disconnect();
      return;
    }
    this.refresh();
    await this.applyWanted();
    this.starting = false;
    await room.startAudio().catch(() => undefined);
    this.statsTimer = setInterval(() => void this.checkReception(), STATS_EVERY_MS);
  }

  /** Brings mic and camera to what is wanted, again while the wish changed meanwhile. */
  private async applyWanted(): Promise<void> {
    let first = true;
    for (;;) {
      const mic = this.wantMic;
      const camera = this.wantCamera;
      await this.applyMic(mic);
      if (!first || camera) await this.applyCamera(camera);
      first = false;
      if (mic === this.wantMic && camera === this.wantCamera) return;
    }
  }

  private async applyMic(on: boolean): Promise<void> {
    const room = this.room;
    if (!room) return;
    try {
      await room.localParticipant.setMicrophoneEnabled(on);
      if (this.snapshot.problem?.includes("microphone")) this.clearProblem();
    } catch (error) {
      this.problem(deviceProblem("microphone", error, this.place), isDenied(error));
    }
    this.refresh();
  }

  private async applyCamera(on: boolean): Promise<void> {
    const room = this.room;
    if (!room) return;
    try {
      await room.localParticipant.setCameraEnabled(on);
      if (this.snapshot.problem?.includes("camera")) this.clearProblem();
    } catch (error) {
      this.problem(deviceProblem("camera", error, this.place), isDenied(error));
    }
    this.refresh();
  }

  async setMic(on: boolean): Promise<void> {
    this.wantMic = on;
    if (this.starting) return this.set({ micOn: on });
    await this.applyMic(on);
  }

  async setCamera(on: boolean): Promise<void> {
    this.wantCamera = on;
    if (this.starting) return this.set({ cameraOn: on });
    await this.applyCamera(on);
  }

  async setScreen(on: boolean): Promise<void> {
    if (!this.room) return;
    try {
      await this.room.localParticipant.setScreenShareEnabled(on);
    } catch (error) {
      this.problem(screenProblem(error, this.place));
    }
    this.refresh();
  }

  async setHand(raised: boolean): Promise<void> {
    this.set({ handRaised: raised });
    await this.sendHand();
    this.refresh();
  }

  private async sendHand(): Promise<void> {
    const room = this.room;
    if (!room || room.state !== ConnectionState.Connected) return;
    const body = new TextEncoder().encode(JSON.stringify({ raised: this.snapshot.handRaised }));
    await room.localParticipant.publishData(body, { reliable: true, topic: HAND_TOPIC }).catch(() => undefined);
  }

  /** The camera in use, when it is on. */
  private cameraTrack(): LocalVideoTrack | null {
    const track = this.room?.localParticipant.getTrackPublication(Track.Source.Camera)?.track;
    return track instanceof LocalVideoTrack ? track : null;
  }

  /**
   * Moves the picture to the next camera. Phones name their cameras by the way they face; a
   * computer's cameras usually face nowhere in particular, so the next device in the list is the
   * flip that works on both.
   */
  async flipCamera(): Promise<void> {
    const track = this.cameraTrack();
    if (!track) return;
    const cameras = await this.devices("videoinput");
    if (cameras.length < 2) return;
    const current = this.activeDevice("videoinput") ?? track.mediaStreamTrack.getSettings().deviceId;
    const at = cameras.findIndex((c) => c.deviceId === current);
    const next = cameras[(at + 1) % cameras.length]!;
    await this.switchDevice("videoinput", next.deviceId);
    this.refresh();
  }

  /** Restarts a camera the system stopped (another app took it, a cable came out), unless the user turned it off. */
  async reviveCamera(): Promise<void> {
    const track = this.cameraTrack();
    if (!track || !this.wantCamera || this.closed) return;
    try {
      await track.restartTrack();
      if (this.snapshot.problem?.includes("camera")) this.clearProblem();
    } catch (error) {
      this.problem(deviceProblem("camera", error, this.place), isDenied(error));
    }
    this.refresh();
  }

  /** Local devices of a kind; no outputs where the page cannot choose where sound goes. */
  async devices(kind: MediaDeviceKind): Promise<MediaDeviceInfo[]> {
    if (kind === "audiooutput" && typeof (globalThis.HTMLMediaElement?.prototype as { setSinkId?: unknown } | undefined)?.setSinkId !== "function") return [];
    try {
      return await Room.getLocalDevices(kind, false);
    } catch {
      return [];
    }
  }

  activeDevice(kind: MediaDeviceKind): string | undefined {
    return this.room?.getActiveDevice(kind);
  }

  async switchDevice(kind: MediaDeviceKind, deviceId: string): Promise<void> {
    try {
      await this.room?.switchActiveDevice(kind, deviceId);
      const device = kind === "audioinput" ? "microphone" : kind === "videoinput" ? "camera" : null;
      if (device && this.snapshot.problem?.includes(device)) this.clearProblem();
      this.refresh();
    } catch (error) {
      if (kind === "audioinput") this.problem(deviceProblem("microphone", error, this.place), isDenied(error));
      if (kind === "videoinput") this.problem(deviceProblem("camera", error, this.place), isDenied(error));
    }
  }

  private attach(room: Room): void {
    const refresh = () => this.refresh();
    for (const event of [
      RoomEvent.ParticipantConnected,
      RoomEvent.TrackPublished,
      RoomEvent.TrackUnpublished,
      RoomEvent.TrackMuted,
      RoomEvent.TrackUnmuted,
      RoomEvent.LocalTrackPublished,
      RoomEvent.LocalTrackUnpublished,
      RoomEvent.ActiveSpeakersChanged,
      RoomEvent.ParticipantEncryptionStatusChanged,
      RoomEvent.ConnectionStateChanged,
      RoomEvent.SignalReconnecting,
      RoomEvent.Reconnecting,
      RoomEvent.Reconnected,
    ]) {
      room.on(event, refresh);
    }
    room.on(RoomEvent.ParticipantConnected, () => {
      if (this.snapshot.handRaised) void this.sendHand();
    });
    room.on(RoomEvent.LocalTrackPublished, (pub: LocalTrackPublication) => {
      if (pub.source === Track.Source.Camera) pub.track?.on(TrackEvent.Ended, () => void this.reviveCamera());
    });
    room.on(RoomEvent.ParticipantDisconnected, (p: RemoteParticipant) => {
      this.hands.delete(p.identity);
      this.refresh();
    });
    room.on(RoomEvent.TrackSubscribed, (track: RemoteTrack, _pub: RemoteTrackPublication, p: RemoteParticipant) => {
      if (track.kind === Track.Kind.Audio) {
        const element = track.attach();
        element.hidden = true;
        document.body.appendChild(element);
        this.audio.set(`${p.identity}:${track.sid}`, element);
      }
      this.refresh();
    });
    room.on(RoomEvent.TrackUnsubscribed, (track: RemoteTrack, _pub: RemoteTrackPublication, p: RemoteParticipant) => {
      const key = `${p.identity}:${track.sid}`;
      const element = this.audio.get(key);
      if (element) {
        track.detach(element);
        element.remove();
        this.audio.delete(key);
      }
      this.refresh();
    });
    room.on(RoomEvent.DataReceived, (payload: Uint8Array, participant?: RemoteParticipant, _kind?: unknown, topic?: string) => {
      if (topic !== HAND_TOPIC || !participant) return;
      try {
        const message = JSON.parse(new TextDecoder().decode(payload)) as { raised?: unknown };
        if (typeof message.raised !== "boolean") return;
        if (message.raised) this.hands.add(participant.identity);
        else this.hands.delete(participant.identity);
        this.refresh();
      } catch {
        // Malformed data is ignored.
      }
    });
    room.on(RoomEvent.MediaDevicesError, (error: Error) => this.problem(deviceProblem("microphone", error, this.place), isDenied(error)));
    room.on(RoomEvent.EncryptionError, (_error: Error, participant?: Participant) => {
      if (participant && !participant.isLocal) this.keyMismatch(participant.identity);
    });
    room.on(RoomEvent.Disconnected, () => {
      this.removeAudio();
      this.set({ status: "disconnected" });
    });
  }

  private keyMismatch(identity: string): void {
    this.undecodableFrom.add(identity);
    if (this.snapshot.problem !== KEY_MISMATCH) this.problem(KEY_MISMATCH);
    this.refresh();
  }

  /** Compares each remote video track's packets with its decoded frames since the last look. */
  private async checkReception(): Promise<void> {
    const room = this.room;
    if (!room || this.closed) return;
    for (const participant of room.remoteParticipants.values()) {
      for (const pub of participant.videoTrackPublications.values()) {
        const track = pub.track;
        if (!track || !pub.isSubscribed || pub.isMuted) continue;
        const report = await track.receiver?.getStats().catch(() => null);
        if (!report) continue;
        let now: { packets: number; frames: number } | null = null;
        report.forEach((s: { type?: string; packetsReceived?: number; framesDecoded?: number }) => {
          if (s.type === "inbound-rtp") now = { packets: s.packetsReceived ?? 0, frames: s.framesDecoded ?? 0 };
        });
        if (!now) continue;
        const key = `${participant.identity}:${pub.trackSid}`;
        if (undecodable(this.received.get(key), now)) this.keyMismatch(participant.identity);
        this.received.set(key, now);
      }
    }
  }

  private status(): Status {
    const state = this.room?.state;
    if (state === ConnectionState.Connected) return "connected";
    if (state === ConnectionState.Reconnecting || state === ConnectionState.SignalReconnecting) return "reconnecting";
    return this.snapshot.status === "disconnected" ? "disconnected" : "connecting";
  }

  private refresh(): void {
    const room = this.room;
    if (!room) return;
    const speaking = new Set(room.activeSpeakers.map((p) => p.identity));
    const tileOf = (p: Participant, local: boolean): Tile => {
      const mic = p.getTrackPublication(Track.Source.Microphone);
      const cam = p.getTrackPublication(Track.Source.Camera);
      const screen = p.getTrackPublication(Track.Source.ScreenShare);
      const cameraOn = !!cam?.track && !cam.isMuted;
      return {
        identity: p.identity,
        name: p.name || p.identity,
        local,
        speaking: speaking.has(p.identity),
        micOn: !!mic?.track && !mic.isMuted,
        cameraOn,
        handRaised: local ? this.snapshot.handRaised : this.hands.has(p.identity),
        camera: cameraOn ? (cam!.track as Track) : null,
        screen: screen?.track && !screen.isMuted ? (screen.track as Track) : null,
      };
    };
    const local = room.localParticipant;
    const tiles = [...[...room.remoteParticipants.values()].map((p) => tileOf(p, false)), tileOf(local, true)];
    const mine = tiles[tiles.length - 1]!;
    const encrypted = room.isE2EEEnabled && local.isEncrypted && this.undecodableFrom.size === 0;
    this.set({
      status: this.status(),
      encrypted,
      tiles,
      micOn: this.starting ? this.wantMic : mine.micOn,
      cameraOn: this.starting ? this.wantCamera : mine.cameraOn,
      screenOn: !!mine.screen,
    });
  }

  private removeAudio(): void {
    for (const element of this.audio.values()) element.remove();
    this.audio.clear();
  }

  /** Final: the session closes and a connection that completes later is dropped at once. */
  async disconnect(): Promise<void> {
    this.closed = true;
    if (this.statsTimer) clearInterval(this.statsTimer);
    this.removeAudio();
    const room = this.room;
    this.set({ status: "disconnected" });
    if (room) {
      for (const pub of room.localParticipant.trackPublications.values()) if (pub.track instanceof LocalTrack) pub.track.stop();
      await room.disconnect().catch(() => undefined);
    }
  }
}
