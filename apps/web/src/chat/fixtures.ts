// Records for the messaging tests: a stored text message and a direct chat, each with every field
// set, so a test names only what it is about.
import type { ChatRecord } from "../api/types";
import type { TimelineMessage } from "./types";

export const FIXTURE_ME = "me";

/** A stored text message "hi" from ann in chat "c". */
export function timelineMessage(over: Partial<TimelineMessage> = {}): TimelineMessage {
  return {
    id: "m1",
    clientId: null,
    chatId: "c",
    seq: 1,
    senderId: "ann",
    createdAt: 0,
    kind: "message",
    content: { type: "text", body: "hi" },
    system: null,
    edited: null,
    reactions: {},
    deleted: false,
    status: "sent",
    expiresAt: null,
    threadRoot: null,
    ...over,
  };
}

/** A direct chat between the test user and "u-{id}", called "{id} Person". */
export function directChat(id: string, extra: Partial<ChatRecord> = {}): ChatRecord {
  return {
    id,
    kind: "direct",
    title: id,
    members: [{ user: { id: FIXTURE_ME, display_name: "Me" } }, { user: { id: "u-" + id, display_name: `${id} Person` } }],
    ...extra,
  };
}
