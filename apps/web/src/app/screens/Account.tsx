// Email sign-up and the account recovery pages reached from emailed links.
import { useEffect, useRef, useState } from "react";
import { Link, useSearchParams } from "react-router";
import { errorText } from "../../api/errors";
import { useSession } from "../context";
import { ErrorLine, Field, Page, useBusy } from "./forms";

const MISSING_CODE = "This link is missing its code.";
const SHORT_PASSWORD = "Use at least 8 characters for your password.";

export function SignUpEmail() {
  const [, session] = useSession();
  const [first, setFirst] = useState("");
  const [last, setLast] = useState("");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [sentTo, setSentTo] = useState<string | null>(null);
  const [busy, run] = useBusy();
  const submit = run(async () => {
    setError(null);
    if (!first.trim()) return setError("Enter your first name.");
    if (password.length < 8) return setError(SHORT_PASSWORD);
    try {
      const answer = await session.api.register({
        email: email.trim(),
        password,
        first_name: first.trim(),
        last_name: last.trim(),
      });
      if (answer?.verification_required) {
        setSentTo(email.trim());
      } else if (answer?.user && typeof answer.user.id === "string") {
        if (typeof answer.token === "string" && answer.token) await session.platform.saveToken(answer.token);
        session.signedIn(answer.user);
      } else {
        setError("That did not work. Try again.");
      }
    } catch (e) {
      setError(errorText(e));
    }
  });
  if (sentTo !== null) {
    return (
      <Page>
        <h1>Check your email</h1>
        <p>We sent a link to {sentTo}. Open it to verify your email address, then sign in.</p>
        <Link className="button primary" to="/sign-in">
          Sign in
        </Link>
      </Page>
    );
  }
  return (
    <Page>
      <h1>Create your account</h1>
      <form onSubmit={submit}>
        <Field label="First name" name="first_name" autoComplete="given-name" maxLength={60} value={first} onChange={setFirst} autoFocus />
        <Field label="Last name" name="last_name" autoComplete="family-name" maxLength={60} value={last} onChange={setLast} />
        <Field label="Email" name="email" type="email" autoComplete="email" value={email} onChange={setEmail} />
        <Field label="Password" name="password" type="password" autoComplete="new-password" value={password} onChange={setPassword} />
        <ErrorLine text={error} />
        <button type="submit" className="primary" disabled={busy}>
          {busy ? "Creating your account" : "Create account"}
        </button>
      </form>
      <p className="switch">
        Already have an account? <Link to="/sign-in">Sign in</Link>
      </p>
    </Page>
  );
}

export function VerifyEmail() {
  const [, session] = useSession();
  const [params] = useSearchParams();
  const token = params.get("token");
  const [state, setState] = useState<"working" | "done" | "failed">("working");
  const sent = useRef(false);
  useEffect(() => {
    // Sent once on arrival, even when React runs effects twice in development.
    if (!token || sent.current) return;
    sent.current = true;
    session.api.verifyEmail(token).then(
      () => setState("done"),
      () => setState("failed"),
    );
  }, [token, session]);
  if (!token) return <Page><h1>{MISSING_CODE}</h1></Page>;
  return (
    <Page>
      <h1>{state === "working" ? "Verifying your email" : state === "done" ? "Your email is verified" : "That link did not work"}</h1>
      {state !== "working" && (
        <Link className="button primary" to="/sign-in">
          Sign in
        </Link>
      )}
    </Page>
  );
}

export function ForgotPassword() {
  const [, session] = useSession();
  const [email, setEmail] = useState("");
  const [done, setDone] = useState(false);
  const [busy, run] = useBusy();
  const submit = run(async () => {
    // The same answer whatever happened, so the page cannot tell who has an account.
    await session.api.forgotPassword(email.trim()).catch(() => undefined);
    setDone(true);
  });
  return (
    <Page>
      <h1>Reset your password</h1>
      {done ? (
        <p role="status">
          If an account uses that email address, we have sent it a link to reset the password. Check your inbox, and your spam
          folder too.
        </p>
      ) : (
        <form onSubmit={submit}>
          <Field label="Email" name="email" type="email" autoComplete="email" value={email} onChange={setEmail} autoFocus />
          <button type="submit" className="primary" disabled={busy}>
            Send the link
          </button>
        </form>
      )}
      <Link to="/sign-in">Back to sign in</Link>
    </Page>
  );
}

function TwiceForm(props: {
  title: string;
  label: string;
  repeatLabel: string;
  type: string;
  numeric?: boolean;
  check: (a: string, b: string) => string | null;
  send: (value: string) => Promise<void>;
  doneTitle: string;
}) {
  const [params] = useSearchParams();
  const token = params.get("token");
  const [a, setA] = useState("");
  const [b, setB] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState(false);
  const [busy, run] = useBusy();
  if (!token) return <Page><h1>{MISSING_CODE}</h1></Page>;
  if (done)
    return (
      <Page>
        <h1>{props.doneTitle}</h1>
        <Link className="button primary" to="/sign-in">
          Sign in
        </Link>
      </Page>
    );
  const clean = (v: string) => (props.numeric ? v.replace(/\D/g, "").slice(0, 6) : v);
  const submit = run(async () => {
    const problem = props.check(a, b);
    if (problem) return setError(problem);
    setError(null);
    try {
      await props.send(a);
      setDone(true);
    } catch (e) {
      setError(errorText(e));
    }
  });
  return (
    <Page>
      <h1>{props.title}</h1>
      <form onSubmit={submit}>
        <Field label={props.label} type={props.type} inputMode={props.numeric ? "numeric" : undefined} value={a} onChange={(v) => setA(clean(v))} autoFocus />
        <Field label={props.repeatLabel} type={props.type} inputMode={props.numeric ? "numeric" : undefined} value={b} onChange={(v) => setB(clean(v))} />
        <ErrorLine text={error} />
        <button type="submit" className="primary" disabled={busy}>
          Save
        </button>
      </form>
    </Page>
  );
}

export function ResetPassword() {
  const [, session] = useSession();
  const [params] = useSearchParams();
  return (
    <TwiceForm
      title="Choose a new password"
      label="New password"
      repeatLabel="Type it again"
      type="password"
      check={(a, b) => (a.length < 8 ? SHORT_PASSWORD : a !== b ? "The two passwords do not match." : null)}
      send={(password) => session.api.resetPassword(params.get("token")!, password)}
      doneTitle="Your password is changed"
    />
  );
}

export function PinReset() {
  const [, session] = useSession();
  const [params] = useSearchParams();
  return (
    <TwiceForm
      title="Choose a new PIN"
      label="New PIN"
      repeatLabel="Type it again"
      type="password"
      numeric
      check={(a, b) => (!/^\d{6}$/.test(a) ? "Your PIN must be 6 digits." : a !== b ? "The two PINs do not match." : null)}
      send={(pin) => session.api.phonePinReset(params.get("token")!, pin)}
      doneTitle="Your PIN is changed"
    />
  );
}
