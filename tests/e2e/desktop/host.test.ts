import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { DesktopHost, freshFolders, type Folders } from "../lib/desktop";

// A stand-in for the user's browser: the desktop's default https handler, which writes down what
// it was asked to open.
function installFakeBrowser(folders: Folders): string {
  const opened = join(folders.root, "opened.txt");
  const script = join(folders.root, "fake-browser.sh");
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(script, 0o755);
  mkdirSync(join(folders.data, "applications"), { recursive: true });
  writeFileSync(
    join(folders.data, "applications", "fake-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=Fake browser\nExec=${script} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n`,
  );
  writeFileSync(
    join(folders.config, "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\nx-scheme-handler/http=fake-browser.desktop\n",
  );
  return opened;
}

describe("the desktop host", () => {
  let host: DesktopHost;
  let opened: string;

  beforeAll(async () => {
    const folders = freshFolders();
    opened = installFakeBrowser(folders);
    host = await DesktopHost.launch({ folders });
  });
  afterAll(async () => host?.quit());

  it("serves the client from the embedded table under the security policy", async () => {
    expect(await host.url()).toMatch(/^tovel-app:\/\/localhost\//);
    const page = await host.run<{
      csp: string | null;
      type: string | null;
      routeIsStartPage: boolean;
      missingAssetType: string | null;
      inlineRan: boolean;
      sources: string[];
    }>(`
      const own = await fetch(location.href);
      const start = await own.text();
      const route = await (await fetch("/chats/42/thread")).text();
      const missing = await fetch("/assets/missing.js");
      const script = document.createElement("script");
      script.textContent = "window.inlineRan = true";
      document.body.append(script);
      await new Promise((r) => setTimeout(r, 50));
      return {
        csp: own.headers.get("content-security-policy"),
        type: own.headers.get("content-type"),
        routeIsStartPage: route === start,
        missingAssetType: missing.headers.get("content-type"),
        inlineRan: window.inlineRan === true,
        sources: await tovelHost.invoke("connect_sources"),
      };
    `);
    expect(page.type).toBe("text/html");
    expect(page.csp).toContain("script-src 'self' 'wasm-unsafe-eval'");
    expect(page.csp).toContain(`connect-src ${page.sources.join(" ")};`);
    expect(page.sources.slice(0, 3)).toEqual(["'self'", "ipc:", "ipc://localhost"]);
    expect(page.routeIsStartPage).toBe(true);
    expect(page.missingAssetType).toBe("text/html");
    expect(page.inlineRan).toBe(false);
    // The client itself started: it rendered into its root element.
    await host.waitFor("the client to render", () =>
      host.execute<number>("return document.getElementById('root').childElementCount"),
    );
  });

  it("answers a command with a raw body, and failures with sentences", async () => {
    const result = await host.run<{ same: boolean; size: number; failures: string[] }>(`
      const body = new Uint8Array(1 << 20);
      for (let i = 0; i < body.length; i += 65536) crypto.getRandomValues(body.subarray(i, i + 65536));
      const echoed = await tovelHost.invokeRaw("test_echo", body, { "x-tovel-id": "a" });
      const hex = async (b) => Array.from(new Uint8Array(await crypto.subtle.digest("SHA-256", b))).join();
      const fail = (p) => p.then(() => "succeeded", (e) => e.name + ": " + e.message);
      return {
        same: (await hex(body)) === (await hex(echoed)),
        size: echoed.length,
        failures: [
          await fail(tovelHost.invoke("no_such_command")),
          await fail(tovelHost.invoke("shell_channel_next", { id: "seven" })),
          await fail(tovelHost.invoke("shell_channel_next", { id: 999999 })),
          await fail(tovelHost.invoke("shell_open", { url: "file:///etc/passwd" })),
        ],
      };
    `);
    expect(result.size).toBe(1 << 20);
    expect(result.same).toBe(true);
    expect(result.failures).toEqual([
      "HostError: Tovel has no command called no_such_command.",
      "HostError: The argument id of the command shell_channel_next must be a whole number from 0 to 4294967295.",
      "HostError: That channel is not open.",
      "HostError: Tovel opens only web and mail links.",
    ]);
  });

  it("delivers a channel's byte pieces in order, then one JSON closing message", async () => {
    const result = await host.run<{ total: number; pieces: number; wrong: number; json: unknown[]; afterJson: number }>(`
      const size = 3 * 1048576 + 123;
      let total = 0, pieces = 0, wrong = 0, afterJson = 0;
      const json = [];
      const channel = await tovelHost.openChannel((m) => {
        if (m.kind === "json") { json.push(m.value); return; }
        if (json.length) afterJson++;
        for (let i = 0; i < m.bytes.length; i++) {
          if (m.bytes[i] !== (((total + i) * 31 + 7) & 255)) wrong++;
        }
        total += m.bytes.length;
        pieces++;
      });
      await tovelHost.invoke("test_stream", { channel: channel.id, bytes: size, piece: 65536 });
      await channel.done;
      return { total, pieces, wrong, json, afterJson };
    `);
    expect(result.total).toBe(3 * 1048576 + 123);
    expect(result.pieces).toBe(49);
    expect(result.wrong).toBe(0);
    expect(result.json).toEqual([{ end: true }]);
    expect(result.afterJson).toBe(0);
  });

  it("hands web links to the user's browser and stays on the client", async () => {
    await host.execute(`
      const a = document.createElement("a");
      a.id = "outside"; a.href = "https://example.test/page?q=1"; a.textContent = "outside";
      document.body.append(a);
    `);
    await host.click("#outside");
    await host.waitFor("the browser to be asked", async () =>
      existsSync(opened) && readFileSync(opened, "utf8").includes("https://example.test/page?q=1"),
    );
    const before = await host.url();
    await host.execute("location.href = 'file:///etc/passwd'");
    await new Promise((r) => setTimeout(r, 300));
    expect(await host.url()).toBe(before);
    expect(readFileSync(opened, "utf8")).not.toContain("passwd");
  });

  it("survives a reload with a waiting event pull and an unfinished channel", async () => {
    await host.run(`
      tovelHost.listen("never", () => undefined);
      const channel = await tovelHost.openChannel(() => undefined);
      await tovelHost.invoke("test_stream", { channel: channel.id, bytes: 64 * 1048576, piece: 65536 });
    `);
    await host.execute("location.reload()");
    await host.waitFor("the reloaded client", () =>
      host.execute<boolean>("return document.readyState === 'complete' && !!globalThis.tovelHost"),
    );
    const after = await host.run<number>(`
      let total = 0;
      const channel = await tovelHost.openChannel((m) => { if (m.kind === "bytes") total += m.bytes.length; });
      await tovelHost.invoke("test_stream", { channel: channel.id, bytes: 100000, piece: 4096 });
      await channel.done;
      return total;
    `);
    expect(after).toBe(100000);
  });

  it("registers itself as the current user's handler of tovel: links", () => {
    const entry = readFileSync(join(host.folders.data, "applications", "com.brenvask.tovel.desktop"), "utf8");
    expect(entry).toContain("MimeType=x-scheme-handler/tovel;");
    expect(entry).toMatch(/^Exec=".*\/tovel" %u$/m);
    expect(readFileSync(join(host.folders.config, "mimeapps.list"), "utf8")).toContain(
      "x-scheme-handler/tovel=com.brenvask.tovel.desktop",
    );
  });

  it("closing the window hides it, the process stays, and a second launch brings it back with its link", async () => {
    expect(await host.windowState()).toBe("shown");
    await host.closeWindow();
    await host.waitFor("the window to hide", async () => (await host.windowState()) === "hidden");
    // The page is alive behind the hidden window.
    expect(await host.execute("return 40 + 2")).toBe(42);

    await host.execute(`
      window.received = [];
      tovelHost.listen("deep-link://new-url", (urls) => window.received.push(...urls));
    `);
    await new Promise((r) => setTimeout(r, 200));
    const second = await host.secondLaunch(["tovel:chat/42?from=test"]);
    expect(second.code).toBe(0);
    await host.waitFor("the link to arrive", async () =>
      (await host.execute<string[]>("return window.received")).includes("tovel:chat/42?from=test"),
    );
    await host.waitFor("the window to show", async () => (await host.windowState()) === "shown");
    expect(await host.execute<string[]>("return tovelHost.invoke('shell_deep_link_current')")).toEqual([
      "tovel:chat/42?from=test",
    ]);
  });
});

describe("window geometry and starting hidden", () => {
  it("restores the saved geometry but never the visibility", async () => {
    const folders = freshFolders();
    const first = await DesktopHost.launch({ folders });
    await first.setWindowRect({ x: 40, y: 30, width: 900, height: 650 });
    const stateFile = join(folders.tovel, ".window-state.json");
    await first.waitFor("the geometry to be saved", async () => {
      if (!existsSync(stateFile)) return false;
      const saved = JSON.parse(readFileSync(stateFile, "utf8")).main;
      return saved?.width === 900 && saved?.height === 650 && saved?.x === 40;
    });
    await first.quit();

    const second = await DesktopHost.launch({ folders, args: ["--hidden"] });
    try {
      expect(await second.windowState()).not.toBe("shown");
      expect(await second.execute("return typeof tovelHost.invoke")).toBe("function");
      const launch = await second.secondLaunch([]);
      expect(launch.code).toBe(0);
      await second.waitFor("the window to show", async () => (await second.windowState()) === "shown");
      expect(await second.windowRect()).toMatchObject({ x: 40, y: 30, width: 900, height: 650 });
      const saved = JSON.parse(readFileSync(stateFile, "utf8")).main;
      expect(saved).not.toHaveProperty("visible");
    } finally {
      await second.quit();
    }
  });
});
