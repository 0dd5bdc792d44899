// The session of the dashboard: which view shows, connecting and disconnecting, the refresh rhythm that
// feeds every panel from one snapshot, and the wiring of the page's controls. Loaded last.
'use strict';

(function (V) {
  const { $, text, isNum, money, percent, showMsg, errorText, act, banner, state } = V;
  const api = (...args) => V.api(...args);

  function showView(name) {
    $('view-loading').hidden = name !== 'loading';
    $('view-login').hidden = name !== 'login';
    $('view-dashboard').hidden = name !== 'dashboard';
    $('session-actions').hidden = name !== 'dashboard';
    if (name === 'dashboard') V.chart.resize();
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
    if (result.message) V.journal.push([result.message]);
    if (result.auto_status) V.auto.render(result.auto_status);
    showView('dashboard');
    V.mm.load();
    V.mm.loadIntegrations();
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
    V.positions.clear();
    ['positions-msg', 'order-msg', 'signal-msg', 'analysis-msg', 'scan-msg', 'auto-msg', 'mm-msg', 'refresh-msg']
      .forEach((id) => showMsg(id, ''));
    V.analysis.clear();
    V.chart.clear();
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
      if (state.refreshCount % V.SETTINGS_EVERY === 0) V.mm.load(true);
    } catch (e) {
      if (session === state.sessionId) showMsg('refresh-msg', 'Rafraichissement impossible: ' + errorText(e), 'error');
    } finally {
      state.refreshing = false;
      // A refresh asked for meanwhile, or a new session started while this one ran, goes at once.
      if (state.connected) scheduleRefresh(state.refreshAgain || session !== state.sessionId ? 0 : V.REFRESH_MS);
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
    V.chart.setCandles(snap.candles, snap.symbol + '|' + timeframe);

    V.positions.render(Array.isArray(snap.positions) ? snap.positions : []);
    if (snap.account) setConnectedBadge(true, accountDetail(state.platform, snap.account));
    if (snap.auto_status) V.auto.render(snap.auto_status, snap.auto_trade);
    if (Array.isArray(snap.logs) && snap.logs.length) V.journal.push(snap.logs);
  }

  function setSign(id, value) {
    const el = $(id);
    el.classList.toggle('pos', isNum(value) && value > 0);
    el.classList.toggle('neg', isNum(value) && value < 0);
  }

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

  // Ends the program, as closing its window would; the tab stays, with nothing left to call.
  async function quit(event) {
    const button = event.currentTarget;
    button.disabled = true;
    try {
      await api('quit', [], 'Arret de Veltrano');
      banner('Veltrano est arrete: vous pouvez fermer cet onglet.');
    } catch (e) {
      button.disabled = false;
      banner('Arret impossible: ' + errorText(e));
    }
  }

  V.refreshSoon = refreshSoon;
  V.selectSymbol = selectSymbol;

  function wire() {
    $('connect-form').addEventListener('submit', connect);
    $('btn-disconnect').addEventListener('click', (e) => disconnect(false, e.currentTarget));
    $('btn-forget').addEventListener('click', (e) => disconnect(true, e.currentTarget));
    // The transport read the address fragment (token, quitter) when it loaded.
    $('btn-quit').hidden = !V.quitOffered();
    $('btn-quit').addEventListener('click', quit);
    $('symbol-select').addEventListener('change', (e) => {
      selectSymbol(e.target.value);
      refreshSoon();
    });
    $('tf-group').addEventListener('click', (e) => {
      const button = e.target.closest('.tf');
      if (!button || !V.TIMEFRAMES.includes(button.dataset.tf)) return;
      state.timeframe = button.dataset.tf;
      document.querySelectorAll('.tf').forEach((b) => b.classList.toggle('active', b === button));
      refreshSoon();
    });
    document.querySelectorAll('.side').forEach((b) => b.addEventListener('click', () => V.ticket.setSide(b.dataset.side)));
    $('order-form').addEventListener('submit', V.ticket.placeOrder);
    $('btn-signal').addEventListener('click', V.ticket.executeSignal);
    $('btn-analyze').addEventListener('click', V.analysis.analyze);
    $('scan-form').addEventListener('submit', V.analysis.scan);
    $('auto-switch').addEventListener('change', V.auto.toggle);
    $('mm-form').addEventListener('submit', V.mm.save);
    for (const input of V.mm.MM_INPUTS()) input.addEventListener('input', () => { input.dataset.dirty = '1'; });
    $('btn-clear-log').addEventListener('click', () => V.journal.clear());
    // A fault in the page's own code is shown, never left as a silent blank.
    window.addEventListener('error', (e) => banner('Erreur de la page: ' + (e.message || 'inconnue')));
    window.addEventListener('unhandledrejection', (e) => banner('Erreur de la page: ' + errorText(e.reason)));
  }

  wire();
  V.ticket.setSide('BUY');
  bootstrap();
})(window.Veltrano);
