// The window page in a real browser: rendering, dialogs, removal, languages, schemes, the height
// exchange, first paint and the content security policy.
import { test, before, after, afterEach, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  assertPolicyKept, startServer, launch, scaled, Window, ID_A, ID_B, ID_C, connected, threeLinks, stopped, notLinked, missing,
  ownSupervisor, hang, readOnly, diskFull, relayLost,
} from './harness.mjs';

let server;
let browser;
before(async () => {
  server = await startServer();
  browser = await launch();
});
afterEach(assertPolicyKept);
after(async () => {
  await browser?.close();
  server?.stop();
});

const T = { timeout: scaled(30000) };
const CODE = 'abcde-fghij-klmno-pqrst-uvwxy-z';

async function openLinkDialog(w) {
  await w.page.click('#tab-link');
  const start = (await w.visible('#link-start')) ? '#link-start' : '#add-open';
  await w.page.click(start);
  assert.equal(await w.page.evaluate(() => document.getElementById('link-dialog').open), true);
}
const dialogOpen = (w) => w.page.evaluate(() => document.getElementById('link-dialog').open);

describe('boot', () => {
  test('strings, view and tab are in before the page shows; ready, fitHeight and painted follow', T, async () => {
    const w = await Window.open(browser, server, { model: connected, fit: false });
    try {
      assert.equal(await w.page.getAttribute('main', 'aria-busy'), 'false');
      assert.equal(await w.page.getAttribute('#tab-status', 'aria-selected'), 'true');
      assert.equal(await w.text('#state-text'), 'Connected');
      assert.equal(await w.text('#tab-link'), 'Link');
      const fit = await w.waitSent((m) => m.t === 'fitHeight');
      assert.ok(Number.isInteger(fit.h) && fit.h > 200, `fitHeight ${fit.h}`);
      assert.equal(fit.dpr, 1);
      assert.match(fit.why, /^tallest=\w+ \d+(\.\d+)?, top /);
      // The tray sizes the window as asked; the page then paints at that size and says so.
      await w.page.setViewportSize({ width: 540, height: fit.h });
      const painted = await w.waitSent((m) => m.t === 'painted');
      const sent = await w.sent();
      assert.equal(sent[0].t, 'ready');
      assert.equal(sent.filter((m) => m.t === 'painted').length, 1);
      // The first paint after the boot: the browser's paint timing against the mark the script
      // sets where it starts reading its boot block. Chromium files the paint's entry when the
      // compositor reports the frame shown, which on a busy machine can come after the two
      // frames the page waits before "painted": the entry is awaited, not read at once.
      const paint = await w.page.evaluate(async (wait) => ({
        fcp: await new Promise((resolve) => {
          setTimeout(() => resolve(-1), wait);
          new PerformanceObserver((list, observer) => {
            const entry = list.getEntriesByName('first-contentful-paint')[0];
            if (entry) { observer.disconnect(); resolve(entry.startTime); }
          }).observe({ type: 'paint', buffered: true });
        }),
        boot: performance.getEntriesByName('zz-boot')[0].startTime,
        fit: performance.getEntriesByName('zz-fit')[0].startTime,
      }), scaled(10000));
      console.log(`first paint: ${(paint.fcp - paint.boot).toFixed(1)} ms after the boot started ` +
        `(boot measurement done after ${(paint.fit - paint.boot).toFixed(1)} ms); ` +
        `"painted" posted ${(painted.at - paint.boot).toFixed(1)} ms after the boot started`);
      assert.ok(paint.fcp > 0, 'the browser reports no first contentful paint');
      await new Promise((r) => setTimeout(r, 400));
      assert.equal((await w.sentOf('painted')).length, 1, 'painted is sent once');
    } finally { await w.close(); }
  });

  test('a page that is not linked opens on the Link tab with its empty state', T, async () => {
    const w = await Window.open(browser, server, { model: notLinked });
    try {
      assert.equal(await w.page.getAttribute('#tab-link', 'aria-selected'), 'true');
      assert.ok(await w.visible('#unlinked'));
      assert.ok(!(await w.visible('#bindings')));
    } finally { await w.close(); }
  });
});

