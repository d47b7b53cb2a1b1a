// The one picture of a person or a chat: their photo when they have one, else their initials on a
// tone that stays the same for them on every device. It is decoration beside the name it stands
// for, so it is hidden from screen readers, and its initials are drawn by the style sheet so that
// they never join the text of the row or link around it.
import type { ChatRecord, User } from "../api/types";
import { avatarTone, chatTitle, toneOfId } from "../chat/texts";

/** Up to two letters for a name: the first of its first and last words, whole characters only. */
export function initials(name: string): string {
  const words = name.trim().split(/\s+/).filter(Boolean);
  if (!words.length) return "?";
  const first = (word: string) => {
    const Seg = (Intl as { Segmenter?: typeof Intl.Segmenter }).Segmenter;
    const piece = Seg ? new Seg(undefined, { granularity: "grapheme" }).segment(word)[Symbol.iterator]().next().value?.segment : Array.from(word)[0];
    return (piece ?? "").toLocaleUpperCase();
  };
  return words.length === 1 ? first(words[0]!) : first(words[0]!) + first(words[words.length - 1]!);
}

export interface AvatarProps {
  name: string;
  photo?: string | null;
  /** One of the palette's tones (see `avatarTone`); a neutral tone when absent. */
  tone?: string;
  size?: string;
  className?: string;
}

export function Avatar({ name, photo, tone = "stone", size, className }: AvatarProps) {
  const style = size ? { width: size, height: size, fontSize: `calc(${size} * 0.38)` } : undefined;
  return (
    <span className={`avatar${className ? " " + className : ""}`} data-tone={tone} data-initials={photo ? undefined : initials(name)} style={style} aria-hidden="true">
      {photo ? <img src={photo} alt="" /> : null}
    </span>
  );
}

/** The photo a chat shows: the other person's in a direct chat, the chat's own otherwise. */
export function chatPhoto(chat: ChatRecord, me: string): string | null {
  if (chat.kind === "direct") return chat.members?.find((m) => m?.user?.id !== me)?.user?.avatar_url ?? null;
  return typeof chat.avatar_url === "string" && chat.avatar_url ? chat.avatar_url : null;
}

export function ChatAvatar({ chat, me, size }: { chat: ChatRecord; me: string; size?: string }) {
  return <Avatar name={chatTitle(chat, me)} photo={chatPhoto(chat, me)} tone={avatarTone(chat, me)} size={size} />;
}

export function UserAvatar({ user, size }: { user: Pick<User, "id" | "display_name" | "avatar_url">; size?: string }) {
  return <Avatar name={user.display_name || "?"} photo={user.avatar_url} tone={toneOfId(user.id)} size={size} />;
}
