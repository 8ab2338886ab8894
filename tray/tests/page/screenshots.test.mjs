// Screenshots of the main states in light and dark, in English, German and Georgian, written into
// the build directory (page-shots/) for a person to look at.
import { test, before, after, afterEach } from 'node:test';
import {
  assertPolicyKept, startServer, launch, scaled, Window, connected, threeLinks, stopped, notLinked,
  ownSupervisor, hang, readOnly, diskFull, relayLost,
} from './harness.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launch(); });
afterEach(assertPolicyKept);
after(async () => { await browser?.close(); server?.stop(); });

// About a hundred pictures: on a busy machine they take minutes, and the limit only guards a hang.
test('screenshots', { timeout: scaled(300000) }, async () => {
  for (const lang of ['en', 'de', 'ka']) {
    for (const scheme of ['light', 'dark']) {
      const at = (name) => `${lang}-${scheme}-${name}`;
      let w = await Window.open(browser, server, { lang, scheme, model: connected });
      await w.shot(at('status-connected'));
      await w.page.click('#tab-service');
      await w.shot(at('service-running'));
      await w.close();

      w = await Window.open(browser, server, { lang, scheme, model: stopped });
      await w.shot(at('status-stopped'));
      await w.page.click('#tab-status');
      await w.shot(at('status-not-running'));
      await w.page.click('#tab-service');
      await w.shot(at('service-stopped'));
      await w.close();

      // Without systemd, after a Stop that this account may not do.
      w = await Window.open(browser, server, { lang, scheme, model: ownSupervisor });
      await w.page.click('#tab-service');
      await w.page.click('#checks .check .fix');
      const refused = (await server.strings(lang)).strings['svc.stop.admin'];
      await w.deliver({
        type: 'fix', phase: 'done', ok: false,
        message: refused.replace('{0}', 'sudo /opt/zodazador/zodazador stop'),
      });
      await w.shot(at('service-own-supervisor'));
      // Then root stopped it from a terminal.
      await w.deliverView({ ...ownSupervisor, facts: { ...ownSupervisor.facts, run: 'stopped' } });
      await w.shot(at('service-own-supervisor-stopped'));
      await w.close();

      // A problem beside "connected": the service hangs, its state directory is read-only or
      // full, no relay is connected.
      for (const [name, model] of [['hang', hang], ['read-only', readOnly], ['full', diskFull], ['relay-lost', relayLost]]) {
        w = await Window.open(browser, server, { lang, scheme, model });
        await w.shot(at(`status-${name}`));
        await w.close();
      }

      w = await Window.open(browser, server, { lang, scheme, model: threeLinks });
      await w.shot(at('status-three-links'));
      await w.page.click('#tab-link');
      await w.shot(at('link-list'));
      await w.close();

      w = await Window.open(browser, server, { lang, scheme, model: notLinked });
      await w.shot(at('link-empty'));
      await w.page.click('#link-start');
      await w.shot(at('dialog-account'));
      await w.page.click('#tab-code');
      await w.shot(at('dialog-code'));
      await w.deliver({ type: 'enrol', phase: 'busy', message: (await server.strings(lang)).strings['enrol.working'] });
      await w.deliver({ type: 'enrol', phase: 'ask2fa', message: '' });
      await w.shot(at('dialog-2fa'));
      await w.close();
    }
  }
});
