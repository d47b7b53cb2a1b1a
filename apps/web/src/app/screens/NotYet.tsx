// Sections whose features come in a later version of Tovel: the page says so in one sentence and
// leads back, rather than showing an empty page.
import { Link } from "react-router";

export interface NotYetProps {
  title: string;
  text: string;
  back?: { to: string; label: string };
}

export function NotYet({ title, text, back = { to: "/chats", label: "Back to chats" } }: NotYetProps) {
  return (
    <main className="section not-yet">
      <h1>{title}</h1>
      <p>{text}</p>
      <Link className="button primary" to={back.to}>
        {back.label}
      </Link>
    </main>
  );
}

/** What each section that is not built yet says. */
export const LATER = {
} satisfies Record<string, NotYetProps>;
