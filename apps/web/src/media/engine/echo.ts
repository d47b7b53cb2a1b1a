// The timeline's picture of an attachment that has not reached the outbox yet: a local echo with
// the preparer's facts, the upload's progress and, when it failed, one sentence saying why.
import type { Content } from "../../chat/content";
import type { TimelineMessage } from "../../chat/types";
import type { UploadView } from "./queue";

export const ECHO_TEXTS = {
  missing: "Not sent. The file is no longer on this device.",
  tooLarge: "Not sent. Files can be up to 2 GB.",
  slow: "Not sent. The connection is too slow for this file.",
  offline: "Not sent. You are offline.",
  lost: "Not sent. Network lost.",
};
const SMALLER_FROM = 500000;
const NETWORKISH = /interrupt|network|fetch|time-?out|timed out|upload failed \(5\d\d\)|did not finish/i;

/** The sentence under a failed upload's echo. */
export function failureText(view: UploadView, offline: boolean): string {
  const { error, errorCode } = view.item;
  if (errorCode === "missing_file") return ECHO_TEXTS.missing;
  if (errorCode === "too_large") return ECHO_TEXTS.tooLarge;
  if (errorCode === "slow_connection") return ECHO_TEXTS.slow;
  if (offline) return ECHO_TEXTS.offline;
  if (!error || NETWORKISH.test(error)) return ECHO_TEXTS.lost;
  return "Not sent. " + error;
}

export function echoContent(view: UploadView): Content {
  const { item } = view;
  const media = item.ref ?? { ...item.meta, key: "", file_key: "", iv: "", sha256: "", size: item.size };
  const content: Content = { type: "media", kind: item.kind, media };
  if (item.caption) content.caption = item.caption;
  if (item.reply_to) content.reply_to = item.reply_to;
  if (item.album) content.album = item.album;
  if (item.mentions?.length) content.mentions = item.mentions;
  return content;
}

/** The echoes of one conversation's uploads, oldest first. */
export function uploadEchoes(views: readonly UploadView[], conversation: string, me: string, offline: boolean, localFile: (id: string) => Blob | null): TimelineMessage[] {
  return views
    .filter((v) => (v.item.threadRoot ? `${v.item.chatId}#${v.item.threadRoot}` : v.item.chatId) === conversation)
    .map((v) => {
      const failed = v.item.status === "failed";
      return {
        id: "local:" + v.item.id,
        clientId: v.item.id,
        chatId: v.item.chatId,
        seq: 0,
        senderId: me,
        createdAt: Date.parse(v.item.createdAt) || 0,
        kind: "message" as const,
        content: echoContent(v),
        system: null,
        edited: null,
        reactions: {},
        deleted: false,
        status: failed ? ("failed" as const) : ("sending" as const),
        expiresAt: null,
        threadRoot: v.item.threadRoot ?? null,
        upload: {
          progress: v.item.status === "sending" ? 1 : v.progress,
          retrying: v.retrying,
          localFile: localFile(v.item.id),
          ...(failed ? { failure: failureText(v, offline) } : {}),
          ...(failed && v.item.errorCode === "slow_connection" && v.item.kind === "photo" && v.item.size > SMALLER_FROM ? { smaller: true } : {}),
        },
      };
    });
}

/** The timeline with the upload echoes that the list does not hold yet, in time order. */
export function withUploads(list: readonly TimelineMessage[], echoes: readonly TimelineMessage[]): readonly TimelineMessage[] {
  if (!echoes.length) return list;
  const present = new Set(list.map((m) => m.clientId).filter(Boolean));
  const extra = echoes.filter((e) => !present.has(e.clientId));
  return extra.length ? [...list, ...extra] : list;
}
