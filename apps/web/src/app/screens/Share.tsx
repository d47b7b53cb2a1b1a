// The share page: pick a chat for text and files that another app shared to Tovel.
import { useEffect, useMemo, useState } from "react";
import { useNavigate, useSearchParams } from "react-router";
import type { ChatRecord } from "../../api/types";
import { messagingOf } from "../../chat/feature";
import { mediaOf } from "../../media/feature";
import { prepare } from "../../media/screens/prepare";
import { refusal } from "../../media/screens/tray";
import { mayPost } from "../../chat/screens/forward";
import { chatTitle } from "../../chat/texts";
import { useChatList, useSession } from "../context";
import { sharedText, takeShareInbox } from "../share";
import { ErrorLine } from "./forms";


const canPost = (chat: ChatRecord) => chat.archived !== true && chat.kind !== "channel" && mayPost(chat);

export function Share() {
  const [state, session] = useSession();
  const list = useChatList();
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const text = sharedText({ title: params.get("title"), text: params.get("text"), url: params.get("url") });
  const [files, setFiles] = useState<File[] | null>(null);
  const [search, setSearch] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const inbox = params.get("inbox");

  useEffect(() => {
    let live = true;
    if (!inbox) setFiles([]);
    else void takeShareInbox(inbox).then((f) => live && setFiles(f));
    return () => {
      live = false;
    };
  }, [inbox]);

  const selfId = state.me?.id ?? "";
  const preferred = params.get("chat");
  const chats = useMemo(() => {
    const postable = (list?.order ?? []).map((id) => list!.chats.get(id)).filter((c): c is ChatRecord => !!c && canPost(c));
    const first = postable.filter((c) => c.id === preferred);
    const rest = postable.filter((c) => c.id !== preferred);
    const needle = search.trim().toLowerCase();
    return [...first, ...rest].filter((c) => !needle || chatTitle(c, selfId).toLowerCase().includes(needle));
  }, [list, preferred, search, selfId]);

  if (files === null) return <main className="section" aria-busy="true" />;
  if (!text && files.length === 0) {
    return (
      <main className="centered">
        <h1>Nothing to share</h1>
        <p>The app that opened Tovel did not send anything. Go back and try sharing again.</p>
      </main>
    );
  }

  const send = async (chat: ChatRecord) => {
    setError(null);
    const client = session.getSnapshot().client;
    const messaging = messagingOf(client);
    const media = mediaOf(client);
    if (!messaging || (files.length && !media)) return setError("That could not be sent.");
    const refused = files.map(refusal).find(Boolean);
    if (refused) return setError(refused);
    setBusy(true);
    try {
      // Files go through the same preparation as attached ones: no location leaves the device.
      const prepared = await Promise.all(files.map((f) => prepare(f)));
      if (prepared.length) await media!.sendAll(chat.id, prepared);
      if (text.trim()) {
        const answer = await messaging.send(chat.id, { type: "text", body: text });
        if (answer === "refused") throw new Error("That could not be sent.");
      }
      navigate("/chats/" + encodeURIComponent(chat.id), { replace: true });
    } catch (e) {
      setError(e instanceof Error && e.message ? e.message : "That could not be sent.");
      setBusy(false);
    }
  };

  return (
    <main className="share">
      <h1>Share</h1>
      {text && <p className="shared-text">{text}</p>}
      {files.length > 0 && (
        <>
          <ul className="shared-files">
            {files.map((f, i) => (
              <li key={i}>{f.name}</li>
            ))}
          </ul>
        </>
      )}
      <p className="hint">It is end-to-end encrypted when you send it.</p>
      <input type="search" placeholder="Search chats" aria-label="Search chats" value={search} onChange={(e) => setSearch(e.target.value)} />
      <ErrorLine text={error} />
      {!text && files.length === 0 ? null : chats.length === 0 ? (
        <p>No chats match.</p>
      ) : (
        <ul className="share-chats">
          {chats.map((c) => (
            <li key={c.id}>
              <button type="button" disabled={busy} onClick={() => void send(c)}>
                {"Send to " + chatTitle(c, selfId)}
              </button>
            </li>
          ))}
        </ul>
      )}
    </main>
  );
}
