// Test support for the window page: the page served by zz_page_server with the tray's own bytes
// and headers, Debian's Chromium through playwright-core, window.ipc.postMessage recorded, and
// the tray's messages delivered through the tray's own delivery script.
import { spawn } from 'node:child_process';
import { before, after, afterEach } from 'node:test';
import { once } from 'node:events';
import { mkdirSync } from 'node:fs';
import { chromium } from 'playwright-core';

const SERVER = process.env.ZZ_PAGE_SERVER;
const CHROMIUM = process.env.ZZ_CHROMIUM || '/usr/bin/chromium';
export const SHOTS = process.env.ZZ_SHOTS || 'build/page-shots';

// Real-time limits guard against a hang; ZZ_TEST_TIME_SCALE stretches them on a slow machine
// (testing/support/time_scale.hpp; the browser is not built with the sanitizers).
const SCALE = Number(process.env.ZZ_TEST_TIME_SCALE) > 0 ? Number(process.env.ZZ_TEST_TIME_SCALE) : 1;
export const scaled = (ms) => Math.round(ms * SCALE);

export const ID_A = 'a'.repeat(64);
export const ID_B = 'b'.repeat(64);
export const ID_C = 'c'.repeat(64);

export async function startServer() {
  if (!SERVER) throw new Error('ZZ_PAGE_SERVER is not set (run through ctest)');
  // Its connections wait for the browser as long as any other limit here lets it be slow.
  const child = spawn(SERVER, [String(Math.ceil(scaled(60000) / 1000))], { stdio: ['pipe', 'pipe', 'inherit'] });
  const [chunk] = await Promise.race([
    once(child.stdout, 'data'),
    new Promise((_, reject) => setTimeout(() => reject(new Error('page server did not start')), scaled(10000))),
  ]);
  const port = Number(String(chunk).trim());
  const base = `http://127.0.0.1:${port}`;
  const post = async (path, body) => {
    const r = await fetch(base + path, { method: 'POST', body: JSON.stringify(body), signal: AbortSignal.timeout(scaled(10000)) });
    return r.text();
  };
  return {
    base,
    async view(model) { return JSON.parse(await post('/__test/view', model)); },
    async boot(lang, view, extra) { await post('/__test/boot', { lang, view, extra: extra || '' }); },
    async script(msg) { return post('/__test/script', msg); },
    async strings(lang) { return JSON.parse(await post('/__test/strings', { lang })); },
    stop() { child.stdin.end(); child.kill(); },
  };
}

export async function launch() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--font-render-hinting=none'],
    timeout: scaled(30000),
  });
}

// Records every posted text, with the time it was posted, before the page's own script runs
// (the tray provides window.ipc from a document-start user script the same way).
const RECORDER = () => {
  window.__sent = [];
  window.__violations = [];
  window.ipc = { postMessage: (text) => window.__sent.push({ text, at: performance.now() }) };
  document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(
    `${e.violatedDirective} at ${e.sourceFile || '?'}:${e.lineNumber}`));
};

// What the content security policy refused in windows closed since the last check.
const brokenPolicy = [];

// Fails when a window closed since the last call saw its content security policy refuse
// anything. Every test file runs it after each test (afterEach), so that the test's own failure
// is reported as it is and a refusal fails the test besides.
export function assertPolicyKept() {
  const refused = brokenPolicy.splice(0);
  if (refused.length) throw new Error(`the page broke its content security policy: ${refused.join('; ')}`);
}

// The page server and the browser for the tests of the calling file, started before its first
// test and stopped after its last; each test is checked with assertPolicyKept.
export function useBrowser() {
  const env = {};
  before(async () => {
    env.server = await startServer();
    env.browser = await launch();
  });
  afterEach(assertPolicyKept);
  after(async () => {
    await env.browser?.close();
    env.server?.stop();
  });
  return env;
}

export class Window {
  constructor(server, page) {
    this.server = server;
    this.page = page;
    // What keeps a page from posting: a script that failed to load or threw.
    this.trouble = [];
    page.on('pageerror', (e) => this.trouble.push(`script error: ${e.message}`));
    page.on('requestfailed', (r) => this.trouble.push(`${r.url()}: ${r.failure()?.errorText}`));
  }

  // `violations`: the test itself puts markup into the page that the content security policy
  // refuses; any other window fails its test on closing when the policy refused anything.
  static async open(browser, server, { lang = 'en', model = {}, view = null, scheme = 'light',
    width = 540, height = 555, extra = '', fit = true, violations = false } = {}) {
    const v = view || (await server.view({ lang, ...model }));
    await server.boot(lang, v, extra);
    const context = await browser.newContext({ colorScheme: scheme, viewport: { width, height } });
    const page = await context.newPage();
    await page.addInitScript(RECORDER);
    const w = new Window(server, page);
    w.view = v;
    w.lang = lang;
    w.violationsExpected = violations;
    await page.goto(server.base + '/', { waitUntil: 'load', timeout: scaled(15000) });
    await w.waitSent((m) => m.t === 'ready');
    if (fit) {
      // As the tray does: the window takes the height the page asks for.
      const asked = await w.waitSent((m) => m.t === 'fitHeight');
      await page.setViewportSize({ width, height: asked.h });
      await w.waitSent((m) => m.t === 'painted');
    }
    return w;
  }

