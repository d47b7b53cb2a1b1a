// The chat list with its filters, search and actions: a menu per row, shortcuts, swipes, and a
// selection of several chats with its own bar.
import { useEffect, useRef, useState, type KeyboardEvent, type MouseEvent, type PointerEvent, type RefObject } from "react";
import { Link, useNavigate, useSearchParams } from "react-router";
import { useClientState, useSession } from "../../app/context";
import type { Messaging } from "../engine";
import { isMuted } from "../texts";
import { BackupBanner } from "../../backup/screens/BackupBanner";
import {
  actionFailure,
  countText,
  deleteConfirmation,
  emptyText,
  FILTERS,
  listRows,
  MUTE_DURATIONS,
  muteText,
  muteUntil,
  notificationLevel,
  selectionActions,
  selectRange,
  starToast,
  swipeAction,
  toggleSelected,
  type Confirmation,
  type Filter,
  type Row,
} from "./list";
import { NewGroup } from "./NewGroup";
import { DraftLine, useDraftLines } from "../../composer/screens/DraftLine";
import { ToastBar, useMessaging, type Toast } from "./shared";
import { Ticks } from "./Ticks";
import { ChatAvatar } from "../../app/Avatar";
import { BellOff, Check, Ellipsis, Pin, SquarePen, Users } from "lucide-react";
import "./list.css";

type Patch = Record<string, unknown>;

/** The values a patch would overwrite, so that Undo can put them back. */
function undoOf(row: Row, patch: Patch): Patch {
  const undo: Patch = {};
  for (const k of Object.keys(patch)) undo[k] = row.chat[k] ?? (k === "muted_until" ? null : false);
  return undo;
}

const hasUnreadRow = (row: Row) => row.unread > 0 || row.markedUnread;

