// The key backup and its escrow over real HTTP: versions that race, rows that never get worse, the
// account copy that only takes matching keys, the PIN escrow's OPRF (checked against RFC 9497) and
// its attempt limits, support recovery codes, and the rule against starting over while another
// approved device is in use.
import { createHmac, generateKeyPairSync, hkdfSync, publicEncrypt, randomBytes, randomUUID, constants, createHash, createDecipheriv } from "node:crypto";
import Database from "better-sqlite3";
import { ristretto255_oprf } from "@noble/curves/ed25519.js";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { oprfDeriveKey, oprfEvaluate } from "../src/lib/escrowCrypto.ts";
import { signUp, startTestService, withDevice, signIn, type TestService, type TestUser } from "./helpers.ts";

const { publicKey, privateKey } = generateKeyPairSync("rsa", { modulusLength: 2048 });
const operatorPem = privateKey.export({ type: "pkcs8", format: "pem" }).toString();
const fingerprint = createHash("sha256").update(publicKey.export({ type: "spki", format: "der" })).digest("hex");
const SUPPORT = "support-token-for-tests";

let svc: TestService;
beforeAll(async () => {
  svc = await startTestService({ operatorKeyPem: operatorPem, supportToken: SUPPORT });
});
afterAll(() => svc.close());

const hex = (h: string) => Buffer.from(h, "hex");
const check = (key: Buffer) => createHmac("sha256", key).update("tovel.backup.check.v1").digest("base64");
const authKey = (key: Buffer) => Buffer.from(hkdfSync("sha256", key, Buffer.alloc(32), "tovel.escrow.auth.v1", 32)).toString("base64");

async function withVersion(user: TestUser): Promise<{ version: string; key: Buffer }> {
  const key = randomBytes(32);
  const version = randomUUID();
  const current = (await user.api("GET", "/api/keys/backup/version")).body.current;
  expect((await user.api("POST", "/api/keys/backup/version", { id: version, check: check(key), replaces: current?.id ?? null, can_take_account_key: true })).status).toBe(204);
  return { version, key };
}

describe("backup versions and rows", () => {
  it("lets one of two racing devices make the first version, and keeps the copy that reaches further back", async () => {
    const ann = await signUp(svc, "racer");
    const [a, b] = await Promise.all(
      [0, 1].map(() => ann.api("POST", "/api/keys/backup/version", { id: randomUUID(), check: check(randomBytes(32)), replaces: null, can_take_account_key: true })),
    );
    expect([a!.status, b!.status].sort()).toEqual([204, 409]);
    const id = (await ann.api("GET", "/api/keys/backup/version")).body.current.id;
    const row = (first_index: number, data: string) => ({ chat_id: "c1", session_id: "s1", first_index, data });
    expect((await ann.api("POST", "/api/keys/backup", { version: id, sessions: [row(5, "late")] })).body).toEqual({ stored: 1 });
    expect((await ann.api("POST", "/api/keys/backup", { version: id, sessions: [row(0, "early")] })).body).toEqual({ stored: 1 });
    expect((await ann.api("POST", "/api/keys/backup", { version: id, sessions: [row(9, "worse")] })).body).toEqual({ stored: 0 });
    const page = (await ann.api("GET", "/api/keys/backup?since=0")).body;
    expect(page.sessions).toEqual([{ version: id, ...row(0, "early") }]);
    expect(page.more).toBe(false);
    expect((await ann.api("GET", `/api/keys/backup?since=${page.next}`)).body.sessions).toEqual([]);
    expect((await ann.api("DELETE", `/api/keys/backup/version/${id}`)).status).toBe(409);
  });

  it("keeps only account keys that match their version's check, and none under advanced protection", async () => {
    const ann = await signUp(svc, "copy");
    const { version, key } = await withVersion(ann);
    expect((await ann.api("PUT", "/api/keys/backup/account", { keys: [{ version, key: randomBytes(32).toString("base64") }] })).status).toBe(400);
    expect((await ann.api("PUT", "/api/keys/backup/account", { keys: [{ version, key: key.toString("base64") }] })).status).toBe(204);
    expect((await ann.api("POST", "/api/keys/backup/account/release")).body).toEqual({ keys: { [version]: key.toString("base64") } });
    expect((await ann.api("PUT", "/api/keys/escrow/advanced-protection", { enabled: true })).status).toBe(204);
    expect((await ann.api("GET", "/api/keys/backup/account")).body).toEqual({ available: false, advanced_protection: true, versions: [] });
    expect((await ann.api("POST", "/api/keys/backup/account/release")).status).toBe(403);
  });
});

