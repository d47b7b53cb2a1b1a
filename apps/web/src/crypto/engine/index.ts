// The encryption engine's public surface for the chat engine and the other parts of the
// encryption subsystem. The chat engine wires one manager per signed-in user, after initCrypto:
//
//   const store = await openUserStore(ownerId);                 // the plain per-user store
//   const manager = new CryptoManager({
//     userId, store, transport: apiTransport(api),
//     pickleKey: pickleKeySource(userId, secrets, store),      // secrets: null in a browser tab
//     hooks: { onTrustNotice, onTrustNoticesChanged, ... },
//   });
//   await manager.start(deviceName, platform);
//
// and forwards realtime notices to onSocketConnect, onDevicesChanged, onChatMembersChanged,
// onAccountMerged and onPresence, and `to_device` notices to processToDevice.
export { CryptoManager, type CryptoManagerOptions } from "./manager";
export { MemoryStore, type KeyStore } from "./store";
export { apiTransport, isNetworkFailure, type CryptoTransport, type JsonCaller } from "./transport";
export { pickleKeySource, type SecretStore } from "./pickleKey";
export { Lane } from "./lock";
export { Requirement, type BatchScope, type EngineHooks, type IncomingPayload, type PayloadHandler } from "./context";
export { DeviceNotReachedError, NOT_REACHED_TEXT } from "./identity";
export { DEVICE_STATEMENT_LABEL, deviceStatement } from "./trust";
export { basicContentCheck, type ContentValidator } from "./envelope";
export { WaitingMessages } from "./retry";
export * from "./texts";
export * from "./types";
