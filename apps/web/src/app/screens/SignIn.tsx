// Sign-in and sign-up: phone number with a texted code and an optional PIN, email and password
// with an optional authenticator code, and the identity providers.
import { useEffect, useMemo, useRef, useState } from "react";
import { Link, useLocation, useNavigate, useSearchParams } from "react-router";
import type { CountryCode } from "libphonenumber-js";
import { errorText } from "../../api/errors";
import type { Me } from "../../api/types";
import type { IdentityProvider } from "../../platform/types";
import {
  PHONE_NOT_POSSIBLE, SIGN_IN_DID_NOT_WORK, codeDigits, countries, defaultCountry, emailSignInFailure,
  formatInternational, handleSignInAnswer, parsePhone, resendSecondsLeft, type AnswerOutcome,
  isSignInReplaced,
} from "../../session/signIn";
import { useSession } from "../context";
import { ErrorLine, Field, Page, useBusy } from "./forms";

type Mode = "sign-in" | "sign-up";
type Stage =
  | { name: "start" }
  | { name: "email" }
  | { name: "code"; phone: string; startToken: string; resendAfter: number; sentAt: number }
  | { name: "pin"; pinToken: string }
  | { name: "name"; user: Me }
  | { name: "mfa"; mfaToken: string }
  | { name: "verify"; email: string };

const PROVIDERS: { id: IdentityProvider; label: string }[] = [
  { id: "google", label: "Google" },
  { id: "apple", label: "Apple" },
  { id: "microsoft", label: "Microsoft" },
];

function pageErrorText(code: string | null): string | null {
  if (!code) return null;
  if (code === "login_required") return "You were signed out. Sign in again to continue.";
  if (code === "expired") return "That sign-in took too long and has expired. Start again.";
  return SIGN_IN_DID_NOT_WORK;
}

function SidePanel() {
  return (
    <aside className="side-panel">
      <img src="/icon.svg" alt="" className="mark" />
      <p className="side-lead">Message and call the people you know.</p>
      <p>On the web, Mac, Windows, Linux, iPhone and Android.</p>
    </aside>
  );
}

