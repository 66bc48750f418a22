// The emulated image's trace in speedscope (from npm), in headless Chromium
// (Debian's): the file must load as a profile, with no error on the page,
// no alert and no request off the machine.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { pathToFileURL } from "node:url";
import { chromium } from "playwright-core";

const EMU = process.env.LEDSHOW_EMU;
const IMAGE = process.env.LEDSHOW_IMAGE;
const require = createRequire(import.meta.url);
const speedscope = join(dirname(require.resolve("speedscope/package.json")), "dist", "release", "index.html");

let dir, trace, context, page;
const problems = [];

before(async () => {
  assert.ok(EMU && IMAGE, "LEDSHOW_EMU and LEDSHOW_IMAGE name the emulator and the image");
  dir = mkdtempSync(join(tmpdir(), "ledshow-trace-"));
  trace = join(dir, "trace.json");
  // The bring-up and the first heart: handlers, DMA streams, frames and cues.
  execFileSync(EMU, [IMAGE, "--until", "12900", "--trace", trace], { encoding: "utf8" });
  context = await chromium.launchPersistentContext(mkdtempSync(join(dir, "profile-")), {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
  page = await context.newPage();
  page.on("console", (m) => { if (m.type() === "error") problems.push(`console: ${m.text()}`); });
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("dialog", async (d) => { problems.push(`dialog: ${d.message()}`); await d.dismiss(); });
  await page.route("**/*", (route) => {
    const url = route.request().url();
    if (url.startsWith("file:") || url.startsWith("data:") || url.startsWith("blob:")) return route.continue();
    problems.push(`request: ${url}`);
    return route.abort();
  });
});

after(async () => {
  await context?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test("speedscope loads the trace as a profile, without an error", async () => {
  await page.goto(pathToFileURL(speedscope).href);
  await page.setInputFiles("#file", trace);
  // speedscope names the page after the profile it shows.
  await page.waitForFunction(() => document.title.includes("trace.json"), null, { timeout: 60_000 });
  assert.equal(await page.getByText("Something went wrong").count(), 0);
  assert.deepEqual(problems, []);
});
