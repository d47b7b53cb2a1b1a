// The only way the encryption engine reaches the service. The engine decides what to send; this
// thin driver turns each request into one REST call. Tests put a fake in its place where they need
// no service, and the app passes the API client's driver below.
import type {
  ChatMembers, DeviceRecord, MyDeviceAnswer, OutgoingToDevice, RegisterDeviceBody, SigningState, ToDevicePage,
} from "./types";

export interface CryptoTransport {
  myDevice(): Promise<MyDeviceAnswer>;
  registerDevice(body: RegisterDeviceBody): Promise<DeviceRecord>;
  uploadKeys(oneTimeKeys: Record<string, string>): Promise<unknown>;
  userDevices(userId: string): Promise<DeviceRecord[]>;
  signing(userId: string): Promise<SigningState>;
  removeDevice(deviceId: string): Promise<void>;
  claimKeys(deviceIds: string[]): Promise<Record<string, { key?: unknown } | undefined>>;
  sendToDevice(messages: OutgoingToDevice[]): Promise<unknown>;
  /** Reads the queue after a cursor; reading changes nothing on the service. */
  toDevice(after: number): Promise<ToDevicePage>;
  /** Tells the service that every message up to the cursor was read, so it drops them. */
  ackToDevice(upto: number): Promise<unknown>;
  /** The public user record; only its `id` is read (it tells an account merge). */
  user(userId: string): Promise<{ id: string }>;
  /** The chat with its members, as the signed-in user sees it now. */
  chat(chatId: string): Promise<ChatMembers>;
}

/** What the driver needs of the API client: its JSON call. */
export interface JsonCaller {
  request<T = unknown>(method: string, path: string, body?: unknown, query?: Record<string, string | number | undefined>): Promise<T>;
}

// Identifiers come from the service; encoding them keeps a damaged one from naming another path.
const seg = (id: string) => encodeURIComponent(id);

/** The driver over the web client's API client. */
export function apiTransport(api: JsonCaller): CryptoTransport {
  return {
    myDevice: () => api.request("GET", "/api/devices/me"),
    registerDevice: (body) => api.request("POST", "/api/devices", body),
    uploadKeys: (one_time_keys) => api.request("POST", "/api/devices/keys", { one_time_keys }),
    userDevices: (userId) => api.request("GET", `/api/users/${seg(userId)}/devices`),
    signing: (userId) => api.request("GET", `/api/users/${seg(userId)}/signing`),
    removeDevice: (deviceId) => api.request("DELETE", `/api/devices/${seg(deviceId)}`),
    claimKeys: (device_ids) => api.request("POST", "/api/keys/claim", { device_ids }),
    sendToDevice: (messages) => api.request("POST", "/api/to-device", { messages }),
    toDevice: (after) => api.request("GET", "/api/to-device", undefined, { after }),
    ackToDevice: (upto) => api.request("POST", "/api/to-device/ack", { upto }),
    user: (userId) => api.request("GET", `/api/users/${seg(userId)}`),
    chat: (chatId) => api.request("GET", `/api/chats/${seg(chatId)}`),
  };
}

/**
 * Whether an error means the request got no answer at all (the network, not the service). An
 * answer the service refused carries its HTTP status.
 */
export function isNetworkFailure(error: unknown): boolean {
  if (error && typeof error === "object" && typeof (error as { status?: unknown }).status === "number") return false;
  return error instanceof TypeError || (error instanceof Error && error.name === "AbortError");
}
