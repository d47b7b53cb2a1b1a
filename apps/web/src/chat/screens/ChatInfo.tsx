// A chat's details: who is in it and what they may do, the invite link, the group's name and
// rules, disappearing messages, notifications and the chat's own tones, the chat's media and files,
// and leaving, clearing or deleting the chat.
import { useEffect, useState, type FormEvent, type ReactNode } from "react";
import { Link, useNavigate, useParams } from "react-router";
import { useClientState, useSession } from "../../app/context";
import type { ChatRecord, User } from "../../api/types";
import { presenceText, type PresenceMap } from "../../realtime/presence";
import type { Messaging } from "../engine";
import type { TimelineMessage } from "../types";
import { chatTitle, FAR_FUTURE, isMuted } from "../texts";
import { failureText, ToastBar, useMessaging, type Toast } from "./shared";
import { SafetyNumberPanel } from "../../backup/screens/SafetyNumberPanel";
import { ChatMedia } from "../../media/screens/ChatMedia";
import { ChatTones } from "../../calls/screens/ToneChoices";
import { ChatAvatar, UserAvatar } from "../../app/Avatar";
import "./info.css";

const NO_MESSAGES: readonly TimelineMessage[] = [];

type Member = NonNullable<ChatRecord["members"]>[number];

export const DISAPPEAR_CHOICES = [
  { seconds: 0, label: "Off" },
  { seconds: 86400, label: "24 hours" },
  { seconds: 604800, label: "7 days" },
  { seconds: 7776000, label: "90 days" },
] as const;

/** The choice a stored period shows as: any value maps to the nearest choice at or above it. */
export function disappearChoice(stored: unknown): number {
  const n = typeof stored === "number" && Number.isFinite(stored) ? stored : 0;
  if (n <= 0) return 0;
  if (n <= 86400) return 86400;
  if (n <= 604800) return 604800;
  return 7776000;
}

const firstName = (user: User | undefined): string => user?.display_name?.trim().split(/\s+/)[0] || "Someone";
const fullName = (user: User | undefined): string => user?.display_name?.trim() || "Someone";
const capitalised = (s: string): string => s.charAt(0).toUpperCase() + s.slice(1);
const isAdminRole = (role: unknown): boolean => role === "owner" || role === "admin";

/** The line under the title: members for a group, presence or contact details for a person. */
export function chatSubtitle(chat: ChatRecord, me: string, presence: PresenceMap, now = new Date()): string {
  const members = chat.members ?? [];
  if (chat.kind === "self") return "Message yourself";
  if (chat.kind === "channel") {
    if (typeof chat.about === "string" && chat.about) return chat.about;
    const n = Number(chat.member_count ?? members.length);
    return `${n} ${n === 1 ? "member" : "members"}`;
  }
  if (chat.kind === "direct") {
    const peer = members.find((m) => m.user.id !== me)?.user;
    if (!peer) return "";
    const first = presenceText(presence.get(peer.id), now) ?? peer.phone ?? (peer.handle ? "@" + peer.handle : null);
    return [first, peer.status_text].filter((s): s is string => !!s).join(" · ");
  }
  const names = members.filter((m) => m.user.id !== me).map((m) => firstName(m.user));
  if (members.some((m) => m.user.id === me)) names.push("you");
  const more = Number(chat.member_count ?? members.length) - members.length;
  return names.join(", ") + (more > 0 ? ` and ${more} more` : "");
}

interface Confirm {
  title: string;
  body: string;
  action: string;
  run: () => Promise<void>;
}

