// Route guards: signed-in screens need a running session; sign-in screens send a signed-in user on.
import { Navigate, Outlet, useLocation, useSearchParams } from "react-router";
import { useSession } from "./context";
import { safeReturnTo } from "./deepLinks";
import { Frame } from "./Frame";

function Opening({ firstRun }: { firstRun: boolean }) {
  return (
    <main className="centered" aria-busy="true">
      {firstRun ? (
        <>
          <h1>Setting up encryption on this device</h1>
          <p>Your keys are made and kept on this device. The first time takes a moment.</p>
        </>
      ) : (
        <>
          <h1>Opening Tovel</h1>
          <p>One moment while we check your session.</p>
        </>
      )}
    </main>
  );
}

export function SignedIn() {
  const [state, session] = useSession();
  const location = useLocation();
  switch (state.status) {
    case "signed-out":
      return <Navigate replace to={"/sign-in?return_to=" + encodeURIComponent(location.pathname + location.search)} />;
    case "error":
      return (
        <main className="centered">
          <h1>Tovel could not start</h1>
          <p role="alert">{state.error}</p>
          <button type="button" className="primary" onClick={() => session.retry()}>
            Try again
          </button>
        </main>
      );
    case "loading":
    case "starting":
      return <Opening firstRun={state.firstRun} />;
    case "ready":
      return (
        <Frame>
          <Outlet />
        </Frame>
      );
  }
}

export function SignedOut() {
  const [state] = useSession();
  const [params] = useSearchParams();
  if (state.status === "ready") return <Navigate replace to={safeReturnTo(params.get("return_to"))} />;
  if (state.status === "starting" || state.status === "loading") return <Opening firstRun={state.firstRun} />;
  return <Outlet />;
}
