// Picking people by their email address, as starting a group and adding guests to a space do: an
// address field with "Add", and the people chosen so far, each with a button that takes them out.
import { useState } from "react";
import type { User } from "../../api/types";
import "./picker.css";

export const personName = (u: User) => u.display_name?.trim() || u.handle || "Someone";

export interface PeoplePick {
  email: string;
  setEmail(email: string): void;
  people: User[];
  setPeople(people: User[]): void;
  /**
   * Finds the person behind the typed address and adds them to the list; answers the new list, or
   * null when nobody was added (the reason goes to `onRefusal`). A failed search throws.
   */
  addTyped(): Promise<User[] | null>;
}

/**
 * The picker's state. `find` searches by address; `me` is left out of what it finds, and
 * `selfText` says why when the address was the user's own.
 */
export function usePeoplePick(find: ((email: string) => Promise<User[]>) | null, me: string | undefined, selfText: string, onRefusal: (text: string) => void): PeoplePick {
  const [email, setEmail] = useState("");
  const [people, setPeople] = useState<User[]>([]);
  const addTyped = async (): Promise<User[] | null> => {
    if (!find || !email.trim()) return null;
    const answer = await find(email);
    const found = answer.filter((u) => u.id !== me);
    if (!found.length) {
      onRefusal(answer.length ? selfText : "Tovel found nobody with that email address.");
      return null;
    }
    const person = found[0]!;
    setEmail("");
    const next = people.some((u) => u.id === person.id) ? people : [...people, person];
    setPeople(next);
    return next;
  };
  return { email, setEmail, people, setPeople, addTyped };
}

/** The address field, its "Add" button and the chosen people. */
export function PeoplePicker({ pick, busy, onAdd, listLabel = "People to add" }: { pick: PeoplePick; busy: boolean; onAdd: () => void; listLabel?: string }) {
  return (
    <>
      <div className="people-pick-add">
        <input
          type="email"
          aria-label="Add people by email address"
          placeholder="Add people by email address"
          value={pick.email}
          onChange={(e) => pick.setEmail(e.target.value)}
          onKeyDown={(e) => {
            // Enter in the address field adds that person rather than sending the form.
            if (e.key !== "Enter") return;
            e.preventDefault();
            onAdd();
          }}
        />
        <button type="button" disabled={busy || !pick.email.trim()} onClick={onAdd}>
          Add
        </button>
      </div>
      {pick.people.length > 0 && (
        <ul className="people-pick-list" aria-label={listLabel}>
          {pick.people.map((u) => (
            <li key={u.id}>
              {personName(u)}
              <button type="button" className="link" aria-label={`Remove ${personName(u)}`} onClick={() => pick.setPeople(pick.people.filter((m) => m.id !== u.id))}>
                ✕
              </button>
            </li>
          ))}
        </ul>
      )}
    </>
  );
}