describe('rendering', () => {
  test('a connected link: card, pill, facts and tunnels', T, async () => {
    const w = await Window.open(browser, server, { model: connected });
    try {
      assert.equal(await w.page.locator('.link-card').count(), 1);
      assert.equal(await w.text('.link-card .link-db'), 'Acme Engineering');
      assert.equal(await w.text('.link-card .pill'), 'Connected');
      assert.equal(await w.page.locator('.link-card .tunnel').count(), 2);
      assert.equal(await w.page.getAttribute('.agent-id', 'title'), ID_A);
      assert.ok(!(await w.visible('#svc-bar')));
      assert.ok(!(await w.visible('#all-dbs')));
    } finally { await w.close(); }
  });

  test('three links: two cards, the list of all, and a later view with one link closes it', T, async () => {
    const w = await Window.open(browser, server, { model: threeLinks });
    try {
      assert.equal(await w.page.locator('.link-card').count(), 2);
      assert.ok(await w.visible('#all-dbs'));
      await w.page.click('#all-dbs');
      assert.equal(await w.page.locator('#db-rows .db-row').count(), 3);
      await w.deliverView(connected);
      assert.ok(!(await w.visible('#all-dbs')));
      assert.equal(await w.page.evaluate(() => document.getElementById('dbs-dialog').open), false);
    } finally { await w.close(); }
  });

  // Beside "connected" a problem stands: the heading, its icon, the link's badge and its card
  // take the warning's colour, never the healthy link's green above a note that says otherwise;
  // the state words stay. A state directory that takes no writes is named in the note.
  const PROBLEMS = [
    { name: 'healthy', model: connected, key: 'note.connected', warn: false },
    { name: 'hang', model: hang, key: 'note.status-stale', warn: true },
    { name: 'read-only', model: readOnly, key: 'note.status-stale.read-only', warn: true },
    { name: 'full', model: diskFull, key: 'note.status-stale.full', warn: true },
    { name: 'relay lost', model: relayLost, key: 'note.relay-unreachable', warn: true },
  ];
  for (const scheme of ['light', 'dark']) {
    for (const c of PROBLEMS) {
      test(`${c.name} (${scheme}): ${c.warn ? 'the warning\'s look' : 'the healthy look'} and its note`, T, async () => {
        const { strings } = await server.strings('en');
        const at = new Date(hang.agent.written_at * 1000).toTimeString().slice(0, 5);
        const w = await Window.open(browser, server, { model: c.model, scheme });
        try {
          const seen = await w.page.evaluate(() => {
            const color = (sel, prop) => getComputedStyle(document.querySelector(sel))[prop];
            const token = (name) => {
              const probe = document.createElement('span');
              probe.style.color = `var(${name})`;
              document.body.appendChild(probe);
              const c = getComputedStyle(probe).color;
              probe.remove();
              return c;
            };
            return {
              ok: token('--ok'), warn: token('--warn'),
              heading: color('#state-text', 'color'), tile: color('#status .tile', 'fill'),
              ring: color('#status .ring', 'stroke'), pill: color('.link-card .pill', 'color'),
              dot: color('.link-card .pill-dot', 'backgroundColor'),
              card: color('.link-card', 'borderLeftColor'),
              alert: color('#status .alert', 'display'), bolt: color('#status .bolt', 'display'),
            };
          });
          // The state words stay; only the look and the note say that a problem stands.
          assert.equal(await w.text('#state-text'), 'Connected');
          assert.equal(await w.text('.link-card .pill'), 'Connected');
          assert.equal(await w.text('#note'), strings[c.key].replace('{0}', at));
          const want = c.warn ? seen.warn : seen.ok;
          for (const part of ['heading', 'tile', 'ring', 'pill', 'dot', 'card']) {
            assert.equal(seen[part], want, part);
          }
          assert.equal(seen.alert === 'none', !c.warn, 'the mark');
          assert.equal(seen.bolt === 'none', c.warn, 'the bolt');
          await w.page.click('#tab-link');
          assert.equal(await w.page.evaluate(() => getComputedStyle(document.querySelector('.binding .dot')).backgroundColor), want, 'the row');
        } finally { await w.close(); }
      });
    }
  }

  test('a stopped service: bar with Start on every tab, Start on the service row, logging locked', T, async () => {
    const w = await Window.open(browser, server, { model: stopped });
    try {
      assert.equal(await w.text('#state-text'), 'Offline');
      // What the files say is the state the agent last wrote, at that minute of the local day.
      const at = new Date(stopped.agent.written_at * 1000).toTimeString().slice(0, 5);
      const { strings } = await server.strings('en');
      assert.equal(await w.text('#note'),
        strings['note.stopped.last'].replace('{0}', at).replace('{1}', 'Connected'));
      assert.equal(await w.page.locator('.tunnel').count(), 0);
      assert.ok(await w.visible('#svc-bar'));
      assert.equal(await w.page.getAttribute('#svc-bar-fix', 'data-action'), 'start');
      await w.page.click('#tab-service');
      assert.equal(await w.text('#checks .check[data-status="bad"] .fix'), 'Start');
      assert.equal(await w.page.isDisabled('#logging'), true);
      await w.clearSent();
      await w.page.click('#svc-bar-fix');
      assert.deepEqual((await w.sentOf('fix')).map((m) => m.action), ['start']);
      assert.equal(await w.page.isDisabled('#system-autostart'), true, 'busy repair disables the switch');
      await w.deliverView(stopped);
      assert.equal(await w.page.isDisabled('#system-autostart'), true, 'a new view keeps it disabled');
      await w.deliver({ type: 'fix', phase: 'done', ok: false, message: 'The fix did not complete: nope' });
      assert.equal(await w.text('#svc-bar-text'), 'The fix did not complete: nope');
      await w.deliverView({ ...stopped, facts: { kind: 'installed', run: 'paused', start: 'auto' } });
      assert.notEqual(await w.text('#svc-bar-text'), 'The fix did not complete: nope');
    } finally { await w.close(); }
  });

  test('a running service shows Stop; switches send the opposite state and change nothing', T, async () => {
    const w = await Window.open(browser, server, { model: connected });
    try {
      await w.page.click('#tab-service');
      await w.clearSent();
      await w.page.click('#checks .check .fix');
      assert.deepEqual((await w.sentOf('fix')).map((m) => m.action), ['stop']);
      await w.deliver({ type: 'fix', phase: 'done', ok: true, message: '' });
      await w.page.click('#logging');
      await w.page.click('#updates');
      await w.page.click('#updates-check');
      const sent = (await w.sent()).map(({ at, ...m }) => m);
      assert.deepEqual(sent.filter((m) => m.t !== 'fix' && m.t !== 'painted'), [
        { t: 'setLogging', on: true }, { t: 'setUpdateCheck', on: false }, { t: 'checkUpdates' },
      ]);
      assert.equal(await w.page.getAttribute('#logging', 'aria-checked'), 'false');
    } finally { await w.close(); }
  });

  test('where nothing starts the service with the system, its switch shows off and stays there', T, async () => {
    const w = await Window.open(browser, server, { model: ownSupervisor });
    try {
      const strings = (await server.strings('en')).strings;
      await w.page.click('#tab-service');
      assert.equal(await w.page.getAttribute('#system-autostart', 'aria-checked'), 'false');
      assert.equal(await w.page.isDisabled('#system-autostart'), true);
      assert.equal(await w.text('#system-autostart-detail'), strings['svc.system.none']);
      const tab = await w.text('#panel-service');
      assert.equal(tab.split(strings['svc.auto.none']).length, 2, 'how it starts is told once');
      await w.page.click('#checks .check .fix');
      await w.deliver({ type: 'fix', phase: 'done', ok: false, message: 'refused' });
      assert.equal(await w.page.isDisabled('#system-autostart'), true, 'held after a repair too');
    } finally { await w.close(); }
  });

  test('a refused stop is told until the service has stopped some other way', T, async () => {
    const w = await Window.open(browser, server, { model: ownSupervisor });
    try {
      await w.page.click('#tab-service');
      await w.page.click('#checks .check .fix');
      await w.deliver({ type: 'fix', phase: 'done', ok: false, message: 'refused' });
      // The refresh after the refusal: nothing has changed yet.
      await w.deliverView(ownSupervisor);
      assert.equal(await w.visible('#fix-outcome'), true);
      assert.equal(await w.text('#fix-message'), 'refused');
      // Root stopped it from a terminal.
      await w.deliverView({ ...ownSupervisor, facts: { ...ownSupervisor.facts, run: 'stopped' } });
      assert.equal(await w.visible('#fix-outcome'), false, 'the refusal outlived the stop');
    } finally { await w.close(); }
  });

  test('an update that is out shows as a button that asks for the download page', T, async () => {
    const w = await Window.open(browser, server, { model: { ...connected, available: '1.3.0' } });
    try {
      await w.page.click('#tab-service');
      await w.clearSent();
      await w.page.click('#updates-result button');
      assert.equal((await w.sentOf('openDownload')).length, 1);
    } finally { await w.close(); }
  });
});

