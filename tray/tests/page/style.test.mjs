// The page's look where it is measured: rem sizes, long texts from outside the page and the focus
// ring.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, scaled, Window, ID_C, connected, notLinked, link } from './harness.mjs';

const env = useBrowser();
const T = { timeout: scaled(30000) };

describe('sizes', () => {
  test('1rem is 16 px: body text, footer and switch take the sizes they are given', T, async () => {
    const w = await Window.open(env.browser, env.server, { model: connected });
    try {
      await w.page.click('#tab-service');
      const got = await w.page.evaluate(() => {
        const size = (sel) => getComputedStyle(document.querySelector(sel)).fontSize;
        const r = document.getElementById('autostart').getBoundingClientRect();
        return { root: size('html'), body: size('body'), foot: size('.foot'), sw: [r.width, r.height] };
      });
      assert.deepEqual(got, { root: '16px', body: '14px', foot: '12.48px', sw: [44, 24] });
    } finally { await w.close(); }
  });

  test('in a window 400 px high the linking sheet is at most 376 px high and shows its buttons', T, async () => {
    const w = await Window.open(env.browser, env.server, { model: notLinked, height: 400, fit: false });
    try {
      await w.page.click('#link-start');
      const r = await w.page.evaluate(() => {
        const d = document.getElementById('link-dialog').getBoundingClientRect();
        const body = document.querySelector('#link-dialog .sheet-body').getBoundingClientRect();
        return { height: d.height, body: body.height };
      });
      assert.ok(r.height <= 376, `the sheet is ${r.height} px high`);
      assert.ok(r.body > 250, `its body is ${r.body} px high`);
    } finally { await w.close(); }
  });
});

// Every rendered element stays inside the window and inside the dialog it belongs to; nothing
// scrolls sideways; a text cut short ends in an ellipsis and carries its whole text as its title.
function layoutFaults(page) {
  return page.evaluate(() => {
    const faults = [];
    const width = document.documentElement.clientWidth;
    if (document.documentElement.scrollWidth > width) faults.push('the document scrolls sideways');
    const name = (e) => (e.id ? '#' + e.id : e.classList.length ? '.' + e.classList[0] : e.tagName.toLowerCase());
    for (const e of document.querySelectorAll('body *')) {
      if (!e.getClientRects().length || e.closest('.sr-only')) continue;
      const cs = getComputedStyle(e);
      if (cs.visibility === 'hidden') continue;
      const r = e.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      const box = e.closest('dialog[open]');
      const right = box && box !== e ? box.getBoundingClientRect().right : width;
      if (r.right > right + 0.5) faults.push(`${name(e)} reaches ${Math.round(r.right - right)} px past its ${box && box !== e ? 'dialog' : 'window'}`);
      // A text field scrolls its own text by nature; an inline box has no width of its own.
      if (e.tagName === 'INPUT' || (cs.display.startsWith('inline') && !cs.display.includes('-'))) continue;
      if (e.scrollWidth <= e.clientWidth + 1) continue;
      if (cs.overflowX === 'visible') {
        if (Array.from(e.childNodes).some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim())) {
          faults.push(`${name(e)} spills its text out of its box`);
        }
      } else if (cs.overflowX !== 'hidden' || cs.textOverflow !== 'ellipsis') {
        faults.push(`${name(e)} scrolls sideways`);
      } else if (e.title !== e.textContent) {
        faults.push(`${name(e)} is cut short without its whole text on hover`);
      }
    }
    return faults;
  });
}

