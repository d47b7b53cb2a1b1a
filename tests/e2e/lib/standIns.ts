// Stand-ins for the desktop's own services on a session bus, seen from the desktop's side as a
// panel and a notification centre see the host: a notification daemon and a tray watcher
// (python3-dbusmock), the tray item and its menu read and clicked over D-Bus, and the calls the
// notification daemon received.
import { execFile, spawn, type ChildProcess } from "node:child_process";
import { promisify } from "node:util";
import { firstLine, waitFor } from "./desktop";

const run = promisify(execFile);
export const TRAY_ITEM = "/org/ayatana/NotificationItem/com_brenvask_tovel";
export const APP_BUS_NAME = "com.brenvask.tovel";
const NOTIFICATIONS = ["org.freedesktop.Notifications", "/org/freedesktop/Notifications"] as const;

/** A notification as the daemon received it. */
export interface Posted {
  summary: string;
  body: string;
}

export class DesktopStandIns {
  private constructor(
    readonly address: string,
    private readonly processes: ChildProcess[],
  ) {}

  /** A session bus of their own with the stand-ins on it; stopping them ends the bus too. */
  static async startWithBus(): Promise<DesktopStandIns> {
    const bus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1", "--nopidfile"], {
      stdio: ["ignore", "pipe", "ignore"],
    });
    const standIns = await DesktopStandIns.start(await firstLine(bus));
    standIns.processes.push(bus);
    return standIns;
  }

  /** Starts the notification daemon and the tray watcher on the bus at `address`. */
  static async start(address: string): Promise<DesktopStandIns> {
    const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: address };
    // Debian's own interpreter, where python3-dbusmock is installed.
    const mock = (args: string[]) => spawn("/usr/bin/python3", ["-m", "dbusmock", "--session", ...args], { env, stdio: "ignore" });
    const notifications = mock(["-t", "notification_daemon", "-p", '{"capabilities": "body actions"}']);
    const watcher = mock(["org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher"]);
    const standIns = new DesktopStandIns(address, [watcher, notifications]);
    await waitFor("the stand-ins on the bus", async () => {
      const names = await standIns.gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames");
      return names.includes("'org.kde.StatusNotifierWatcher'") && names.includes("'org.freedesktop.Notifications'");
    });
    await standIns.gdbus(
      "org.kde.StatusNotifierWatcher",
      "/StatusNotifierWatcher",
      "org.freedesktop.DBus.Mock.AddMethod",
      "org.kde.StatusNotifierWatcher",
      "RegisterStatusNotifierItem",
      "s",
      "",
      "",
    );
    await standIns.gdbus(
      "org.kde.StatusNotifierWatcher",
      "/StatusNotifierWatcher",
      "org.freedesktop.DBus.Mock.AddProperty",
      "org.kde.StatusNotifierWatcher",
      "IsStatusNotifierHostRegistered",
      "<true>",
    );
    return standIns;
  }

  async gdbus(dest: string, path: string, method: string, ...args: string[]): Promise<string> {
    const { stdout } = await run("gdbus", ["call", "--address", this.address, "-d", dest, "-o", path, "-m", method, "--", ...args]);
    return stdout;
  }

  /** The calls a stand-in received, as gdbus prints them. */
  calls(dest: string, path: string): Promise<string> {
    return this.gdbus(dest, path, "org.freedesktop.DBus.Mock.GetCalls");
  }

  /** The calls the notification daemon received, as gdbus prints them. */
  notificationCalls(): Promise<string> {
    return this.calls(...NOTIFICATIONS);
  }

  /** Every notification posted so far (since the last `forgetNotifications`), in order. */
  async notifications(): Promise<Posted[]> {
    const out = await this.notificationCalls();
    // Each Notify call prints as: 'Notify', [<'app'>, <uint32 0>, <'icon'>, <'summary'>, <'body'>, ...
    return [...out.matchAll(/'Notify', \[<'(?:[^'\\]|\\.)*'>, <uint32 \d+>, <'(?:[^'\\]|\\.)*'>, <'((?:[^'\\]|\\.)*)'>, <'((?:[^'\\]|\\.)*)'>/g)].map((m) => ({
      summary: m[1]!,
      body: m[2]!,
    }));
  }

  async forgetNotifications(): Promise<void> {
    await this.gdbus(...NOTIFICATIONS, "org.freedesktop.DBus.Mock.ClearCalls");
  }

  /** The tray item's title, which carries the unread count ("Tovel: 3 unread messages"). */
  async itemTitle(): Promise<string> {
    const out = await this.gdbus(APP_BUS_NAME, TRAY_ITEM, "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Title");
    return /<'(.*)'>/.exec(out)?.[1] ?? out;
  }

  /** The tray menu as a panel would draw it: labels, "-" for separators, with the dbusmenu ids. */
  async menu(): Promise<{ labels: string[]; ids: Map<string, number> }> {
    const out = await this.gdbus(APP_BUS_NAME, `${TRAY_ITEM}/Menu`, "com.canonical.dbusmenu.GetLayout", "0", "-1", "[]");
    const labels: string[] = [];
    const ids = new Map<string, number>();
    for (const m of out.matchAll(/<\((\d+), \{([^}]*)\}/g)) {
      const label = /'label': <'([^']*)'>/.exec(m[2]!)?.[1];
      const separator = m[2]!.includes("'type': <'separator'>");
      labels.push(separator ? "-" : (label ?? "?"));
      if (label) ids.set(label, Number(m[1]));
    }
    return { labels, ids };
  }

  async click(label: string): Promise<void> {
    const { ids } = await this.menu();
    const id = ids.get(label);
    if (id === undefined) throw new Error(`The tray menu has no item ${label}.`);
    await this.gdbus(APP_BUS_NAME, `${TRAY_ITEM}/Menu`, "com.canonical.dbusmenu.Event", String(id), "clicked", "<0>", "0");
  }

  stop(): void {
    for (const p of this.processes) p.kill("SIGTERM");
  }
}
