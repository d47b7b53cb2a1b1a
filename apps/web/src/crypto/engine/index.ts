// The encryption engine's public surface for the encryption feature (crypto/feature.ts, which
// makes one manager per signed-in user and drives it from the client's lifecycle) and for the
// other parts of the encryption subsystem.
export { CryptoManager, type CryptoManagerOptions } from "./manager";
export { MemoryStore, type KeyStore } from "./store";
export { apiTransport, isNetworkFailure, type CryptoTransport, type JsonCaller } from "./transport";
export { Lane } from "./lock";
export { Requirement, type BatchScope, type EngineHooks, type IncomingPayload, type PayloadHandler } from "./context";
export { DeviceNotReachedError, NOT_REACHED_TEXT } from "./identity";
export { DEVICE_STATEMENT_LABEL, deviceStatement } from "./trust";
export { basicContentCheck, type ContentValidator } from "./envelope";
export { WaitingMessages } from "./retry";
export * from "./texts";
export * from "./types";
