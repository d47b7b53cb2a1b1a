// Small pieces the account screens share.
import { useState, type FormEvent, type ReactNode } from "react";

export function Field(props: {
  label: string;
  type?: string;
  value: string;
  onChange: (value: string) => void;
  autoComplete?: string;
  inputMode?: "numeric" | "email" | "text" | "tel";
  maxLength?: number;
  name?: string;
  autoFocus?: boolean;
  hint?: string;
}) {
  return (
    <label className="field">
      <span>{props.label}</span>
      <input
        name={props.name}
        type={props.type ?? "text"}
        value={props.value}
        autoComplete={props.autoComplete}
        inputMode={props.inputMode}
        maxLength={props.maxLength}
        autoFocus={props.autoFocus}
        onChange={(e) => props.onChange(e.target.value)}
      />
      {props.hint && <small>{props.hint}</small>}
    </label>
  );
}

export function ErrorLine({ text }: { text: string | null }) {
  return text ? (
    <p className="error" role="alert">
      {text}
    </p>
  ) : null;
}

/** A form that runs one async action at a time and shows its busy label meanwhile. */
export function useBusy(): [boolean, (action: () => Promise<void>) => (event?: FormEvent) => void] {
  const [busy, setBusy] = useState(false);
  const run = (action: () => Promise<void>) => (event?: FormEvent) => {
    event?.preventDefault();
    if (busy) return;
    setBusy(true);
    action().finally(() => setBusy(false));
  };
  return [busy, run];
}

export function Page({ children, wide }: { children: ReactNode; wide?: ReactNode }) {
  return (
    <div className="account-page">
      <main className="account-main">{children}</main>
      {wide}
    </div>
  );
}
