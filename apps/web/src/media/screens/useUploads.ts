// The upload echoes of one conversation, for the timeline that shows them.
import { useMemo, useSyncExternalStore } from "react";
import type { TimelineMessage } from "../../chat/types";
import { uploadEchoes } from "../engine/echo";
import type { MediaEngine } from "../engine/media";
import type { UploadView } from "../engine/queue";

const NONE: readonly UploadView[] = [];
const NOOP = () => () => undefined;
const none = () => NONE;

export function useUploadEchoes(media: MediaEngine | null, conversation: string, me: string, offline: boolean): readonly TimelineMessage[] {
  const views = useSyncExternalStore(media ? media.queue.subscribe : NOOP, media ? media.queue.getSnapshot : none);
  return useMemo(() => (media ? uploadEchoes(views, conversation, me, offline, (id) => media.queue.localFile(id)) : []), [media, views, conversation, me, offline]);
}