describe('keyboard and menus', () => {
  test('tabs wrap with the arrows; the language list clamps; the context menu only on fields', T, async () => {
    const w = await Window.open(browser, server, { model: connected });
    try {
      await w.page.click('#tab-service');
      await w.page.keyboard.press('ArrowRight');
      assert.equal(await w.page.getAttribute('#tab-status', 'aria-selected'), 'true');
      assert.equal(await w.page.evaluate(() => document.activeElement.id), 'tab-status');
      await w.page.keyboard.press('ArrowLeft');
      assert.equal(await w.page.getAttribute('#tab-service', 'aria-selected'), 'true');
      await w.page.click('#lang-button');
      await w.page.keyboard.press('End');
      await w.page.keyboard.press('ArrowDown');
      assert.equal(await w.page.evaluate(() => document.activeElement.dataset.tag), 'ka');
      await w.page.keyboard.press('Escape');
      assert.equal(await w.visible('#lang-list'), false);
      const prevented = (selector) => w.page.evaluate((sel) => {
        const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
        return !document.querySelector(sel).dispatchEvent(e);
      }, selector);
      assert.equal(await prevented('#state-text'), true);
      assert.equal(await prevented('#email'), false);
    } finally { await w.close(); }
  });
});

describe('modal', () => {
  test('questions wait their turn; a notice answers nothing; danger focuses Cancel; Escape answers false', T, async () => {
    const w = await Window.open(browser, server, { model: connected });
    try {
      await w.clearSent();
      await w.deliver({ type: 'modal', id: 'notice', title: 'ZODAZador', text: 'First', ok: 'OK' });
      await w.deliver({ type: 'modal', id: 'stop', title: 'Stop', text: 'Second', ok: 'Stop', cancel: 'Cancel', danger: true });
      assert.equal(await w.text('#modal-text'), 'First');
      assert.equal(await w.page.evaluate(() => document.activeElement.id), 'modal-ok');
      await w.page.click('#modal-ok');
      await w.page.waitForFunction(() => document.getElementById('modal-text').textContent === 'Second');
      assert.equal(await w.page.evaluate(() => document.activeElement.id), 'modal-cancel');
      await w.page.keyboard.press('Escape');
      // The dialog's close event comes as a task of its own.
      await w.waitSent((m) => m.t === 'modalAnswer');
      const answers = (await w.sentOf('modalAnswer')).map(({ at, ...m }) => m);
      assert.deepEqual(answers, [{ t: 'modalAnswer', id: 'stop', ok: false }]);
    } finally { await w.close(); }
  });
});