describe('long texts from outside', () => {
  const WORD = 'W'.repeat(64);
  const EMAIL = 'konstantinos.alexandropoulos-wiedemann@engineering.acme.io';
  const COMPUTER = 'WORKSTATION-' + 'Q'.repeat(52);
  const RELAY = `https://relay-${'frankfurt'.repeat(6)}.example.com:443/`;
  const LABEL = 'Engineering' + 'X'.repeat(56);
  const model = {
    status: { state: 'connected', name: COMPUTER },
    links: [
      link('a'.repeat(64), {
        state: 'connected', name: COMPUTER, mode: 'self', database_label: LABEL, relay: RELAY,
        last_heartbeat: '2026-03-01T11:59:20Z',
        active_tunnels: [{ user: EMAIL, target: 'localhost:3389', since: '2026-03-01T10:02:00Z' }],
      }),
      link('b'.repeat(64), { state: 'connecting', name: COMPUTER, mode: 'gateway', database_label: LABEL + 'b', relay: RELAY }),
      link(ID_C, { state: 'revoked', name: COMPUTER, mode: 'self', database_label: LABEL + 'c' }),
    ],
    facts: { kind: 'installed', run: 'running', start: 'auto', account: WORD },
  };

  test('wrap or are cut with their whole text on hover, on every tab and in every dialog', { timeout: scaled(60000) }, async () => {
    assert.equal(EMAIL.length, 58);
    const w = await Window.open(env.browser, env.server, { model });
    try {
      const view = structuredClone(w.view);
      view.hostname = COMPUTER;
      await w.deliver({ type: 'view', view });
      assert.match(await w.text('#svc-bar-text'), new RegExp(WORD));
      const seen = {};
      const look = async (where) => {
        seen[where] = await layoutFaults(w.page);
        await w.shot(`long-${where}`);
      };
      await look('status');
      const target = await w.page.evaluate(() => document.querySelector('.tunnel .target').getBoundingClientRect().width);
      assert.ok(target >= 80, `the tunnel's target gets ${target} px`);
      await w.page.click('#tab-link');
      await look('link');
      await w.page.click('#tab-service');
      await look('service');
      await w.page.click('#tab-status');
      await w.page.click('#all-dbs');
      await look('all-databases');
      await w.page.keyboard.press('Escape');
      await w.page.click('#tab-link');
      await w.page.click(`#binding-list .remove[data-agent="${ID_C}"]`);
      await look('removal');
      await w.page.keyboard.press('Escape');
      await w.page.click('#add-open');
      await w.page.fill('#email', EMAIL);
      await w.page.fill('#password', 'secret');
      await w.page.click('#form-account button[type=submit]');
      await w.deliver({ type: 'enrol', phase: 'busy', message: 'Linking…' });
      await w.deliver({ type: 'enrol', phase: 'askDb', databases: [
        { id: 1, label: LABEL, owner: EMAIL }, { id: 2, label: LABEL, owner: EMAIL + WORD }] });
      await look('database-question');
      await w.deliver({ type: 'enrol', phase: 'done', ok: false, message: `The portal refused ${WORD}.` });
      await look('link-error');
      for (const [where, faults] of Object.entries(seen)) assert.deepEqual(faults, [], where);
    } finally { await w.close(); }
  });

  // The user is the part of a tunnel row to cut: the target (an address, read digit by digit)
  // stays whole, on one line in a window at least `line` px wide; only a target wider than the
  // row (less room for the time) wraps, and nothing is cut from it.
  const HOST = `rdp-${'terminalserver'.repeat(5)}.branch.example.com:3389`;
  const rows = [
    { user: 'a'.repeat(33) + '@example.org', target: '192.168.178.20:3389', line: 420, cut: true },
    { user: EMAIL, target: '[2001:db8:85a3::8a2e:370:7334]:3389', line: 540, cut: true },
    { user: 'ben@acme.io', target: '192.168.178.20:3389', line: 420, cut: false },
    { user: EMAIL, target: HOST, line: Infinity, cut: true },
  ];
  for (const width of [540, 420]) {
    test(`a tunnel row ${width} px wide keeps its target whole and cuts a long user`, T, async () => {
      assert.equal(rows[0].user.length, 45);
      const tunnels = rows.map((r) => ({ user: r.user, target: r.target, since: '2026-03-01T10:02:00Z' }));
      const m = structuredClone(connected);
      m.links[0].active_tunnels = tunnels;
      const w = await Window.open(env.browser, env.server, { model: m, width });
      try {
        await w.shot(`tunnel-rows-${width}`);
        const got = await w.page.evaluate(() => Array.from(document.querySelectorAll('.tunnel'), (li) => {
          const who = li.querySelector('.who');
          const target = li.querySelector('.target');
          const lines = document.createRange();
          lines.selectNodeContents(target);
          const rows = new Set(Array.from(lines.getClientRects(), (r) => Math.round(r.top)));
          return {
            target: target.textContent, lines: rows.size, whole: target.scrollWidth <= target.clientWidth + 1,
            cut: who.scrollWidth > who.clientWidth + 1, title: who.title,
          };
        }));
        assert.equal(got.length, rows.length);
        rows.forEach((r, i) => {
          const g = got[i];
          assert.equal(g.target, '→ ' + r.target);
          assert.ok(g.whole, `${r.target} is cut`);
          if (width >= r.line) assert.equal(g.lines, 1, `${r.target} breaks over ${g.lines} lines`);
          assert.equal(g.cut, r.cut, `the user ${r.user}`);
          assert.equal(g.title, r.user);
        });
        assert.deepEqual(await layoutFaults(w.page), []);
      } finally { await w.close(); }
    });
  }
});