export function SignIn({ mode = "sign-in" }: { mode?: Mode }) {
  const [, session] = useSession();
  const platform = session.platform;
  const [params] = useSearchParams();
  const location = useLocation();
  const navigate = useNavigate();
  const [stage, setStage] = useState<Stage>({ name: "start" });
  const [error, setError] = useState<string | null>(() => pageErrorText(params.get("error")));
  const [phoneOffered, setPhoneOffered] = useState<boolean | null>(null);

  useEffect(() => {
    let live = true;
    void platform.api.features().then((f) => live && setPhoneOffered(f.phone));
    return () => {
      live = false;
    };
  }, [platform]);

  // A provider callback can fail after a restart, with no sign-in waiting for it.
  useEffect(() => {
    const native = platform as { onSignInFailed?: (l: (text: string) => void) => () => void };
    return native.onSignInFailed?.((text) => setError(text));
  }, [platform]);

  const go = (next: Stage) => {
    setError(null);
    setStage(next);
  };

  /** Acts on a sign-in answer's outcome. */
  const follow = (outcome: AnswerOutcome) => {
    switch (outcome.kind) {
      case "pin":
        return go({ name: "pin", pinToken: outcome.pinToken });
      case "mfa":
        return go({ name: "mfa", mfaToken: outcome.mfaToken });
      case "name":
        return go({ name: "name", user: outcome.user });
      case "signed-in":
        return session.signedIn(outcome.user);
      case "failed":
        return setError(outcome.text);
    }
  };

  const search = location.search;
  const signUp = mode === "sign-up";

  switch (stage.name) {
    case "code":
      return <CodeStage stage={stage} onBack={() => go({ name: "start" })} onResent={(s) => setStage(s)} follow={follow} />;
    case "pin":
      return <PinStage pinToken={stage.pinToken} onBack={() => go({ name: "start" })} follow={follow} />;
    case "name":
      return <NameStage user={stage.user} />;
    case "mfa":
      return <MfaStage mfaToken={stage.mfaToken} follow={follow} />;
    case "verify":
      return (
        <Page>
          <h1>Check your email</h1>
          <p>
            Your email address is not verified yet. Open the link we sent to {stage.email || "your inbox"}, then come back and
            sign in.
          </p>
          <button type="button" className="primary" onClick={() => go({ name: "email" })}>
            Back to sign in
          </button>
        </Page>
      );
    case "email":
      return (
        <EmailForm
          onBack={() => go({ name: "start" })}
          onVerify={(email) => go({ name: "verify", email })}
          follow={follow}
        />
      );
    case "start":
      break;
  }

  const provider = async (idp: IdentityProvider) => {
    setError(null);
    if (!platform.signInWith) {
      const returnTo = params.get("return_to") ?? "/chats";
      session.redirect(`/auth/start?idp=${encodeURIComponent(idp)}&return_to=${encodeURIComponent(returnTo)}`);
      return;
    }
    try {
      // The session hears of the completed sign-in through the platform and moves on by itself.
      await platform.signInWith(idp);
    } catch (e) {
      if (!isSignInReplaced(e)) setError(errorText(e));
    }
  };

  return (
    <Page wide={<SidePanel />}>
      <h1>{signUp ? "Create your account" : "Sign in to Tovel"}</h1>
      <p className="lead">
        {phoneOffered
          ? signUp
            ? "Your phone number is your Tovel account. We'll text you a code to confirm it."
            : "Enter your phone number and we'll text you a code."
          : signUp
            ? "Choose how you want to create your account."
            : "Choose how you want to sign in."}
      </p>
      <ErrorLine text={error} />
      {phoneOffered && (
        <>
          <PhoneForm onSent={(s) => go(s)} onError={setError} />
          <p className="or">or</p>
        </>
      )}
      <div className="providers">
        {PROVIDERS.map((p) => (
          <button key={p.id} type="button" onClick={() => void provider(p.id)}>
            {(signUp ? "Sign up with " : "Continue with ") + p.label}
          </button>
        ))}
        {signUp ? (
          <button type="button" onClick={() => navigate("/sign-up/email" + search)}>
            Sign up with email
          </button>
        ) : (
          <button type="button" onClick={() => go({ name: "email" })}>
            Continue with email
          </button>
        )}
      </div>
      <p className="switch">
        {signUp ? "Already have an account? " : "New to Tovel? "}
        <Link to={(signUp ? "/sign-in" : "/sign-up") + search}>{signUp ? "Sign in" : "Create an account"}</Link>
      </p>
      <Footer />
    </Page>
  );
}

function Footer() {
  const [, session] = useSession();
  const origin = session.platform.serverOrigin;
  const open = (path: string) => (event: React.MouseEvent) => {
    if (!session.platform.native) return;
    event.preventDefault();
    void session.platform.openExternal(origin + path).catch(() => undefined);
  };
  return (
    <footer className="account-footer">
      <Link to="/own-server">Use your own server</Link>
      <a href={origin + "/terms"} onClick={open("/terms")} target="_blank" rel="noreferrer">
        Terms
      </a>
      <a href={origin + "/privacy"} onClick={open("/privacy")} target="_blank" rel="noreferrer">
        Privacy
      </a>
    </footer>
  );
}

function PhoneForm({ onSent, onError }: { onSent: (s: Stage) => void; onError: (t: string | null) => void }) {
  const [, session] = useSession();
  const [country, setCountry] = useState<CountryCode>(() => defaultCountry(globalThis.navigator?.language));
  const [number, setNumber] = useState("");
  const [busy, run] = useBusy();
  const list = useMemo(() => countries(), []);
  const submit = run(async () => {
    onError(null);
    const parsed = parsePhone(number, country);
    if (!parsed) return onError(PHONE_NOT_POSSIBLE);
    try {
      const answer = await session.api.phoneStart(parsed.e164, session.platform.authClient);
      onSent({
        name: "code",
        phone: parsed.e164,
        startToken: answer.start_token,
        resendAfter: typeof answer.resend_after === "number" ? answer.resend_after : 30,
        sentAt: Date.now(),
      });
    } catch (e) {
      onError(errorText(e));
    }
  });
  return (
    <form className="phone-form" onSubmit={submit}>
      <h2>Sign in with your phone number</h2>
      <div className="phone-row">
        <label className="field country">
          <span>Country</span>
          <select name="country" value={country} onChange={(e) => setCountry(e.target.value as CountryCode)}>
            {list.map((c) => (
              <option key={c.code} value={c.code}>
                {c.name} (+{c.callingCode})
              </option>
            ))}
          </select>
        </label>
        <Field label="Phone number" name="phone" type="tel" inputMode="tel" autoComplete="tel" value={number} onChange={setNumber} />
      </div>
      <button type="submit" className="primary" disabled={busy}>
        {busy ? "Sending the code" : "Continue"}
      </button>
    </form>
  );
}