describe('linking', () => {
  test('by code: a bad code is refused in the page, a good one is sent normalized; done closes', T, async () => {
    const w = await Window.open(browser, server, { model: notLinked });
    try {
      await openLinkDialog(w);
      await w.page.click('#tab-code');
      await w.page.fill('#code', 'abc');
      await w.page.click('#form-code button[type=submit]');
      assert.ok(await w.visible('#code-error'));
      assert.equal(await w.page.getAttribute('#code', 'aria-invalid'), 'true');
      await w.page.fill('#code', ' ABCDE fghij\u2010klmno\u2013PQRST uvwxy-Z ');
      assert.ok(!(await w.visible('#code-error')));
      await w.clearSent();
      await w.page.click('#form-code button[type=submit]');
      const sent = await w.sentOf('enrolCode');
      assert.deepEqual(sent.map(({ at, ...m }) => m), [{ t: 'enrolCode', code: CODE, force: false }]);
      await w.deliver({ type: 'enrol', phase: 'busy', message: 'Linking…' });
      assert.equal(await w.page.isDisabled('#link-close'), true);
      await w.page.keyboard.press('Escape');
      assert.equal(await dialogOpen(w), true, 'the service works: the dialog stays');
      await w.deliver({ type: 'enrol', phase: 'done', ok: true, message: 'Linked as “DESK-7”.', detail: 'The service was restarted.' });
      assert.equal(await dialogOpen(w), false);
      assert.equal(await w.text('#link-done-message'), 'Linked as “DESK-7”.');
    } finally { await w.close(); }
  });

  test('by sign-in with two-factor and database questions', T, async () => {
    const w = await Window.open(browser, server, { model: notLinked });
    try {
      await openLinkDialog(w);
      // Gateway mode with the preselected networks.
      await w.page.click('#mode-open');
      await w.page.check('#mode-gateway');
      await w.page.click('#mode-ok');
      assert.match(await w.text('#mode-summary'), /10\.0\.0\.0\/8, 192\.168\.1\.0\/24/);
      await w.page.fill('#email', 'no-at-sign');
      await w.page.click('#form-account button[type=submit]');
      assert.equal(await w.page.getAttribute('#email', 'aria-invalid'), 'true');
      await w.page.fill('#email', ' ann@acme.example ');
      await w.page.fill('#password', 'hunter2 ');
      await w.clearSent();
      await w.page.click('#form-account button[type=submit]');
      const [login] = await w.sentOf('enrolLogin');
      assert.equal(login.email, 'ann@acme.example');
      assert.equal(login.password, 'hunter2 ');
      assert.equal(login.name, 'DESK-7');
      assert.equal(login.mode, 'gateway');
      assert.deepEqual(login.networks, ['10.0.0.0/8', '192.168.1.0/24']);
      await w.deliver({ type: 'enrol', phase: 'busy', message: 'Linking…' });
      await w.deliver({ type: 'enrol', phase: 'ask2fa', message: '' });
      assert.ok(await w.visible('#form-2fa'));
      assert.equal(await w.page.evaluate(() => document.activeElement.id), 'otp');
      await w.page.fill('#otp', ' 123456 ');
      await w.page.click('#form-2fa button[type=submit]');
      await w.deliver({ type: 'enrol', phase: 'ask2fa', message: 'The code was not accepted.' });
      assert.equal(await w.page.getAttribute('#enrol-outcome', 'data-kind'), 'bad');
      await w.page.fill('#otp', '654321');
      await w.page.click('#form-2fa button[type=submit]');
      await w.deliver({ type: 'enrol', phase: 'askDb', databases: [
        { id: 7, label: 'Lab', owner: 'ann' }, { id: 8, label: 'Lab', owner: 'ben' }, { id: 9, label: 'Solo', owner: 'cy' }] });
      assert.equal(await w.text('#db-choices label:nth-child(1)'), 'Labann');
      assert.equal(await w.text('#db-choices label:nth-child(3)'), 'Solo');
      await w.page.check('#db-choices label:nth-child(2) input');
      await w.page.click('#form-db button[type=submit]');
      const answers = (await w.sent()).filter((m) => m.t.startsWith('answer')).map(({ at, ...m }) => m);
      assert.deepEqual(answers, [
        { t: 'answerSecondFactor', code: '123456' }, { t: 'answerSecondFactor', code: '654321' },
        { t: 'answerDatabase', id: 8 }]);
      await w.deliver({ type: 'enrol', phase: 'done', ok: false, message: 'This account is disabled.' });
      assert.equal(await dialogOpen(w), true, 'an error keeps the dialog for another try');
      assert.equal(await w.text('#enrol-message'), 'This account is disabled.');
      assert.equal(await w.page.inputValue('#password'), 'hunter2 ');
      assert.ok(await w.visible('#form-account'));
    } finally { await w.close(); }
  });

  test('by a provider: the browser wait can be cancelled with the X and closes silently', T, async () => {
    const w = await Window.open(browser, server, { model: notLinked });
    try {
      await openLinkDialog(w);
      await w.clearSent();
      await w.page.click('.provider[data-provider="github"]');
      const [p] = await w.sentOf('enrolProvider');
      assert.equal(p.provider, 'github');
      assert.equal(p.mode, 'self');
      assert.deepEqual(p.networks, []);
      assert.equal(await w.page.getAttribute('.provider[data-provider="github"]', 'aria-label'), 'Sign in with GitHub');
      await w.deliver({ type: 'enrol', phase: 'busy', message: 'Finish the sign-in in your browser…', cancellable: true });
      assert.ok(await w.visible('#enrol-cancel'));
      await w.page.click('#link-close');
      assert.equal((await w.sentOf('cancelEnrol')).length, 1);
      await w.deliver({ type: 'enrol', phase: 'done', ok: false, message: 'Linking was cancelled.' });
      assert.equal(await dialogOpen(w), false);
      assert.equal(await w.visible('#enrol-outcome'), false);
    } finally { await w.close(); }
  });

  test('Escape three times while the service asks sends one cancel; a question after it is cancelled', T, async () => {
    const w = await Window.open(browser, server, { model: notLinked });
    try {
      await openLinkDialog(w);
      await w.page.click('#tab-code');
      await w.page.fill('#code', CODE);
      await w.page.click('#form-code button[type=submit]');
      await w.deliver({ type: 'enrol', phase: 'busy', message: 'Linking…' });
      await w.deliver({ type: 'enrol', phase: 'ask2fa', message: '' });
      await w.clearSent();
      for (let i = 0; i < 3; i++) await w.page.keyboard.press('Escape');
      assert.equal((await w.sentOf('cancelEnrol')).length, 1);
      await w.deliver({ type: 'enrol', phase: 'done', ok: false, message: 'Linking was cancelled.' });
      assert.equal(await dialogOpen(w), false);
      assert.equal(await w.text('#enrol-message'), '');
    } finally { await w.close(); }
  });

  test('a tray question open when the dialog opens stands on top of it and keeps its answer', T, async () => {
    const w = await Window.open(browser, server, { model: notLinked });
    try {
      await w.deliver({ type: 'modal', id: 'quit', title: 'Quit', text: 'Quit?', ok: 'Quit', cancel: 'Cancel' });
      await w.deliver({ type: 'enrol', phase: 'busy', message: 'Linking…' });
      assert.equal(await dialogOpen(w), true);
      assert.equal(await w.page.evaluate(() => document.getElementById('modal').open), true);
      await w.clearSent();
      await w.page.click('#modal-ok');
      await w.waitSent((m) => m.t === 'modalAnswer');
      assert.deepEqual((await w.sentOf('modalAnswer')).map((m) => m.ok), [true]);
    } finally { await w.close(); }
  });
});

