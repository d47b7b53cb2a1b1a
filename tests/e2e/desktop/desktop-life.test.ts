import { execFile, spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { DesktopHost, HOST_BINARY, REPO, freshFolders, waitFor, type Folders } from "../lib/desktop";
import { APP_BUS_NAME, DesktopStandIns, TRAY_ITEM as ITEM } from "../lib/standIns";

// The tray, notifications and login start of the real host, seen from the desktop's side: a
// private session bus with a notification daemon and a tray watcher standing in for the
// desktop's (python3-dbusmock), the tray item and its menu read and clicked over D-Bus as a
// panel does, and the window's state read from the X server.

const run = promisify(execFile);
const X11_TOOL = join(REPO, "build/desktop/x11_window");

async function titled(title: string, env: NodeJS.ProcessEnv): Promise<string> {
  return (await run(X11_TOOL, ["state", title], { env })).stdout.trim();
}

function windowState(env: NodeJS.ProcessEnv): Promise<string> {
  return titled("Tovel", env);
}

async function urgent(env: NodeJS.ProcessEnv): Promise<boolean> {
  const { stdout } = await run("xprop", ["-name", "Tovel", "WM_HINTS"], { env });
  return stdout.includes("urgency hint bit is set");
}

/** Records every change of the window's hints, so a request that ends at once is still seen. */
function watchHints(env: NodeJS.ProcessEnv): { seen: () => string; stop: () => void } {
  const spy = spawn("xprop", ["-spy", "-name", "Tovel", "WM_HINTS"], { env, stdio: ["ignore", "pipe", "ignore"] });
  let text = "";
  spy.stdout!.on("data", (chunk: Buffer) => (text += chunk.toString()));
  return { seen: () => text, stop: () => spy.kill("SIGTERM") };
}

function autostartEntry(folders: Folders): string {
  return join(folders.config, "autostart", "com.brenvask.tovel.desktop");
}

describe("the tray, ringing and login start", () => {
  let desktop: DesktopStandIns;
  let host: DesktopHost;
  let folders: Folders;

  beforeAll(async () => {
    desktop = await DesktopStandIns.startWithBus();
    folders = freshFolders();
    host = await DesktopHost.launch({ folders, env: { DBUS_SESSION_BUS_ADDRESS: desktop.address } });
  });
  afterAll(async () => {
    await host?.quit();
    desktop?.stop();
  });

  it("puts the icon in the tray with its menu", async () => {
    const registered = await waitFor("the tray item", async () => {
      const calls = await desktop.calls("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher");
      return calls.includes("RegisterStatusNotifierItem") ? calls : "";
    });
    expect(registered).toContain(ITEM);
    expect((await desktop.menu()).labels).toEqual([
      "Open Tovel",
      "-",
      "About Tovel",
      "Check for Updates\u2026",
      "-",
      "Quit Tovel",
    ]);
    expect(await desktop.itemTitle()).toBe("Tovel");
  });

  it("shows the unread count in the tooltip", async () => {
    for (const [count, text] of [
      [1, "Tovel: 1 unread message"],
      [2, "Tovel: 2 unread messages"],
      [0, "Tovel"],
    ] as const) {
      expect(await host.run(`return await tovelHost.invoke("set_unread", { count: ${count} });`)).toBeNull();
      await waitFor(`the tooltip "${text}"`, async () => (await desktop.itemTitle()) === text);
    }
  });

  it("rings: shows the window, asks for attention and posts a notification", async () => {
    await host.closeWindow();
    await waitFor("the window to hide", async () => (await windowState(host.env)) === "hidden");
    const hints = watchHints(host.env);
    try {
      await waitFor("the hints watcher", async () => hints.seen().includes("WM_HINTS"));
      expect(await host.run(`return await tovelHost.invoke("ring", { title: "Ada is calling", body: "Video call" });`)).toBeNull();
      await waitFor("the window to show", async () => (await windowState(host.env)) === "shown");
      // Here the window takes the focus at once, which ends the request as bringing it to the
      // front does; the request itself shows in the hints' history.
      await waitFor("the attention request", async () => hints.seen().includes("urgency hint bit is set"));
    } finally {
      hints.stop();
    }
    const notified = await waitFor("the notification", async () => {
      const calls = await desktop.calls("org.freedesktop.Notifications", "/org/freedesktop/Notifications");
      return calls.includes("'Notify'") ? calls : "";
    });
    expect(notified).toContain("<'Ada is calling'>");
    expect(notified).toContain("<'Video call'>");
    expect(notified).toContain("'desktop-entry': <'com.brenvask.tovel'>");

    expect(await host.run(`return await tovelHost.invoke("stop_ring");`)).toBeNull();
    await waitFor("the attention request to end", async () => !(await urgent(host.env)));
  });

  it("shows the window on a left click and from Open Tovel", async () => {
    await host.closeWindow();
    await waitFor("the window to hide", async () => (await windowState(host.env)) === "hidden");
    await desktop.gdbus(APP_BUS_NAME, ITEM, "org.kde.StatusNotifierItem.Activate", "10", "10");
    await waitFor("the window to show", async () => (await windowState(host.env)) === "shown");

    await host.closeWindow();
    await waitFor("the window to hide", async () => (await windowState(host.env)) === "hidden");
    await desktop.click("Open Tovel");
    await waitFor("the window to show", async () => (await windowState(host.env)) === "shown");
  });

  it("opens the about box and the update check's dialog from the menu", async () => {
    await desktop.click("About Tovel");
    await waitFor("the about box", async () => (await windowState(host.env)) === "shown" && (await titled("About Tovel", host.env)) === "shown");
    await run(X11_TOOL, ["close", "About Tovel"], { env: host.env });
    await waitFor("the about box to close", async () => (await titled("About Tovel", host.env)) !== "shown");

    // This build has no update endpoint, so the check fails and says so in its dialog.
    await desktop.click("Check for Updates\u2026");
    await waitFor("the update check's dialog", async () => (await titled("Check for Updates", host.env)) === "shown");
    await run(X11_TOOL, ["close", "Check for Updates"], { env: host.env });
    await waitFor("the dialog to close", async () => (await titled("Check for Updates", host.env)) !== "shown");
  });

  it("switched login start on once, and lets the user switch it off", async () => {
    expect(readFileSync(join(folders.tovel, "autostart-default-applied"), "utf8")).toBe("1");
    const entry = readFileSync(autostartEntry(folders), "utf8");
    expect(entry).toContain(`Exec="${HOST_BINARY}" --hidden\n`);
    expect(await host.run(`return await tovelHost.invoke("autostart_get");`)).toBe(true);
    expect(await host.run(`return await tovelHost.invoke("autostart_set", { on: false });`)).toBeNull();
    expect(existsSync(autostartEntry(folders))).toBe(false);
    expect(await host.run(`return await tovelHost.invoke("autostart_get");`)).toBe(false);
  });

  it("has no share sheet on Linux, and takes the call flag", async () => {
    const outcome = await host.run<string>(`
      try { await tovelHost.invoke("share", { text: "hello", url: "" }); return "shown"; }
      catch (error) { return error.message; }
    `);
    expect(outcome).toBe("Tovel cannot open a share menu on this system.");
    expect(await host.run(`return await tovelHost.invoke("set_in_call", { inCall: true });`)).toBeNull();
    expect(await host.run(`return await tovelHost.invoke("set_in_call", { inCall: false });`)).toBeNull();
  });

  it("starts hidden from the login item, keeps the user's choice and quits from the tray", async () => {
    // The same user signs in again: the program starts as the login item starts it.
    const env = {
      ...host.env,
      DBUS_SESSION_BUS_ADDRESS: desktop.address,
    };
    await host.quit();
    await waitFor("the first instance to leave the bus", async () => {
      const names = await desktop.gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames");
      return !names.includes(`'${APP_BUS_NAME}'`);
    });
    const started = Date.now();
    const child = spawn(HOST_BINARY, ["--hidden"], { env, stdio: "ignore" });
    const exited = new Promise<number | null>((resolve) => child.once("exit", (code) => resolve(code)));
    try {
      await waitFor("the tray item of the hidden start", async () => (await desktop.menu()).labels.includes("Quit Tovel"));
      expect(await windowState(env)).not.toBe("shown");
      // The user switched login start off; the default is not applied again.
      expect(existsSync(autostartEntry(folders))).toBe(false);
      await desktop.click("Quit Tovel");
      expect(await Promise.race([exited, new Promise((r) => setTimeout(() => r("still running"), 10_000))])).toBe(0);
    } finally {
      if (child.exitCode === null) child.kill("SIGKILL");
    }
    expect(Date.now() - started).toBeLessThan(20_000);
  });
});
