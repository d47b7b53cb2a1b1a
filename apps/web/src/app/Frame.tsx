// The frame around signed-in screens: a navigation rail on wide windows, bottom tabs on narrow
// ones, the window title with the unread count, and the app's keyboard shortcuts.
import { lazy, Suspense, useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import { NavLink, useLocation, useNavigate } from "react-router";
import { spaceOrder } from "./spaceOrder";
import { unreadTotal } from "../chat/chatRules";
import { useChatList, useClientState, useSession } from "./context";
import { ConnectionIndicator } from "./ConnectionIndicator";
import { NoticeBanner } from "../notifications/screens/Banner";
import { titleFor } from "./title";
import { Archive, CalendarClock, Contact, LayoutGrid, MessageCircle, Phone, Search, Settings, Star } from "lucide-react";
import { UserAvatar } from "./Avatar";
import "../backup/screens/backup.css";
import type { Later } from "../later/engine/later";
import type { CallStore } from "../calls/engine/callStore";
import { missedCount } from "../calls/engine/rules";
import { callPrefs } from "./preferences";
import type { Feature } from "../session/feature";

// The call layer and the key backup's banner and sheets bring their engines with them, so they
// load after the first screen is up rather than as part of the first script.
const CallLayer = lazy(async () => ({ default: (await import("../calls/screens/CallLayer")).CallLayer }));
const ApprovalBanner = lazy(async () => ({ default: (await import("../backup/screens/ApprovalBanner")).ApprovalBanner }));
const BackupSheets = lazy(async () => ({ default: (await import("../backup/screens/BackupSheets")).BackupSheets }));

const WIDE = "(min-width: 900px)";

function useWide(): boolean {
  const query = () => (globalThis.matchMedia ? globalThis.matchMedia(WIDE).matches : true);
  const [wide, setWide] = useState(query);
  useEffect(() => {
    const list = globalThis.matchMedia?.(WIDE);
    const onChange = () => setWide(list!.matches);
    list?.addEventListener("change", onChange);
    return () => list?.removeEventListener("change", onChange);
  }, []);
  return wide;
}

function Badge({ count }: { count: number }) {
  if (count <= 0) return null;
  return <span className="badge">{count > 99 ? "99+" : count}</span>;
}

const NO_LATER = () => () => undefined;

/** Reminders that are due, for the badge on Later; the frame reads the engine without loading its module. */
function useDueReminders(later: Later | null): number {
  const state = useSyncExternalStore(later ? later.subscribe : NO_LATER, later ? later.getSnapshot : () => null);
  return later && state?.reminders ? later.dueReminders().length : 0;
}

/** Calls missed since the user last looked, for the badge on Calls; the store's module stays unloaded. */
function useMissedCalls(calls: CallStore | null, me: string, seenOnAccount: string | null | undefined): number {
  const state = useSyncExternalStore(calls ? calls.subscribe : NO_LATER, calls ? calls.getState : () => null);
  const seenHere = useSyncExternalStore(
    (l) => callPrefs.seen.subscribe(l),
    () => callPrefs.seen.get(),
  );
  return state ? missedCount(state.history, me, seenHere, seenOnAccount) : 0;
}

const TAB_ROOTS = new Set(["/chats", "/calls", "/spaces", "/contacts", "/you"]);

export function Frame({ children }: { children: ReactNode }) {
  const [session, sessionObject] = useSession();
  const client = useClientState();
  const navigate = useNavigate();
  const location = useLocation();
  const wide = useWide();
  const list = useChatList();
  const titleCount = list ? unreadTotal(list.chats.values(), { channels: false }) : 0;
  const dueReminders = useDueReminders(session.client?.feature<Feature & { later: Later }>("later")?.later ?? null);
  const missedCalls = useMissedCalls(session.client?.feature<Feature & { store: CallStore }>("calls")?.store ?? null, session.me?.id ?? "", session.me?.calls_seen_at);

  useEffect(() => {
    document.title = titleFor(titleCount);
  }, [titleCount]);

  // Deep links that arrive while signed in move the app without reloading it.
  useEffect(() => {
    sessionObject.navigateTo = (path) => navigate(path);
  }, [sessionObject, navigate]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const mac = /Mac/.test(navigator.platform);
      const mod = mac ? event.metaKey : event.ctrlKey;
      if (!mod || event.shiftKey || event.altKey) return;
      if (event.key.toLowerCase() === "k") {
        event.preventDefault();
        navigate("/search");
      } else if (sessionObject.platform.kind === "desktop" && /^[1-9]$/.test(event.key) && session.me) {
        const space = spaceOrder(session.me.id)[Number(event.key) - 1];
        if (space) {
          event.preventDefault();
          navigate("/spaces/" + encodeURIComponent(space));
        }
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [navigate, sessionObject, session.me]);

  const me = session.me;
  const initial = (me?.display_name || me?.email || "?").trim().charAt(0).toUpperCase();
  const connection = client?.connection ?? "starting";

  // A link's address matches by path alone, so the chat list's own entries are told apart here.
  const filter = new URLSearchParams(location.search).get("filter");
  const inChats = location.pathname === "/chats" || location.pathname.startsWith("/chats/");
  const chatsSection = !inChats ? null : filter === "favourites" || filter === "archived" ? filter : "chats";

  // One tree for both frames, so that crossing the width where they change keeps the screen
  // inside (its scroll position, its draft) instead of building it anew.
  return (
    <div className={`frame ${wide ? "wide" : "narrow"}`} data-connection={connection}>
      {wide && (
        <nav className="rail" aria-label="Tovel">
          <NavLink to="/chats" className={() => railClass(chatsSection === "chats")} aria-current={chatsSection === "chats" ? "page" : false}>
            <MessageCircle className="icon" aria-hidden="true" />
            <span className="rail-label">Chats</span> <Badge count={titleCount} />
          </NavLink>
          <NavLink to="/calls">
            <Phone className="icon" aria-hidden="true" />
            <span className="rail-label">Calls</span> <Badge count={missedCalls} />
          </NavLink>
          <NavLink to="/spaces">
            <LayoutGrid className="icon" aria-hidden="true" />
            <span className="rail-label">Spaces</span>
          </NavLink>
          <NavLink to="/contacts">
            <Contact className="icon" aria-hidden="true" />
            <span className="rail-label">Contacts</span>
          </NavLink>
          <NavLink to="/search" aria-keyshortcuts="Control+K Meta+K">
            <Search className="icon" aria-hidden="true" />
            <span className="rail-label">Search</span>
          </NavLink>
          <NavLink to="/later">
            <CalendarClock className="icon" aria-hidden="true" />
            <span className="rail-label">Later</span> <Badge count={dueReminders} />
          </NavLink>
          <NavLink to="/chats?filter=favourites" className={() => railClass(chatsSection === "favourites")} aria-current={chatsSection === "favourites" ? "page" : false}>
            <Star className="icon" aria-hidden="true" />
            <span className="rail-label">Starred messages</span>
          </NavLink>
          <NavLink to="/chats?filter=archived" className={() => railClass(chatsSection === "archived")} aria-current={chatsSection === "archived" ? "page" : false}>
            <Archive className="icon" aria-hidden="true" />
            <span className="rail-label">Archived chats</span>
          </NavLink>
          <span className="rail-fill" />
          <NavLink to="/you" className="me" aria-label="Settings">
            {me ? <UserAvatar user={me} size="2rem" /> : <span aria-hidden="true">{initial}</span>}
            <span className="rail-label">Settings</span>
          </NavLink>
        </nav>
      )}
      <div className="frame-main">
        <ConnectionIndicator connection={connection} />
        <NoticeBanner />
        <Suspense fallback={null}>
          <CallLayer />
        </Suspense>
        {children}
      </div>
      <Suspense fallback={null}>
        <ApprovalBanner narrow={!wide} />
        <BackupSheets />
      </Suspense>
      {!wide && TAB_ROOTS.has(location.pathname) && (
        <nav className="tabs" aria-label="Tovel">
          <NavLink to="/chats">
            <MessageCircle className="icon" aria-hidden="true" />
            <span>
              Chats <Badge count={titleCount} />
            </span>
          </NavLink>
          <NavLink to="/calls">
            <Phone className="icon" aria-hidden="true" />
            <span>
              Calls <Badge count={missedCalls} />
            </span>
          </NavLink>
          <NavLink to="/spaces">
            <LayoutGrid className="icon" aria-hidden="true" />
            <span>Spaces</span>
          </NavLink>
          <NavLink to="/contacts">
            <Contact className="icon" aria-hidden="true" />
            <span>Contacts</span>
          </NavLink>
          <NavLink to="/you">
            <Settings className="icon" aria-hidden="true" />
            <span>Settings</span>
          </NavLink>
        </nav>
      )}
    </div>
  );
}

function railClass(active: boolean): string {
  return active ? "active" : "";
}