describe('hidden window', () => {
  test('hiding the window while the database question is shown empties the fields and closes with done', T, async () => {
    const w = await Window.open(browser, server, { model: notLinked });
    try {
      await openLinkDialog(w);
      await w.page.fill('#email', 'ann@acme.example');
      await w.page.fill('#password', 'secret');
      await w.page.click('#form-account button[type=submit]');
      await w.deliver({ type: 'enrol', phase: 'busy', message: 'Linking…' });
      await w.deliver({ type: 'enrol', phase: 'askDb', databases: [{ id: 1, label: 'A' }] });
      await w.clearSent();
      await w.deliver({ type: 'hidden' });
      assert.equal(await w.page.inputValue('#password'), '');
      assert.equal((await w.sentOf('cancelEnrol')).length, 0, 'the tray cancels on hiding, not the page');
      await w.deliver({ type: 'enrol', phase: 'done', ok: false, message: 'Linking was cancelled.' });
      assert.equal(await dialogOpen(w), false);
    } finally { await w.close(); }
  });
});

describe('removal', () => {
  test('a live link asks with the administrator line and sends removeAdmin; done disables its row', T, async () => {
    const w = await Window.open(browser, server, { model: threeLinks });
    try {
      await w.page.click('#tab-link');
      await w.page.click(`#binding-list .remove[data-agent="${ID_A}"]`);
      assert.match(await w.text('#modal-text'), /administrator/);
      assert.equal(await w.page.evaluate(() => document.activeElement.id), 'modal-cancel');
      await w.clearSent();
      await w.page.click('#modal-ok');
      await w.waitSent((m) => m.t.startsWith('remove'));
      assert.deepEqual((await w.sent()).filter((m) => m.t.startsWith('remove')).map((m) => m.t), ['removeAdmin']);
      assert.equal(await w.page.isDisabled('#add-open'), true);
      await w.deliver({ type: 'enrol', phase: 'busy', message: 'Detaching…' });
      assert.equal(await dialogOpen(w), false, 'the dialog never opens for a removal');
      assert.equal(await w.text('#link-done-message'), 'Detaching…');
      await w.deliver({ type: 'enrol', phase: 'done', ok: true, message: 'Detached.', removed: true });
      assert.equal(await w.page.isDisabled(`#binding-list .remove[data-agent="${ID_A}"]`), true);
      assert.equal(await w.page.isDisabled(`#binding-list .remove[data-agent="${ID_B}"]`), false);
      assert.equal(await w.page.isDisabled('#add-open'), false);
      assert.equal(await w.page.evaluate(() => document.activeElement.dataset.agent), ID_B);
    } finally { await w.close(); }
  });

  test('a revoked link is removed at once with removeLink and no administrator line', T, async () => {
    const w = await Window.open(browser, server, { model: threeLinks });
    try {
      await w.page.click('#tab-link');
      await w.page.click(`#binding-list .remove[data-agent="${ID_C}"]`);
      assert.doesNotMatch(await w.text('#modal-text'), /administrator/);
      await w.clearSent();
      await w.page.click('#modal-ok');
      const m = await w.waitSent((x) => x.t.startsWith('remove'));
      assert.equal(m.t, 'removeLink');
      assert.equal(m.agent, ID_C);
    } finally { await w.close(); }
  });

  test('a view with the same links keeps the focused Remove button', T, async () => {
    const w = await Window.open(browser, server, { model: threeLinks });
    try {
      await w.page.click('#tab-link');
      await w.page.focus(`#binding-list .remove[data-agent="${ID_B}"]`);
      await w.page.evaluate(() => document.activeElement.classList.add('kept'));
      await w.deliverView(threeLinks);
      assert.equal(await w.page.evaluate(() => document.activeElement.classList.contains('kept')), true);
    } finally { await w.close(); }
  });
});