describe("the PIN escrow", () => {
  it("evaluates as RFC 9497 says", () => {
    const sk = oprfDeriveKey(hex("a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3"), hex("74657374206b6579"));
    expect(Buffer.from(sk).toString("hex")).toBe("5ebcea5ee37023ccb9fc2d2019f9d7737be85591ae8652ffa9ef0f4d37063b0e");
    const evaluated = oprfEvaluate(Buffer.from(sk).toString("base64"), hex("609a0ae68c15a3cf6903766461307e5c8bb2f95e7e6550e1ffa2dc99e412803c"));
    expect(Buffer.from(evaluated, "base64").toString("hex")).toBe("7ec6578ae5120958eb2db1745758ff379e77cb64fe77b0b2d8cc917ea0869c7e");
  });

  /** Sets a PIN the way a client does; the wrap content does not matter to the service. */
  async function setPin(user: TestUser, version: string, key: Buffer, pin: string) {
    const input = new TextEncoder().encode("tovel.backup.pin.v1\n" + pin);
    const b = ristretto255_oprf.oprf.blind(input);
    const answer = (await user.api("POST", "/api/keys/backup/escrow/evaluate", { blinded: Buffer.from(b.blinded).toString("base64"), new: true })).body;
    const wrap = { version, salt: randomBytes(16).toString("base64"), wrapped: randomBytes(60).toString("base64"), auth_key: authKey(key) };
    return user.api("PUT", "/api/keys/backup/escrow", { key_id: answer.evaluations[0].key_id, wraps: [wrap] });
  }

  async function prove(user: TestUser, version: string, key: Buffer, nonce?: string) {
    const n = nonce ?? (await user.api("POST", "/api/keys/backup/escrow/nonce")).body.nonce;
    const mac = createHmac("sha256", Buffer.from(authKey(key), "base64")).update(`tovel.escrow.proof.v1\n${n}`).digest("base64");
    return user.api("POST", "/api/keys/backup/escrow/proof", { version, mac });
  }

  it("counts every try, pauses after five, is cleared by a proof, and destroys the wraps after ten", async () => {
    const ann = await signUp(svc, "pin");
    const { version, key } = await withVersion(ann);
    expect((await ann.api("POST", "/api/keys/backup/escrow/evaluate", { blinded: Buffer.from(ristretto255_oprf.oprf.blind(new Uint8Array([1])).blinded).toString("base64") })).status).toBe(404);
    expect((await setPin(ann, version, key, "123456")).status).toBe(204);
    const tryPin = async () => (await ann.api("POST", "/api/keys/backup/escrow/evaluate", { blinded: Buffer.from(ristretto255_oprf.oprf.blind(new Uint8Array([7])).blinded).toString("base64") })).body;
    for (let i = 1; i <= 4; i++) expect((await tryPin()).locked_until).toBeNull();
    const fifth = await tryPin();
    expect(fifth.evaluations).toHaveLength(1);
    expect(Date.parse(fifth.locked_until)).toBeGreaterThan(Date.now());
    const paused = await tryPin();
    expect(paused.evaluations).toEqual([]);
    expect((await ann.api("GET", "/api/keys/backup/escrow")).body).toMatchObject({ versions: [version], attempts: 5, attempts_left: 5 });
    // A proof with a key that is not the backup key changes nothing; the right one clears the count.
    expect((await prove(ann, version, randomBytes(32), fifth.nonce)).status).toBe(403);
    expect((await prove(ann, version, key)).status).toBe(204);
    expect((await ann.api("GET", "/api/keys/backup/escrow")).body).toMatchObject({ attempts: 0, locked_until: null });
    // Changing the PIN needs that proof, which this session has.
    expect((await setPin(ann, version, key, "654321")).status).toBe(204);
    const other = await signIn(svc, ann.email, "correct horse");
    expect((await setPin(other, version, key, "111111")).status).toBe(403);
    // Ten tries without a proof destroy the wraps for good.
    for (let i = 1; i <= 10; i++) {
      await tryPin();
      // The pause is ended in the service's own file instead of waiting an hour.
      endPinPause(ann.id);
    }
    expect((await tryPin()).exhausted).toBe(true);
    expect((await ann.api("GET", "/api/keys/backup/escrow")).body).toMatchObject({ versions: [], exhausted: [version] });
  });
});