  async close() {
    try {
      // A report comes as a task of its own: the ones still queued are let in first.
      const refused = await this.page.evaluate(() => new Promise((r) => setTimeout(() => r(window.__violations), 50)));
      if (!this.violationsExpected) brokenPolicy.push(...refused);
    } finally {
      await this.page.context().close();
    }
  }

  // Every message the page has posted, parsed.
  async sent() {
    const raw = await this.page.evaluate(() => window.__sent);
    return raw.map((r) => ({ ...JSON.parse(r.text), at: r.at }));
  }

  async sentOf(t) { return (await this.sent()).filter((m) => m.t === t); }

  async waitSent(pred, timeout = 5000) {
    const end = Date.now() + scaled(timeout);
    for (;;) {
      const found = (await this.sent()).find(pred);
      if (found) return found;
      if (Date.now() > end) {
        const why = this.trouble.length ? ` (${this.trouble.join('; ')})` : '';
        throw new Error(`the page did not post the awaited message${why}`);
      }
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  async clearSent() { await this.page.evaluate(() => { window.__sent.length = 0; }); }

  // Delivers one message the way the tray does: its delivery script run in the page.
  async deliver(msg) {
    const script = await this.server.script(msg);
    await this.page.evaluate(script);
  }

  async deliverView(model) {
    this.view = await this.server.view({ lang: this.lang, ...model });
    await this.deliver({ type: 'view', view: this.view });
    return this.view;
  }

  async text(selector) { return (await this.page.textContent(selector)) ?? ''; }
  async visible(selector) { return this.page.isVisible(selector); }

  async shot(name) {
    mkdirSync(SHOTS, { recursive: true });
    await this.page.waitForTimeout(50);
    await this.page.screenshot({ path: `${SHOTS}/${name}.png` });
  }
}

// Status files as the agent writes them, for the view the tray builds.
export const link = (id, fields) => ({ agent_id: id, version: '1.2.3', ...fields });
export const connected = {
  status: { state: 'connected', name: 'DESK-7', portal: 'https://portal.dividid.com' },
  links: [link(ID_A, {
    state: 'connected', name: 'DESK-7', mode: 'self', database_label: 'Acme Engineering',
    relay: 'https://relay-fra.dividid.com:443/', last_heartbeat: '2026-03-01T11:59:20Z',
    active_tunnels: [
      { user: 'anna@acme.example', target: 'localhost:3389', since: '2026-03-01T10:02:00Z' },
      { user: 'ben@acme.example', target: 'localhost:22', since: '2026-03-01T11:40:00Z' },
    ],
  })],
  facts: { kind: 'installed', run: 'running', start: 'auto' },
};
export const threeLinks = {
  status: { state: 'connected' },
  links: [
    link(ID_A, { state: 'connected', name: 'DESK-7', mode: 'gateway', database_label: 'Acme Engineering', relay: 'https://relay-fra.dividid.com/', last_heartbeat: '2026-03-01T11:58:00Z' }),
    link(ID_B, { state: 'connecting', name: 'DESK-7', mode: 'self', database_id: 4711, last_heartbeat: '2026-03-01T09:00:00Z' }),
    link(ID_C, { state: 'revoked', name: 'DESK-7', mode: 'self', database_label: 'Old Lab' }),
  ],
  facts: { kind: 'installed', run: 'running', start: 'auto' },
};
// The service stopped: its agent has gone, and the files hold what it last wrote at 11:58 UTC.
export const stopped = {
  ...connected,
  facts: { kind: 'installed', run: 'stopped', start: 'auto' },
  agent: { running: false, written_at: 1772366280 },
};
// The program's own supervisor, where systemd does not run: it starts the service only when asked.
export const ownSupervisor = {
  ...connected, facts: { kind: 'installed', run: 'running', start: 'manual', by_itself: false },
};
export const notLinked = { status: { state: 'not-enrolled' }, links: [], facts: { kind: 'installed', run: 'running', start: 'auto' } };
export const missing = { status: { state: 'not-enrolled' }, links: [], facts: { kind: 'missing' } };
// The agent runs, its files say "connected", and a problem stands beside it: the files not
// rewritten since 11:58 UTC (the service hangs, or its state directory takes no writes: mounted
// read-only or full), or no relay connected while the portal answers.
const problem = (word, extra = {}) => ({
  ...connected,
  status: { ...connected.status, problem: word },
  links: connected.links.map((l) => ({ ...l, problem: word, last_heartbeat: '2026-03-01T11:57:40Z' })),
  ...extra,
});
const old = { agent: { running: true, written_at: 1772366280 } };
export const hang = problem('status_stale', old);
export const readOnly = problem('status_stale', { ...old, state_dir: 'read-only' });
export const diskFull = problem('status_stale', { ...old, state_dir: 'full' });
export const relayLost = problem('relay_unreachable');
