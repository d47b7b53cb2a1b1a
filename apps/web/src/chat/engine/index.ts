// The messaging engine's public surface for screens, the messaging feature and tests.
export { Messaging, type MessagingDeps, type MessagingState, type GroupPatch, type InvitePreview, type SendAnswer } from "./messaging";
export { isPermanent, ATTEMPT_LIMIT_MS, FAILED_AFTER_MS } from "./outbox";
export { FIRST_PAGE, SYNC_PAGE, STORED_MESSAGES } from "./timeline";
export { ACK_DELAY_MS, ACK_BATCH } from "./receipts";
export { albumText, applyRelation, cleanStored, searchText } from "./relations";
export { apiMessagingTransport, type MessagingTransport, type MessageInfo } from "./transport";
export { keepNewerMarkers } from "../chatRules";
