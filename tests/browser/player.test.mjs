// The show's page in headless Chromium (Debian's; no browser is downloaded):
// at chosen moments of the show the canvas must show that moment's frame,
// upright and in the stated screen brightness, with the show time and cue
// beside it; playing must follow the show's own pace; and the page must
// need no network and log no error.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const SIM = process.env.LEDSHOW_SIM;
const STRIPS = 16;
const LEDS = 30;
const LATCH_NS = 50_000;  // a WS2812 shows a frame once its line rests this long

// The stated curve, worked out here on its own.
const onScreen = (v) => Math.round(255 * (v / 255) ** (1 / 2.2));

let dir, frames, cues, context, page;
const problems = [];

before(async () => {
  assert.ok(SIM, "LEDSHOW_SIM names the ledshow-sim to run");
  dir = mkdtempSync(join(tmpdir(), "ledshow-player-"));
  const printed = execFileSync(SIM, ["--frames", join(dir, "frames.jsonl"), "--html", join(dir, "show.html")], {
    encoding: "utf8",
  });
  frames = readFileSync(join(dir, "frames.jsonl"), "utf8").trim().split("\n").map((line) => {
    const f = JSON.parse(line);
    return { start: f.start_ns, latch: f.end_ns + LATCH_NS, leds: f.leds };
  });
  // The cue table as ledshow-sim prints it: entry, cue time, action, ...
  cues = [...printed.matchAll(/^\s*(\d+)\s+(\d+)\s+(.+?)\s{2,}/gm)].map((m) => ({
    entry: Number(m[1]),
    ms: Number(m[2]),
    action: m[3],
  }));
  assert.equal(cues.length, 30);

  context = await chromium.launchPersistentContext(mkdtempSync(join(dir, "profile-")), {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1200, height: 900 },
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
  });
  page = await context.newPage();
  page.on("console", (m) => { if (m.type() === "error") problems.push(`console: ${m.text()}`); });
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  await page.route("**/*", (route) => {
    const url = route.request().url();
    if (url.startsWith("file:")) return route.continue();
    problems.push(`request: ${url}`);
    return route.abort();
  });
  await page.clock.install({ time: 0 });
  await page.goto(`file://${join(dir, "show.html")}`);
  // The installed clock runs in real time until paused, and on a busy machine
  // any moment chosen ahead can be past by the time the pause arrives: aim a
  // second ahead of the page's own now, again if it was missed. The tests
  // only ever move the clock by steps from there.
  for (let attempt = 0; ; ++attempt) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + 1000);
      break;
    } catch (e) {
      if (attempt === 4 || !String(e).includes("to the past")) throw e;
    }
  }
});

