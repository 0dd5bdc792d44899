// The dashboard of Veltrano, shared ground of its scripts. The page is a set of plain scripts (the desktop
// window opens it from a file URI, where module scripts may be refused), loaded in order by index.html:
// core, transport, one script per panel, and app.js last, which wires them and starts the session.
// Each script adds its part to the one namespace `window.Veltrano`.
'use strict';

window.Veltrano = (function () {
  const V = {};

  V.REFRESH_MS = 1500;         // pause between the end of one snapshot and the start of the next
  V.SETTINGS_EVERY = 6;        // money-management figures follow the equity every this many refreshes
  V.LOG_LIMIT = 300;           // lines kept on the page
  V.TIMEFRAMES = ['M1', 'M5', 'M15', 'M30', 'H1', 'H4', 'D1'];

  const $ = (id) => document.getElementById(id);

  function text(el, value) {
    if (typeof el === 'string') el = $(el);
    if (el) el.textContent = value == null ? '' : String(value);
  }

  function isNum(v) { return typeof v === 'number' && Number.isFinite(v); }

  function money(v) {
    if (!isNum(v)) return '-';
    return v.toLocaleString('fr-FR', { minimumFractionDigits: 2, maximumFractionDigits: 2 }).replace(/\u202f|\u00a0/g, ' ');
  }

  // Prices keep about eight significant digits: 412345.67, 2345.6712, 1.08345.
  function price(v) {
    if (!isNum(v)) return '-';
    if (v === 0) return '-';
    const whole = Math.max(1, Math.floor(Math.log10(Math.abs(v))) + 1);
    const decimals = Math.min(5, Math.max(2, 8 - whole));
    return String(Number(v.toFixed(decimals)));
  }

  function level(v) { return isNum(v) && v !== 0 ? price(v) : 'aucun'; }

  function percent(v) { return isNum(v) ? money(v) + ' %' : '-'; }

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
    button.disabled = true;
    button.classList.add('is-running');
    if (runningText) button.textContent = runningText;
    try {
      await work();
    } finally {
      button.disabled = false;
      button.classList.remove('is-running');
      if (runningText) button.textContent = original;
    }
  }

  function banner(message) {
    const el = $('banner');
    el.hidden = !message;
    el.textContent = message || '';
  }

  function parseNumber(raw) {
    const s = String(raw).trim().replace(',', '.');
    if (s === '') return 0;
    if (!/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(s)) return null;
    const v = Number(s);
    return Number.isFinite(v) ? v : null;
  }

  function formatTime(iso) {
    if (!iso) return '-';
    const d = new Date(iso);
    if (Number.isNaN(d.getTime())) return iso;
    const pad = (n) => String(n).padStart(2, '0');
    return pad(d.getDate()) + '/' + pad(d.getMonth() + 1) + ' ' + pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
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
  };

  Object.assign(V, { $, text, isNum, money, price, level, percent, showMsg, errorText, act, banner, parseNumber, formatTime });
  return V;
})();