describe('focus ring', () => {
  const FOCUS = 'rgb(23, 105, 224)';

  // The focused element's ring: its style and the box its outer edge draws.
  const ring = (page) => page.evaluate(() => {
    const e = document.activeElement;
    const cs = getComputedStyle(e);
    const out = parseFloat(cs.outlineOffset) + parseFloat(cs.outlineWidth);
    const r = e.getBoundingClientRect();
    // The box that would cut the ring off: the nearest scrolling or clipping ancestor's inside,
    // or the window.
    let clip = { top: 0, left: 0, right: innerWidth, bottom: innerHeight };
    for (let a = e.parentElement; a && a !== document.body; a = a.parentElement) {
      if (getComputedStyle(a).overflowX === 'visible' && getComputedStyle(a).overflowY === 'visible') continue;
      const b = a.getBoundingClientRect();
      clip = { top: b.top + a.clientTop, left: b.left + a.clientLeft, right: b.left + a.clientLeft + a.clientWidth, bottom: b.top + a.clientTop + a.clientHeight };
      break;
    }
    return {
      id: e.id || e.className, visible: e.matches(':focus-visible'),
      look: `${cs.outlineStyle} ${cs.outlineWidth} ${cs.outlineColor}`,
      box: { top: r.top - out, left: r.left - out, right: r.right + out, bottom: r.bottom + out }, clip,
    };
  });
  const inside = (box, area) => box.top >= area.top - 0.5 && box.left >= area.left - 0.5 &&
    box.right <= area.right + 0.5 && box.bottom <= area.bottom + 0.5;
  const look = `solid 2px ${FOCUS}`;

  test('radio buttons and check boxes show the 2 px ring in the focus colour', T, async () => {
    const w = await Window.open(env.browser, env.server, { model: notLinked });
    try {
      await w.page.click('#link-start');
      await w.page.click('#mode-open');
      await w.page.focus('#mode-self');
      await w.page.keyboard.press('ArrowDown');
      const radio = await ring(w.page);
      assert.equal(radio.id, 'mode-gateway');
      assert.equal(radio.visible, true);
      assert.equal(radio.look, look, 'radio button');
      assert.ok(inside(radio.box, radio.clip), `the radio button's ring ${JSON.stringify(radio)}`);
      await w.page.keyboard.press('Tab');
      const box = await ring(w.page);
      assert.equal(await w.page.evaluate(() => document.activeElement.type), 'checkbox');
      assert.equal(box.look, look, 'check box');
      assert.ok(inside(box.box, box.clip), `the check box's ring ${JSON.stringify(box)}`);
      await w.shot('focus-check-box');
    } finally { await w.close(); }
  });

  test('the language options draw their ring inside their list; the selected tab its ring inside the window', T, async () => {
    const w = await Window.open(env.browser, env.server, { model: connected });
    try {
      await w.page.keyboard.press('Tab');
      const tab = await ring(w.page);
      assert.equal(tab.id, 'tab-status');
      assert.equal(tab.look, look);
      const win = await w.page.evaluate(() => ({ top: 0, left: 0, right: innerWidth, bottom: innerHeight }));
      assert.ok(inside(tab.box, win), `the tab's ring ${JSON.stringify(tab.box)}`);
      await w.page.focus('#lang-button');
      await w.page.keyboard.press('ArrowDown');
      const option = await ring(w.page);
      assert.equal(option.look, look);
      const list = await w.page.evaluate(() => {
        const l = document.getElementById('lang-list');
        const r = l.getBoundingClientRect();
        return { top: r.top + l.clientTop, left: r.left + l.clientLeft, right: r.left + l.clientLeft + l.clientWidth, bottom: r.top + l.clientTop + l.clientHeight };
      });
      assert.ok(inside(option.box, list), `the option's ring ${JSON.stringify(option.box)} in ${JSON.stringify(list)}`);
      await w.shot('focus-language');
    } finally { await w.close(); }
  });
});