export function ChatInfo() {
  const { id = "" } = useParams();
  const [messaging, state, me] = useMessaging();
  const client = useClientState();
  const navigate = useNavigate();
  const [toast, setToast] = useState<Toast | null>(null);
  const [confirm, setConfirm] = useState<Confirm | null>(null);
  const [busy, setBusy] = useState(false);
  const [missing, setMissing] = useState(false);
  const offline = client?.connection === "offline";
  const chat = state?.chats.get(id);

  // The details need every member, and a chat opened from a link may not be known yet.
  useEffect(() => {
    if (!messaging || !id) return;
    let live = true;
    messaging
      .fullChat(id)
      .then((full) => live && setMissing(!full))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [messaging, id]);

  if (!messaging || !state) return <section className="chat-info">Loading the chat.</section>;
  if (!chat) {
    return (
      <section className="chat-info">
        <Link to="/chats">Back to chats</Link>
        <p>{missing ? "This chat is not available to you. You may have left it, or it was deleted." : "Loading the chat."}</p>
      </section>
    );
  }

  const name = chatTitle(chat, me);
  const group = chat.kind === "group";
  const admin = isAdminRole(chat.role);
  const peer = chat.kind === "direct" ? chat.members?.find((m) => m.user.id !== me)?.user : undefined;

  /** Runs one action: its toast on success, the error's sentence on failure. */
  const run = async (work: () => Promise<string | null | void>) => {
    setBusy(true);
    try {
      const text = await work();
      if (text) setToast({ text });
    } catch (error) {
      setToast({ text: failureText(error, offline) });
    } finally {
      setBusy(false);
    }
  };
  const ask = (c: Confirm) => setConfirm(c);

  return (
    <section className="chat-info" aria-label="Chat details">
      <Link className="info-back" to={`/chats/${id}`}>
        Back to chat
      </Link>
      <header className="info-head">
        <ChatAvatar chat={chat} me={me} size="4rem" />
        <h2>
          <bdi>{name}</bdi>
        </h2>
        <p className="info-subtitle">{chatSubtitle(chat, me, client?.presence ?? new Map())}</p>
        {typeof chat.about === "string" && chat.about && chat.kind !== "channel" && <p className="info-about">{chat.about}</p>}
      </header>

      {peer && <SafetyNumberPanel userId={peer.id} name={name} />}
      {group && admin && <GroupForm chat={chat} messaging={messaging} busy={busy} run={run} />}
      {group && <Members chat={chat} me={me} messaging={messaging} busy={busy} run={run} ask={ask} />}
      {group && (chat.can_add ?? admin) === true && <AddMembers chat={chat} messaging={messaging} busy={busy} run={run} />}
      {group && admin && <InviteLink chat={chat} messaging={messaging} busy={busy} run={run} />}
      {chat.kind !== "channel" && chat.kind !== "assistant" && <Disappearing chat={chat} admin={admin} messaging={messaging} busy={busy} run={run} />}
      {group && admin && (
        <Block title="Who can send messages">
          <label className="info-toggle">
            <input
              type="checkbox"
              checked={chat.only_admins_post === true}
              disabled={busy}
              onChange={(e) => {
                const on = e.target.checked;
                void run(async () => {
                  await messaging.updateGroup(id, { only_admins_post: on });
                  return on ? "Only admins can send messages now." : "Everyone can send messages now.";
                });
              }}
            />
            Only admins can send messages
          </label>
        </Block>
      )}
      {chat.kind !== "self" && <Notifications chat={chat} messaging={messaging} busy={busy} run={run} />}
      {chat.kind !== "self" && (
        <Block title="Sounds">
          <ChatTones
            chat={chat}
            busy={busy}
            save={(patch) =>
              void run(async () => {
                await messaging.setChatSettings(id, patch);
                return null;
              })
            }
          />
        </Block>
      )}
      <ChatMedia messages={state.messages.get(id) ?? NO_MESSAGES} />

      <Block title="Danger zone">
        <div className="info-actions">
          <button
            disabled={busy}
            onClick={() =>
              ask({
                title: `Clear messages in ${name}?`,
                body: "They are removed from all your devices. Others in the chat keep theirs.",
                action: "Clear messages",
                run: () =>
                  run(async () => {
                    await messaging.clearChat(id, false);
                    return "Messages cleared.";
                  }),
              })
            }
          >
            Clear messages
          </button>
          {group && (
            <button
              className="danger"
              disabled={busy}
              onClick={() =>
                ask({
                  title: `Leave ${name}?`,
                  body: "You stop getting its messages. An admin can add you back.",
                  action: "Leave group",
                  run: () =>
                    run(async () => {
                      await messaging.leaveGroup(id);
                      navigate("/chats");
                    }),
                })
              }
            >
              Leave group
            </button>
          )}
          {chat.kind === "direct" && (
            <button
              className="danger"
              disabled={busy}
              onClick={() =>
                ask({
                  title: `Delete your chat with ${name}?`,
                  body: `It is removed from your list and from all your devices. ${capitalised(peer ? fullName(peer) : name)} keeps their copy. A new message brings the chat back.`,
                  action: "Delete chat",
                  run: () =>
                    run(async () => {
                      await messaging.clearChat(id, true);
                      navigate("/chats");
                    }),
                })
              }
            >
              Delete chat
            </button>
          )}
        </div>
      </Block>

      {confirm && (
        <div className="info-confirm" role="dialog" aria-modal="true" aria-label={confirm.title}>
          <h3>{confirm.title}</h3>
          <p>{confirm.body}</p>
          <div className="info-actions">
            <button
              className="danger"
              onClick={() => {
                const c = confirm;
                setConfirm(null);
                void c.run();
              }}
            >
              {confirm.action}
            </button>
            <button onClick={() => setConfirm(null)}>Cancel</button>
          </div>
        </div>
      )}
      <ToastBar toast={toast} onClose={() => setToast(null)} />
    </section>
  );
}

function Block({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="info-block" aria-label={title}>
      <h3>{title}</h3>
      {children}
    </section>
  );
}

interface Part {
  chat: ChatRecord;
  messaging: Messaging;
  busy: boolean;
  run: (work: () => Promise<string | null | void>) => Promise<void>;
}

const ROLE_LABEL: Record<string, string> = { owner: "Owner", admin: "Admin" };

function Members({ chat, me, messaging, busy, run, ask }: Part & { me: string; ask: (c: Confirm) => void }) {
  const members = chat.members ?? [];
  const mine = chat.role;
  // Owners and admins act on other members, never on the owner. Only the owner takes an admin's
  // role away or removes an admin: an admin who could demote another could then remove them.
  const mayChange = (m: Member) => isAdminRole(mine) && m.user.id !== me && m.role !== "owner" && (m.role !== "admin" || mine === "owner");
  const mayRemove = mayChange;
  const count = Number(chat.member_count ?? members.length);
  return (
    <Block title={`${count} ${count === 1 ? "member" : "members"}`}>
      <ul className="info-members">
        {members.map((m) => (
          <li key={m.user.id} data-user-id={m.user.id}>
            <UserAvatar user={m.user} size="2rem" />
            <span className="member-name">{m.user.id === me ? "You" : fullName(m.user)}</span>
            {ROLE_LABEL[m.role ?? ""] && <span className="member-role">{ROLE_LABEL[m.role ?? ""]}</span>}
            {mayChange(m) && (
              <span className="member-actions">
                {m.role === "admin" ? (
                  <button
                    disabled={busy}
                    onClick={() =>
                      void run(async () => {
                        await messaging.setRole(chat.id, m.user.id, "member");
                        return `${firstName(m.user)} is no longer an admin.`;
                      })
                    }
                  >
                    Remove as admin
                  </button>
                ) : (
                  <button
                    disabled={busy}
                    onClick={() =>
                      void run(async () => {
                        await messaging.setRole(chat.id, m.user.id, "admin");
                        return `${firstName(m.user)} is an admin.`;
                      })
                    }
                  >
                    Make admin
                  </button>
                )}
                {mayRemove(m) && (
                  <button
                    className="danger"
                    disabled={busy}
                    onClick={() =>
                      ask({
                        title: `Remove ${fullName(m.user)}?`,
                        body: "They leave the group and stop getting its messages. An admin can add them back.",
                        action: "Remove",
                        run: () =>
                          run(async () => {
                            await messaging.removeMember(chat.id, m.user.id);
                            return `${firstName(m.user)} was removed.`;
                          }),
                      })
                    }
                  >
                    Remove
                  </button>
                )}
              </span>
            )}
          </li>
        ))}
      </ul>
    </Block>
  );
}

/** Adds someone found by their email address, as the list's New chat form finds people. */
function AddMembers({ chat, messaging, busy, run }: Part) {
  const [session] = useSession();
  const [email, setEmail] = useState("");
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const api = session.client?.api;
    const wanted = email.trim();
    if (!api || !wanted) return;
    void run(async () => {
      const found = (await api.searchUsers(wanted)).filter((u) => u.id !== session.client?.me.id);
      if (!found.length) return "Tovel found nobody with that email address.";
      const user = found[0]!;
      if (chat.members?.some((m) => m.user.id === user.id)) return `${firstName(user)} is already in this group.`;
      const skipped = await messaging.addMembers(chat.id, [user.id], [user]);
      setEmail("");
      return skipped ?? `${firstName(user)} was added.`;
    });
  };
  return (
    <Block title="Add people">
      <form className="info-form" onSubmit={submit}>
        <input type="email" aria-label="Email address to add" placeholder="Email address" value={email} onChange={(e) => setEmail(e.target.value)} />
        <button type="submit" disabled={busy || !email.trim()}>
          Add
        </button>
      </form>
    </Block>
  );
}