describe('language and look', () => {
  test('picking a language sends setLang once; strings and view switch the texts and measure once', T, async () => {
    const w = await Window.open(browser, server, { model: connected });
    try {
      await w.clearSent();
      await w.page.click('#lang-button');
      await w.page.click('#lang-list [data-tag="en"]');
      assert.equal((await w.sentOf('setLang')).length, 0, 'the language shown sends nothing');
      await w.page.click('#lang-button');
      await w.page.keyboard.press('ArrowDown');
      await w.page.keyboard.press('Enter');
      assert.deepEqual((await w.sentOf('setLang')).map((m) => m.lang), ['de']);
      await w.clearSent();
      w.lang = 'de';
      await w.deliver(await server.strings('de'));
      assert.equal((await w.sentOf('fitHeight')).length, 0, 'strings alone do not measure');
      await w.deliverView(connected);
      assert.equal(await w.text('#lang-code'), 'DE');
      assert.equal(await w.page.getAttribute('html', 'lang'), 'de');
      assert.equal(await w.text('#state-text'), w.view.state_text);
      assert.equal((await w.sentOf('fitHeight')).length, 1);
    } finally { await w.close(); }
  });

  test('light and dark schemes paint their own ground', T, async () => {
    for (const [scheme, ground] of [['light', 'rgb(245, 247, 251)'], ['dark', 'rgb(11, 18, 34)']]) {
      const w = await Window.open(browser, server, { model: connected, scheme });
      try {
        assert.equal(await w.page.evaluate(() => getComputedStyle(document.body).backgroundColor), ground);
      } finally { await w.close(); }
    }
  });
});

