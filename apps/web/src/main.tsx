import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./app/App";
import { startUp } from "./app/startup";
import "./theme/tokens.css";
import "./app/app.css";

void startUp().then(({ session, router }) => {
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <App session={session} router={router} />
    </StrictMode>,
  );
});