function inviteUrl(api: { baseUrl: string } | undefined, code: string): string {
  const origin = api?.baseUrl || globalThis.location?.origin || "";
  return `${origin}/join/${encodeURIComponent(code)}`;
}

function InviteLink({ chat, messaging, busy, run }: Part) {
  const [session] = useSession();
  const code = typeof chat.invite_code === "string" ? chat.invite_code : null;
  const link = code ? inviteUrl(session.client?.api, code) : null;
  return (
    <Block title="Invite link">
      {link ? (
        <>
          <input className="info-link" readOnly aria-label="Invite link" value={link} onFocus={(e) => e.target.select()} />
          <p className="info-note">Anyone with this link can join the group.</p>
          <div className="info-actions">
            <button
              disabled={busy}
              onClick={() =>
                void run(async () => {
                  if (!navigator.clipboard) return "Select the link and copy it.";
                  await navigator.clipboard.writeText(link).catch(() => {
                    throw new Error("The link could not be copied. Select it and copy it.");
                  });
                  return "Link copied.";
                })
              }
            >
              Copy link
            </button>
            <button
              disabled={busy}
              onClick={() =>
                void run(async () => {
                  await messaging.revokeInvite(chat.id);
                  return "The invite link no longer works.";
                })
              }
            >
              Turn off link
            </button>
          </div>
        </>
      ) : (
        <button
          disabled={busy}
          onClick={() =>
            void run(async () => {
              await messaging.createInvite(chat.id);
              return "Invite link created.";
            })
          }
        >
          Create invite link
        </button>
      )}
    </Block>
  );
}