describe('height', () => {
  test('refit measures again; the asked size at the same scale sends nothing; a card counts five tunnels', T, async () => {
    const many = structuredClone(connected);
    many.links[0].active_tunnels = Array.from({ length: 8 }, (_, i) => ({ user: `u${i}`, target: 'localhost:3389', since: '2026-03-01T10:00:00Z' }));
    const five = structuredClone(connected);
    five.links[0].active_tunnels = many.links[0].active_tunnels.slice(0, 5);
    const heights = [];
    for (const model of [five, many]) {
      const w = await Window.open(browser, server, { model });
      try {
        const fit = await w.waitSent((m) => m.t === 'fitHeight');
        heights.push(fit.h);
        if (model === many) {
          await w.clearSent();
          await w.deliver({ type: 'refit' });
          assert.deepEqual((await w.sentOf('fitHeight')).map((m) => m.h), [fit.h]);
          await w.clearSent();
          await w.page.setViewportSize({ width: 540, height: fit.h + 1 });
          await w.page.waitForTimeout(100);
          assert.equal((await w.sentOf('fitHeight')).length, 0);
        }
      } finally { await w.close(); }
    }
    assert.equal(heights[0], heights[1]);
  });

  test('painted comes after fitted even when no resize follows', T, async () => {
    const w = await Window.open(browser, server, { model: connected, height: 300, fit: false });
    try {
      await w.deliver({ type: 'fitted' });
      await w.waitSent((m) => m.t === 'painted', 1000);
    } finally { await w.close(); }
  });
});

