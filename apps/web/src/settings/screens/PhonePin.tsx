// "Phone number and PIN": change the number with a texted code (and the number's own PIN when it
// belongs to a protected account), remove it, and the two-step PIN. Removing the number and setting
// or removing the PIN need a fresh sign-in.
import { useEffect, useState } from "react";
import type { CountryCode } from "libphonenumber-js";
import type { Me, PhoneSettings, PhoneVerifyAnswer } from "../../api/types";
import { useSession } from "../../app/context";
import { ErrorLine } from "../../app/screens/forms";
import { errorText } from "../../people/feature";
import { internationalPhone } from "../../people/rules";
import { PhoneField } from "../../people/screens/PhoneField";
import { useFeatures } from "../../people/screens/shared";
import { codeDigits, defaultCountry, parsePhone } from "../../session/signIn";
import { settingsOf } from "../feature";
import { useFreshSignIn } from "./Reauth";

const MERGED = "We found another Tovel account with this number and combined it with this one.";
type Stage = { name: "idle" } | { name: "number" } | { name: "code"; token: string } | { name: "pin"; token: string };

export function PhonePinSection() {
  const [state, session] = useSession();
  const settings = settingsOf(state.client);
  const features = useFeatures();
  const me = state.me;
  const [phone, setPhone] = useState<PhoneSettings | null>(null);
  const [stage, setStage] = useState<Stage>({ name: "idle" });
  const [country, setCountry] = useState<CountryCode>(() => defaultCountry(globalThis.navigator?.language));
  const [number, setNumber] = useState("");
  const [code, setCode] = useState("");
  const [pin, setPin] = useState("");
  const [pin2, setPin2] = useState("");
  const [recovery, setRecovery] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [merged, setMerged] = useState(false);
  const [fresh, reauthSheet] = useFreshSignIn();
  useEffect(() => {
    if (features?.phone) settings?.phoneSettings().then(setPhone, () => undefined);
  }, [settings, features?.phone, me?.phone]);
  if (!me) return null;
  if (!features?.phone) {
    return (
      <section className="setting">
        {me.phone && <p>Phone number: {internationalPhone(me.phone)}</p>}
        {me.email && <p>Email: {me.email}</p>}
      </section>
    );
  }
  const attempt = async (action: () => Promise<void>) => {
    setError(null);
    try {
      await action();
    } catch (e) {
      setError(errorText(e));
    }
  };
  const finish = (answer: PhoneVerifyAnswer) => {
    if ("pin_required" in answer && answer.pin_required) return setStage({ name: "pin", token: answer.pin_token });
    const fresh = answer as Me & { merged?: boolean };
    setStage({ name: "idle" });
    if (fresh.merged) setMerged(true);
    if (fresh.id === me.id) session.setMe(fresh);
    else session.restart();
  };
  const pinRow = !me.phone
    ? "Add your phone number first."
    : phone?.pin_enabled
      ? phone.recovery_email_set
        ? "On. A forgotten PIN can be reset from your recovery email."
        : "On. There is no recovery email, so a forgotten PIN cannot be reset."
      : "Add a PIN that Tovel asks for when your number signs in on a new device.";
  return (
    <section className="setting" aria-label="Phone number and PIN">
      <h2>Phone number and PIN</h2>
      <p>{me.phone ? internationalPhone(me.phone) : "No phone number yet."}</p>
      {merged && (
        <p className="notice" role="status">
          {MERGED}{" "}
          <button type="button" className="link" onClick={() => setMerged(false)}>
            OK
          </button>
        </p>
      )}
      {stage.name === "idle" && (
        <div className="person-actions" style={{ justifyContent: "flex-start" }}>
          <button type="button" onClick={() => setStage({ name: "number" })}>
            {me.phone ? "Change number" : "Add a phone number"}
          </button>
          {me.phone && (
            <button
              type="button"
              className="danger"
              title="People who have your number will no longer find you on Tovel. Your chats stay as they are."
              onClick={() => void attempt(() => fresh(async () => void (await settings!.removePhone())))}
            >
              Remove number
            </button>
          )}
        </div>
      )}
      {stage.name === "number" && (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void attempt(async () => {
              const parsed = parsePhone(number, country);
              if (!parsed) throw new Error("Check the number. It does not look like a phone number for the country you picked.");
              const started = await settings!.startPhone(parsed.e164);
              setStage({ name: "code", token: started.start_token });
            });
          }}
        >
          <p className="hint">We send a 6-digit code by text message to this number.</p>
          <PhoneField country={country} number={number} onCountry={setCountry} onNumber={setNumber} />
          <button type="submit" className="primary">
            Send the code
          </button>
        </form>
      )}
      {stage.name === "code" && (
        <form onSubmit={(e) => (e.preventDefault(), void attempt(async () => finish(await settings!.verifyPhone(stage.token, code))))}>
          <label className="field">
            <span>6-digit code</span>
            <input inputMode="numeric" value={code} onChange={(e) => setCode(codeDigits(e.target.value))} />
          </label>
          <button type="submit" className="primary">
            Confirm
          </button>
        </form>
      )}
      {stage.name === "pin" && (
        <form onSubmit={(e) => (e.preventDefault(), void attempt(async () => finish(await settings!.verifyPhonePin(stage.token, pin))))}>
          <p>This number has two-step verification. Enter its 6-digit PIN.</p>
          <input inputMode="numeric" aria-label="PIN" value={pin} onChange={(e) => setPin(codeDigits(e.target.value))} />
          <button type="submit" className="primary">
            Confirm
          </button>
        </form>
      )}
      <h3>Two-step PIN</h3>
      <p className="setting-hint">{pinRow}</p>
      {me.phone && (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void attempt(async () => {
              if (!/^\d{6}$/.test(pin)) throw new Error("Your PIN must be 6 digits.");
              if (pin !== pin2) throw new Error("The two PINs do not match.");
              await fresh(async () => setPhone(await settings!.setPin(pin, recovery)));
              setPin("");
              setPin2("");
            });
          }}
        >
          <input inputMode="numeric" aria-label="New PIN" value={pin} onChange={(e) => setPin(codeDigits(e.target.value))} />
          <input inputMode="numeric" aria-label="New PIN again" value={pin2} onChange={(e) => setPin2(codeDigits(e.target.value))} />
          <label className="field">
            <span>Recovery email (optional)</span>
            <input type="email" value={recovery} onChange={(e) => setRecovery(e.target.value)} />
            {phone?.recovery_email_set && <small>Enter your recovery email again to keep it. Left empty, it is removed.</small>}
          </label>
          <div className="person-actions" style={{ justifyContent: "flex-start" }}>
            <button type="submit">Save PIN</button>
            {phone?.pin_enabled && (
              <button
                type="button"
                className="danger"
                title="Without a PIN, anyone who receives a code for your number can sign in to your account on a new device."
                onClick={() => void attempt(() => fresh(async () => setPhone(await settings!.removePin())))}
              >
                Turn off the PIN
              </button>
            )}
          </div>
        </form>
      )}
      <ErrorLine text={error} />
      {reauthSheet}
    </section>
  );
}
