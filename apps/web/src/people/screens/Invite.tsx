// The invite sheet: an editable message with the user's link and the share targets, in order:
// WhatsApp, a texted invite (or a text message), email, Telegram, copy, a QR code of the link (where
// the sheet offers it), and the system share sheet.
import { useEffect, useState } from "react";
import { isApiError } from "../../api/errors";
import { smsInviteRefusal } from "../../api/wait";
import { useSession } from "../../app/context";
import { errorText } from "../feature";
import { INVITE_MAX, INVITE_SUBJECT, inviteText, mailtoLink, personalLink, smsLink, telegramLink, whatsappLink, withLink } from "../rules";
import { QrCode } from "./QrCode";
import { Sheet, useFeatures, usePeople } from "./shared";

export function serverOrigin(platformOrigin: string): string {
  return platformOrigin || window.location.origin;
}

/** Opens a link outside the app: mail and text links replace the page in a browser. */
export function useOpenOutside(): (url: string) => void {
  const [, session] = useSession();
  return (url) => {
    if (session.platform.kind === "web" && /^(sms|mailto):/.test(url)) window.location.assign(url);
    else void session.platform.openExternal(url);
  };
}

export function ShareTargets({ text, link, phone, qr = false }: { text: string; link: string | null; phone?: string | null; qr?: boolean }) {
  const [state, session] = useSession();
  const [people] = usePeople();
  const features = useFeatures();
  const open = useOpenOutside();
  const [said, setSaid] = useState<string | null>(null);
  const [last, setLast] = useState<{ created_at: string; delivery: string } | null>(null);
  const [sentOne, setSentOne] = useState(false);
  const [showQr, setShowQr] = useState(false);
  const texted = !!(features?.sms_invites && phone);
  useEffect(() => {
    if (!texted || !people || !phone) return;
    void people.lastSmsInvite(phone).then((a) => setLast(a.last), () => undefined);
  }, [texted, people, phone, sentOne]);
  const full = withLink(text, link);
  const sendText = async () => {
    setSaid(null);
    try {
      await people!.smsInvite(phone!);
      setSentOne(true);
      setSaid("Tovel texted the invite.");
    } catch (e) {
      setSaid(isApiError(e, 429) ? smsInviteRefusal(e) : errorText(e));
    }
  };
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(full);
      setSaid("Copied. Paste it into any app.");
    } catch {
      setSaid("This device would not copy. Select the text instead.");
    }
  };
  const more = async (button: HTMLElement) => {
    const r = button.getBoundingClientRect();
    const result = await session.platform.share(text, link, { title: INVITE_SUBJECT, from: { x: r.x, y: r.y, width: r.width, height: r.height } });
    if (result === "copied") setSaid("Copied. Paste it into any app.");
  };
  void state;
  return (
    <div className="share-targets-block">
      {texted && last && (
        <p className="hint">
          {`You texted an invite to this number ${sameDay(last.created_at) ? "today" : "on " + new Date(last.created_at).toLocaleDateString("en-GB")}.`}
          {last.delivery === "delivered" && " The text was delivered."}
          {last.delivery === "failed" && " The text was not delivered. You can send another text or share the link another way."}
        </p>
      )}
      <div className="share-targets">
        <button type="button" onClick={() => open(whatsappLink(text, link))}>
          WhatsApp
        </button>
        {texted ? (
          <button type="button" onClick={() => void sendText()}>
            {last || sentOne ? "Send another text" : "Send a text"}
          </button>
        ) : (
          phone && (
            <button type="button" onClick={() => open(smsLink(phone, full))}>
              Text message
            </button>
          )
        )}
        <button type="button" onClick={() => open(mailtoLink(INVITE_SUBJECT, full))}>
          Email
        </button>
        <button type="button" onClick={() => open(telegramLink(full, link))}>
          Telegram
        </button>
        <button type="button" onClick={() => void copy()}>
          Copy
        </button>
        {qr && link && (
          <button type="button" aria-expanded={showQr} onClick={() => setShowQr((v) => !v)}>
            QR code
          </button>
        )}
        {session.platform.hasShareSheet && (
          <button type="button" onClick={(e) => void more(e.currentTarget)}>
            More
          </button>
        )}
      </div>
      {showQr && qr && link && (
        <figure className="qr">
          <QrCode text={link} label={link} />
          <figcaption>Scan it with a phone's camera.</figcaption>
        </figure>
      )}
      {said && <p role="status">{said}</p>}
    </div>
  );
}

function sameDay(iso: string): boolean {
  return new Date(iso).toDateString() === new Date().toDateString();
}

export function InviteSheet({ who, phone, onClose }: { who: string; phone?: string | null; onClose: () => void }) {
  const [state, session] = useSession();
  const origin = serverOrigin(session.platform.serverOrigin);
  const [message, setMessage] = useState(() => inviteText(origin, state.me?.phone));
  const link = personalLink(origin, state.me?.phone);
  return (
    <Sheet title="Invite to Tovel" onClose={onClose}>
      <p className="lead">{who} is not on Tovel yet</p>
      <label className="field">
        <span>Message</span>
        <textarea rows={4} maxLength={INVITE_MAX} value={message} onChange={(e) => setMessage(e.target.value)} />
      </label>
      <ShareTargets text={message} link={link} phone={phone} qr />
    </Sheet>
  );
}
