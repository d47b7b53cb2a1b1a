// The window title carries the unread count.

export function titleFor(unread: number): string {
  if (unread <= 0) return "Tovel";
  return `(${unread > 99 ? "99+" : unread}) Tovel`;
}
