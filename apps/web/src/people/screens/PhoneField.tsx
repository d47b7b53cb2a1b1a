// A phone number with its country, as the sign-in screen takes it.
import { useMemo } from "react";
import type { CountryCode } from "libphonenumber-js";
import { countries } from "../../session/signIn";

export function PhoneField(props: { country: CountryCode; number: string; onCountry: (c: CountryCode) => void; onNumber: (n: string) => void; label?: string }) {
  const list = useMemo(() => countries(), []);
  return (
    <div className="phone-row">
      <label className="field country">
        <span>Country</span>
        <select value={props.country} onChange={(e) => props.onCountry(e.target.value as CountryCode)}>
          {list.map((c) => (
            <option key={c.code} value={c.code}>
              {c.name} (+{c.callingCode})
            </option>
          ))}
        </select>
      </label>
      <label className="field">
        <span>{props.label ?? "Phone number"}</span>
        <input type="tel" inputMode="tel" autoComplete="tel" value={props.number} onChange={(e) => props.onNumber(e.target.value)} />
      </label>
    </div>
  );
}
