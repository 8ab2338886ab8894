// The window's page: it shows the view the tray builds and sends the person's actions back. It
// talks to nothing but the tray (window.ipc.postMessage out, window.ZL.receive in) and computes
// no text of its own beyond the table the tray hands it.
(function () {
  'use strict';

  const $ = (id) => document.getElementById(id);
  const STATUS_ROWS = 5;
  const SHEET_RIM = 24;
  const SHEET_GAP = 8;
  const ERROR_FILLER = 'W'.repeat(60);
  const MAIN_TABS = ['status', 'link', 'service'];

  // Frame state.
  let strings = {};
  let view = null;
  let languages = [];
  let langNow = 'en';
  let currentTab = 'status';
  let gotTab = false;
  const modalQueue = [];
  let modalOpen = null;

  // Render state.
  let lastCards = '';
  let lastRows = '';
  let lastChecks = '';
  let lastBar = null;
  let fixNote = '';
  let fixNoteFor = '';
  // The service's state when the last outcome of a repair, start or stop was shown.
  let fixShownAt = '';

  // Linking dialog and removal.
  let mode = null;
  let currentForm = 'account';
  let enrolBusy = false;
  let asking = false;
  let cancelSent = false;
  let closeWanted = false;
  let closingByPage = 0;
  let nameEdited = false;
  let setup = { mode: 'self', networks: null };
  let removing = false;
  let removingAgent = '';
  let focusOwed = false;
  let focusAgent = '';

  // Height exchange and first paint.
  let fitReady = false;
  let refitOnView = false;
  let lastFit = 0;
  let lastDpr = 0;
  let paintedSent = false;
  let waitResizeForPaint = false;

  const t = (key) => (Object.prototype.hasOwnProperty.call(strings, key) ? strings[key] : '');
  const fmt = (text, a) => String(text).split('{0}').join(String(a));
  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = text;
    return e;
  }
  const show = (e, on) => { e.hidden = !on; };

  function send(msg) {
    try {
      window.ipc.postMessage(JSON.stringify(msg));
    } catch (e) {
      // No host: nothing to tell.
    }
  }

  // ---- Messages from the tray ----

  function receive(msg) {
    if (!msg || typeof msg !== 'object') return;
    switch (msg.type) {
      case 'strings':
        applyStrings(msg.lang, msg.strings || {});
        if ($('fix-outcome').dataset.kind !== 'busy') setFix('', '');
        if (!removing) show($('link-done'), false);
        lastCards = lastRows = lastChecks = '';
        if (view) renderView(view);
        refitOnView = true;
        break;
      case 'view':
        renderView(msg.view);
        if (refitOnView) {
          refitOnView = false;
          if (fitReady) { lastFit = 0; fitWindow(); }
        }
        break;
      case 'tab':
        selectMain(msg.tab);
        gotTab = true;
        reveal();
        break;
      case 'modal':
        ask(msg, (ok) => { if (msg.id !== 'notice') send({ t: 'modalAnswer', id: msg.id, ok }); });
        break;
      case 'enrol':
        onEnrol(msg);
        break;
      case 'fix':
        setFix(msg.phase === 'busy' ? 'busy' : msg.ok ? 'ok' : 'bad', msg.message || '');
        break;
      case 'refit':
        if (fitReady) { lastFit = 0; fitWindow(); }
        break;
      case 'hidden':
        $('password').value = '';
        $('otp').value = '';
        if (enrolBusy || asking) closeWanted = true;
        break;
      case 'fitted':
        framesThenPainted();
        break;
      default:
        break;
    }
  }

  function reveal() {
    if (view && gotTab) document.querySelector('main.page').setAttribute('aria-busy', 'false');
  }

  function applyStrings(lang, table) {
    strings = table;
    document.documentElement.lang = lang || 'en';
    showLang(lang || 'en');
    document.querySelectorAll('[data-i18n]').forEach((e) => { e.textContent = t(e.dataset.i18n); });
    for (const [id, key] of [['link-close', 'common.cancel'], ['dbs-close', 'common.close']]) {
      $(id).setAttribute('aria-label', t(key));
      $(id).title = t(key);
    }
    document.querySelectorAll('.provider').forEach((b) => {
      const brand = b.dataset.brand;
      b.querySelector('.brand').textContent = brand;
      b.setAttribute('aria-label', fmt(t('link.with'), brand));
      b.title = fmt(t('link.with'), brand);
    });
    $('mode-summary').textContent = modeSummary();
  }

  // ---- Language picker ----

  function buildLangs(list) {
    languages = Array.isArray(list) ? list : [];
    const box = $('lang-list');
    box.textContent = '';
    for (const l of languages) {
      const o = el('div', 'lang-option', l.name);
      o.setAttribute('role', 'option');
      o.tabIndex = -1;
      o.dataset.tag = l.tag;
      o.lang = l.tag;
      o.addEventListener('click', () => pickLang(l.tag));
      box.appendChild(o);
    }
  }

  function showLang(tag) {
    langNow = tag;
    $('lang-code').textContent = tag === 'pt-PT' ? 'PT' : tag.toUpperCase();
    const known = languages.find((l) => l.tag === tag);
    const label = t('lang.picker') + (known ? ': ' + known.name : '');
    $('lang-button').setAttribute('aria-label', label);
    $('lang-button').title = label;
    $('lang-list').setAttribute('aria-label', t('lang.picker'));
    $('lang-list').querySelectorAll('[role=option]').forEach((o) => {
      o.setAttribute('aria-selected', o.dataset.tag === tag ? 'true' : 'false');
    });
  }

  function langOptions() { return Array.from($('lang-list').querySelectorAll('[role=option]')); }

  function openLangs(open) {
    show($('lang-list'), open);
    $('lang-button').setAttribute('aria-expanded', open ? 'true' : 'false');
    if (open) {
      const opts = langOptions();
      const sel = opts.find((o) => o.getAttribute('aria-selected') === 'true') || opts[0];
      if (sel) sel.focus();
    }
  }

  function pickLang(tag) {
    openLangs(false);
    $('lang-button').focus();
    if (tag !== langNow) send({ t: 'setLang', lang: tag });
  }

  function wireLangs() {
    const button = $('lang-button');
    button.addEventListener('click', () => openLangs($('lang-list').hidden));
    button.addEventListener('keydown', (e) => {
      if (e.key === 'ArrowDown') { e.preventDefault(); openLangs(true); }
    });
    $('lang-list').addEventListener('keydown', (e) => {
      const opts = langOptions();
      const i = opts.indexOf(document.activeElement);
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        e.preventDefault();
        const n = Math.max(0, Math.min(opts.length - 1, i + (e.key === 'ArrowDown' ? 1 : -1)));
        if (opts[n]) opts[n].focus();
      } else if (e.key === 'Home' || e.key === 'End') {
        e.preventDefault();
        const o = e.key === 'Home' ? opts[0] : opts[opts.length - 1];
        if (o) o.focus();
      } else if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        if (i >= 0) pickLang(opts[i].dataset.tag);
      } else if (e.key === 'Escape') {
        e.preventDefault();
        openLangs(false);
        button.focus();
      } else if (e.key === 'Tab') {
        openLangs(false);
      }
    });
    document.addEventListener('click', (e) => {
      if (!$('lang-list').hidden && !e.target.closest('.lang')) openLangs(false);
    });
  }

  // ---- Main tabs ----

  function selectMain(which) {
    if (!MAIN_TABS.includes(which)) return;
    for (const name of MAIN_TABS) {
      const tab = $('tab-' + name);
      const on = name === which;
      tab.setAttribute('aria-selected', on ? 'true' : 'false');
      tab.tabIndex = on ? 0 : -1;
      show($('panel-' + name), on);
    }
    currentTab = which;
  }

  function wireTabs() {
    for (const name of MAIN_TABS) $('tab-' + name).addEventListener('click', () => selectMain(name));
    document.querySelector('.tabs').addEventListener('keydown', (e) => {
      if (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') return;
      e.preventDefault();
      const shown = MAIN_TABS.filter((n) => !$('tab-' + n).hidden);
      const i = shown.indexOf(currentTab);
      const next = shown[(i + (e.key === 'ArrowRight' ? 1 : -1) + shown.length) % shown.length];
      selectMain(next);
      $('tab-' + next).focus();
    });
  }

  // ---- Modal ----

  function ask(m, done) {
    modalQueue.push({ m, done });
    if (!modalOpen) nextModal();
  }

  function nextModal() {
    const entry = modalQueue.shift();
    if (!entry) { modalOpen = null; return; }
    modalOpen = entry;
    const m = entry.m;
    const dlg = $('modal');
    $('modal-title').textContent = m.title || 'ZODAZador';
    $('modal-text').textContent = m.text || '';
    const ok = $('modal-ok');
    ok.textContent = m.ok || t('common.ok');
    ok.classList.toggle('danger', !!m.danger);
    ok.classList.toggle('primary', !m.danger);
    const cancel = $('modal-cancel');
    show(cancel, !!m.cancel);
    cancel.textContent = m.cancel || '';
    dlg.returnValue = '';
    dlg.showModal();
    if (m.danger && m.cancel) cancel.focus(); else ok.focus();
  }

  function wireModal() {
    const dlg = $('modal');
    dlg.addEventListener('close', () => {
      if (dlg.open) return;
      const entry = modalOpen;
      if (!entry) return;
      modalOpen = null;
      entry.done(dlg.returnValue === 'ok');
      nextModal();
    });
  }

  // ---- View rendering ----

  const STATUS_MARKS = {
    ok: '<svg viewBox="0 0 16 16" aria-hidden="true"><path d="M3.5 8.5l3 3 6-7"/></svg>',
    bad: '<svg viewBox="0 0 16 16" aria-hidden="true"><path d="M4 4l8 8M12 4l-8 8"/></svg>',
    unknown: '<svg viewBox="0 0 16 16" aria-hidden="true"><path d="M5.8 6a2.3 2.3 0 1 1 3.2 2.1c-.7.3-1 .8-1 1.5v.4"/><path d="M8 12.2v.3"/></svg>',
  };
  function mark(status) {
    const span = el('span', 'mark');
    // Constant markup of this script; no view text goes into it.
    span.innerHTML = STATUS_MARKS[status] || STATUS_MARKS.unknown;
    return span;
  }

  function renderView(v) {
    if (!v || typeof v !== 'object') return;
    view = v;
    reveal();
    $('status').dataset.state = v.state || '';
    warnOn($('status'), v);
    $('state-text').textContent = v.state_text || '';
    $('note').textContent = v.note || '';
    renderCards(v);
    renderRows(v);
    $('mode-summary').textContent = modeSummary();
    // A refusal told of the service as it was no longer holds once it has moved on: someone
    // else started or stopped it.
    if ($('fix-outcome').dataset.kind === 'bad' && (v.svc_state || '') !== fixShownAt) {
      setFix('', '');
    }
    renderServiceBar(v);
    showLinkForms();
    const name = $('agent-name');
    name.placeholder = v.hostname || '';
    if (!nameEdited && document.activeElement !== name) {
      name.value = v.agent_id ? v.name || '' : v.hostname || '';
    }
    renderChecks(v);
    renderSwitches(v);
    $('version').textContent = v.version_text || '';
  }

  // A problem stands: the element looks like a warning, whatever its state word.
  function warnOn(node, v) {
    if (v.warn === true) node.dataset.warn = ''; else delete node.dataset.warn;
  }

  function statePill(l) {
    const pill = el('span', 'pill');
    pill.dataset.state = l.state;
    warnOn(pill, l);
    pill.appendChild(el('span', 'pill-dot'));
    pill.appendChild(el('span', '', l.state_text));
    return pill;
  }

  function links() { return view && Array.isArray(view.links) ? view.links : []; }

  function renderCards(v) {
    const list = Array.isArray(v.links) ? v.links : [];
    const key = JSON.stringify(list) + t('field.mode');
    if (key === lastCards) return;
    lastCards = key;
    const box = $('link-cards');
    box.textContent = '';
    renderAllDbs(v);
    for (const l of list.slice(0, v.status_cards || 0)) {
      const card = el('section', 'link-card');
      card.dataset.state = l.state;
      warnOn(card, l);
      const head = el('div', 'card-head');
      head.appendChild(el('h2', 'link-db', l.database));
      card.appendChild(head);
      card.appendChild(el('div', 'binding-meta', l.card_line));
      const line = el('div', 'card-line');
      line.appendChild(el('span', 'relay-line', l.relay_line));
      line.appendChild(statePill(l));
      card.appendChild(line);
      const facts = el('dl', 'facts');
      const row = (label, value, cls) => {
        const r = el('div', 'fact' + (cls ? ' ' + cls : ''));
        r.appendChild(el('dt', '', label));
        const dd = el('dd');
        if (value instanceof Node) dd.appendChild(value); else dd.textContent = value;
        r.appendChild(dd);
        facts.appendChild(r);
        return dd;
      };
      row(t('field.contact'), l.last_contact);
      row(t('field.tunnels'), l.tunnels_text);
      const idBox = el('span', 'id-box');
      const code = el('code', 'agent-id', l.agent_id_short);
      code.title = l.agent_id;
      idBox.appendChild(code);
      const copy = el('button', 'linkish copy', t('copy.id'));
      copy.type = 'button';
      show(copy, !!l.agent_id);
      copy.addEventListener('click', () => copyId(copy, l.agent_id));
      idBox.appendChild(copy);
      row(t('field.id'), idBox, 'wide');
      card.appendChild(facts);
      if (Array.isArray(l.tunnels) && l.tunnels.length) {
        const ul = el('ul', 'tunnels');
        for (const tu of l.tunnels) {
          const li = el('li', 'tunnel');
          const who = li.appendChild(el('span', 'who', tu.user));
          who.title = tu.user;
          li.appendChild(el('span', 'target', '→ ' + tu.target));
          li.appendChild(el('span', 'when', tu.since));
          ul.appendChild(li);
        }
        card.appendChild(ul);
      }
      box.appendChild(card);
    }
  }

  function copyId(button, id) {
    if (!navigator.clipboard) return;
    navigator.clipboard.writeText(id).then(() => {
      button.textContent = t('copy.done');
      setTimeout(() => { button.textContent = t('copy.id'); }, 1500);
    }, () => {});
  }

  function renderAllDbs(v) {
    const all = $('all-dbs');
    show(all, !!v.all_text);
    all.textContent = v.all_text || '';
    const rows = $('db-rows');
    rows.textContent = '';
    if (!v.all_text) {
      if ($('dbs-dialog').open) $('dbs-dialog').close();
      return;
    }
    for (const l of v.links || []) {
      const li = el('li', 'db-row');
      li.dataset.state = l.state;
      warnOn(li, l);
      const head = el('div', 'db-row-head');
      head.appendChild(el('span', 'link-db', l.database));
      head.appendChild(statePill(l));
      li.appendChild(head);
      li.appendChild(el('div', 'db-row-line', [l.mode_text, l.relay_line].filter((x) => x).join(' · ')));
      rows.appendChild(li);
    }
  }

  function renderRows(v) {
    const list = Array.isArray(v.links) ? v.links : [];
    const key = JSON.stringify(list) + t('link.remove');
    if (key === lastRows) return;
    lastRows = key;
    const box = $('binding-list');
    if (box.contains(document.activeElement)) {
      focusOwed = true;
      focusAgent = document.activeElement.dataset.agent || '';
    }
    box.textContent = '';
    for (const l of list) {
      const li = el('li', 'binding');
      li.dataset.state = l.state;
      warnOn(li, l);
      const dot = el('span', 'dot');
      dot.setAttribute('aria-hidden', 'true');
      li.appendChild(dot);
      const text = el('div', 'binding-text');
      text.appendChild(el('div', 'binding-db', l.database));
      text.appendChild(el('div', 'binding-summary', l.summary));
      if (l.relay_line) text.appendChild(el('div', 'binding-relay', l.relay_line));
      li.appendChild(text);
      const rm = el('button', 'ghost remove', t('link.remove'));
      rm.type = 'button';
      rm.dataset.agent = l.agent_id;
      rm.setAttribute('aria-label', t('link.remove') + ': ' + l.database);
      rm.disabled = enrolBusy || removing;
      rm.addEventListener('click', () => askRemove(l));
      li.appendChild(rm);
      box.appendChild(li);
    }
    focusAfterRows();
  }

  function renderChecks(v) {
    const checks = Array.isArray(v.checks) ? v.checks : [];
    const key = JSON.stringify(checks) + v.svc_state + t('svc.start') + t('svc.stop');
    if (key === lastChecks) return;
    lastChecks = key;
    const box = $('checks');
    box.textContent = '';
    const busy = $('fix-outcome').dataset.kind === 'busy';
    for (const c of checks) {
      const li = el('li', 'check');
      li.dataset.status = c.status;
      li.appendChild(mark(c.status));
      const text = el('div', 'check-text');
      text.appendChild(el('div', 'check-title', c.title));
      text.appendChild(el('div', 'check-detail', c.detail));
      li.appendChild(text);
      if (c.fix) {
        const b = el('button', 'ghost fix', c.fix === 'start' ? t('svc.start') : t('svc.fix'));
        b.type = 'button';
        b.disabled = busy;
        b.addEventListener('click', () => {
          setFix('busy', c.fix === 'start' ? t('svc.starting') : t('enrol.elevating'));
          send({ t: 'fix', action: c.fix });
        });
        li.appendChild(b);
      } else if (c.id === 'service' && v.svc_state === 'running') {
        const b = el('button', 'ghost fix', t('svc.stop'));
        b.type = 'button';
        b.disabled = busy;
        b.addEventListener('click', () => {
          setFix('busy', t('svc.stopping'));
          send({ t: 'fix', action: 'stop' });
        });
        li.appendChild(b);
      } else {
        li.appendChild(el('span', 'fix-placeholder'));
      }
      box.appendChild(li);
    }
  }

  function setSwitch(id, s) {
    const b = $(id);
    s = s || {};
    b.setAttribute('aria-checked', s.on ? 'true' : 'false');
    b.disabled = !!s.locked || (id === 'system-autostart' && $('fix-outcome').dataset.kind === 'busy');
    $(id + '-title').textContent = s.title || '';
    $(id + '-detail').textContent = s.detail || '';
  }

  function renderSwitches(v) {
    setSwitch('system-autostart', v.system_autostart);
    setSwitch('autostart', v.autostart);
    setSwitch('logging', v.logging);
    const u = v.updates || {};
    setSwitch('updates', u);
    const check = $('updates-check');
    check.textContent = u.check_text || '';
    check.disabled = !!u.checking;
    const result = $('updates-result');
    result.textContent = '';
    result.className = 'update-result' + (u.result_kind ? ' ' + u.result_kind : '');
    if (u.result_kind === 'available') {
      const b = el('button', 'linkish', u.result);
      b.type = 'button';
      b.addEventListener('click', () => send({ t: 'openDownload' }));
      result.appendChild(b);
    } else {
      result.textContent = u.result || '';
    }
    const install = $('updates-install');
    show(install, !!u.install);
    install.textContent = u.install || '';
  }

  function wireSwitches() {
    const flip = (id) => $(id).getAttribute('aria-checked') !== 'true';
    $('system-autostart').addEventListener('click', () => {
      const on = flip('system-autostart');
      setFix('busy', t('enrol.elevating'));
      send({ t: 'setSystemAutostart', on });
    });
    $('autostart').addEventListener('click', () => send({ t: 'setAutostart', on: flip('autostart') }));
    $('logging').addEventListener('click', () => send({ t: 'setLogging', on: flip('logging') }));
    $('updates').addEventListener('click', () => send({ t: 'setUpdateCheck', on: flip('updates') }));
    $('updates-check').addEventListener('click', () => send({ t: 'checkUpdates' }));
    $('updates-install').addEventListener('click', () => {
      show($('updates-install'), false);
      send({ t: 'installUpdate' });
    });
    $('svc-bar-fix').addEventListener('click', () => {
      const action = $('svc-bar-fix').dataset.action;
      if (!action) return;
      setFix('busy', action === 'start' ? t('svc.starting') : t('enrol.elevating'));
      send({ t: 'fix', action });
    });
  }

  function renderServiceBar(v) {
    if (v) lastBar = v.service_bar || null;
    if (!lastBar) return;
    if (fixNote && JSON.stringify(lastBar) !== fixNoteFor) fixNote = '';
    const bar = $('svc-bar');
    show(bar, !!lastBar.text);
    bar.dataset.health = lastBar.health || '';
    $('svc-bar-text').textContent = fixNote || lastBar.text || '';
    const fix = $('svc-bar-fix');
    show(fix, !!lastBar.fix);
    fix.dataset.action = lastBar.fix || '';
    fix.textContent = lastBar.fix === 'start' ? t('svc.start') : t('svc.fix');
  }

  function setFix(kind, message) {
    fixNote = kind === 'busy' || kind === 'bad' ? message : '';
    fixNoteFor = JSON.stringify(lastBar);
    fixShownAt = (view && view.svc_state) || '';
    renderServiceBar();
    const box = $('fix-outcome');
    show(box, !!message);
    box.dataset.kind = kind;
    $('fix-message').textContent = message || '';
    document.querySelectorAll('.fix').forEach((b) => {
      b.disabled = kind === 'busy' || (b.getAttribute('role') === 'switch' && view &&
        view.system_autostart && view.system_autostart.locked);
    });
  }

  // ---- Linking dialog ----

  function normalizeCode(text) {
    const s = String(text).replace(/[\s\-\u2010\u2013]/g, '').toLowerCase();
    if (!/^[a-z2-7]{26}$/.test(s)) return null;
    return s.match(/.{1,5}/g).join('-');
  }

  function modeSummary() {
    if (setup.mode === 'gateway') {
      return t('mode.gateway') + ': ' + (setup.networks || []).join(', ');
    }
    return t('mode.self');
  }

  function sentModeAndNetworks() {
    return {
      mode: setup.mode,
      networks: setup.mode === 'gateway' ? (setup.networks || []).slice() : [],
    };
  }

  function dialogShouldOpen() { return (enrolBusy && !removing) || mode !== null; }

  function showLinkForms() {
    const dlg = $('link-dialog');
    const want = dialogShouldOpen();
    if (want && !dlg.open) reopenLink();
    else if (!want && dlg.open) { closingByPage += 1; dlg.close(); }
    const has = !!view && links().length > 0;
    show($('bindings'), has);
    const unlinked = $('unlinked');
    const wasShown = !unlinked.hidden;
    show(unlinked, !!view && !has);
    if (wasShown && unlinked.hidden) {
      const a = document.activeElement;
      if (!a || a === document.body || unlinked.contains(a)) $('add-open').focus({ preventScroll: true });
    }
    $('form-title').textContent = view && view.linked ? t('link.add.heading') : t('link.heading');
    document.querySelectorAll('.form-back').forEach((b) => show(b, mode !== null));
    $('add-open').disabled = enrolBusy || asking || removing || !view || !view.can_add;
    show($('add-limit'), !!view && !view.can_add);
    $('add-limit').textContent = view && !view.can_add ? view.add_limit || '' : '';
  }

  function reopenLink() {
    const modal = $('modal');
    let taken = null;
    if (modal.open && modalOpen) {
      taken = modalOpen;
      modalQueue.unshift(taken);
      modalOpen = null;
      modal.close();
    }
    $('link-dialog').showModal();
    focusPhaseField();
    if (taken) nextModal();
  }

  function focusPhaseField() {
    let f;
    if (!$('form-2fa').hidden) f = $('otp');
    else if (!$('form-db').hidden) {
      f = $('db-choices').querySelector('input:checked') || $('db-choices').querySelector('input');
    } else f = currentForm === 'code' ? $('code') : $('agent-name');
    if (f) f.focus({ preventScroll: true });
  }

  function showForm(which) {
    for (const name of ['account', 'code', '2fa', 'db']) show($('form-' + name), name === which);
    asking = which === '2fa' || which === 'db';
    show(document.querySelector('.subtabs'), !asking);
    if (which === 'account' || which === 'code') currentForm = which;
  }

  function setOutcome(kind, message, detail) {
    if (kind !== 'busy') show($('enrol-cancel'), false);
    const row = $('enrol-outcome');
    show(row, !!message);
    row.dataset.kind = kind;
    $('enrol-message').textContent = message || '';
    $('enrol-detail').textContent = detail || '';
    if (message) row.scrollIntoView({ block: 'nearest' });
  }

  function setBusy(busy) {
    enrolBusy = busy;
    if (!busy) $('link-close').disabled = false;
    $('link').classList.toggle('busy', busy);
    $('link').querySelectorAll('input, button').forEach((e) => {
      if (!e.hasAttribute('data-cancel')) e.disabled = busy;
    });
    document.querySelectorAll('#binding-list .remove').forEach((b) => { b.disabled = busy || removing; });
    showLinkForms();
  }

  function onEnrol(e) {
    cancelSent = false;
    switch (e.phase) {
      case 'busy':
        if (removing) {
          const done = $('link-done');
          done.dataset.kind = 'busy';
          show(done, true);
          $('link-done-message').textContent = e.message || '';
          $('link-done-detail').textContent = '';
          document.querySelectorAll('#binding-list .remove').forEach((b) => { b.disabled = true; });
          showLinkForms();
          return;
        }
        setBusy(true);
        setOutcome('busy', e.message || '');
        show($('enrol-cancel'), !!e.cancellable);
        $('link-close').disabled = !e.cancellable;
        break;
      case 'ask2fa':
        if (closeWanted) { cancelEnrol(); return; }
        showForm('2fa');
        setBusy(false);
        setOutcome(e.message ? 'bad' : 'busy', e.message || '', '');
        $('otp').value = '';
        $('otp').focus({ preventScroll: true });
        break;
      case 'askDb': {
        if (closeWanted) { cancelEnrol(); return; }
        const dbs = e.databases;
        if (!Array.isArray(dbs) || dbs.length === 0) { cancelEnrol(); return; }
        showForm('db');
        setBusy(false);
        setOutcome('busy', '');
        const box = $('db-choices');
        box.textContent = '';
        // Labels come from the portal: a Map, so "__proto__" or "constructor" count like any other.
        const count = new Map();
        for (const d of dbs) count.set(d.label, (count.get(d.label) || 0) + 1);
        dbs.forEach((d, i) => {
          const label = el('label', 'choice db-choice');
          const input = el('input');
          input.type = 'radio';
          input.name = 'db';
          input.value = String(d.id);
          input.checked = i === 0;
          label.appendChild(input);
          const text = el('span', 'choice-text', d.label);
          if (count.get(d.label) > 1 && d.owner) text.appendChild(el('span', 'hint', d.owner));
          label.appendChild(text);
          box.appendChild(label);
        });
        const first = box.querySelector('input');
        if (first) first.focus({ preventScroll: true });
        break;
      }
      case 'done': {
        if (removing || e.removed) { setBusy(false); endRemoval(e); return; }
        if (e.ok) {
          mode = null;
          nameEdited = false;
          const done = $('link-done');
          done.dataset.kind = 'ok';
          show(done, !!e.message);
          $('link-done-message').textContent = e.message || '';
          $('link-done-detail').textContent = e.detail || '';
          $('password').value = '';
          $('code').value = '';
        } else if (closeWanted) {
          mode = null;
          $('password').value = '';
        }
        const wanted = closeWanted;
        closeWanted = false;
        showForm(currentForm);
        setBusy(false);
        setOutcome(e.ok ? 'ok' : 'bad', wanted ? '' : e.message || '', e.ok ? e.detail || '' : '');
        if (e.ok || wanted) $('add-open').focus({ preventScroll: true });
        else if ($('link-dialog').open) focusPhaseField();
        break;
      }
      default:
        break;
    }
  }

  function cancelEnrol() {
    if (cancelSent) return;
    cancelSent = true;
    send({ t: 'cancelEnrol' });
  }

  function closeLink() {
    if (enrolBusy || asking) {
      if (asking || !$('enrol-cancel').hidden) { closeWanted = true; cancelEnrol(); }
      return;
    }
    mode = null;
    $('password').value = '';
    setOutcome('busy', '');
    showLinkForms();
  }

  function openLink() {
    if (!view || !view.can_add) return;
    mode = { kind: 'add' };
    closeWanted = false;
    show($('link-done'), false);
    setOutcome('busy', '');
    selectForm(currentForm);
    showLinkForms();
  }

  function selectForm(which) {
    for (const name of ['account', 'code']) {
      const tab = $('tab-' + name);
      tab.setAttribute('aria-selected', name === which ? 'true' : 'false');
      tab.tabIndex = name === which ? 0 : -1;
    }
    showForm(which);
    setOutcome('busy', '');
  }

  function markInvalid(input) {
    input.setAttribute('aria-invalid', 'true');
    input.focus();
  }

  function wireLink() {
    const dlg = $('link-dialog');
    $('link-close').addEventListener('click', closeLink);
    dlg.addEventListener('cancel', (e) => { e.preventDefault(); closeLink(); });
    dlg.addEventListener('close', () => {
      if (closingByPage > 0) { closingByPage -= 1; return; }
      if (enrolBusy || asking) {
        if (asking || !$('enrol-cancel').hidden) { closeWanted = true; cancelEnrol(); return; }
        setTimeout(() => { if (enrolBusy && !dlg.open) reopenLink(); }, 0);
        return;
      }
      closeLink();
    });
    $('add-open').addEventListener('click', openLink);
    $('link-start').addEventListener('click', openLink);
    document.querySelectorAll('.form-back').forEach((b) => b.addEventListener('click', () => {
      mode = null;
      $('password').value = '';
      setOutcome('busy', '');
      showLinkForms();
    }));
    $('tab-account').addEventListener('click', () => selectForm('account'));
    $('tab-code').addEventListener('click', () => selectForm('code'));
    document.querySelector('.subtabs').addEventListener('keydown', (e) => {
      if (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') return;
      e.preventDefault();
      const next = currentForm === 'account' ? 'code' : 'account';
      selectForm(next);
      $('tab-' + next).focus();
    });
    $('agent-name').addEventListener('input', () => { nameEdited = true; });
    for (const id of ['email', 'password', 'otp']) {
      $(id).addEventListener('input', () => $(id).removeAttribute('aria-invalid'));
    }
    $('form-account').addEventListener('submit', (e) => {
      e.preventDefault();
      const email = $('email');
      const password = $('password');
      if (!email.value.includes('@')) { markInvalid(email); return; }
      if (!password.value) { markInvalid(password); return; }
      send(Object.assign({ t: 'enrolLogin', email: email.value.trim(), password: password.value,
        name: $('agent-name').value.trim() }, sentModeAndNetworks(), { force: false }));
    });
    document.querySelectorAll('.provider').forEach((b) => b.addEventListener('click', () => {
      send(Object.assign({ t: 'enrolProvider', provider: b.dataset.provider,
        name: $('agent-name').value.trim() }, sentModeAndNetworks(), { force: false }));
    }));
    const code = $('code');
    code.addEventListener('input', () => {
      code.removeAttribute('aria-invalid');
      show($('code-error'), false);
    });
    $('form-code').addEventListener('submit', (e) => {
      e.preventDefault();
      const c = normalizeCode(code.value);
      if (!c) {
        code.setAttribute('aria-invalid', 'true');
        show($('code-error'), true);
        code.focus();
        return;
      }
      code.value = c;
      send({ t: 'enrolCode', code: c, force: false });
    });
    $('form-2fa').addEventListener('submit', (e) => {
      e.preventDefault();
      const v = $('otp').value.trim();
      if (!v) { $('otp').focus(); return; }
      send({ t: 'answerSecondFactor', code: v });
    });
    $('form-db').addEventListener('submit', (e) => {
      e.preventDefault();
      const c = $('db-choices').querySelector('input:checked');
      if (c) send({ t: 'answerDatabase', id: Number(c.value) });
    });
    document.querySelectorAll('[data-cancel]').forEach((b) => b.addEventListener('click', cancelEnrol));
    $('mode-open').addEventListener('click', openModeDialog);
    wireModeDialog();
  }

  // ---- Mode dialog ----

  function gatewayChecked() { return $('mode-gateway').checked; }

  function openModeDialog() {
    $('mode-self').checked = setup.mode === 'self';
    $('mode-gateway').checked = setup.mode === 'gateway';
    const list = $('networks-list');
    list.textContent = '';
    const nets = view && Array.isArray(view.networks) ? view.networks : [];
    for (const n of nets) {
      const row = el('label', 'network');
      const box = el('input');
      box.type = 'checkbox';
      box.value = n.cidr;
      box.checked = setup.networks ? setup.networks.includes(n.cidr) : !!n.preselected;
      box.addEventListener('change', () => show($('networks-error'), false));
      row.appendChild(box);
      row.appendChild(el('span', 'mono', n.cidr));
      const prefix = n.cidr + ' · ';
      row.appendChild(el('span', 'hint', String(n.label).startsWith(prefix) ? n.label.slice(prefix.length) : ''));
      list.appendChild(row);
    }
    show($('networks-none'), nets.length === 0);
    show($('networks-error'), false);
    $('networks').disabled = !gatewayChecked();
    $('mode-dialog').showModal();
  }

  function wireModeDialog() {
    for (const id of ['mode-self', 'mode-gateway']) {
      $(id).addEventListener('change', () => {
        $('networks').disabled = !gatewayChecked();
        show($('networks-error'), false);
      });
    }
    $('mode-form').addEventListener('submit', (e) => {
      e.preventDefault();
      if (gatewayChecked()) {
        const ticked = Array.from($('networks-list').querySelectorAll('input:checked')).map((b) => b.value);
        if (ticked.length === 0) { show($('networks-error'), true); return; }
        setup = { mode: 'gateway', networks: ticked };
      } else {
        setup = { mode: 'self', networks: setup.networks };
      }
      $('mode-summary').textContent = modeSummary();
      $('mode-dialog').close();
    });
    $('mode-cancel').addEventListener('click', () => $('mode-dialog').close());
  }

  // ---- Removal ----

  function askRemove(l) {
    const text = l.revoked ? l.remove_confirm : l.remove_confirm + '\n\n' + t('link.remove.uac');
    ask({ title: t('link.remove'), ok: t('link.remove'), cancel: t('common.cancel'), danger: true, text }, (ok) => {
      if (!ok) return;
      removing = true;
      removingAgent = l.agent_id;
      show($('link-done'), false);
      send({ t: l.revoked ? 'removeLink' : 'removeAdmin', agent: l.agent_id });
      document.querySelectorAll('#binding-list .remove').forEach((b) => { b.disabled = true; });
      showLinkForms();
    });
  }

  function endRemoval(e) {
    removing = false;
    const done = $('link-done');
    done.dataset.kind = e.ok ? 'ok' : 'bad';
    show(done, !!e.message);
    $('link-done-message').textContent = e.message || '';
    $('link-done-detail').textContent = e.detail || '';
    document.querySelectorAll('#binding-list .remove').forEach((b) => {
      b.disabled = enrolBusy || (e.ok && b.dataset.agent === removingAgent);
    });
    removingAgent = '';
    showLinkForms();
    focusOwed = true;
    focusAgent = '';
    focusAfterRows();
  }

  function focusAfterRows() {
    if (!focusOwed) return;
    const buttons = Array.from(document.querySelectorAll('#binding-list .remove')).filter((b) => !b.disabled);
    const target = (focusAgent && buttons.find((b) => b.dataset.agent === focusAgent)) || buttons[0] || $('add-open');
    const a = document.activeElement;
    if (!a || a === document.body || a.disabled) {
      if (target && !target.disabled && target.offsetParent !== null) target.focus({ preventScroll: true });
    }
    if (document.activeElement && document.activeElement !== document.body) focusOwed = false;
  }

  // ---- Height and first paint ----

  // Each tab's own height, laid out out of the flow at the shown panel's width (the shown panel's
  // box is stretched to the window, so its scroll height would never drop below it). Tunnel rows
  // past STATUS_ROWS and links past the second do not count: those tabs scroll instead. The
  // three panels are laid out together, so the page is laid out once for all of them.
  function naturalHeights() {
    const shown = $('panel-' + currentTab);
    const width = shown.clientWidth || document.documentElement.clientWidth;
    const hidden = [];
    const hide = (e) => { if (e.style.display !== 'none') { hidden.push(e); e.style.display = 'none'; } };
    $('panel-status').querySelectorAll('.tunnels').forEach((ul) => {
      Array.from(ul.children).slice(STATUS_ROWS).forEach(hide);
    });
    Array.from($('binding-list').children).slice(2).forEach(hide);
    const panels = MAIN_TABS.map((n) => $('panel-' + n));
    const wasHidden = panels.map((p) => p.hidden);
    for (const p of panels) {
      p.hidden = false;
      p.style.position = 'absolute';
      p.style.visibility = 'hidden';
      p.style.width = width + 'px';
      p.style.height = 'auto';
    }
    const heights = panels.map((p) => p.scrollHeight);
    panels.forEach((p, i) => {
      p.style.position = p.style.visibility = p.style.width = p.style.height = '';
      p.hidden = wasHidden[i];
    });
    for (const e of hidden) e.style.display = '';
    return heights;
  }

  // The styles that lay a closed sheet out invisibly for its measurement. They are put back through
  // the style object: the page's content security policy refuses a style attribute set as text.
  const SHEET_HIDING = [['display', 'flex'], ['flex-direction', 'column'], ['position', 'absolute'],
    ['top', '0'], ['left', '0'], ['visibility', 'hidden']];

  function measureSheet() {
    const dlg = $('link-dialog');
    const body = dlg.querySelector('.sheet-body');
    const head = dlg.querySelector('.sheet-head');
    const link = $('link');
    const row = $('enrol-outcome');
    const live = row.querySelector('.outcome-text');
    const forms = ['account', 'code', '2fa', 'db'].map((n) => $('form-' + n));
    const subtabs = dlg.querySelector('.subtabs');
    const kept = {
      focus: dlg.open && dlg.contains(document.activeElement) ? document.activeElement : null,
      style: SHEET_HIDING.map(([p]) => [p, dlg.style.getPropertyValue(p), dlg.style.getPropertyPriority(p)]),
      title: $('form-title').textContent,
      scroll: body.scrollTop,
      live: live.getAttribute('aria-live'),
      forms: forms.map((f) => f.hidden),
      subtabs: subtabs.hidden,
      rowHidden: row.hidden,
      kind: row.dataset.kind,
      message: $('enrol-message').textContent,
      detail: $('enrol-detail').textContent,
      cancelHidden: $('enrol-cancel').hidden,
      busy: link.classList.contains('busy'),
    };
    if (!dlg.open) for (const [p, v] of SHEET_HIDING) dlg.style.setProperty(p, v);
    document.documentElement.style.setProperty('--sheet-body', 'auto');
    link.classList.remove('busy');
    let tallestForm = 0;
    for (const [name, tabs] of [['account', true], ['code', true], ['2fa', false]]) {
      forms.forEach((f) => { f.hidden = f.id !== 'form-' + name; });
      subtabs.hidden = !tabs;
      tallestForm = Math.max(tallestForm, link.getBoundingClientRect().height);
    }
    live.setAttribute('aria-live', 'off');
    row.hidden = false;
    row.dataset.kind = 'busy';
    $('enrol-detail').textContent = '';
    $('enrol-message').textContent = t('oauth.browser') || t('enrol.elevating') || '\u00a0';
    $('enrol-cancel').hidden = false;
    let tallestRow = row.getBoundingClientRect().height;
    row.dataset.kind = 'bad';
    $('enrol-cancel').hidden = true;
    $('enrol-message').textContent = '';
    // Every error text laid out at once in copies of the row, so the dialog is laid out once
    // for all of them instead of once per text.
    const trial = el('div');
    trial.setAttribute('aria-hidden', 'true');
    for (const key of Object.keys(strings)) {
      if (!key.startsWith('err.')) continue;
      const copy = row.cloneNode(true);
      copy.removeAttribute('id');
      copy.querySelectorAll('[id]').forEach((e) => e.removeAttribute('id'));
      copy.querySelector('.outcome-message').textContent = strings[key].split('{0}').join(ERROR_FILLER);
      trial.appendChild(copy);
    }
    row.after(trial);
    for (const copy of trial.children) tallestRow = Math.max(tallestRow, copy.getBoundingClientRect().height);
    trial.remove();
    const bodyHeight = Math.ceil(tallestForm + tallestRow + SHEET_GAP);
    let headHeight = 0;
    for (const key of ['link.heading', 'link.add.heading']) {
      $('form-title').textContent = t(key) || kept.title;
      headHeight = Math.max(headHeight, head.getBoundingClientRect().height);
    }
    const cs = getComputedStyle(body);
    const pad = parseFloat(cs.paddingTop) + parseFloat(cs.paddingBottom);

    for (const [p, v, priority] of kept.style) {
      if (v) dlg.style.setProperty(p, v, priority); else dlg.style.removeProperty(p);
    }
    $('form-title').textContent = kept.title;
    if (kept.live === null) live.removeAttribute('aria-live'); else live.setAttribute('aria-live', kept.live);
    forms.forEach((f, i) => { f.hidden = kept.forms[i]; });
    subtabs.hidden = kept.subtabs;
    row.hidden = kept.rowHidden;
    if (kept.kind === undefined) delete row.dataset.kind; else row.dataset.kind = kept.kind;
    $('enrol-message').textContent = kept.message;
    $('enrol-detail').textContent = kept.detail;
    $('enrol-cancel').hidden = kept.cancelHidden;
    link.classList.toggle('busy', kept.busy);
    document.documentElement.style.setProperty('--sheet-body', (bodyHeight + pad) + 'px');
    body.scrollTop = kept.scroll;
    if (kept.focus) kept.focus.focus({ preventScroll: true });
    return Math.ceil(headHeight + bodyHeight + pad + 2 + SHEET_RIM);
  }

  function fitWindow() {
    if (window.innerWidth === 0 || window.innerHeight === 0) return;
    const top = document.querySelector('.top').getBoundingClientRect().height;
    const bar = $('svc-bar');
    const foot = document.querySelector('.foot').getBoundingClientRect().height +
      (bar.hidden ? 0 : bar.getBoundingClientRect().height);
    let which = 'status';
    let tallest = -1;
    naturalHeights().forEach((h, i) => {
      if (h > tallest) { tallest = h; which = MAIN_TABS[i]; }
    });
    const sheet = measureSheet();
    const need = Math.ceil(Math.max(top + tallest + foot, sheet));
    const dpr = window.devicePixelRatio || 1;
    if (Math.abs(need - lastFit) > 1 || dpr !== lastDpr) {
      lastFit = need;
      lastDpr = dpr;
      send({ t: 'fitHeight', h: need, dpr, why: `tallest=${which} ${tallest}, top ${top}, foot ${foot}, sheet ${sheet}, dpr ${dpr}, css ${window.innerWidth}x${window.innerHeight}` });
    }
  }

  function sendPainted() {
    if (paintedSent) return;
    paintedSent = true;
    send({ t: 'painted' });
  }

  function framesThenPainted() {
    if (paintedSent) return;
    requestAnimationFrame(() => requestAnimationFrame(sendPainted));
  }

  function onResize() {
    if (waitResizeForPaint) { waitResizeForPaint = false; framesThenPainted(); }
    if (!fitReady) return;
    const dpr = window.devicePixelRatio || 1;
    if (lastFit && Math.abs(window.innerHeight - lastFit) <= 1 && dpr === lastDpr) return;
    lastFit = 0;
    fitWindow();
  }

  function watchScale() {
    const d = window.devicePixelRatio || 1;
    const mq = window.matchMedia(`(resolution: ${d}dppx), (-webkit-device-pixel-ratio: ${d})`);
    const changed = () => {
      mq.removeEventListener('change', changed);
      lastFit = 0;
      fitWindow();
      watchScale();
    };
    mq.addEventListener('change', changed);
  }

  // ---- Boot ----

  function wire() {
    wireTabs();
    wireLangs();
    wireModal();
    wireSwitches();
    wireLink();
    $('all-dbs').addEventListener('click', () => $('dbs-dialog').showModal());
    $('dbs-close').addEventListener('click', () => $('dbs-dialog').close());
    $('open-portal').addEventListener('click', () => send({ t: 'openPortal' }));
    $('open-logs').addEventListener('click', () => send({ t: 'openLogs' }));
    document.addEventListener('contextmenu', (e) => {
      const tag = e.target && e.target.tagName;
      if (tag !== 'INPUT' && tag !== 'TEXTAREA') e.preventDefault();
    });
    window.addEventListener('resize', onResize);
  }

  window.ZL = { receive };

  // Marks for the browser's performance timeline: where the boot starts, when the first state is
  // in, and when the boot measurement is done.
  performance.mark('zz-boot');
  wire();
  const boot = $('boot');
  if (boot) {
    let b = null;
    try { b = JSON.parse(boot.textContent); } catch (e) { b = null; }
    if (b && typeof b === 'object') {
      buildLangs(b.languages);
      receive({ type: 'strings', lang: b.lang, strings: b.strings });
      receive({ type: 'view', view: b.view });
      receive({ type: 'tab', tab: b.tab });
    }
  }
  performance.mark('zz-state');
  send({ t: 'ready' });
  fitReady = true;
  fitWindow();
  performance.mark('zz-fit');
  if (lastFit && Math.abs(lastFit - window.innerHeight) > 1) waitResizeForPaint = true;
  else framesThenPainted();
  setTimeout(sendPainted, 300);
  watchScale();
})();
