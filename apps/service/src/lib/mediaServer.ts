// The LiveKit media server that carries the calls' media: this service only mints the access
// grant for one person and one call's room, and asks the server who is in a room. The media is
// encrypted end to end by the clients, so the server relays ciphertext it cannot read.
import { AccessToken, RoomServiceClient } from "livekit-server-sdk";

export interface MediaServerConfig {
  /** The address clients connect to, e.g. ws://127.0.0.1:7880. */
  url: string;
  apiKey: string;
  apiSecret: string;
}

/** How long a grant lets its holder join; a call that runs longer stays connected. */
const GRANT_TTL_SECONDS = 6 * 3600;

export class MediaServer {
  private readonly rooms: RoomServiceClient;

  constructor(readonly config: MediaServerConfig) {
    this.rooms = new RoomServiceClient(httpAddress(config.url), config.apiKey, config.apiSecret);
  }

  /** A grant to join one room as one person, who may publish, subscribe and send data there. */
  async grant(room: string, identity: string, name: string): Promise<string> {
    const token = new AccessToken(this.config.apiKey, this.config.apiSecret, { identity, name, ttl: GRANT_TTL_SECONDS });
    token.addGrant({ roomJoin: true, room, canPublish: true, canSubscribe: true, canPublishData: true });
    return token.toJwt();
  }

  /**
   * The identities in a room: an empty set when the room does not exist, null when the server
   * could not be asked (then nobody is taken out of a call on its account).
   */
  async roomMembers(room: string): Promise<Set<string> | null> {
    try {
      const list = await this.rooms.listParticipants(room);
      return new Set(list.map((p) => p.identity));
    } catch (error) {
      const status = (error as { status?: number }).status;
      if (status === 404) return new Set();
      return null;
    }
  }
}

/** The server's HTTP address for its room API, from the address clients connect to. */
export function httpAddress(url: string): string {
  return url.replace(/^ws(s?):/i, "http$1:");
}
