// The contact list (/contacts): search, rows, adding someone by their number or email address
// (the person is shown first; nothing is created until the user chooses), and texted invites.
import { useEffect, useState } from "react";
import { Link } from "react-router";
import type { CountryCode } from "libphonenumber-js";
import type { User } from "../../api/types";
import { ErrorLine } from "../../app/screens/forms";
import { defaultCountry, parsePhone } from "../../session/signIn";
import { errorText } from "../feature";
import { emailLooksValid, matchesPerson, sortByName } from "../rules";
import { BAD_EMAIL, BAD_NUMBER, DELIVERY_WORDS, NO_CONTACTS, NO_MATCH, NO_ONE_BY_EMAIL } from "../texts";
import { InviteSheet } from "./Invite";
import { PersonCard } from "./PersonCard";
import { PhoneField } from "./PhoneField";
import { PersonPhoto, Sheet, useFeatures, usePeople, usePersonLine } from "./shared";
import "./people.css";

function ContactRow({ user }: { user: User }) {
  const [people] = usePeople();
  const line = usePersonLine(user);
  const [error, setError] = useState<string | null>(null);
  const name = user.display_name ?? "";
  return (
    <li className="person-row">
      <Link to={`/contacts/${encodeURIComponent(user.id)}`}>
        <PersonPhoto user={user} />
        <span className="person-text">
          <span className="person-name">{name}</span>
          <span className="person-line">{line}</span>
        </span>
      </Link>
      <button type="button" className="link" aria-label={`Remove ${name} from contacts`} onClick={() => people?.removeContact(user.id).catch((e: unknown) => setError(errorText(e)))}>
        Remove
      </button>
      <ErrorLine text={error} />
    </li>
  );
}

type Mode = "phone" | "email";

function AddContact({ onClose }: { onClose: () => void }) {
  const [people] = usePeople();
  const features = useFeatures();
  const phoneOn = features?.phone === true;
  const [mode, setMode] = useState<Mode>("email");
  useEffect(() => setMode(phoneOn ? "phone" : "email"), [phoneOn]);
  const [country, setCountry] = useState<CountryCode>(() => defaultCountry(globalThis.navigator?.language));
  const [number, setNumber] = useState("");
  const [email, setEmail] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [found, setFound] = useState<User | null>(null);
  const [absent, setAbsent] = useState<{ shown: string; e164: string | null } | null>(null);
  const [inviting, setInviting] = useState(false);
  const [added, setAdded] = useState(false);
  const look = async (event: React.FormEvent) => {
    event.preventDefault();
    if (!people || busy) return;
    setError(null);
    setFound(null);
    setAbsent(null);
    setAdded(false);
    if (mode === "phone") {
      const parsed = parsePhone(number, country);
      if (!parsed) return setError(BAD_NUMBER);
      setBusy(true);
      try {
        const user = await people.findByPhone(parsed.e164);
        if (user) setFound(user);
        else setAbsent({ shown: parsed.international, e164: parsed.e164 });
      } catch (e) {
        setError(errorText(e));
      } finally {
        setBusy(false);
      }
      return;
    }
    if (!emailLooksValid(email)) return setError(BAD_EMAIL);
    setBusy(true);
    try {
      const user = await people.findByEmail(email);
      if (user) setFound(user);
      else setError(NO_ONE_BY_EMAIL);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const add = async (user: User) => {
    setError(null);
    try {
      await people!.addContact(user.id);
      setAdded(true);
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <Sheet title="Add a contact" onClose={onClose}>
      {phoneOn && (
        <div className="segmented" role="radiogroup" aria-label="Find them by">
          <label>
            <input type="radio" name="by" checked={mode === "phone"} onChange={() => setMode("phone")} />
            Phone number
          </label>
          <label>
            <input type="radio" name="by" checked={mode === "email"} onChange={() => setMode("email")} />
            Email address
          </label>
        </div>
      )}
      <form onSubmit={(e) => void look(e)}>
        {mode === "phone" ? (
          <>
            <p className="hint">Enter the phone number they use for Tovel</p>
            <PhoneField country={country} number={number} onCountry={setCountry} onNumber={setNumber} />
          </>
        ) : (
          <label className="field">
            <span>Enter the email address they use for Tovel</span>
            <input type="text" inputMode="email" autoComplete="off" value={email} onChange={(e) => setEmail(e.target.value)} aria-label="Email address" />
          </label>
        )}
        <button type="submit" className="primary" disabled={busy}>
          {busy ? (mode === "phone" ? "Looking up the number" : "Looking up the address") : "Look up"}
        </button>
      </form>
      <ErrorLine text={error} />
      {found && (
        <>
          <PersonCard user={found} />
          {found.is_contact || added ? (
            <p role="status">{found.display_name} is in your contacts.</p>
          ) : (
            <button type="button" onClick={() => void add(found)}>
              Add to contacts
            </button>
          )}
        </>
      )}
      {absent && (
        <>
          <p>{absent.shown} is not on Tovel.</p>
          <button type="button" onClick={() => setInviting(true)}>
            Invite to Tovel
          </button>
        </>
      )}
      {inviting && absent && <InviteSheet who={absent.shown} phone={absent.e164} onClose={() => setInviting(false)} />}
    </Sheet>
  );
}

export function ContactsScreen() {
  const [people, state] = usePeople();
  const features = useFeatures();
  const [query, setQuery] = useState("");
  const [adding, setAdding] = useState(false);
  useEffect(() => {
    void people?.loadContacts();
    if (features?.sms_invites) void people?.loadInvites();
  }, [people, features?.sms_invites]);
  const contacts = state?.contacts ? sortByName(state.contacts.filter((u) => !u.is_blocked)) : null;
  const shown = contacts?.filter((u) => matchesPerson(query, u)) ?? null;
  return (
    <main className="people">
      <header className="people-head">
        <h1>Contacts</h1>
        <button type="button" className="primary" onClick={() => setAdding(true)}>
          Add a contact
        </button>
      </header>
      <label className="field">
        <span>Search contacts</span>
        <input type="search" placeholder={features?.phone ? "Name or number" : "Name"} value={query} onChange={(e) => setQuery(e.target.value)} />
      </label>
      <ErrorLine text={state?.error ?? null} />
      {contacts === null ? (
        <p aria-busy="true">Loading your contacts.</p>
      ) : contacts.length === 0 ? (
        <p className="hint">{NO_CONTACTS}</p>
      ) : shown!.length === 0 ? (
        <p className="hint">{NO_MATCH}</p>
      ) : (
        <ul className="people-list">
          {shown!.map((u) => (
            <ContactRow key={u.id} user={u} />
          ))}
        </ul>
      )}
      {features?.sms_invites && state?.invites && state.invites.length > 0 && (
        <section>
          <h2>Texted invites</h2>
          <ul className="people-list">
            {state.invites.map((i) => (
              <li key={i.id} className="person-row">
                <span className="person-text">
                  <span className="person-name">Invite to {i.country_code ? `+${i.country_code} ••• ${i.last_digits}` : "a phone number"}</span>
                  <span className="person-line">{DELIVERY_WORDS[i.delivery] ?? ""}</span>
                </span>
              </li>
            ))}
          </ul>
        </section>
      )}
      {adding && <AddContact onClose={() => setAdding(false)} />}
    </main>
  );
}

