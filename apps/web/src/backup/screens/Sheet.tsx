// A modal sheet: a titled dialog over the screen that closes with Escape.
import { useEffect, type ReactNode } from "react";

export function Sheet({ title, onClose, children }: { title: string; onClose: () => void; children: ReactNode }) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);
  return (
    <div className="backup-sheet-backdrop">
      <section className="backup-sheet" role="dialog" aria-modal="true" aria-label={title}>
        <h2>{title}</h2>
        {children}
      </section>
    </div>
  );
}

/** One line of error text, announced to screen readers. */
export function SheetError({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <p className="backup-error" role="alert">
      {text}
    </p>
  );
}