after(async () => {
  await context?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const seek = (ms) => page.$eval("#timeline", (el, value) => {
  el.value = value;
  el.dispatchEvent(new Event("input"));
}, ms);

// What the page shows: the colour at every dot's centre, the board between
// the dots, the read-outs.
async function looks() {
  return page.evaluate(({ strips, leds }) => {
    const canvas = document.getElementById("matrix");
    const pitch = canvas.width / strips;
    const pixels = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
    const at = (x, y) => {
      const i = (Math.floor(y) * canvas.width + Math.floor(x)) * 4;
      return [pixels[i], pixels[i + 1], pixels[i + 2]];
    };
    const dots = [];
    for (let row = 0; row < strips; row++) {
      for (let position = 0; position < leds; position++) {
        // Upright: row 0 at the left, position 0 at the bottom.
        dots.push(at((row + 0.5) * pitch, (leds - position - 0.5) * pitch));
      }
    }
    return {
      heightInPitches: canvas.height / pitch,
      dots,
      between: at(1, 1),
      clock: document.getElementById("clock").textContent,
      cue: document.getElementById("cue").textContent,
    };
  }, { strips: STRIPS, leds: LEDS });
}

// The frame showing at `ms` on the show clock.
function frameAt(ms) {
  let shown = null;
  for (const f of frames) if (f.latch <= ms * 1e6) shown = f;
  return shown;
}

function cueAt(ms) {
  return cues.filter((c) => c.ms <= ms).at(-1);
}

function assertShows(seen, ms) {
  const frame = frameAt(ms);
  assert.equal(seen.heightInPitches, LEDS);
  const unlit = new Set();
  let lit = 0;
  for (let led = 0; led < STRIPS * LEDS; led++) {
    const hex = frame ? frame.leds.slice(led * 6, led * 6 + 6) : "000000";
    const rgb = [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16));
    const where = `row ${Math.floor(led / LEDS)} position ${led % LEDS} at ${ms} ms`;
    if (rgb.every((v) => v === 0)) {
      unlit.add(seen.dots[led].join());
    } else {
      ++lit;
      assert.deepEqual(seen.dots[led], rgb.map(onScreen), where);
    }
  }
  // Dark LEDs still show as dots, all alike, dimmer than any lit one here.
  assert.ok(unlit.size <= 1, `dark LEDs in ${unlit.size} colours`);
  for (const c of unlit) assert.ok(c.split(",").every((v) => Number(v) < 64), `dark LED drawn as ${c}`);
  assert.notDeepEqual(seen.between, seen.dots[0], "the board shows between the dots");
  assert.equal(seen.clock, `${(ms / 1000).toFixed(3)} s`);
  const cue = cueAt(ms);
  assert.equal(seen.cue, cue ? `cue ${cue.entry}: ${cue.action}` : "before the first cue");
  return lit;
}

// Halfway between two latches, so that the moment is well inside a frame.
const between = (frame) => (frames[frame].latch + frames[frame + 1].latch) / 2 / 1e6;
const firstFrameAfter = (ms) => frames.findIndex((f) => f.start >= ms * 1e6);

test("a seek shows that moment's frame, time and cue", async () => {
  const moments = [
    ["before the show", 5000],
    ["inside the first heart, half drawn", between(firstFrameAfter(cues[0].ms) + 8)],
    ["the dim blue screen", cues[19].ms + 500],
    ["a flash", cues[22].ms + 80],
    ["the sparkle", between(firstFrameAfter(cues[28].ms) + 22 + 100)],
  ];
  for (const [what, ms] of moments) {
    await seek(ms);
    const lit = assertShows(await looks(), ms);
    if (what !== "before the show") assert.ok(lit > 0, `${what}: nothing lit`);
  }
});

test("every cue is marked on the timeline and named", async () => {
  const marks = await page.$$eval("#marks .mark", (els) => els.map((e) => ({ title: e.title, left: e.style.left })));
  assert.equal(marks.length, cues.length);
  cues.forEach((c, i) => {
    assert.equal(marks[i].title, `cue ${c.entry} at ${(c.ms / 1000).toFixed(3)} s: ${c.action}`);
    assert.ok(Math.abs(parseFloat(marks[i].left) - (100 * c.ms) / 40000) < 0.01, `cue ${c.entry} at ${marks[i].left}`);
  });
  await page.locator("#marks .mark").nth(19).click();
  assertShows(await looks(), cues[19].ms);
});

test("playing follows the show's pace at the chosen speed, and pauses", async () => {
  const start = cues[0].ms - 10;
  await seek(start);
  await page.click("#play");
  await page.clock.runFor(1000);
  let seen = await looks();
  const after1s = parseFloat(seen.clock) * 1000;
  assert.ok(Math.abs(after1s - (start + 1000)) <= 20, `after 1 s of playing the show is at ${after1s} ms`);
  assertShows(seen, after1s);

  await page.selectOption("#speed", "2");
  await page.clock.runFor(500);
  const atDouble = parseFloat((await looks()).clock) * 1000;
  assert.ok(Math.abs(atDouble - (after1s + 1000)) <= 40, `0.5 s at 2 x took the show to ${atDouble} ms`);

  await page.click("#play");  // pause
  const paused = (await looks()).clock;
  await page.clock.runFor(1000);
  seen = await looks();
  assert.equal(seen.clock, paused);
});

test("the page needed no network and logged no error", () => {
  assert.deepEqual(problems, []);
});