describe("support recovery", () => {
  it("turns operator wraps into a code that opens once, and counts wrong codes", async () => {
    const ann = await signUp(svc, "support");
    const { version, key } = await withVersion(ann);
    expect((await ann.api("GET", "/api/keys/escrow/operator")).body).toMatchObject({ fingerprint, advanced_protection: false, versions: [] });
    const wrapped = publicEncrypt({ key: publicKey, padding: constants.RSA_PKCS1_OAEP_PADDING, oaepHash: "sha256" }, Buffer.from(`tovel.operator.v1\n${version}\n${key.toString("base64")}`)).toString("base64");
    expect((await ann.api("PUT", "/api/keys/escrow/operator", { fingerprint: "0".repeat(64), wraps: [{ version, wrapped }] })).status).toBe(409);
    expect((await ann.api("PUT", "/api/keys/escrow/operator", { fingerprint, wraps: [{ version, wrapped }] })).status).toBe(204);
    const started = await fetch(svc.url + "/support/recoveries", { method: "POST", headers: { "Content-Type": "application/json", Authorization: `Bearer ${SUPPORT}` }, body: JSON.stringify({ email: ann.email }) });
    const { code } = (await started.json()) as { code: string };
    expect(code).toMatch(/^[A-Z2-7]{5}(-[A-Z2-7]{5}){3}$/);
    const state = (await ann.api("GET", "/api/keys/escrow/recovery")).body;
    const { scryptSync } = await import("node:crypto");
    const secrets = (c: string) => scryptSync(`tovel.recovery.v1\n${c.replace(/-/g, "")}`, Buffer.from(state.salt, "base64"), 64, { N: 32768, r: 8, p: 1, maxmem: 64 << 20 });
    const wrong = await ann.api("POST", "/api/keys/escrow/recovery", { verifier: secrets("AAAAAAAAAAAAAAAAAAAA").subarray(32).toString("base64") });
    expect(wrong.body).toMatchObject({ wraps: [], attempts: 1, exhausted: false });
    const right = secrets(code);
    const opened = (await ann.api("POST", "/api/keys/escrow/recovery", { verifier: right.subarray(32).toString("base64") })).body;
    expect(opened.wraps).toHaveLength(1);
    const raw = Buffer.from(opened.wraps[0].wrapped, "base64");
    const decipher = createDecipheriv("aes-256-gcm", right.subarray(0, 32), raw.subarray(0, 12));
    decipher.setAAD(Buffer.from(`tovel.recovery.v1\n${version}`));
    decipher.setAuthTag(raw.subarray(raw.length - 16));
    expect(Buffer.concat([decipher.update(raw.subarray(12, raw.length - 16)), decipher.final()])).toEqual(key);
    expect((await ann.api("GET", "/api/keys/escrow/recovery")).status).toBe(404);
  });
});

describe("starting over", () => {
  it("is refused while another approved device was seen within a day", async () => {
    const ann = await signUp(svc, "startover");
    const first = await withDevice(ann);
    const { sign } = await import("node:crypto");
    const signing = generateKeyPairSync("ed25519");
    const signingKey = Buffer.from(signing.publicKey.export({ format: "jwk" }).x!, "base64url").toString("base64").replace(/=+$/, "");
    const statement = ["tovel.device.v1", ann.id, first.id, first.keys.ed25519, first.keys.curve25519].join("\n");
    const signature = sign(null, Buffer.from(statement), signing.privateKey).toString("base64").replace(/=+$/, "");
    expect((await ann.api("PUT", "/api/devices/signing-key", { key: signingKey, replaces: null, signatures: { [first.id]: signature } })).status).toBe(200);
    const second = await signIn(svc, ann.email, "correct horse");
    const device = await withDevice(second);
    const replace = await second.api("PUT", "/api/devices/signing-key", { key: device.keys.ed25519, replaces: signingKey, signatures: {} });
    expect(replace.status).toBe(403);
    expect(replace.body.detail).toBe("Approve this device on one of your other devices instead.");
  });
});

function endPinPause(userId: string): void {
  const db = new Database(svc.dataFile);
  db.prepare("UPDATE backup_state SET pin_locked_until = NULL WHERE user_id = ?").run(userId);
  db.close();
}