function useNow(intervalMs: number): number {
  const [now, setNow] = useState(Date.now);
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), intervalMs);
    return () => clearInterval(t);
  }, [intervalMs]);
  return now;
}

function CodeStage(props: {
  stage: Extract<Stage, { name: "code" }>;
  onBack: () => void;
  onResent: (s: Stage) => void;
  follow: (o: AnswerOutcome) => void;
}) {
  const [, session] = useSession();
  const { stage } = props;
  const [code, setCode] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const submitted = useRef<string | null>(null);
  const now = useNow(1000);
  const left = resendSecondsLeft(stage.sentAt, stage.resendAfter, now);

  useEffect(() => {
    // Each distinct six-digit code is sent once, as soon as its last digit is in.
    if (code.length !== 6 || submitted.current === code) return;
    submitted.current = code;
    setBusy(true);
    setError(null);
    session.api
      .phoneVerify(stage.startToken, code, session.platform.authClient)
      .then((answer) => handleSignInAnswer(answer, session.platform))
      .then((outcome) => (outcome.kind === "failed" ? setError(outcome.text) : props.follow(outcome)))
      .catch((e) => setError(errorText(e)))
      .finally(() => setBusy(false));
  }, [code, session, stage.startToken, props]);

  const resend = async () => {
    setError(null);
    try {
      const answer = await session.api.phoneStart(stage.phone, session.platform.authClient);
      submitted.current = null;
      setCode("");
      props.onResent({
        ...stage,
        startToken: answer.start_token,
        resendAfter: typeof answer.resend_after === "number" ? answer.resend_after : 30,
        sentAt: Date.now(),
      });
    } catch (e) {
      setError(errorText(e));
    }
  };

  return (
    <Page>
      <h1>Enter the code</h1>
      <p>
        We sent a 6-digit code to <strong>{formatInternational(stage.phone)}</strong>
      </p>
      <label className="code-boxes">
        <input
          className="code-input"
          name="code"
          aria-label="Code"
          inputMode="numeric"
          autoComplete="one-time-code"
          autoFocus
          value={code}
          disabled={busy}
          onChange={(e) => setCode(codeDigits(e.target.value))}
        />
        {Array.from({ length: 6 }, (_, i) => (
          <span key={i} className={"code-box" + (i === code.length ? " current" : "")} aria-hidden="true">
            {code[i] ?? ""}
          </span>
        ))}
      </label>
      <p className="hint">Tovel signs you in as soon as the sixth digit is in.</p>
      <ErrorLine text={error} />
      <button type="button" disabled={left > 0} onClick={() => void resend()}>
        {left > 0 ? `Send a new code in ${left} s` : "Send a new code"}
      </button>
      <button type="button" className="link" onClick={props.onBack}>
        Change number
      </button>
    </Page>
  );
}

function SixDigitForm(props: {
  label: string;
  name: string;
  submitLabel: string;
  busyLabel: string;
  onSubmit: (digits: string) => Promise<void>;
  type?: string;
}) {
  const [value, setValue] = useState("");
  const [busy, run] = useBusy();
  return (
    <form onSubmit={run(() => props.onSubmit(value))}>
      <Field
        label={props.label}
        name={props.name}
        type={props.type ?? "text"}
        inputMode="numeric"
        maxLength={6}
        autoFocus
        value={value}
        onChange={(v) => setValue(v.replace(/\D/g, "").slice(0, 6))}
      />
      <button type="submit" className="primary" disabled={busy || value.length !== 6}>
        {busy ? props.busyLabel : props.submitLabel}
      </button>
    </form>
  );
}

