// Privacy: each setting the service offers, shown at once when changed, sent alone, and put back
// with the error's sentence when the service refuses.
import { useEffect, useState } from "react";
import type { PrivacySettings, Visibility } from "../../api/types";
import { useSession } from "../../app/context";
import { ErrorLine } from "../../app/screens/forms";
import { errorText } from "../../people/feature";
import { useFeatures } from "../../people/screens/shared";
import { settingsOf } from "../feature";

type ChoiceKey = "last_seen_visibility" | "photo_visibility" | "about_visibility" | "groups_add" | "findable_by_phone" | "phone_visibility";
type SwitchKey = "read_receipts" | "silence_unknown_callers";

const CHOICE_ROWS: [ChoiceKey, string, string, boolean][] = [
  ["last_seen_visibility", "Last seen and online", "Who sees when you were last on Tovel", false],
  ["photo_visibility", "Profile photo", "Who sees your profile photo", false],
  ["about_visibility", "About", "Who sees your about line", false],
  ["groups_add", "Groups", "Who can add you to groups", false],
  ["findable_by_phone", "Find me by number", "Who can find you by your phone number", true],
  ["phone_visibility", "Phone number", "Who sees your phone number. People who already have it in their address book still see it.", true],
];
const SWITCH_ROWS: [SwitchKey, string, string][] = [
  ["read_receipts", "Read receipts", "When this is off, you also do not see other people's read receipts"],
  ["silence_unknown_callers", "Silence unknown callers", "Calls from people outside your contacts do not ring. They still show in your calls."],
];
const CHOICES: [Visibility, string][] = [
  ["everyone", "Everyone"],
  ["contacts", "My contacts"],
  ["nobody", "Nobody"],
];

export function PrivacySection() {
  const [state] = useSession();
  const settings = settingsOf(state.client);
  const features = useFeatures();
  const [values, setValues] = useState<PrivacySettings | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    settings?.privacy().then(setValues, (e: unknown) => setError(errorText(e)));
  }, [settings]);
  const change = async (changes: PrivacySettings) => {
    if (!values || !settings) return;
    const before = values;
    setError(null);
    setValues({ ...values, ...changes });
    try {
      const answer = await settings.updatePrivacy(changes);
      setValues((v) => ({ ...v, ...answer }));
    } catch (e) {
      setValues(before);
      setError(errorText(e));
    }
  };
  return (
    <section className="setting" aria-label="Privacy">
      <h2>Privacy</h2>
      <ErrorLine text={error} />
      {!values ? (
        <p aria-busy="true">Loading your privacy settings.</p>
      ) : (
        <>
          {CHOICE_ROWS.filter(([key, , , phone]) => values[key] !== undefined && (!phone || features?.phone)).map(([key, title, hint]) => (
            <fieldset className="setting" key={key}>
              <legend>{title}</legend>
              <p className="setting-hint">{hint}</p>
              <div className="segmented">
                {CHOICES.map(([value, label]) => (
                  <label key={value}>
                    <input type="radio" name={key} checked={values[key] === value} onChange={() => void change({ [key]: value })} />
                    {label}
                  </label>
                ))}
              </div>
            </fieldset>
          ))}
          {SWITCH_ROWS.filter(([key]) => values[key] !== undefined).map(([key, title, hint]) => (
            <div className="setting" key={key}>
              <label className="switch-row">
                <input type="checkbox" checked={values[key] === true} onChange={(e) => void change({ [key]: e.target.checked })} />
                {title}
              </label>
              <p className="setting-hint">{hint}</p>
            </div>
          ))}
        </>
      )}
    </section>
  );
}
