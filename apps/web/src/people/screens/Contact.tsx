// The contact screen (/contacts/:id): the person's card, their about line, adding or removing them
// as a contact, blocking or unblocking, and reporting.
import { useCallback, useEffect, useState } from "react";
import { Link, useParams } from "react-router";
import type { User } from "../../api/types";
import { ErrorLine } from "../../app/screens/forms";
import { useSession } from "../../app/context";
import { SafetyNumberPanel } from "../../backup/screens/SafetyNumberPanel";
import { errorText } from "../feature";
import { firstName } from "../rules";
import { BLOCK_EXPLAINED, REPORT_THANKS } from "../texts";
import { PersonCard } from "./PersonCard";
import { ReportSheet } from "./Report";
import { Sheet, usePeople } from "./shared";
import "./people.css";

export function ContactScreen() {
  const { id = "" } = useParams();
  const [session] = useSession();
  const [people, state] = usePeople();
  const [user, setUser] = useState<User | null>(null);
  const [missing, setMissing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [confirmBlock, setConfirmBlock] = useState(false);
  const [reporting, setReporting] = useState(false);
  const version = state?.version ?? 0;

  const load = useCallback(async () => {
    if (!people) return;
    try {
      setUser(await people.user(id));
    } catch {
      setMissing(true);
    }
  }, [people, id]);

  useEffect(() => {
    void load();
  }, [load, version]);

  if (missing) {
    return (
      <main className="people">
        <h1>Contact not found</h1>
        <Link to="/contacts">Back to contacts</Link>
      </main>
    );
  }
  if (!user) return <main className="people" aria-busy="true">Loading</main>;
  const name = user.display_name || "this person";
  const first = firstName(name) || name;
  const act = async (action: () => Promise<void>, done: string | null) => {
    setError(null);
    setNotice(null);
    try {
      await action();
      setNotice(done);
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <main className="people">
      <p>
        <Link to="/contacts">Contacts</Link>
      </p>
      <PersonCard user={user} />
      {notice && (
        <p className="notice" role="status">
          {notice}
        </p>
      )}
      <ErrorLine text={error} />
      {user.about && (
        <section>
          <h2>About</h2>
          <p>{user.about}</p>
        </section>
      )}
      {user.id !== session.me?.id && <SafetyNumberPanel userId={user.id} name={name} />}
      <div className="person-actions">
        {user.is_contact ? (
          <button type="button" onClick={() => void act(() => people!.removeContact(user.id), null)}>
            Remove from contacts
          </button>
        ) : (
          <button type="button" onClick={() => void act(() => people!.addContact(user.id), null)}>
            Add to contacts
          </button>
        )}
        {user.is_blocked ? (
          <button type="button" onClick={() => void act(() => people!.unblock(user.id), `${first} is unblocked.`)}>
            Unblock {first}
          </button>
        ) : (
          <button type="button" className="danger" onClick={() => setConfirmBlock(true)}>
            Block {first}…
          </button>
        )}
        <button type="button" className="danger" onClick={() => setReporting(true)}>
          Report {first}
        </button>
      </div>
      {confirmBlock && (
        <Sheet title={`Block ${name}?`} onClose={() => setConfirmBlock(false)}>
          <p>{BLOCK_EXPLAINED}</p>
          <div className="person-actions">
            <button
              type="button"
              className="danger"
              onClick={() => {
                setConfirmBlock(false);
                void act(() => people!.block(user.id), `${first} is blocked.`);
              }}
            >
              Block
            </button>
            <button type="button" onClick={() => setConfirmBlock(false)}>
              Cancel
            </button>
          </div>
        </Sheet>
      )}
      {reporting && (
        <ReportSheet
          user={user}
          onClose={() => setReporting(false)}
          onDone={() => {
            setReporting(false);
            setNotice(REPORT_THANKS);
          }}
        />
      )}
    </main>
  );
}
