// The composer and the message body renderer:
//  1. parsing and rendering a 2,000-message timeline of mixed markup through the markup parser and
//     its React components, against rendering the same texts as plain paragraphs (goal: at most
//     2x); the parse cache is cleared so every body is parsed;
//  2. keystroke-to-screen latency in the rich composer holding a 20,000-character draft, in
//     Debian's Chromium against the web client served by the reference service, against the same
//     keystrokes in a plain textarea holding the same text.
import { createRequire } from "node:module";
import { fileURLToPath, pathToFileURL } from "node:url";
import { build } from "esbuild";
import type { Page } from "playwright-core";
import { openBrowser, type TestBrowser } from "../tests/e2e/web/browser";
import { seedFile, signInPerson } from "../tests/e2e/web/people";
import { TestService } from "../tests/e2e/web/service";

const webRequire = createRequire(new URL("../apps/web/package.json", import.meta.url));
const React = webRequire("react") as typeof import("react");
const { renderToString } = webRequire("react-dom/server") as typeof import("react-dom/server");

/**
 * The parser and the body components as the client ships them: bundled without the helpers that
 * name every function at run time (which tsx adds to what it compiles, and which made each closure
 * the parser creates several times dearer than in the client), with the web client's own React.
 */
async function shippedMarkup(): Promise<(typeof import("./composerView"))["MarkupView"]> {
  const outfile = fileURLToPath(new URL("../apps/web/node_modules/.cache/tovel-bench/composerView.mjs", import.meta.url));
  await build({
    entryPoints: [fileURLToPath(new URL("./composerView.ts", import.meta.url))],
    bundle: true,
    format: "esm",
    platform: "node",
    jsx: "automatic",
    external: ["react", "react-dom", "react/jsx-runtime"],
    define: { "process.env.NODE_ENV": '"production"' },
    outfile,
    logLevel: "warning",
  });
  return ((await import(pathToFileURL(outfile).href)) as typeof import("./composerView")).MarkupView;
}

const MESSAGES = 2000;
const GOAL_RATIO = 2;
const DRAFT = 20_000;
const KEYS = 60;

const SAMPLES = [
  "*Standup* at 10: see [the notes](https://notes.example.org/standup?week=12) and `make check`",
  "Plain words only, nothing to format here, just a sentence or two about lunch plans.",
  "- first point\n- second point with _emphasis_\n  - nested detail\n- third",
  "> quoted line from before\nand my answer with ~strike~ and a bare https://example.org/path link",
  "```ts\nconst x = parse(body);\nrender(x);\n```\nthat is the whole diff",
  "@Ann Archer can you look at #release-notes before 5? www.example.com/page has more",
  "1. one\n2. two\n3. three with *bold _and italic_ text*",
];

