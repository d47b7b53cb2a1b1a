// What shows when drawing fails: the whole app, or a single chat.
import { Component, type ErrorInfo, type ReactNode } from "react";

export function ReloadScreen() {
  return (
    <main className="centered">
      <h1>Tovel needs to reload</h1>
      <p>
        Something on this screen stopped working. Your messages are safe on your devices, and reloading usually puts things
        right.
      </p>
      <div className="actions">
        <button type="button" className="primary" onClick={() => location.reload()}>
          Reload
        </button>
        <button type="button" onClick={() => location.assign("/chats")}>
          Go to your chats
        </button>
      </div>
    </main>
  );
}

export class ErrorBoundary extends Component<{ children: ReactNode; fallback?: (retry: () => void) => ReactNode }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error(error, info.componentStack);
  }
  render() {
    if (!this.state.failed) return this.props.children;
    return this.props.fallback ? this.props.fallback(() => this.setState({ failed: false })) : <ReloadScreen />;
  }
}

/** The chat area's own boundary: a chat that cannot draw does not take the app down. */
export function ChatBoundary({ children }: { children: ReactNode }) {
  return (
    <ErrorBoundary
      fallback={(retry) => (
        <section className="centered">
          <h2>This chat could not be shown</h2>
          <p>Something in it stopped the screen from drawing. Your messages are safe.</p>
          <div className="actions">
            <button type="button" className="primary" onClick={retry}>
              Try again
            </button>
            <button type="button" onClick={() => location.reload()}>
              Reload
            </button>
          </div>
        </section>
      )}
    >
      {children}
    </ErrorBoundary>
  );
}

/**
 * A single message that cannot draw leaves a line in its place. In a timeline the line keeps the
 * row's key and sequence number, so the view still finds its place and counts it as seen.
 */
export function MessageBoundary({ children, row }: { children: ReactNode; row?: { key: string; seq: number } }) {
  return (
    <ErrorBoundary
      fallback={() => (
        <p className="message-failed" data-row={row?.key} data-row-seq={row?.seq}>
          This message could not be shown.
        </p>
      )}
    >
      {children}
    </ErrorBoundary>
  );
}