/** Closes an open menu when the user presses anywhere outside it, and on Escape when asked to. */
function useDismiss(open: boolean, close: () => void, ref: RefObject<HTMLElement | null>, escape: boolean) {
  useEffect(() => {
    if (!open) return;
    const onDown = (event: Event) => {
      if (ref.current && !ref.current.contains(event.target as Node)) close();
    };
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (escape && event.key === "Escape") close();
    };
    document.addEventListener("pointerdown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("pointerdown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [open, close, ref, escape]);
}

export function ChatList({ openId }: { openId: string | null }) {
  const [messaging, state, me] = useMessaging();
  const client = useClientState();
  const draftOf = useDraftLines();
  const navigate = useNavigate();
  const [params, setParams] = useSearchParams();
  const filter = (params.get("filter") as Filter | null) ?? "all";
  const [search, setSearch] = useState("");
  const [toast, setToast] = useState<Toast | null>(null);
  const [menu, setMenu] = useState<string | null>(null);
  const [submenu, setSubmenu] = useState(false);
  const [creating, setCreating] = useState<"chat" | "group" | null>(null);
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set());
  const [anchor, setAnchor] = useState<string | null>(null);
  const [confirm, setConfirm] = useState<Confirmation | null>(null);
  const [bulkMute, setBulkMute] = useState(false);
  const [busy, setBusy] = useState(false);
  const swipe = useRef<{ id: string; x: number; y: number } | null>(null);
  const [drag, setDrag] = useState<{ id: string; dx: number } | null>(null);
  // A swipe ends in a click on the row's link; that click must not also open the chat.
  const swallowClickUntil = useRef(0);
  const menuRef = useRef<HTMLSpanElement | null>(null);
  const bulkMuteRef = useRef<HTMLSpanElement | null>(null);
  const offline = client?.connection === "offline";
  const closeMenu = () => {
    setMenu(null);
    setSubmenu(false);
  };
  // Escape is handled below, one layer at a time.
  useDismiss(menu !== null, closeMenu, menuRef, false);
  useDismiss(bulkMute, () => setBulkMute(false), bulkMuteRef, false);

  // Coming back from a chat that filled the window, the keyboard carries on from that chat's row
  // rather than from the top of the page.
  const lastOpen = useRef(openId);
  useEffect(() => {
    const left = lastOpen.current;
    lastOpen.current = openId;
    if (openId !== null || left === null) return;
    const active = document.activeElement;
    if (active && active !== document.body) return;
    document.querySelector<HTMLElement>(`a[data-chat-id="${CSS.escape(left)}"]`)?.focus();
  }, [openId]);

  // A different filter shows different rows; a selection made under the old one would act on
  // chats the user no longer sees.
  useEffect(() => {
    setSelected(new Set());
    setAnchor(null);
  }, [filter]);

  useEffect(() => {
    if (!selected.size && menu === null) return;
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key !== "Escape") return;
      if (menu !== null) closeMenu();
      else if (confirm) setConfirm(null);
      else if (bulkMute) setBulkMute(false);
      else setSelected(new Set());
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  });

  if (!messaging || !state) return <aside className="chat-list">Loading your chats.</aside>;
  const { rows, unreadCount, archivedRow } = listRows(state, me, filter, search);
  const chosen = rows.filter((r) => selected.has(r.id));
  const offered = selectionActions(chosen);

  const act = async (row: Row, patch: Patch, text: string) => {
    closeMenu();
    const undo = undoOf(row, patch);
    try {
      await messaging.setChatSettings(row.id, patch);
      setToast({ text, undo: () => void messaging.setChatSettings(row.id, undo).catch((e) => setToast({ text: actionFailure(e, offline) })) });
    } catch (error) {
      setToast({ text: actionFailure(error, offline) });
    }
  };
  const markRead = async (row: Row, read: boolean) => {
    closeMenu();
    try {
      await messaging.markUnread(row.id, !read);
      setToast({ text: read ? "Marked as read." : "Marked as unread." });
    } catch (error) {
      setToast({ text: actionFailure(error, offline) });
    }
  };
  const mute = (row: Row, ms: number | null) => {
    const until = muteUntil(ms);
    void act(row, { muted_until: until }, muteText(until));
  };
  const pin = (row: Row) => act(row, { pinned: !row.pinned }, row.pinned ? "Unpinned." : "Pinned to the top.");
  const star = (row: Row) => act(row, { starred: !row.chat.starred }, starToast(row.chat, !row.chat.starred));
  const archive = (row: Row) => act(row, { archived: !row.archived }, row.archived ? "Moved back to your chats." : "Archived.");

  const onKey = (event: KeyboardEvent, row: Row) => {
    if (!event.altKey) return;
    const k = event.key.toLowerCase();
    if (k === "u") void markRead(row, hasUnreadRow(row));
    else if (k === "p") void pin(row);
    else if (k === "s") void star(row);
    else if (k === "a") void archive(row);
    else return;
    event.preventDefault();
  };

  const onRowClick = (event: MouseEvent, row: Row) => {
    if (Date.now() < swallowClickUntil.current) {
      event.preventDefault();
      return;
    }
    if (event.shiftKey) {
      event.preventDefault();
      setSelected(selectRange(rows.map((r) => r.id), selected, anchor ?? openId, row.id));
      setAnchor((a) => a ?? row.id);
      return;
    }
    if (event.ctrlKey || event.metaKey) {
      event.preventDefault();
      setSelected(toggleSelected(selected, row.id));
      setAnchor(row.id);
      return;
    }
    if (selected.size) setSelected(new Set());
  };
  const onPointerDown = (event: PointerEvent, row: Row) => {
    if (event.button !== 0) return;
    swipe.current = { id: row.id, x: event.clientX, y: event.clientY };
  };
  // The row follows a sideways drag a little, so the user sees the swipe before letting go.
  const onPointerMove = (event: PointerEvent, row: Row) => {
    const start = swipe.current;
    if (!start || start.id !== row.id) return;
    const dx = event.clientX - start.x;
    if (Math.abs(dx) > 8 && Math.abs(dx) > Math.abs(event.clientY - start.y)) setDrag({ id: row.id, dx });
    else if (drag) setDrag(null);
  };
  const endDrag = () => {
    swipe.current = null;
    setDrag(null);
  };
  const onPointerUp = (event: PointerEvent, row: Row) => {
    const start = swipe.current;
    endDrag();
    if (!start || start.id !== row.id) return;
    const action = swipeAction(event.clientX - start.x, event.clientY - start.y);
    if (!action) return;
    swallowClickUntil.current = Date.now() + 500;
    void (action === "pin" ? pin(row) : archive(row));
  };

  /**
   * Runs one action on every selected chat. Chats it worked for leave the selection; those it
   * failed for stay selected, so trying again acts on exactly them.
   */
  const bulk = async (run: (row: Row) => Promise<void>, text: string, undo?: (done: Row[]) => () => void) => {
    const targets = chosen;
    setBusy(true);
    setBulkMute(false);
    try {
      const results = await Promise.allSettled(targets.map(run));
      const done = targets.filter((_, i) => results[i]!.status === "fulfilled");
      const failed = results.find((r): r is PromiseRejectedResult => r.status === "rejected");
      setSelected(new Set(targets.filter((_, i) => results[i]!.status === "rejected").map((r) => r.id)));
      if (!failed) setToast({ text, undo: undo?.(done) });
      else {
        const reason = actionFailure(failed.reason, offline);
        setToast({ text: done.length ? `${reason} ${targets.length - done.length} of ${targets.length} chats were not changed.` : reason });
      }
    } finally {
      setBusy(false);
    }
  };
  const bulkSettings = (patch: Patch, text: string) => {
    const before = new Map(chosen.map((r) => [r.id, undoOf(r, patch)]));
    return bulk(
      (r) => messaging.setChatSettings(r.id, patch),
      text,
      (done) => () => void Promise.all(done.map((r) => messaging.setChatSettings(r.id, before.get(r.id)!))).catch((e) => setToast({ text: actionFailure(e, offline) })),
    );
  };
  const bulkDelete = async () => {
    setConfirm(null);
    const count = chosen.length;
    const ids = new Set(chosen.map((r) => r.id));
    await bulk((r) => messaging.clearChat(r.id, true), count === 1 ? "Chat deleted." : `${count} chats deleted.`);
    if (openId && ids.has(openId) && !messaging.getSnapshot().chats.has(openId)) navigate({ pathname: "/chats", search: params.size ? `?${params}` : "" });
  };

  return (
    <aside className="chat-list" aria-label="Chats">
      <BackupBanner />
      {creating === "chat" ? (
        <NewChat messaging={messaging} onClose={() => setCreating(null)} />
      ) : creating === "group" ? (
        <NewGroup messaging={messaging} onClose={() => setCreating(null)} onNotice={(text) => setToast({ text })} />
      ) : (
        <div className="new-actions">
          <button className="new-chat with-icon" onClick={() => setCreating("chat")}>
            <SquarePen className="icon" aria-hidden="true" />
            New chat
          </button>
          <button className="new-chat with-icon" onClick={() => setCreating("group")}>
            <Users className="icon" aria-hidden="true" />
            New group
          </button>
        </div>
      )}
      <input className="chat-search" type="search" placeholder="Search" aria-label="Search chats" value={search} onChange={(e) => setSearch(e.target.value)} />
      <nav className="chat-filters">
        {filter === "archived" ? (
          <>
            <button onClick={() => setParams({})}>Back to chats</button>
            <ArchivedMenu messaging={messaging} offline={offline} onToast={setToast} />
          </>
        ) : (
          FILTERS.map((f) => (
            <button key={f.id} className={f.id === filter ? "active" : ""} aria-pressed={f.id === filter} onClick={() => setParams(f.id === "all" ? {} : { filter: f.id })}>
              {f.label}
              {f.id === "unread" && unreadCount > 0 ? ` ${unreadCount}` : ""}
            </button>
          ))
        )}
      </nav>
      {chosen.length > 0 && (
        <div className="selection-bar" role="toolbar" aria-label={`${chosen.length} selected`}>
          <span className="selection-count">{chosen.length} selected</span>
          <button disabled={busy} onClick={() => void bulkSettings({ pinned: offered.pin === "Pin" }, offered.pin === "Pin" ? "Pinned to the top." : "Unpinned.")}>
            {offered.pin}
          </button>
          {offered.mute === "Unmute" ? (
            <button disabled={busy} onClick={() => void bulkSettings({ muted_until: null }, "Unmuted.")}>
              Unmute
            </button>
          ) : (
            <span ref={bulkMuteRef}>
              <button disabled={busy} aria-expanded={bulkMute} onClick={() => setBulkMute(!bulkMute)}>
                Mute
              </button>
              {bulkMute && (
                <div className="row-menu selection-menu" role="menu" aria-label="Mute">
                  {MUTE_DURATIONS.map((d) => (
                    <button key={d.label} role="menuitem" onClick={() => void bulkSettings({ muted_until: muteUntil(d.ms) }, muteText(muteUntil(d.ms)))}>
                      {d.label}
                    </button>
                  ))}
                </div>
              )}
            </span>
          )}
          <button disabled={busy} onClick={() => void bulkSettings({ archived: offered.archive === "Archive" }, offered.archive === "Archive" ? "Archived." : "Moved back to your chats.")}>
            {offered.archive}
          </button>
          <button
            disabled={busy}
            onClick={() => {
              const read = offered.read === "Mark as read";
              void bulk((r) => messaging.markUnread(r.id, !read), read ? "Marked as read." : "Marked as unread.");
            }}
          >
            {offered.read}
          </button>
          {offered.delete && (
            <button className="danger" disabled={busy} onClick={() => setConfirm(deleteConfirmation(chosen))}>
              Delete
            </button>
          )}
          <button className="link" aria-label="Clear selection" onClick={() => setSelected(new Set())}>
            ✕
          </button>
        </div>
      )}
      <ul className="chat-rows">
        {archivedRow && (
          <li>
            <button className="chat-row archived-row" onClick={() => setParams({ filter: "archived" })}>
              <span className="row-title">Archived</span>
              <span className="row-preview">
                {archivedRow.count} {archivedRow.count === 1 ? "chat" : "chats"}
              </span>
              {archivedRow.badge > 0 && <span className="badge">{archivedRow.badge}</span>}
            </button>
          </li>
        )}
        {rows.map((row) => (
          <li
            key={row.id}
            className={[row.id === openId ? "open" : "", selected.has(row.id) ? "selected" : ""].join(" ").trim()}
            onPointerDown={(e) => onPointerDown(e, row)}
            onPointerMove={(e) => onPointerMove(e, row)}
            onPointerUp={(e) => onPointerUp(e, row)}
            onPointerCancel={endDrag}
            data-swipe={drag?.id === row.id ? (swipeAction(drag.dx, 0) ?? "") : undefined}
          >
            <Link
              className="chat-row"
              to={`/chats/${row.id}`}
              data-chat-id={row.id}
              aria-current={row.id === openId ? "page" : undefined}
              style={drag?.id === row.id ? { transform: `translateX(${Math.max(-96, Math.min(96, drag.dx))}px)` } : undefined}
              onClick={(e) => onRowClick(e, row)}
              onKeyDown={(e) => onKey(e, row)}
              draggable={false}
            >
              <ChatAvatar chat={row.chat} me={me} />
              <span className="row-title">
                {selected.has(row.id) && <Check className="icon row-check" role="img" aria-label="Selected" />}
                <bdi className="row-name">{row.title}</bdi>
                {row.pinned && <Pin className="icon row-flag" role="img" aria-label="Pinned" />}
                {row.muted && <BellOff className="icon row-flag" role="img" aria-label="Muted" />}
              </span>
              <span className="row-time">{row.time}</span>
              <span className="row-preview">
                {row.status && !(row.id !== openId && draftOf(row.id)) && <Ticks status={row.status} />}
                {row.sender && !(row.id !== openId && draftOf(row.id)) && <bdi className="row-sender">{row.sender}: </bdi>}
                {client?.typing.get(row.id)?.some((u) => u !== me) ? (
                  <em>typing…</em>
                ) : row.id !== openId && draftOf(row.id) ? (
                  <DraftLine text={draftOf(row.id)!} />
                ) : (
                  <bdi>{row.preview}</bdi>
                )}
              </span>
              {(hasUnreadRow(row) || row.mentioned) && (
                <span className="row-flags">
                  {row.mentioned && <span className="mention-flag" role="img" aria-label="Mentioned">@</span>}
                  {hasUnreadRow(row) && <span className={`badge${row.muted ? " muted" : ""}`}>{row.unread > 0 ? countText(row.unread) : ""}</span>}
                </span>
              )}
            </Link>
            <span className="row-actions" ref={menu === row.id ? menuRef : undefined}>
              <button
                className="row-menu-button icon-button"
                aria-label={`Actions for ${row.title}`}
                aria-expanded={menu === row.id}
                onClick={() => {
                  setSubmenu(false);
                  setMenu(menu === row.id ? null : row.id);
                }}
              >
                <Ellipsis className="icon" aria-hidden="true" />
              </button>
              {menu === row.id && (
                <div className="row-menu" role="menu" aria-label={`Actions for ${row.title}`}>
                  <button role="menuitem" onClick={() => void markRead(row, hasUnreadRow(row))}>
                    {hasUnreadRow(row) ? "Mark as read" : "Mark as unread"}
                  </button>
                  <button role="menuitem" onClick={() => void pin(row)}>
                    {row.pinned ? "Unpin" : "Pin to top"}
                  </button>
                  <button role="menuitem" onClick={() => void star(row)}>
                    {row.chat.starred ? "Unstar" : "Star"}
                  </button>
                  <button role="menuitem" onClick={() => void archive(row)}>
                    {row.archived ? "Unarchive" : "Archive"}
                  </button>
                  {row.chat.kind === "group" ? (
                    <>
                      <button role="menuitem" aria-haspopup="menu" aria-expanded={submenu} onClick={() => setSubmenu(!submenu)}>
                        Notifications
                      </button>
                      {submenu && <GroupNotifications row={row} act={act} mute={mute} />}
                    </>
                  ) : row.muted ? (
                    <button role="menuitem" onClick={() => void act(row, { muted_until: null }, "Unmuted.")}>
                      Unmute
                    </button>
                  ) : (
                    MUTE_DURATIONS.map((d) => (
                      <button key={d.label} role="menuitem" onClick={() => mute(row, d.ms)}>
                        {d.label}
                      </button>
                    ))
                  )}
                </div>
              )}
            </span>
          </li>
        ))}
      </ul>
      {rows.length === 0 && !archivedRow && <p className="chat-list-empty">{emptyText(filter, search, state.chatsFresh, offline)}</p>}
      {confirm && (
        <div className="confirm" role="alertdialog" aria-label={confirm.title}>
          <h3>{confirm.title}</h3>
          <p>{confirm.body}</p>
          <div className="confirm-actions">
            <button onClick={() => setConfirm(null)} autoFocus>
              Cancel
            </button>
            <button className="danger" disabled={busy} onClick={() => void bulkDelete()}>
              {confirm.action}
            </button>
          </div>
        </div>
      )}
      <ToastBar toast={toast} onClose={() => setToast(null)} />
    </aside>
  );
}

