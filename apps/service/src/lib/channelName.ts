// Channel names as people refer to them: "#" and the name in lower case, with hyphens for spaces.
// The client shows the same form while the name is typed, and the service stores only this form,
// so a reference written as "#" + the title always names the channel.
import { badRequest } from "../http/errors.ts";

export const CHANNEL_NAME_MAX = 80;
export const CHANNEL_TOPIC_MAX = 280;
export const SPACE_NAME_MAX = 80;
export const SPACE_ABOUT_MAX = 500;

/** Lower case; runs of whitespace and underscores become one "-"; anything but letters, marks, digits and "-" goes. */
export function normaliseChannelName(raw: string): string {
  return raw
    .normalize("NFC")
    .trim()
    .toLowerCase()
    .replace(/[\s_]+/gu, "-")
    .replace(/[^\p{L}\p{M}\p{N}-]/gu, "");
}

/** The stored form of a typed channel name, or a sentence saying what is wrong with it. */
export function channelNameOf(raw: string): string {
  if (raw.trim().length > CHANNEL_NAME_MAX) throw badRequest(`Use at most ${CHANNEL_NAME_MAX} characters for the channel name.`, "invalid_name");
  const name = normaliseChannelName(raw);
  if (!/[\p{L}\p{N}]/u.test(name)) throw badRequest("Give the channel a name with a letter or a digit in it.", "invalid_name");
  return name;
}