function GroupForm({ chat, messaging, busy, run }: Part) {
  const [title, setTitle] = useState(String(chat.title ?? ""));
  const [about, setAbout] = useState(String(chat.about ?? ""));
  const [error, setError] = useState<string | null>(null);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const t = title.trim();
    const a = about.trim();
    if (!t) return setError("Enter a name for the group.");
    if (t.length > 100) return setError("Use at most 100 characters for the group name.");
    if (a.length > 500) return setError("Use at most 500 characters for the description.");
    setError(null);
    const patch: { title?: string; about?: string } = {};
    if (t !== (chat.title ?? "")) patch.title = t;
    if (a !== (chat.about ?? "")) patch.about = a;
    if (!Object.keys(patch).length) return;
    void run(async () => {
      await messaging.updateGroup(chat.id, patch);
      return "Group details saved.";
    });
  };
  return (
    <Block title="Group details">
      <form className="info-form column" onSubmit={submit}>
        <label>
          Group name
          <input value={title} maxLength={200} onChange={(e) => setTitle(e.target.value)} />
        </label>
        <label>
          Description
          <textarea value={about} maxLength={2000} rows={3} onChange={(e) => setAbout(e.target.value)} />
        </label>
        {error && <p className="error">{error}</p>}
        <button type="submit" disabled={busy}>
          Save
        </button>
      </form>
    </Block>
  );
}