describe('content security policy', () => {
  test('an inline script and a style attribute in the markup do not run', T, async () => {
    const extra = '<script>window.__inline = 1;</script><div id="styled" style="color: rgb(1, 2, 3)">x</div>';
    const w = await Window.open(browser, server, { model: connected, extra, violations: true });
    try {
      assert.equal(await w.page.evaluate(() => window.__inline), undefined);
      assert.notEqual(await w.page.evaluate(() => getComputedStyle(document.getElementById('styled')).color), 'rgb(1, 2, 3)');
      const violations = await w.page.evaluate(() => window.__violations);
      assert.ok(violations.some((v) => v.startsWith('script-src')), violations.join());
      assert.ok(violations.some((v) => v.startsWith('style-src')), violations.join());
      // The page's own script ran all the same.
      assert.equal(await w.page.getAttribute('main', 'aria-busy'), 'false');
    } finally { await w.close(); }
  });

  test('a database name that holds a script end and line separators reaches the page as text', T, async () => {
    const odd = '</script><script>window.__x = 1</script>\u2028<!--';
    const model = structuredClone(connected);
    model.links[0].database_label = odd;
    const w = await Window.open(browser, server, { model });
    try {
      assert.equal(await w.text('.link-card .link-db'), odd);
      assert.equal(await w.page.evaluate(() => window.__x), undefined);
      await w.deliver({ type: 'modal', id: 'notice', text: 'a\u2028b\u2029c' });
      assert.equal(await w.text('#modal-text'), 'a\u2028b\u2029c');
    } finally { await w.close(); }
  });
});

describe('dialogs after a new measurement', () => {
  // Each dialog of the page and how a person opens it.
  const DIALOGS = [
    ['link-dialog', async (w) => { await w.page.click('#tab-link'); await w.page.click('#add-open'); }],
    ['mode-dialog', async (w) => { await w.page.click('#tab-link'); await w.page.click('#add-open'); await w.page.click('#mode-open'); }],
    ['dbs-dialog', async (w) => { await w.page.click('#tab-status'); await w.page.click('#all-dbs'); }],
    ['modal', async (w) => { await w.page.click('#tab-link'); await w.page.click(`#binding-list .remove[data-agent="${ID_C}"]`); }],
  ];
  const TRIGGERS = [
    ['a refit', (w) => w.deliver({ type: 'refit' })],
    ['a language change', async (w) => {
      w.lang = 'de';
      await w.deliver(await server.strings('de'));
      await w.deliverView(threeLinks);
    }],
    ['a resize', (w) => w.page.setViewportSize({ width: 500, height: 470 })],
  ];

  for (const [trigger, run] of TRIGGERS) {
    test(`every dialog opens in sight and on top after ${trigger}`, T, async () => {
      const w = await Window.open(browser, server, { model: threeLinks });
      try {
        await w.clearSent();
        await run(w);
        await w.waitSent((m) => m.t === 'fitHeight');
        for (const [id, open] of DIALOGS) {
          await open(w);
          const got = await w.page.evaluate((id) => {
            const d = document.getElementById(id);
            const r = d.getBoundingClientRect();
            const hit = document.elementFromPoint(r.left + r.width / 2, r.top + Math.min(r.height / 2, 30));
            return { open: d.open, visibility: getComputedStyle(d).visibility, high: r.height > 100, onTop: !!hit && d.contains(hit) };
          }, id);
          assert.deepEqual(got, { open: true, visibility: 'visible', high: true, onTop: true }, id);
          for (let i = 0; i < 3 && (await w.page.evaluate(() => !!document.querySelector('dialog[open]'))); i++) {
            await w.page.keyboard.press('Escape');
          }
        }
      } finally { await w.close(); }
    });
  }
});

test('databases labelled like members of an object still show their owners', T, async () => {
  const w = await Window.open(browser, server, { model: notLinked });
  try {
    await openLinkDialog(w);
    const labels = ['constructor', 'toString', '__proto__', 'hasOwnProperty'];
    const databases = labels.flatMap((label, i) => [
      { id: 2 * i + 1, label, owner: 'ann' }, { id: 2 * i + 2, label, owner: 'ben' }]);
    databases.push({ id: 99, label: 'valueOf', owner: 'cy' });
    await w.deliver({ type: 'enrol', phase: 'busy', message: 'Linking…' });
    await w.deliver({ type: 'enrol', phase: 'askDb', databases });
    const shown = await w.page.$$eval('#db-choices .choice-text', (all) => all.map((e) => e.textContent));
    assert.deepEqual(shown, [...labels.flatMap((l) => [l + 'ann', l + 'ben']), 'valueOf']);
  } finally { await w.close(); }
});
