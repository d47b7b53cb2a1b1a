// Two sample people and a short conversation between them, for someone trying Tovel on a fresh
// development service. The messages are end-to-end encrypted, so the service cannot be filled
// with them directly: real clients (the web client in Chromium) sign in, write the conversation
// and back their message keys up, so that a new sign-in anywhere reads the history at once.
//
// The accounts are made by the service itself from a seed file (`--seed`) at its start. Their
// passwords are random for every data folder; they exist in a file only until the conversation is
// written, and are printed once. The phone numbers always work, with the code the development
// service prints.
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { openBrowser, type TestBrowser } from "../web/browser";
import { bubble, myId, pageApi, send, signInWithEmail } from "../web/people";

export interface SamplePerson {
  display_name: string;
  email: string;
  /** E.164, as the service stores it. */
  phone: string;
}

export interface SampleAccount extends SamplePerson {
  password: string;
}

/** What a data folder keeps once its sample conversation is written; no password is in it. */
export interface SampleRecord {
  people: SamplePerson[];
  chat_id: string;
  /** The Chromium profile the second person is signed in on. */
  browser_profile: string;
}

// Numbers in the 555-01xx range are set aside for fiction and reach nobody.
const PEOPLE: SamplePerson[] = [
  { display_name: "Mira Okafor", email: "mira@example.test", phone: "+12025550101" },
  { display_name: "Theo Lindqvist", email: "theo@example.test", phone: "+12025550102" },
];

/** The conversation: who writes (0 or 1) and what. */
const CONVERSATION: [0 | 1, string][] = [
  [0, "Hi Theo! Welcome to Tovel."],
  [1, "Hi Mira! Is this chat really end-to-end encrypted?"],
  [0, "It is. Only our devices hold the keys; the server keeps nothing it can read."],
  [1, "And if I sign in on a new laptop, is this conversation gone?"],
  [0, "No: your key backup brings the history along, so a new device reads it at once."],
  [1, "Nice. Then write me something from the other window and watch it arrive."],
];

const BACKED_UP = "Your messages are backed up. Every device you sign in on can read your history.";

const pendingFile = (dir: string) => join(dir, "sample-people.pending.json");
const recordFile = (dir: string) => join(dir, "sample-people.json");

function password(): string {
  // 16 characters from 32 letters and digits: 80 random bits, in groups that are easy to type.
  const alphabet = "abcdefghjkmnpqrstuvwxyz23456789";
  const bytes = randomBytes(16);
  const chars = Array.from(bytes, (b) => alphabet[b % alphabet.length]).join("");
  return chars.match(/.{4}/g)!.join("-");
}

export function readRecord(dir: string): SampleRecord | null {
  return existsSync(recordFile(dir)) ? (JSON.parse(readFileSync(recordFile(dir), "utf8")) as SampleRecord) : null;
}

/**
 * The seed file for the service's `--seed`, made on the first call for a data folder and reused
 * until the conversation is written (a start that stopped half way goes on with the same
 * passwords). Null once the folder has its sample people.
 */
export function accountsFile(dir: string): string | null {
  if (readRecord(dir)) return null;
  const file = pendingFile(dir);
  if (!existsSync(file)) {
    mkdirSync(dir, { recursive: true });
    const accounts: SampleAccount[] = PEOPLE.map((p) => ({ ...p, password: password() }));
    writeFileSync(file, JSON.stringify(accounts, null, 2), { mode: 0o600 });
  }
  return file;
}

/**
 * Signs both people in, each in their own Chromium, writes the conversation and waits until both
 * have backed their keys up. Answers the accounts with their passwords, which are then forgotten.
 */