function bodies(): string[] {
  return Array.from({ length: MESSAGES }, (_, i) => SAMPLES[i % SAMPLES.length]! + ` (${i})`);
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;

/** Runs each case once per round, interleaved, so a busy machine slows them alike; medians. */
function interleaved(cases: Record<string, () => unknown>, rounds = 9): Record<string, number> {
  const times: Record<string, number[]> = Object.fromEntries(Object.keys(cases).map((k) => [k, []]));
  for (const run of Object.values(cases)) run();
  for (let r = 0; r < rounds; r++) {
    for (const [name, run] of Object.entries(cases)) {
      const t0 = performance.now();
      run();
      times[name]!.push(performance.now() - t0);
    }
  }
  return Object.fromEntries(Object.entries(times).map(([k, v]) => [k, median(v)]));
}

async function timeline(): Promise<void> {
  const MarkupView = await shippedMarkup();
  const texts = bodies();
  const mentions = [{ id: "ann", name: "Ann Archer" }];
  const plainTree = () => React.createElement("div", null, texts.map((t, i) => React.createElement("div", { key: i, className: "body" }, React.createElement("p", null, t))));
  const markupTree = () => React.createElement("div", null, texts.map((t, i) => React.createElement(MarkupView.Markup, { key: i, body: t, format: "md", mentions })));
  const t = interleaved({
    plain: () => renderToString(plainTree()),
    markup: () => {
      MarkupView.clearCache();
      return renderToString(markupTree());
    },
    cached: () => renderToString(markupTree()),
    parse: () => {
      const cache = new MarkupView.ParseCache();
      for (const body of texts) cache.parse(body, { format: "md", mentions });
    },
  });
  console.log(`timeline of ${MESSAGES} messages rendered to a string: plain ${t.plain!.toFixed(1)} ms, markup ${t.markup!.toFixed(1)} ms (of which parsing ${t.parse!.toFixed(1)} ms), markup with parses cached ${t.cached!.toFixed(1)} ms`);
  const ratio = t.markup! / t.plain!;
  console.log(`  ratio markup/plain ${ratio.toFixed(2)}x (goal at most ${GOAL_RATIO}x: ${ratio <= GOAL_RATIO ? "met" : "not met"}), with parses cached ${(t.cached! / t.plain!).toFixed(2)}x`);
}

/** Key-down to the next frame after the editor's text changed, for each of KEYS keystrokes. */
async function keystrokes(page: Page, selector: string): Promise<number[]> {
  // Sent as text: the page runs it as written, without the helpers a compiler would add.
  await page.evaluate(`(() => {
    const el = document.querySelector(${JSON.stringify(selector)});
    window.__lat = [];
    let started = 0;
    el.addEventListener("keydown", () => (started = performance.now()), true);
    const done = () => {
      if (!started) return;
      const t0 = started;
      started = 0;
      requestAnimationFrame(() => window.__lat.push(performance.now() - t0));
    };
    new MutationObserver(done).observe(el, { subtree: true, childList: true, characterData: true });
    el.addEventListener("input", done);
  })()`);
  await page.focus(selector);
  await page.keyboard.press("End");
  for (let i = 0; i < KEYS; i++) {
    await page.keyboard.type("x");
    await page.waitForTimeout(25);
  }
  await page.waitForTimeout(200);
  return page.evaluate("window.__lat") as Promise<number[]>;
}

const pct = (xs: number[], p: number) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor((p / 100) * xs.length))]!;

async function typing(): Promise<void> {
  const people = [
    { email: "ann.bench@example.test", password: "correct horse battery", display_name: "Ann Archer" },
    { email: "bob.bench@example.test", password: "correct horse battery", display_name: "Bob Baker" },
  ];
  const service = await TestService.start(["--seed", seedFile(people)]);
  const opened: TestBrowser[] = [];
  try {
    const ann = (await signInPerson(service.url, people[0]!, opened)).page;
    await ann.getByRole("button", { name: "New chat" }).click();
    await ann.getByLabel("Email address").fill(people[1]!.email);
    await ann.getByRole("button", { name: "Start chat" }).click();
    const editor = ann.getByRole("textbox", { name: "Message", exact: true });
    await editor.waitFor({ timeout: 30_000 });
    const draft = ("A line of draft text with *some* words in it. ".repeat(Math.ceil(DRAFT / 46))).slice(0, DRAFT);
    await editor.fill(draft);
    await ann.waitForTimeout(500);
    const rich = await keystrokes(ann, '[role="textbox"][aria-label="Message"]');

    const plainBrowser = await openBrowser();
    opened.push(plainBrowser);
    const plainPage = plainBrowser.page;
    await plainPage.setContent(`<textarea id="t" style="width:600px;height:200px"></textarea>`);
    await plainPage.fill("#t", draft);
    const plain = await keystrokes(plainPage, "#t");
    console.log(`keystroke to screen with a ${DRAFT}-character draft: composer p50 ${pct(rich, 50).toFixed(1)} ms p95 ${pct(rich, 95).toFixed(1)} ms; textarea p50 ${pct(plain, 50).toFixed(1)} ms p95 ${pct(plain, 95).toFixed(1)} ms`);
    console.log(`  ratio composer/textarea p50 ${(pct(rich, 50) / pct(plain, 50)).toFixed(2)}x, p95 ${(pct(rich, 95) / pct(plain, 95)).toFixed(2)}x (${rich.length} and ${plain.length} keystrokes measured)`);
  } finally {
    for (const b of opened) await b.close().catch(() => undefined);
    await service.stop();
  }
}

async function main() {
  await timeline();
  await typing();
}

void main().then(
  () => process.exit(0),
  (e: unknown) => {
    console.error(e);
    process.exit(1);
  },
);
