import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./app/App";
import { hostBridge, hostInfo } from "./platform/host";

const bridge = hostBridge();
// Tests that drive the desktop host reach the bridge through this handle; it exists only then.
if (bridge && hostInfo()?.automation) {
  (globalThis as { tovelHost?: unknown }).tovelHost = bridge;
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App bridge={bridge} />
  </StrictMode>,
);