function PinStage({ pinToken, onBack, follow }: { pinToken: string; onBack: () => void; follow: (o: AnswerOutcome) => void }) {
  const [, session] = useSession();
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const recover = async () => {
    setError(null);
    try {
      await session.api.phonePinRecover(pinToken);
      setNotice(
        "If this account has a recovery email, we sent it a link to reset your PIN. Without a recovery email the PIN cannot be reset.",
      );
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <Page>
      <h1>Enter your PIN</h1>
      <p>This number has two-step verification. Enter the 6-digit PIN you chose for it.</p>
      <ErrorLine text={error} />
      <SixDigitForm
        label="PIN"
        name="pin"
        type="password"
        submitLabel="Continue"
        busyLabel="Checking"
        onSubmit={async (pin) => {
          setError(null);
          try {
            const outcome = await handleSignInAnswer(
              await session.api.phonePin(pinToken, pin, session.platform.authClient),
              session.platform,
            );
            if (outcome.kind === "failed") setError(outcome.text);
            else follow(outcome);
          } catch (e) {
            setError(errorText(e));
          }
        }}
      />
      {notice && <p role="status">{notice}</p>}
      <button type="button" className="link" onClick={() => void recover()}>
        Forgot your PIN?
      </button>
      <button type="button" className="link" onClick={onBack}>
        Start again
      </button>
    </Page>
  );
}

function MfaStage({ mfaToken, follow }: { mfaToken: string; follow: (o: AnswerOutcome) => void }) {
  const [, session] = useSession();
  const [error, setError] = useState<string | null>(null);
  return (
    <Page>
      <h1>Enter your code</h1>
      <p>Open your authenticator app and enter the 6-digit code it shows for Tovel.</p>
      <ErrorLine text={error} />
      <SixDigitForm
        label="Code"
        name="mfa"
        submitLabel="Continue"
        busyLabel="Checking"
        onSubmit={async (code) => {
          setError(null);
          try {
            const outcome = await handleSignInAnswer(
              await session.api.mfa(mfaToken, code, session.platform.authClient),
              session.platform,
            );
            if (outcome.kind === "failed") setError(outcome.text);
            else follow(outcome);
          } catch (e) {
            setError(errorText(e));
          }
        }}
      />
    </Page>
  );
}

function NameStage({ user }: { user: Me }) {
  const [, session] = useSession();
  const [name, setName] = useState(user.display_name ?? "");
  const [error, setError] = useState<string | null>(null);
  const [busy, run] = useBusy();
  const submit = run(async () => {
    const trimmed = name.trim();
    if (!trimmed) return setError("Enter your name.");
    setError(null);
    try {
      session.signedIn(await session.api.updateMe({ display_name: trimmed.slice(0, 80) }));
    } catch (e) {
      setError(errorText(e));
    }
  });
  return (
    <Page>
      <h1>Your name</h1>
      <p>People see this name when you message them. You can change it later in Settings.</p>
      <form onSubmit={submit}>
        <Field label="Your name" name="display_name" value={name} maxLength={80} autoFocus onChange={setName} />
        <ErrorLine text={error} />
        <button type="submit" className="primary" disabled={busy}>
          Continue
        </button>
      </form>
    </Page>
  );
}

function EmailForm(props: { onBack: () => void; onVerify: (email: string) => void; follow: (o: AnswerOutcome) => void }) {
  const [, session] = useSession();
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, run] = useBusy();
  const submit = run(async () => {
    setError(null);
    let answer;
    try {
      answer = await session.api.passwordLogin(email.trim(), password, session.platform.authClient);
    } catch (e) {
      const failure = emailSignInFailure(e);
      if (failure.kind === "verify") props.onVerify(email.trim());
      else setError(failure.text);
      return;
    }
    const outcome = await handleSignInAnswer(answer, session.platform);
    if (outcome.kind === "failed") setError(outcome.text);
    else props.follow(outcome);
  });
  return (
    <Page>
      <h1>Sign in with email</h1>
      <p>Use the email address and password you chose for Tovel.</p>
      <form onSubmit={submit}>
        <Field label="Email" name="email" type="email" autoComplete="email" value={email} onChange={setEmail} autoFocus />
        <Field label="Password" name="password" type="password" autoComplete="current-password" value={password} onChange={setPassword} />
        <ErrorLine text={error} />
        <button type="submit" className="primary" disabled={busy}>
          {busy ? "Signing in" : "Sign in"}
        </button>
      </form>
      <Link to="/forgot-password">Forgot your password?</Link>
      <button type="button" className="link" onClick={props.onBack}>
        Other ways to sign in
      </button>
    </Page>
  );
}

export function SignUp() {
  return <SignIn mode="sign-up" />;
}