/** A group's notification choices: every message, mentions only, or muted for a while. */
function GroupNotifications({ row, act, mute }: { row: Row; act: (row: Row, patch: Patch, text: string) => Promise<void>; mute: (row: Row, ms: number | null) => void }) {
  const level = notificationLevel(row.chat);
  return (
    <div className="row-submenu" role="menu" aria-label="Notifications">
      <button role="menuitemradio" aria-checked={level === "all"} onClick={() => void act(row, { muted_until: null, mentions_only: false }, "You are notified of every message.")}>
        All messages
      </button>
      <button role="menuitemradio" aria-checked={level === "mentions"} onClick={() => void act(row, { muted_until: null, mentions_only: true }, "You are notified only when someone mentions you.")}>
        Mentions only
      </button>
      {MUTE_DURATIONS.map((d) => (
        <button key={d.label} role="menuitem" onClick={() => mute(row, d.ms)}>
          {d.label}
        </button>
      ))}
      {isMuted(row.chat) && <p className="row-submenu-note">{muteText(String(row.chat.muted_until)).replace(/\.$/, "")}</p>}
    </div>
  );
}

/** The Archived section's menu: read everything in it, and whether new messages bring chats back. */
function ArchivedMenu({ messaging, offline, onToast }: { messaging: Messaging; offline: boolean; onToast: (toast: Toast) => void }) {
  const [session] = useSession();
  const [open, setOpen] = useState(false);
  const [keep, setKeep] = useState<boolean | null>(null);
  const [busy, setBusy] = useState(false);
  const ref = useRef<HTMLSpanElement | null>(null);
  useDismiss(open, () => setOpen(false), ref, true);

  // The setting lives on the service; read it each time the menu opens, since another device
  // may have changed it.
  useEffect(() => {
    if (!open) return;
    let live = true;
    setKeep(null);
    session.client?.api
      .chatSettings()
      .then((s) => live && setKeep(s.keep_archived === true))
      .catch((e) => live && onToast({ text: actionFailure(e, offline) }));
    return () => {
      live = false;
    };
  }, [open, session.client, offline, onToast]);

  const readAll = async () => {
    setOpen(false);
    try {
      await messaging.markArchivedRead();
      onToast({ text: "Marked as read." });
    } catch (e) {
      onToast({ text: actionFailure(e, offline) });
    }
  };
  const toggleKeep = async () => {
    if (keep === null) return;
    setBusy(true);
    try {
      const now = await messaging.setKeepArchived(!keep);
      setKeep(now);
      onToast({ text: now ? "Archived chats stay archived when new messages arrive." : "A new message brings an archived chat back." });
    } catch (e) {
      onToast({ text: actionFailure(e, offline) });
    } finally {
      setBusy(false);
    }
  };

  return (
    <span className="archived-menu" ref={ref}>
      <button aria-label="Archived options" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        ⋯
      </button>
      {open && (
        <div className="row-menu" role="menu" aria-label="Archived options">
          <button role="menuitem" onClick={() => void readAll()}>
            Mark all as read
          </button>
          <button role="menuitemcheckbox" aria-checked={keep === true} disabled={keep === null || busy} onClick={() => void toggleKeep()}>
            <span aria-hidden="true">{keep ? "☑" : "☐"} </span>
            Keep archived when new messages arrive
          </button>
        </div>
      )}
    </span>
  );
}

