import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./app/App";
import { startUp } from "./app/startup";
import "./app/app.css";
import { hostBridge, hostInfo } from "./platform/host";

const bridge = hostBridge();
// Tests that drive the desktop host reach the bridge through this handle; it exists only then.
if (bridge && hostInfo()?.automation) {
  (globalThis as { tovelHost?: unknown }).tovelHost = bridge;
}

void startUp().then(({ session, router }) => {
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <App session={session} router={router} />
    </StrictMode>,
  );
});
