// The application: an error boundary around the router, with the session available to every route.
import { RouterProvider, type createBrowserRouter } from "react-router";
import type { Session } from "../session/session";
import { SessionContext } from "./context";
import { ErrorBoundary } from "./ErrorScreens";
import { Announcer } from "./Announcer";

export function App({ session, router }: { session: Session; router: ReturnType<typeof createBrowserRouter> }) {
  return (
    <ErrorBoundary>
      <SessionContext.Provider value={session}>
        <RouterProvider router={router} />
        <Announcer />
      </SessionContext.Provider>
    </ErrorBoundary>
  );
}