/** Starts a one-to-one chat with someone found by their email address. */
function NewChat({ messaging, onClose }: { messaging: Messaging; onClose: () => void }) {
  const [session] = useSession();
  const client = useClientState();
  const navigate = useNavigate();
  const [email, setEmail] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const start = async () => {
    const api = session.client?.api;
    if (!api || !email.trim()) return;
    setBusy(true);
    setError(null);
    try {
      const found = (await api.searchUsers(email)).filter((u) => u.id !== session.client?.me.id);
      if (!found.length) {
        setError("Tovel found nobody with that email address.");
        return;
      }
      const chat = await messaging.createDirect(found[0]!.id);
      onClose();
      navigate(`/chats/${chat.id}`);
    } catch (e) {
      setError(actionFailure(e, client?.connection === "offline"));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form
      className="new-chat-form"
      onSubmit={(e) => {
        e.preventDefault();
        void start();
      }}
    >
      <input type="email" aria-label="Email address" placeholder="Email address" value={email} onChange={(e) => setEmail(e.target.value)} autoFocus />
      <button type="submit" className="primary" disabled={busy || !email.trim()}>
        Start chat
      </button>
      <button type="button" onClick={onClose}>
        Cancel
      </button>
      {error && <p className="error">{error}</p>}
    </form>
  );
}
