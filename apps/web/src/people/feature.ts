// People: the contact list, lookups by email and phone number, blocking, reports and texted
// invites. The contact list is held here and reloaded whenever any screen changes a contact or a
// block (one change signal for the page), or the service says a person changed.
import type { ChatRecord, Report, SentInvite, User } from "../api/types";
import type { ChatClient } from "../session/chatClient";
import type { Feature } from "../session/feature";
import type { EventHandlers } from "../realtime/dispatcher";
import { apiPeopleTransport, type PeopleTransport } from "./engine/transport";

export const PEOPLE = "people";

export interface PeopleState {
  readonly contacts: readonly User[] | null;
  readonly error: string | null;
  readonly invites: readonly SentInvite[] | null;
  /** Grows on every change of contacts or blocks, so screens showing a person reload it. */
  readonly version: number;
}

export class PeopleFeature implements Feature {
  readonly name = PEOPLE;
  private state: PeopleState = { contacts: null, error: null, invites: null, version: 0 };
  private readonly listeners = new Set<() => void>();
  private stopped = false;

  constructor(
    private readonly transport: PeopleTransport,
    private readonly afterChange: (userId: string) => void = () => undefined,
  ) {}

  getSnapshot = (): PeopleState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(changes: Partial<PeopleState>): void {
    if (this.stopped) return;
    this.state = { ...this.state, ...changes };
    for (const l of [...this.listeners]) l();
  }

  readonly events: EventHandlers = {
    "invites.updated": () => (this.state.invites ? this.loadInvites() : undefined),
    "user.updated": () => (this.state.contacts ? this.loadContacts() : undefined),
  };

  stop(): void {
    this.stopped = true;
    this.listeners.clear();
  }

  async loadContacts(): Promise<void> {
    try {
      this.set({ contacts: await this.transport.contacts(), error: null });
    } catch (error) {
      this.set({ error: errorText(error) });
    }
  }

  async loadInvites(): Promise<void> {
    try {
      this.set({ invites: await this.transport.sentInvites() });
    } catch {
      // The list is a reminder; it stays as it was.
    }
  }

  user(id: string): Promise<User> {
    return this.transport.user(id);
  }

  /** The person using exactly this address, or null; an address nobody may find reads the same. */
  async findByEmail(email: string): Promise<User | null> {
    const found = await this.transport.byEmail(email.trim());
    return found[0] ?? null;
  }

  /** The person with this number, or null when nobody on Tovel has it (or lets it be found). */
  async findByPhone(e164: string): Promise<User | null> {
    try {
      return await this.transport.byPhone(e164);
    } catch (error) {
      if ((error as { status?: number }).status === 404) return null;
      throw error;
    }
  }

  private async changed(userId: string, action: () => Promise<void>): Promise<void> {
    await action();
    this.set({ version: this.state.version + 1 });
    this.afterChange(userId);
    await this.loadContacts();
  }

  addContact = (id: string) => this.changed(id, () => this.transport.addContact(id));
  removeContact = (id: string) => this.changed(id, () => this.transport.removeContact(id));
  block = (id: string) => this.changed(id, () => this.transport.block(id));
  unblock = (id: string) => this.changed(id, () => this.transport.unblock(id));

  async report(report: Report): Promise<void> {
    await this.transport.report(report);
    if (report.block && report.user_id) {
      this.set({ version: this.state.version + 1 });
      this.afterChange(report.user_id);
      await this.loadContacts();
    }
  }

  directChat(userId: string): Promise<ChatRecord> {
    return this.transport.directChat(userId);
  }

  selfChat(): Promise<ChatRecord> {
    return this.transport.selfChat();
  }

  smsInvite(e164: string): Promise<void> {
    return this.transport.smsInvite(e164);
  }

  lastSmsInvite(e164: string) {
    return this.transport.lastSmsInvite(e164);
  }
}

const UNREACHABLE = "Tovel could not reach the server. Check your connection and try again.";

/**
 * The sentence for a failure: the service's own, a sentence this client raised itself (a plain
 * Error), or the connection sentence for everything else (a failed fetch's own wording is not
 * meant for people).
 */
export function errorText(error: unknown): string {
  const detail = (error as { detail?: unknown })?.detail;
  if (typeof detail === "string" && detail) return detail;
  if (error instanceof Error && error.constructor === Error && error.message) return error.message;
  return UNREACHABLE;
}

/** Builds the feature for a client: a change refreshes the person in the client's chats. */
export function createPeopleFeature(client: ChatClient): PeopleFeature {
  return new PeopleFeature(apiPeopleTransport(client.api), (userId) => {
    if (!client.chats.knows(userId)) return;
    client.api.user(userId).then(
      (user) => client.chats.replaceMember(userId, user),
      () => undefined,
    );
  });
}

export function peopleOf(client: ChatClient | null | undefined): PeopleFeature | null {
  return client?.feature<PeopleFeature>(PEOPLE) ?? null;
}
