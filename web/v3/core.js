// The dashboard of Veltrano, shared ground of its scripts. The page is a set of plain scripts (the desktop
// window opens it from a file URI, where module scripts may be refused), loaded in order by index.html:
// core, transport, one script per panel, and app.js last, which wires them and starts the session.
// Each script adds its part to the one namespace `window.Veltrano`.
'use strict';

window.Veltrano = (function () {
  const V = {};

  V.REFRESH_MS = 1500;         // pause between the end of one snapshot and the start of the next
  V.TICK_REFRESH_MS = 500;     // a terminal's tick refreshes no sooner than this after the last refresh began
  V.SETTINGS_EVERY = 6;        // money-management figures follow the equity every this many refreshes
  V.LOG_LIMIT = 300;           // lines kept on the page
  V.TIMEFRAMES = ['M1', 'M5', 'M15', 'M30', 'H1', 'H4', 'D1'];

  const $ = (id) => document.getElementById(id);

  function text(el, value) {
    if (typeof el === 'string') el = $(el);
    if (el) el.textContent = value == null ? '' : String(value);
  }

  function isNum(v) { return typeof v === 'number' && Number.isFinite(v); }

  // One number format on the page: French, a space between thousands and a decimal comma.
  function num(v, decimals) {
    if (!isNum(v)) return '-';
    const d = Math.max(0, Math.min(10, decimals == null ? 2 : decimals));
    return v.toLocaleString('fr-FR', { minimumFractionDigits: d, maximumFractionDigits: d }).replace(/[\u202f\u00a0]/g, ' ');
  }

  // Money always carries its currency: the account's once known.
  function money(v, currency) {
    if (!isNum(v)) return '-';
    return num(v, 2) + ' ' + (currency || V.state.currency || 'USD');
  }

  // Decimals of the shortest text of each value, the most of them (at most 8): what a broker's prices
  // show of the symbol's digits.
  function decimalsIn(values) {
    let most = 0;
    for (const v of values) {
      if (!isNum(v) || v === 0) continue;
      const m = /\.(\d+)$/.exec(String(Number(v.toFixed(8))));
      if (m) most = Math.max(most, m[1].length);
    }
    return most;
  }

  // A symbol's digits, learnt from its candles (see the chart); for a symbol not yet drawn, from the
  // value itself.
  function digitsOf(symbol, values) {
    const known = symbol && V.state.digits[symbol];
    if (isNum(known)) return known;
    return decimalsIn(values || []);
  }

  function price(v, symbol) {
    if (!isNum(v) || v === 0) return '-';
    return num(v, digitsOf(symbol, [v]));
  }

  // A level as an input shows it: no grouping, so that it reads back as typed.
  function priceInput(v, symbol) {
    if (!isNum(v) || v === 0) return '0';
    return v.toFixed(digitsOf(symbol, [v])).replace('.', ',');
  }

  function level(v, symbol) { return isNum(v) && v !== 0 ? price(v, symbol) : 'aucun'; }

  function percent(v) { return isNum(v) ? num(v, 2) + ' %' : '-'; }

  // Volumes in lots, with the decimals they need (at least two).
  function lots(v) { return isNum(v) ? num(v, Math.max(2, decimalsIn([v]))) : '-'; }

  function showMsg(id, message, kind) {
    const el = $(id);
    if (!el) return;
    el.textContent = message || '';
    el.className = el.className.replace(/\bmsg-(ok|error|info|running)\b/g, '').trim();
    if (message) el.classList.add('msg-' + (kind || 'info'));
  }

  function errorText(e) { return (e && e.message) || String(e); }

  // Runs one user action with its button disabled and its answer shown next to it.
  async function act(button, runningText, work) {
    const original = button.textContent;
    // A disabled button drops the focus; a keyboard user gets it back on the same button afterwards.
    const hadFocus = document.activeElement === button;
    button.disabled = true;
    button.classList.add('is-running');
    if (runningText) button.textContent = runningText;
    try {
      await work();
    } finally {
      button.disabled = false;
      button.classList.remove('is-running');
      if (runningText) button.textContent = original;
      if (hadFocus && button.isConnected && document.activeElement === document.body) button.focus();
    }
  }

  function banner(message) {
    const el = $('banner');
    el.hidden = !message;
    el.textContent = message || '';
  }

  // The state a user must not miss, one line each at the top of the page: set with a message, removed
  // with none. `action` adds a button ({label, run}).
  function setBanner(key, message, kind, action) {
    const box = $('banners');
    let item = box.querySelector('[data-banner="' + key + '"]');
    if (!message) {
      if (item) item.remove();
      return;
    }
    if (!item) {
      item = document.createElement('div');
      item.dataset.banner = key;
      item.setAttribute('role', 'alert');
      const body = document.createElement('span');
      body.className = 'banner-text';
      item.appendChild(body);
      box.appendChild(item);
    }
    item.className = 'banner-item banner-' + (kind || 'error');
    const body = item.querySelector('.banner-text');
    if (body.textContent !== message) body.textContent = message;
    let button = item.querySelector('button');
    if (action && !button) {
      button = document.createElement('button');
      button.type = 'button';
      button.className = 'btn btn-sm btn-ghost';
      item.appendChild(button);
    }
    if (button && !action) button.remove();
    if (action) {
      button.textContent = action.label;
      button.onclick = action.run;
    }
  }

  // A modal question before an action with money at stake. Resolves true when the user confirms; Escape,
  // "Annuler" or a click beside the box cancel. `rows` are [label, value] pairs shown as a list.
  function confirmAction({ title, rows, note, confirmLabel, danger }) {
    return new Promise((resolve) => {
      const previous = document.activeElement;
      const back = document.createElement('div');
      back.className = 'modal-back';
      const box = document.createElement('div');
      box.className = 'modal panel';
      box.setAttribute('role', 'dialog');
      box.setAttribute('aria-modal', 'true');
      box.setAttribute('aria-labelledby', 'modal-title');
      const head = document.createElement('h2');
      head.id = 'modal-title';
      head.textContent = title;
      box.appendChild(head);
      if (rows && rows.length) {
        const dl = document.createElement('dl');
        dl.className = 'kv modal-rows';
        for (const [label, value] of rows) {
          const dt = document.createElement('dt');
          dt.textContent = label;
          const dd = document.createElement('dd');
          dd.textContent = value;
          dl.append(dt, dd);
        }
        box.appendChild(dl);
      }
      if (note) {
        const p = document.createElement('p');
        p.className = 'hint muted';
        p.textContent = note;
        box.appendChild(p);
      }
      const actions = document.createElement('div');
      actions.className = 'modal-actions';
      const cancel = document.createElement('button');
      cancel.type = 'button';
      cancel.className = 'btn btn-ghost';
      cancel.textContent = 'Annuler';
      const ok = document.createElement('button');
      ok.type = 'button';
      ok.className = 'btn ' + (danger ? 'btn-danger' : 'btn-primary');
      ok.textContent = confirmLabel || 'Confirmer';
      // Without a confirm label the box only informs: one button closes it.
      if (confirmLabel === null) cancel.textContent = 'Fermer';
      actions.append(cancel);
      if (confirmLabel !== null) actions.append(ok);
      box.appendChild(actions);
      back.appendChild(box);

      function done(answer) {
        document.removeEventListener('keydown', onKey, true);
        back.remove();
        if (previous && typeof previous.focus === 'function') previous.focus();
        resolve(answer);
      }
      function onKey(e) {
        // A held Enter (the one that opened this box) never confirms it.
        if (e.key === 'Enter' && e.repeat) { e.preventDefault(); e.stopPropagation(); return; }
        if (e.key === 'Escape') { e.preventDefault(); done(false); return; }
        if (e.key === 'Tab') {
          e.preventDefault();
          if (confirmLabel !== null) (document.activeElement === ok ? cancel : ok).focus();
        }
      }
      cancel.addEventListener('click', () => done(false));
      ok.addEventListener('click', () => done(true));
      back.addEventListener('mousedown', (e) => { if (e.target === back) done(false); });
      document.addEventListener('keydown', onKey, true);
      document.body.appendChild(back);
      // The focus starts on "Annuler": a second Enter never sends what the first one opened.
      cancel.focus();
    });
  }

  function parseNumber(raw) {
    const s = String(raw).replace(/[\s\u00a0\u202f]/g, '').replace(',', '.');
    if (s === '') return 0;
    if (!/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(s)) return null;
    const v = Number(s);
    return Number.isFinite(v) ? v : null;
  }

  // The page's times: the browser's zone or UTC, the user's choice (kept in this browser), named once
  // in the header. `fields` gives a moment's wall-clock fields in that zone; `offset` how far that zone
  // is from UTC at a moment, in seconds (the charts draw times as UTC).
  const TZ_KEY = 'veltrano-time-zone';
  const zone = {
    utc: (() => { try { return localStorage.getItem(TZ_KEY) === 'utc'; } catch (e) { return false; } })(),
    set(utc) {
      zone.utc = !!utc;
      try { localStorage.setItem(TZ_KEY, zone.utc ? 'utc' : 'local'); } catch (e) { /* storage disabled */ }
    },
    offset(t) { return zone.utc ? 0 : -new Date(t * 1000).getTimezoneOffset() * 60; },
    fields(d) {
      return zone.utc
        ? { day: d.getUTCDate(), month: d.getUTCMonth() + 1, h: d.getUTCHours(), m: d.getUTCMinutes(), s: d.getUTCSeconds() }
        : { day: d.getDate(), month: d.getMonth() + 1, h: d.getHours(), m: d.getMinutes(), s: d.getSeconds() };
    },
    label() {
      if (zone.utc) return 'UTC';
      const minutes = -new Date().getTimezoneOffset();
      const sign = minutes < 0 ? '-' : '+';
      const a = Math.abs(minutes);
      return 'UTC' + sign + String(Math.floor(a / 60)).padStart(2, '0') + ':' + String(a % 60).padStart(2, '0');
    },
  };

  function formatTime(iso) {
    if (!iso) return '-';
    const d = new Date(iso);
    if (Number.isNaN(d.getTime())) return iso;
    const pad = (n) => String(n).padStart(2, '0');
    const f = zone.fields(d);
    return pad(f.day) + '/' + pad(f.month) + ' ' + pad(f.h) + ':' + pad(f.m) + ':' + pad(f.s);
  }

  // What every panel reads and the session scripts write.
  V.state = {
    connected: false,
    platform: '',
    symbols: [],
    symbol: '',
    timeframe: 'M5',
    side: 'BUY',
    autoTrade: false,
    refreshTimer: null,
    refreshing: false,
    refreshAgain: false,
    refreshCount: 0,
    chartKey: '',
    sessionId: 0,   // bumps on every connect/disconnect so late answers of an old session are dropped
    currency: '',   // the account's, for every money figure
    digits: {},     // symbol -> decimals of its prices, learnt from its candles
    emergency: {},  // ticket -> level of the emergency stop the protection placed, from the journal
    oneClick: false, // orders and closes without the confirmation step, only when the user asks
  };

  Object.assign(V, {
    $, text, isNum, num, money, decimalsIn, digitsOf, price, priceInput, level, percent, lots, showMsg, errorText, act,
    banner, setBanner, confirmAction, parseNumber, formatTime, zone,
  });
  return V;
})();