function Disappearing({ chat, admin, messaging, busy, run }: Part & { admin: boolean }) {
  const locked = chat.kind === "group" && !admin;
  const current = disappearChoice(chat.disappear_after);
  return (
    <Block title="Disappearing messages">
      <div className="info-choices" role="radiogroup" aria-label="Disappearing messages">
        {DISAPPEAR_CHOICES.map((c) => (
          <label key={c.seconds}>
            <input
              type="radio"
              name="disappear"
              checked={current === c.seconds}
              disabled={busy || locked}
              onChange={() =>
                void run(async () => {
                  await messaging.updateGroup(chat.id, { disappear_after: c.seconds });
                  return c.seconds ? `New messages disappear after ${c.label}.` : "Disappearing messages are off.";
                })
              }
            />
            {c.label}
          </label>
        ))}
      </div>
      {locked && <p className="info-note">Only admins can change this</p>}
    </Block>
  );
}

const MUTES = [
  { label: "For 1 hour", ms: 3600000 },
  { label: "For 8 hours", ms: 8 * 3600000 },
  { label: "For 1 week", ms: 7 * 86400000 },
  { label: "Until I turn it back on", ms: null },
] as const;

function muteToast(until: string, forever: boolean): string {
  return forever ? "Muted until you turn it back on." : `Muted until ${new Date(until).toLocaleString("en-GB", { weekday: "short", hour: "2-digit", minute: "2-digit" })}.`;
}

function Notifications({ chat, messaging, busy, run }: Part) {
  const muted = isMuted(chat);
  const forever = muted && Number(String(chat.muted_until).slice(0, 4)) > 3000;
  const group = chat.kind === "group";
  const state = muted
    ? forever
      ? "Muted until you turn it back on"
      : `Muted until ${new Date(String(chat.muted_until)).toLocaleString("en-GB", { weekday: "short", hour: "2-digit", minute: "2-digit" })}`
    : chat.mentions_only === true
      ? "Mentions only"
      : "All messages";
  const set = (patch: Record<string, unknown>, text: string) =>
    void run(async () => {
      await messaging.setChatSettings(chat.id, patch);
      return text;
    });
  return (
    <Block title="Notifications">
      <p className="info-note">{state}</p>
      <div className="info-actions">
        {group && (
          <>
            <button disabled={busy} aria-pressed={!muted && chat.mentions_only !== true} onClick={() => set({ muted_until: null, mentions_only: false }, "You get a notification for every message.")}>
              All messages
            </button>
            <button disabled={busy} aria-pressed={!muted && chat.mentions_only === true} onClick={() => set({ muted_until: null, mentions_only: true }, "You get a notification only when someone mentions you.")}>
              Mentions only
            </button>
          </>
        )}
        {muted && !group && (
          <button disabled={busy} onClick={() => set({ muted_until: null }, "Unmuted.")}>
            Unmute
          </button>
        )}
        {MUTES.map((m) => (
          <button
            key={m.label}
            disabled={busy}
            onClick={() => {
              const until = m.ms === null ? FAR_FUTURE : new Date(Date.now() + m.ms).toISOString();
              set({ muted_until: until }, muteToast(until, m.ms === null));
            }}
          >
            {m.label}
          </button>
        ))}
      </div>
    </Block>
  );
}
