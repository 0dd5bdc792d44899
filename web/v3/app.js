// The dashboard of Veltrano. Every action goes through one API object, whichever way the page was opened:
// inside the desktop window the calls travel as WebKit script messages; in a browser they are POSTed to the
// local server with the run's token (taken from the address fragment, never sent as a cookie).
'use strict';

(function () {
  const REFRESH_MS = 1500;         // pause between the end of one snapshot and the start of the next
  const SETTINGS_EVERY = 6;        // money-management figures follow the equity every this many refreshes
  const LOG_LIMIT = 300;           // lines kept on the page
  const TIMEFRAMES = ['M1', 'M5', 'M15', 'M30', 'H1', 'H4', 'D1'];

  // ---------------------------------------------------------------- transport

  class ApiError extends Error {}

  function webkitTransport(handler) {
    const pending = new Map();
    let next = 1;
    // The window host answers each message by calling this with the message's id and {ok, result|error}.
    window.__veltranoReply = function (id, reply) {
      const entry = pending.get(id);
      if (!entry) return;
      pending.delete(id);
      if (reply && reply.ok) entry.resolve(reply.result);
      else entry.reject(new ApiError((reply && reply.error) || 'Appel refuse'));
    };
    return function call(name, args) {
      return new Promise((resolve, reject) => {
        const id = next++;
        pending.set(id, { resolve, reject });
        try {
          handler.postMessage(JSON.stringify({ id, name, args }));
        } catch (e) {
          pending.delete(id);
          reject(new ApiError('Fenetre indisponible: ' + e.message));
        }
      });
    };
  }

  function readToken() {
    const match = /(?:^#|&)token=([0-9a-fA-F]+)/.exec(window.location.hash || '');
    if (match) {
      try { sessionStorage.setItem('veltrano-token', match[1]); } catch (e) { /* storage disabled */ }
      // Keep the token out of the address bar once read; a reload finds it in the session storage.
      try { history.replaceState(null, '', window.location.pathname + window.location.search); } catch (e) { /* ignore */ }
      return match[1];
    }
    try { return sessionStorage.getItem('veltrano-token') || ''; } catch (e) { return ''; }
  }

  function httpTransport() {
    const token = readToken();
    return async function call(name, args) {
      let response;
      try {
        response = await fetch('/api/' + encodeURIComponent(name), {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Veltrano-Token': token },
          body: JSON.stringify({ args }),
          cache: 'no-store',
        });
      } catch (e) {
        throw new ApiError('Serveur Veltrano injoignable');
      }
      let body = null;
      try { body = await response.json(); } catch (e) { body = null; }
      if (body && body.ok === true) return body.result;
      if (body && typeof body.error === 'string') throw new ApiError(body.error);
      if (response.status === 401 || response.status === 403) {
        throw new ApiError('Acces refuse: ouvrez l\'adresse complete affichee par veltrano --serve');
      }
      throw new ApiError('Reponse invalide du serveur (HTTP ' + response.status + ')');
    };
  }

  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.veltrano;
  const transportCall = handler ? webkitTransport(handler) : httpTransport();

  // Counts running calls for the busy indicator; `label` names the long ones.
  const running = new Map();
  let runSeq = 0;
  function api(name, args, label) {
    const key = ++runSeq;
    if (label) running.set(key, label);
    updateBusy();
    return transportCall(name, args || []).finally(() => {
      running.delete(key);
      updateBusy();
    });
  }
  // Panels kept in scripts of their own (tester.js) call the API through here.
  window.Veltrano = Object.assign(window.Veltrano || {}, { api });

  // ---------------------------------------------------------------- helpers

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

  function updateBusy() {
    const labels = Array.from(running.values());
    const busy = $('busy');
    busy.hidden = labels.length === 0;
    text('busy-text', labels.length ? labels[labels.length - 1] : '');
  }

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

  // ---------------------------------------------------------------- state

  const state = {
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

  // ---------------------------------------------------------------- views

  function showView(name) {
    $('view-loading').hidden = name !== 'loading';
    $('view-login').hidden = name !== 'login';
    $('view-dashboard').hidden = name !== 'dashboard';
    $('session-actions').hidden = name !== 'dashboard';
    if (name === 'dashboard') chart.resize();
  }

  function setConnectedBadge(connected, detail) {
    const badge = $('conn-badge');
    badge.textContent = connected ? 'Connecte' : 'Deconnecte';
    badge.className = 'badge ' + (connected ? 'badge-on' : 'badge-off');
    text('conn-detail', detail || '');
  }

  function accountDetail(platform, account) {
    const parts = [platform];
    if (account && account.login) parts.push('#' + account.login);
    if (account && account.server) parts.push(account.server);
    if (account && account.company) parts.push(account.company);
    if (account && account.currency) parts.push(account.currency);
    if (account && account.leverage) parts.push('1:' + account.leverage);
    return parts.filter(Boolean).join(' | ');
  }

  function enterDashboard(result) {
    state.connected = true;
    state.sessionId++;
    state.platform = result.platform || '';
    state.symbols = Array.isArray(result.symbols) ? result.symbols.slice() : [];
    state.symbol = '';
    state.chartKey = '';
    state.refreshCount = 0;
    fillSymbols();
    setConnectedBadge(true, accountDetail(state.platform, result.account));
    clearDashboard();
    if (result.message) pushLog([result.message]);
    if (result.auto_status) renderAuto(result.auto_status);
    showView('dashboard');
    loadSettings();
    loadIntegrations();
    scheduleRefresh(0);
  }

  function enterLogin(message, kind) {
    state.connected = false;
    state.sessionId++;
    stopRefresh();
    setConnectedBadge(false, '');
    showView('login');
    showMsg('connect-msg', message || '', kind || 'info');
  }

  function clearDashboard() {
    ['v-balance', 'v-equity', 'v-margin-free', 'v-margin-level', 'p-net', 'p-winrate', 'p-pf', 'p-dd', 'p-roi', 'p-trades']
      .forEach((id) => text(id, '-'));
    $('positions-body').textContent = '';
    rows.clear();
    $('positions-empty').hidden = false;
    text('positions-count', '');
    ['positions-msg', 'order-msg', 'signal-msg', 'analysis-msg', 'scan-msg', 'auto-msg', 'mm-msg', 'refresh-msg']
      .forEach((id) => showMsg(id, ''));
    $('analysis-body').hidden = true;
    $('analysis-empty').hidden = false;
    $('scan-table').hidden = true;
    $('scan-empty').hidden = false;
    $('scan-body').textContent = '';
    chart.clear();
  }

  function fillSymbols() {
    const select = $('symbol-select');
    select.textContent = '';
    if (state.symbols.length === 0) {
      const option = document.createElement('option');
      option.value = '';
      option.textContent = '(symbole par defaut)';
      select.appendChild(option);
    }
    for (const name of state.symbols) {
      const option = document.createElement('option');
      option.value = name;
      option.textContent = name;
      select.appendChild(option);
    }
  }

  function selectSymbol(name) {
    if (!name) return;
    const select = $('symbol-select');
    if (!Array.from(select.options).some((o) => o.value === name)) {
      const option = document.createElement('option');
      option.value = name;
      option.textContent = name;
      select.appendChild(option);
    }
    select.value = name;
    state.symbol = name;
    text('ticket-symbol', name);
  }

  // ---------------------------------------------------------------- chart

  const chart = (function () {
    const container = $('chart');
    const lib = window.LightweightCharts;
    let api = null;
    let series = null;
    if (lib && typeof lib.createChart === 'function') {
      try {
        api = lib.createChart(container, {
          autoSize: true,
          // Pinned: a process started under the C locale hands the page a language tag that Intl refuses.
          localization: { locale: 'fr-FR' },
          layout: {
            background: { type: lib.ColorType ? lib.ColorType.Solid : 'solid', color: '#071327' },
            textColor: '#b9c6dc',
            fontFamily: 'DejaVu Sans, Liberation Sans, Arial, sans-serif',
            attributionLogo: false,
          },
          grid: { vertLines: { color: '#10203a' }, horzLines: { color: '#10203a' } },
          rightPriceScale: { borderColor: '#1c2d4a' },
          timeScale: { borderColor: '#1c2d4a', timeVisible: true, secondsVisible: false },
          crosshair: { mode: 0 },
        });
        const options = {
          upColor: '#1fc77e', downColor: '#f0506e', borderVisible: false,
          wickUpColor: '#1fc77e', wickDownColor: '#f0506e',
        };
        series = lib.CandlestickSeries && api.addSeries
          ? api.addSeries(lib.CandlestickSeries, options)
          : api.addCandlestickSeries(options);
      } catch (e) {
        api = null;
        series = null;
      }
    }
    // The first candles of a symbol are fitted to the width once the chart has one: data set while the
    // dashboard was still hidden would otherwise stay squeezed at the right edge.
    let fitPending = false;
    function fitWhenSized() {
      if (!api || !fitPending || container.clientWidth === 0) return;
      fitPending = false;
      requestAnimationFrame(() => api.timeScale().fitContent());
    }
    if (series && typeof ResizeObserver === 'function') new ResizeObserver(fitWhenSized).observe(container);
    if (!series) {
      container.classList.add('chart-missing');
      container.textContent = 'Bibliotheque de graphique absente (lancez scripts/setup)';
    }

    function toBars(candles) {
      const bars = [];
      let last = -Infinity;
      for (const c of candles) {
        if (!c || !isNum(c.time) || c.time <= last) continue;  // the library wants strictly rising times
        last = c.time;
        bars.push({ time: c.time, open: c.open, high: c.high, low: c.low, close: c.close });
      }
      return bars;
    }

    return {
      ready: !!series,
      setCandles(candles, key) {
        const list = Array.isArray(candles) ? candles : [];
        $('chart-empty').hidden = list.length > 0;
        const lastClose = list.length ? list[list.length - 1].close : null;
        text('chart-info', list.length ? list.length + ' bougies | dernier ' + price(lastClose) : '');
        container.dataset.bars = String(list.length);
        if (!series) return;
        series.setData(toBars(list));
        if (key !== state.chartKey) {
          state.chartKey = key;
          fitPending = true;
        }
        fitWhenSized();
      },
      clear() {
        container.dataset.bars = '0';
        text('chart-info', '');
        if (series) series.setData([]);
      },
      resize() { /* autoSize follows the container */ },
    };
  })();

  // ---------------------------------------------------------------- refresh

  function stopRefresh() {
    if (state.refreshTimer) clearTimeout(state.refreshTimer);
    state.refreshTimer = null;
  }

  function scheduleRefresh(delay) {
    stopRefresh();
    if (!state.connected) return;
    state.refreshTimer = setTimeout(refresh, delay);
  }

  // Asks for a refresh now; when one is already running, one more follows it instead of a second in parallel.
  function refreshSoon() {
    if (!state.connected) return;
    if (state.refreshing) state.refreshAgain = true;
    else scheduleRefresh(0);
  }

  async function refresh() {
    state.refreshTimer = null;
    if (!state.connected) return;
    if (state.refreshing) {
      state.refreshAgain = true;
      return;
    }
    state.refreshing = true;
    state.refreshAgain = false;
    const session = state.sessionId;
    const symbol = state.symbol;
    const timeframe = state.timeframe;
    try {
      const snap = await api('snapshot', [symbol, timeframe]);
      if (session !== state.sessionId) return;
      if (!snap || snap.connected !== true) {
        enterLogin((snap && snap.message) || 'Compte deconnecte', 'error');
        return;
      }
      renderSnapshot(snap, timeframe);
      showMsg('refresh-msg', '');
      state.refreshCount++;
      if (state.refreshCount % SETTINGS_EVERY === 0) loadSettings(true);
    } catch (e) {
      if (session === state.sessionId) showMsg('refresh-msg', 'Rafraichissement impossible: ' + errorText(e), 'error');
    } finally {
      state.refreshing = false;
      // A refresh asked for meanwhile, or a new session started while this one ran, goes at once.
      if (state.connected) scheduleRefresh(state.refreshAgain || session !== state.sessionId ? 0 : REFRESH_MS);
    }
  }

  function renderSnapshot(snap, timeframe) {
    text('v-balance', money(snap.balance));
    text('v-equity', money(snap.equity));
    text('v-margin-free', money(snap.margin_free));
    const marginLevel = snap.margin_level;
    text('v-margin-level', !isNum(marginLevel) || marginLevel <= 0 ? '-'
      : marginLevel >= 1000 ? money(Math.round(marginLevel)).replace(/,00$/, '') + ' %' : percent(marginLevel));
    setSign('v-equity', snap.equity - snap.balance);

    const perf = snap.performance || {};
    text('p-net', money(perf.net_profit));
    setSign('p-net', perf.net_profit);
    text('p-winrate', percent(perf.win_rate));
    text('p-pf', isNum(perf.profit_factor) ? perf.profit_factor.toFixed(2) : '-');
    text('p-dd', percent(perf.drawdown));
    text('p-roi', percent(perf.roi));
    text('p-trades', isNum(perf.trades) ? String(Math.round(perf.trades)) : '-');

    if (snap.symbol && snap.symbol !== state.symbol) selectSymbol(snap.symbol);
    chart.setCandles(snap.candles, snap.symbol + '|' + timeframe);

    renderPositions(Array.isArray(snap.positions) ? snap.positions : []);
    if (snap.account) setConnectedBadge(true, accountDetail(state.platform, snap.account));
    if (snap.auto_status) renderAuto(snap.auto_status, snap.auto_trade);
    if (Array.isArray(snap.logs) && snap.logs.length) pushLog(snap.logs);
  }

  function setSign(id, value) {
    const el = $(id);
    el.classList.toggle('pos', isNum(value) && value > 0);
    el.classList.toggle('neg', isNum(value) && value < 0);
  }

  // ---------------------------------------------------------------- positions

  // Rows are kept by ticket so a refresh never wipes what the user is typing in a row.
  const rows = new Map();

  function renderPositions(positions) {
    const body = $('positions-body');
    const seen = new Set();
    positions.forEach((p, index) => {
      const ticket = String(p.ticket);
      seen.add(ticket);
      let row = rows.get(ticket);
      if (!row) {
        row = buildRow(p);
        rows.set(ticket, row);
      }
      if (body.children[index] !== row.tr) body.insertBefore(row.tr, body.children[index] || null);
      updateRow(row, p);
    });
    for (const [ticket, row] of rows) {
      if (!seen.has(ticket)) {
        row.tr.remove();
        rows.delete(ticket);
      }
    }
    $('positions-empty').hidden = positions.length > 0;
    text('positions-count', positions.length ? positions.length + ' position(s)' : '');
  }

  function cell(tr, className) {
    const td = document.createElement('td');
    if (className) td.className = className;
    tr.appendChild(td);
    return td;
  }

  function buildRow(p) {
    const tr = document.createElement('tr');
    tr.dataset.ticket = String(p.ticket);
    const row = { tr, cells: {} };
    row.cells.ticket = cell(tr);
    row.cells.symbol = cell(tr);
    row.cells.side = cell(tr);
    row.cells.volume = cell(tr, 'num');
    row.cells.entry = cell(tr, 'num');
    row.cells.current = cell(tr, 'num');
    row.cells.profit = cell(tr, 'num');
    row.slInput = document.createElement('input');
    row.tpInput = document.createElement('input');
    for (const [input, name, value] of [[row.slInput, 'sl', p.stop_loss], [row.tpInput, 'tp', p.take_profit]]) {
      input.type = 'text';
      input.inputMode = 'decimal';
      input.className = 'row-input row-' + name;
      input.value = isNum(value) ? String(value) : '0';
      input.title = '0: aucun niveau';
      input.addEventListener('input', () => { input.dataset.dirty = '1'; });
      cell(tr).appendChild(input);
    }
    const actions = cell(tr, 'actions');
    row.modify = document.createElement('button');
    row.modify.type = 'button';
    row.modify.className = 'btn btn-sm btn-ghost row-modify';
    row.modify.textContent = 'Modifier';
    row.modify.addEventListener('click', () => modifyPosition(row));
    row.close = document.createElement('button');
    row.close.type = 'button';
    row.close.className = 'btn btn-sm btn-danger row-close';
    row.close.textContent = 'Fermer';
    row.close.addEventListener('click', () => closePosition(row));
    actions.append(row.modify, row.close);
    return row;
  }

  function updateRow(row, p) {
    row.position = p;
    text(row.cells.ticket, p.ticket);
    text(row.cells.symbol, p.symbol);
    text(row.cells.side, p.side);
    row.cells.side.className = /SELL/i.test(p.side) ? 'side-text sell' : 'side-text buy';
    text(row.cells.volume, isNum(p.volume) ? String(Number(p.volume.toFixed(8))) : '-');
    text(row.cells.entry, price(p.entry));
    text(row.cells.current, price(p.current));
    text(row.cells.profit, money(p.profit));
    row.cells.profit.classList.toggle('pos', p.profit > 0);
    row.cells.profit.classList.toggle('neg', p.profit < 0);
    // The inputs show the position's levels until the user edits them; the live level stays in the title.
    for (const [input, value, name] of [[row.slInput, p.stop_loss, 'Stop loss'], [row.tpInput, p.take_profit, 'Take profit']]) {
      input.dataset.level = isNum(value) ? String(value) : '0';
      input.title = name + ' actuel: ' + level(value) + ' (0: aucun)';
      if (!input.dataset.dirty && document.activeElement !== input) input.value = input.dataset.level;
    }
  }

  async function closePosition(row) {
    const ticket = row.position.ticket;
    await act(row.close, '...', async () => {
      showMsg('positions-msg', 'Fermeture de la position ' + ticket + ' en cours...', 'running');
      try {
        const r = await api('close_position', [ticket], 'Fermeture de la position ' + ticket);
        showMsg('positions-msg', 'Position ' + ticket + ': ' + r.message, r.ok ? 'ok' : 'error');
      } catch (e) {
        showMsg('positions-msg', 'Position ' + ticket + ': ' + errorText(e), 'error');
      }
      refreshSoon();
    });
  }

  async function modifyPosition(row) {
    const ticket = row.position.ticket;
    const sl = parseNumber(row.slInput.value);
    const tp = parseNumber(row.tpInput.value);
    if (sl === null || tp === null) {
      showMsg('positions-msg', 'Position ' + ticket + ': niveaux invalides (0 pour garder le niveau actuel)', 'error');
      return;
    }
    await act(row.modify, '...', async () => {
      showMsg('positions-msg', 'Modification de la position ' + ticket + ' en cours...', 'running');
      try {
        const r = await api('modify_position', [ticket, sl, tp], 'Modification de la position ' + ticket);
        showMsg('positions-msg', 'Position ' + ticket + ': ' + r.message, r.ok ? 'ok' : 'error');
        if (r.ok) {
          delete row.slInput.dataset.dirty;
          delete row.tpInput.dataset.dirty;
        }
      } catch (e) {
        showMsg('positions-msg', 'Position ' + ticket + ': ' + errorText(e), 'error');
      }
      refreshSoon();
    });
  }

  function parseNumber(raw) {
    const s = String(raw).trim().replace(',', '.');
    if (s === '') return 0;
    if (!/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(s)) return null;
    const v = Number(s);
    return Number.isFinite(v) ? v : null;
  }

  // ---------------------------------------------------------------- orders and signal

  function setSide(side) {
    state.side = side;
    document.querySelectorAll('.side').forEach((b) => b.classList.toggle('active', b.dataset.side === side));
    const button = $('btn-order');
    button.textContent = 'Envoyer ' + side;
    button.classList.toggle('btn-buy', side === 'BUY');
    button.classList.toggle('btn-sell', side === 'SELL');
  }

  async function placeOrder(event) {
    event.preventDefault();
    const volume = parseNumber($('o-volume').value);
    const sl = parseNumber($('o-sl').value);
    const tp = parseNumber($('o-tp').value);
    if (volume === null || volume <= 0) { showMsg('order-msg', 'Volume invalide', 'error'); return; }
    if (sl === null || tp === null) { showMsg('order-msg', 'Stop loss ou take profit invalide (0: aucun)', 'error'); return; }
    const side = state.side;
    const symbol = state.symbol;
    await act($('btn-order'), 'Envoi...', async () => {
      showMsg('order-msg', 'Ordre ' + side + ' ' + symbol + ' en cours...', 'running');
      try {
        const r = await api('place_order', [side, symbol, volume, sl, tp], 'Ordre ' + side + ' ' + symbol);
        showMsg('order-msg', r.message, r.ok ? 'ok' : 'error');
      } catch (e) {
        showMsg('order-msg', errorText(e), 'error');
      }
      refreshSoon();
    });
  }

  async function executeSignal() {
    const symbol = state.symbol;
    await act($('btn-signal'), 'Evaluation du signal...', async () => {
      showMsg('signal-msg', 'Strategie systematique sur ' + symbol + ' en cours...', 'running');
      try {
        const r = await api('execute_signal', [symbol], 'Signal systematique ' + symbol);
        let message = r.message;
        if (isNum(r.volume)) message += ' (volume ' + Number(r.volume.toFixed(8)) + ' lot)';
        showMsg('signal-msg', message, r.ok ? 'ok' : 'error');
      } catch (e) {
        showMsg('signal-msg', errorText(e), 'error');
      }
      refreshSoon();
    });
  }

  // ---------------------------------------------------------------- analysis and scan

  async function analyze() {
    const symbol = state.symbol;
    await act($('btn-analyze'), 'Analyse...', async () => {
      showMsg('analysis-msg', 'Analyse de ' + symbol + ' en cours...', 'running');
      try {
        const r = await api('analyze', [symbol], 'Analyse ' + symbol);
        if (!r.ok) {
          showMsg('analysis-msg', r.message, 'error');
          return;
        }
        renderAnalysis(r);
        showMsg('analysis-msg', '');
      } catch (e) {
        showMsg('analysis-msg', errorText(e), 'error');
      }
    });
  }

  function renderAnalysis(r) {
    text('a-symbol', r.symbol);
    const dir = $('a-direction');
    dir.textContent = r.direction;
    dir.className = 'dir dir-' + String(r.direction).toLowerCase();
    text('a-confidence', isNum(r.confidence) ? r.confidence + ' %' : '-');
    text('a-entry', r.entry == null ? '-' : price(r.entry));
    text('a-zone', Array.isArray(r.zone) ? price(r.zone[0]) + ' - ' + price(r.zone[1]) : '-');
    text('a-sl', r.stop_loss == null ? '-' : price(r.stop_loss));
    text('a-tps', Array.isArray(r.take_profits) && r.take_profits.length ? r.take_profits.map(price).join(' / ') : '-');
    text('a-ratio', isNum(r.ratio) ? String(Number(r.ratio.toFixed(2))) : '-');
    text('a-duration', r.duration || '-');
    const list = $('a-details');
    list.textContent = '';
    for (const d of Array.isArray(r.details) ? r.details : []) {
      const li = document.createElement('li');
      li.textContent = d;
      list.appendChild(li);
    }
    text('a-formatted', r.formatted || '');
    $('analysis-body').hidden = false;
    $('analysis-empty').hidden = true;
  }

  async function scan(event) {
    event.preventDefault();
    const query = $('scan-query').value.trim();
    await act($('btn-scan'), 'Scan en cours...', async () => {
      showMsg('scan-msg', 'Scan en cours (jusqu\'a 15 marches)...', 'running');
      try {
        const rowsData = await api('scan', [query], 'Scan des marches');
        renderScan(Array.isArray(rowsData) ? rowsData : []);
        showMsg('scan-msg', rowsData.length ? rowsData.length + ' marche(s) analyse(s)' : 'Aucun marche trouve', rowsData.length ? 'ok' : 'info');
      } catch (e) {
        showMsg('scan-msg', errorText(e), 'error');
      }
    });
  }

  function renderScan(list) {
    const body = $('scan-body');
    body.textContent = '';
    for (const r of list) {
      const tr = document.createElement('tr');
      tr.className = 'clickable';
      tr.title = 'Afficher ' + r.symbol;
      const cells = [r.symbol, r.direction, r.confidence + ' %'];
      cells.forEach((v, i) => {
        const td = document.createElement('td');
        td.textContent = v;
        if (i === 1) td.className = 'dir dir-' + String(r.direction).toLowerCase();
        if (i === 2) td.className = 'num';
        tr.appendChild(td);
      });
      const q = document.createElement('td');
      const badge = document.createElement('span');
      badge.className = 'quality quality-' + String(r.quality).toLowerCase();
      badge.textContent = r.quality;
      q.appendChild(badge);
      tr.appendChild(q);
      tr.addEventListener('click', () => { selectSymbol(r.symbol); state.chartKey = ''; refreshSoon(); });
      body.appendChild(tr);
    }
    $('scan-table').hidden = list.length === 0;
    $('scan-empty').hidden = list.length > 0;
  }

  // ---------------------------------------------------------------- AUTO TRADE

  function renderAuto(status, autoTrade) {
    const enabled = autoTrade !== undefined ? !!autoTrade : !!status.enabled;
    state.autoTrade = enabled;
    const sw = $('auto-switch');
    if (!sw.disabled) sw.checked = enabled;
    text('auto-switch-label', enabled ? 'ON' : 'OFF');
    $('auto-switch-label').classList.toggle('on', enabled);
    const st = $('s-state');
    st.textContent = status.state || '-';
    st.className = 'state state-' + String(status.state || '').toLowerCase();
    text('s-operational', status.operational ? 'operationnel' : '');
    text('s-message', status.message);
    text('s-symbol', status.symbol || '-');
    text('s-confidence', isNum(status.confidence) && status.confidence ? status.confidence + ' %' : '-');
    text('s-last-check', formatTime(status.last_check_at));
    text('s-watchlist', isNum(status.watchlist_count) ? String(status.watchlist_count) : '-');
    text('s-risk', status.risk_summary || '-');
  }

  function formatTime(iso) {
    if (!iso) return '-';
    const d = new Date(iso);
    if (Number.isNaN(d.getTime())) return iso;
    const pad = (n) => String(n).padStart(2, '0');
    return pad(d.getDate()) + '/' + pad(d.getMonth() + 1) + ' ' + pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
  }

  async function toggleAuto() {
    const sw = $('auto-switch');
    const wanted = sw.checked;
    sw.disabled = true;
    showMsg('auto-msg', wanted ? 'Activation de AUTO TRADE...' : 'Arret de AUTO TRADE...', 'running');
    try {
      const r = await api('toggle_auto_trade', [wanted], wanted ? 'Activation AUTO TRADE' : 'Arret AUTO TRADE');
      sw.disabled = false;
      showMsg('auto-msg', r.message, r.ok ? 'ok' : 'error');
      if (r.auto_status) renderAuto(r.auto_status, r.enabled);
      else sw.checked = !!r.enabled;
    } catch (e) {
      sw.disabled = false;
      sw.checked = state.autoTrade;
      showMsg('auto-msg', errorText(e), 'error');
    }
    refreshSoon();
  }

  // ---------------------------------------------------------------- money management and integrations

  const MM_INPUTS = () => Array.from(document.querySelectorAll('#mm-form input[data-key]'));

  function renderSettings(settings, keepEdits) {
    for (const input of MM_INPUTS()) {
      const value = settings[input.dataset.key];
      if (value === undefined) continue;
      if (keepEdits && (input.dataset.dirty || document.activeElement === input)) continue;
      input.value = String(value);
      delete input.dataset.dirty;
    }
    const currency = settings.currency || 'USD';
    text('mm-equity', money(settings.equity) + ' ' + currency);
    text('mm-risk-amount', money(settings.risk_amount) + ' ' + currency);
    text('mm-daily-amount', money(settings.daily_loss_amount) + ' ' + currency);
    const warning = $('mm-warning');
    warning.hidden = !settings.capital_warning;
    warning.textContent = settings.capital_warning || '';
    const profile = $('mm-profile');
    profile.textContent = settings.profile || '';
    profile.className = 'pill profile-' + String(settings.profile || '').toLowerCase();
  }

  async function loadSettings(quiet) {
    const session = state.sessionId;
    try {
      const r = await api('risk_settings', []);
      if (session !== state.sessionId) return;
      if (r.ok) renderSettings(r.settings, true);
      else if (!quiet) showMsg('mm-msg', r.message, 'error');
    } catch (e) {
      if (!quiet && session === state.sessionId) showMsg('mm-msg', errorText(e), 'error');
    }
  }

  async function saveSettings(event) {
    event.preventDefault();
    const payload = {};
    // Values go as typed: the backend's validation names the key and its bounds in its refusal.
    for (const input of MM_INPUTS()) payload[input.dataset.key] = input.value.trim().replace(',', '.');
    await act($('btn-mm'), 'Enregistrement...', async () => {
      showMsg('mm-msg', 'Enregistrement du Money Management...', 'running');
      try {
        const r = await api('update_risk_settings', [payload], 'Money Management');
        if (r.ok) {
          renderSettings(r.settings, false);
          showMsg('mm-msg', r.message, 'ok');
          if (r.auto_status) renderAuto(r.auto_status);
        } else {
          showMsg('mm-msg', r.message, 'error');
        }
      } catch (e) {
        showMsg('mm-msg', errorText(e), 'error');
      }
      refreshSoon();
    });
  }

  async function loadIntegrations() {
    try {
      const r = await api('integrations', []);
      setFlag('int-news', 'Actualites', r.news);
      setFlag('int-cloud', 'Cloud', r.cloud);
    } catch (e) {
      setFlag('int-news', 'Actualites', null);
      setFlag('int-cloud', 'Cloud', null);
    }
  }

  function setFlag(id, label, on) {
    const el = $(id);
    el.textContent = label + (on == null ? ' ?' : on ? ' actif' : ' inactif');
    el.className = 'flag ' + (on ? 'flag-on' : 'flag-off');
  }

  // ---------------------------------------------------------------- journal

  function pushLog(lines) {
    const list = $('log');
    const now = new Date();
    const stamp = [now.getHours(), now.getMinutes(), now.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':');
    for (const line of lines) {
      const li = document.createElement('li');
      const time = document.createElement('span');
      time.className = 'log-time';
      time.textContent = stamp;
      const body = document.createElement('span');
      body.className = 'log-text';
      body.textContent = line;
      li.append(time, body);
      list.insertBefore(li, list.firstChild);
    }
    while (list.children.length > LOG_LIMIT) list.removeChild(list.lastChild);
    $('log-empty').hidden = list.children.length > 0;
  }

  // ---------------------------------------------------------------- session

  function formPayload() {
    const form = $('connect-form');
    const value = (name) => form.elements[name].value.trim();
    return {
      platform: value('platform'),
      broker: value('broker'),
      server: value('server'),
      login: value('login'),
      password: form.elements.password.value,
      terminal_path: value('terminal_path'),
      account_mode: value('account_mode'),
      max_risk_percent: value('max_risk_percent').replace(',', '.'),
      daily_loss_percent: value('daily_loss_percent').replace(',', '.'),
    };
  }

  async function connect(event) {
    event.preventDefault();
    const payload = formPayload();
    if (!/^\d+$/.test(payload.login)) {
      showMsg('connect-msg', 'Le login doit etre un numero de compte', 'error');
      return;
    }
    await act($('btn-connect'), 'Connexion...', async () => {
      showMsg('connect-msg', 'Connexion au terminal ' + payload.platform + ' en cours...', 'running');
      try {
        const r = await api('connect', [payload], 'Connexion');
        if (r.connected) {
          $('f-password').value = '';
          showMsg('connect-msg', '');
          enterDashboard(r);
        } else {
          showMsg('connect-msg', r.message, 'error');
        }
      } catch (e) {
        showMsg('connect-msg', errorText(e), 'error');
      }
    });
  }

  async function disconnect(forget, button) {
    await act(button, 'Deconnexion...', async () => {
      try {
        const r = await api('disconnect', [forget], 'Deconnexion');
        enterLogin(forget ? 'Deconnecte. Le compte enregistre a ete oublie.' : 'Deconnecte. Le compte reste enregistre pour la prochaine ouverture.', r.ok ? 'ok' : 'error');
      } catch (e) {
        showMsg('refresh-msg', 'Deconnexion impossible: ' + errorText(e), 'error');
      }
    });
  }

  async function bootstrap() {
    showView('loading');
    try {
      const r = await api('bootstrap', [], 'Reconnexion');
      if (r.connected) enterDashboard(r);
      else enterLogin(r.message, r.needs_login ? 'info' : 'error');
    } catch (e) {
      enterLogin('Reconnexion impossible: ' + errorText(e), 'error');
    }
  }

  // ---------------------------------------------------------------- wiring

  function wire() {
    $('connect-form').addEventListener('submit', connect);
    $('btn-disconnect').addEventListener('click', (e) => disconnect(false, e.currentTarget));
    $('btn-forget').addEventListener('click', (e) => disconnect(true, e.currentTarget));
    $('symbol-select').addEventListener('change', (e) => {
      selectSymbol(e.target.value);
      refreshSoon();
    });
    $('tf-group').addEventListener('click', (e) => {
      const button = e.target.closest('.tf');
      if (!button || !TIMEFRAMES.includes(button.dataset.tf)) return;
      state.timeframe = button.dataset.tf;
      document.querySelectorAll('.tf').forEach((b) => b.classList.toggle('active', b === button));
      refreshSoon();
    });
    document.querySelectorAll('.side').forEach((b) => b.addEventListener('click', () => setSide(b.dataset.side)));
    $('order-form').addEventListener('submit', placeOrder);
    $('btn-signal').addEventListener('click', executeSignal);
    $('btn-analyze').addEventListener('click', analyze);
    $('scan-form').addEventListener('submit', scan);
    $('auto-switch').addEventListener('change', toggleAuto);
    $('mm-form').addEventListener('submit', saveSettings);
    for (const input of MM_INPUTS()) input.addEventListener('input', () => { input.dataset.dirty = '1'; });
    $('btn-clear-log').addEventListener('click', () => {
      $('log').textContent = '';
      $('log-empty').hidden = false;
    });
    // A fault in the page's own code is shown, never left as a silent blank.
    window.addEventListener('error', (e) => banner('Erreur de la page: ' + (e.message || 'inconnue')));
    window.addEventListener('unhandledrejection', (e) => banner('Erreur de la page: ' + errorText(e.reason)));
  }

  wire();
  setSide('BUY');
  bootstrap();
})();
