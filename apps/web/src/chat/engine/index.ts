// The messaging engine's public surface for screens, the messaging feature and tests.
export { Messaging, type MessagingDeps, type MessagingState, type GroupPatch, type InvitePreview, type SendAnswer } from "./messaging";
export { albumText, applyRelation, cleanStored } from "./relations";
export { keepNewerMarkers } from "../chatRules";
