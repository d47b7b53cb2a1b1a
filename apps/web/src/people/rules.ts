// The people screens' rules as plain functions: the person search, first names, phone numbers,
// addresses, and the share links of the invite sheet, each built so that the user's text can never
// change what the link does.
import { parsePhoneNumberFromString } from "libphonenumber-js";
import type { ChatRecord, ReportedMessage, User } from "../api/types";

/** The first word of a display name. */
export function firstName(name: string | null | undefined): string {
  return name?.trim().split(/\s+/)[0] || "";
}

/**
 * An entry matches when the trimmed query is empty, when its name contains the query (ignoring
 * case), or when the query has at least 3 digits and they occur in the entry's phone digits.
 */
export function matchesPerson(query: string, user: User): boolean {
  const q = query.trim();
  if (!q) return true;
  if ((user.display_name ?? "").toLowerCase().includes(q.toLowerCase())) return true;
  const digits = q.replace(/\D/g, "");
  return digits.length >= 3 && (user.phone ?? "").replace(/\D/g, "").includes(digits);
}

export function sortByName(users: readonly User[]): User[] {
  return [...users].sort((a, b) => (a.display_name ?? "").localeCompare(b.display_name ?? "", undefined, { sensitivity: "base" }));
}

/** A number in international format ("+44 7700 900123"), or the text itself when it does not parse. */
export function internationalPhone(e164: string | null | undefined): string {
  if (!e164) return "";
  return parsePhoneNumberFromString(e164)?.formatInternational() ?? e164;
}

/** The digits of a `/chat/` link read as a number: E.164 when 7 to 15 digits form a possible number. */
export function phoneFromDigits(digits: string): string | null {
  if (!/^[0-9]{7,15}$/.test(digits)) return null;
  const parsed = parsePhoneNumberFromString("+" + digits);
  return parsed && parsed.isPossible() ? parsed.number : null;
}

/** A plausible email address: something, an at sign, a domain with a dot, no spaces. */
export function emailLooksValid(text: string): boolean {
  return /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(text.trim());
}

// ---- Share links ----

/** RFC 3986 percent-encoding of every character outside the unreserved set. */
function strictEncode(text: string): string {
  return encodeURIComponent(text).replace(/[!'()*]/g, (c) => "%" + c.charCodeAt(0).toString(16).toUpperCase());
}

/**
 * A `mailto:` link (RFC 6068): an address in the path would let the text add recipients, so the
 * path stays empty unless an address is given, and every header value is fully encoded, so
 * "&cc=" in the text stays text.
 */
export function mailtoLink(subject: string, body: string, to = ""): string {
  const address = to ? strictEncode(to).replace(/%40/g, "@") : "";
  return `mailto:${address}?subject=${strictEncode(subject)}&body=${strictEncode(body.replace(/\r?\n/g, "\r\n"))}`;
}

/** An `sms:` link (RFC 5724) to one number in E.164 form with the text as its body. */
export function smsLink(e164: string, body: string): string {
  const number = "+" + e164.replace(/\D/g, "");
  return `sms:${number}?body=${strictEncode(body)}`;
}

/** The text with the link after it, unless the text already holds the link. */
export function withLink(text: string, link: string | null): string {
  if (!link || text.includes(link)) return text;
  return text ? `${text} ${link}` : link;
}

export function whatsappLink(text: string, link: string | null): string {
  return `https://wa.me/?text=${strictEncode(withLink(text, link))}`;
}

export function telegramLink(text: string, link: string | null): string {
  const rest = link ? text.replace(link, "").trim() : text;
  return `https://t.me/share/url?url=${strictEncode(link ?? "")}&text=${strictEncode(rest)}`;
}

export const INVITE_SUBJECT = "Join me on Tovel";
export const INVITE_MAX = 500;

/** The personal chat link: the server origin without trailing slashes, `/chat/`, the number's digits. */
export function personalLink(origin: string, phone: string | null | undefined): string | null {
  const digits = (phone ?? "").replace(/\D/g, "");
  return digits ? `${origin.replace(/\/+$/, "")}/chat/${digits}` : null;
}

export function inviteText(origin: string, myPhone: string | null | undefined): string {
  const link = personalLink(origin, myPhone);
  return link ? `I use Tovel for messages and calls. Message me here: ${link}` : `I use Tovel for messages and calls. You can get it here: ${origin.replace(/\/+$/, "")}`;
}

/**
 * The person behind a direct chat they started while the user has not written there yet, when
 * they are neither a contact nor blocked: the chat then asks the user what to make of them. Null
 * in every other case. `wroteHere` says whether any loaded message is the user's own.
 */
export function strangerIn(chat: ChatRecord | undefined, me: string, wroteHere: boolean): User | null {
  if (!chat || chat.kind !== "direct" || wroteHere) return null;
  if (typeof chat.created_by !== "string" || chat.created_by === me) return null;
  const last = chat.last_message as { sender_id?: unknown } | null | undefined;
  if (last?.sender_id === me) return null;
  const peer = chat.members?.find((m) => m.user.id !== me)?.user;
  if (!peer || peer.id !== chat.created_by || peer.is_contact || peer.is_blocked) return null;
  return peer;
}

/** The loaded message fields a report may hand over, as the open chat holds them. */
export interface ReportableMessage {
  id: string;
  senderId: string | null;
  createdAt: number;
  deleted: boolean;
  edited: string | null;
  content: { type?: unknown; body?: unknown } | null;
}

const REPORT_COUNT = 10;
const REPORT_TEXT_MAX = 4000;

/**
 * The messages a report offers to include: the last ten text messages of the chat that are not
 * deleted and come from someone else (only from `userId` when a person is reported), oldest
 * first, each text cut to 4,000 characters. Edited messages hand over what is shown now.
 */
export function reportableMessages(list: readonly ReportableMessage[], me: string, userId?: string): ReportedMessage[] {
  const picked: ReportedMessage[] = [];
  for (let i = list.length - 1; i >= 0 && picked.length < REPORT_COUNT; i--) {
    const m = list[i]!;
    if (m.deleted || !m.senderId || m.senderId === me || (userId && m.senderId !== userId)) continue;
    if (m.content?.type !== "text") continue;
    const text = m.edited ?? (typeof m.content.body === "string" ? m.content.body : "");
    if (!text) continue;
    picked.push({ message_id: m.id, sender_id: m.senderId, text: text.slice(0, REPORT_TEXT_MAX), sent_at: new Date(m.createdAt).toISOString() });
  }
  return picked.reverse();
}