export async function writeConversation(dir: string, serviceUrl: string, say: (line: string) => void = () => undefined): Promise<SampleAccount[]> {
  const file = pendingFile(dir);
  const accounts = JSON.parse(readFileSync(file, "utf8")) as SampleAccount[];
  const profile = join(dir, "sample-browser");
  // A start that stopped half way may have left a profile behind; this run signs in afresh.
  rmSync(profile, { recursive: true, force: true });
  const browsers: TestBrowser[] = [];
  try {
    say(`Writing a sample conversation between ${accounts[0]!.display_name} and ${accounts[1]!.display_name}…`);
    browsers.push(await openBrowser());
    browsers.push(await openBrowser([], profile));
    for (const [i, b] of browsers.entries()) await signInWithEmail(b.page, serviceUrl, accounts[i]!);
    const [first, second] = browsers as [TestBrowser, TestBrowser];
    const secondId = await myId(second.page);
    await pageApi(first.page, "PUT", `/api/contacts/${secondId}`);
    await pageApi(second.page, "PUT", `/api/contacts/${await myId(first.page)}`);
    const chat = await pageApi<{ id: string }>(first.page, "POST", "/api/chats", { kind: "direct", user_id: secondId });
    for (const b of browsers) {
      await b.page.goto(`${serviceUrl}/chats/${chat.id}`);
      await b.page.getByLabel("Message", { exact: true }).waitFor({ timeout: 20_000 });
    }
    for (const [who, text] of CONVERSATION) {
      const page = browsers[who]!.page;
      await send(page, text);
      // Stored by the service (it numbered the message) before the next one is written.
      await bubble(page, text).and(page.locator(':not([data-seq="0"])')).waitFor({ timeout: 30_000 });
      await bubble(browsers[1 - who]!.page, text).waitFor({ timeout: 30_000 });
    }
    for (const b of browsers) {
      await b.page.goto(`${serviceUrl}/you`);
      await b.page.getByText(BACKED_UP).waitFor({ timeout: 90_000 });
    }
    for (const b of browsers) {
      const errors = b.errors.filter(Boolean);
      if (errors.length > 0) throw new Error(`The page failed while writing the conversation: ${errors.join("; ")}`);
    }
    // The second person's browser opens on the conversation next time.
    await browsers[1]!.page.goto(`${serviceUrl}/chats/${chat.id}`);
    await browsers[1]!.page.getByLabel("Message", { exact: true }).waitFor({ timeout: 20_000 });
    const record: SampleRecord = { people: accounts.map(({ password: _, ...p }) => p), chat_id: chat.id, browser_profile: profile };
    for (const b of browsers.splice(0)) await b.close();
    writeFileSync(recordFile(dir), JSON.stringify(record, null, 2));
    rmSync(file, { force: true });
    return accounts;
  } finally {
    for (const b of browsers) await b.close().catch(() => undefined);
  }
}

/** "+12025550101" as people write it: "+1 202 555 0101". */
export function spokenPhone(e164: string): string {
  const m = /^\+1(\d{3})(\d{3})(\d{4})$/.exec(e164);
  return m ? `+1 ${m[1]} ${m[2]} ${m[3]}` : e164;
}

/** How to sign in as each person; passwords only when they were just made. */
export function signInHelp(record: SampleRecord, accounts: SampleAccount[] | null): string {
  const width = Math.max(...record.people.map((p) => p.display_name.length));
  const emailWidth = Math.max(...record.people.map((p) => p.email.length));
  const rows = record.people.map((p, i) => {
    const pass = accounts ? `   password ${accounts[i]!.password}` : "";
    return `  ${p.display_name.padEnd(width)}   email ${p.email.padEnd(emailWidth)}${pass}   or phone ${spokenPhone(p.phone)}`;
  });
  const [first, second] = record.people as [SamplePerson, SamplePerson];
  return [
    accounts
      ? "Two sample people are ready, with a conversation between them (in this data folder only):"
      : "The sample people of this data folder (their passwords were printed when they were made):",
    ...rows,
    `  Signing in by phone: the code is printed in this terminal ("Text message to ${first.phone}: Your Tovel code is …").`,
    ...(accounts ? ["  The passwords are shown only this once; the phone numbers always work."] : []),
    `  Sign in as ${first.display_name} in the desktop app; ./tovel run --browser also opens ${second.display_name} in Chromium.`,
  ].join("\n");
}
