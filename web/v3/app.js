// The session of the dashboard: which view shows, connecting and disconnecting, the refresh rhythm that
// feeds every panel from one snapshot, and the wiring of the page's controls. Loaded last.
'use strict';

(function (V) {
  const { $, text, isNum, money, percent, showMsg, errorText, act, banner, state } = V;
  const api = (...args) => V.api(...args);

  let shownView = 'loading';
  function showView(name) {
    // A view opens at its top: the button that led here (far down the connect form on a small screen)
    // must not leave the new view scrolled past its figures and chart.
    if (name !== shownView) window.scrollTo(0, 0);
    shownView = name;
    $('view-loading').hidden = name !== 'loading';
    $('view-login').hidden = name !== 'login';
    $('view-dashboard').hidden = name !== 'dashboard';
    $('session-actions').hidden = name !== 'dashboard';
    if (name === 'dashboard') V.chart.resize();
  }

  function setConnectedBadge(connected, detail) {
    const badge = $('conn-badge');
    badge.textContent = connected ? 'Connecté' : 'Déconnecté';
    badge.className = 'badge ' + (connected ? 'badge-on' : 'badge-off');
    text('conn-detail', detail || '');
    if (!connected) $('mode-badge').hidden = true;
  }

  // DEMO or REEL, as chosen in the connect form; a session found without that choice is judged from its
  // server's name, and counted as real money when the name does not say demo.
  function setModeBadge(account) {
    const saved = rememberedSession(account);
    // The terminal's own account trade mode first (account_state), then the form's choice, then the name.
    const mode = state.tradeMode ? (state.tradeMode === 'DEMO' ? 'demo' : 'real')
      : saved && saved.mode ? saved.mode : (/demo/i.test((account && account.server) || '') ? 'demo' : 'real');
    const badge = $('mode-badge');
    badge.hidden = false;
    badge.textContent = mode === 'demo' ? 'DÉMO' : 'RÉEL';
    badge.className = 'badge ' + (mode === 'demo' ? 'badge-demo' : 'badge-real');
    badge.title = mode === 'demo' ? 'Compte de démonstration' : 'Compte réel : argent réel';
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

  // What a page needs to attach to a session that it did not open itself (another tab, a reload, the
  // window after a browser tab): the connect result carries the platform, the symbol list and the account
  // kind chosen in the form; the snapshot carries none of them.
  const SESSION_KEY = 'veltrano-session';

  function rememberSession(result, mode) {
    const login = (result.account && result.account.login) || 0;
    const before = rememberedSession(result.account);
    const saved = {
      platform: result.platform || '',
      symbols: Array.isArray(result.symbols) ? result.symbols : [],
      login,
      mode: mode || (before && before.mode) || '',
    };
    try { localStorage.setItem(SESSION_KEY, JSON.stringify(saved)); } catch (e) { /* storage disabled */ }
    return saved;
  }

  function rememberedSession(account) {
    try {
      const saved = JSON.parse(localStorage.getItem(SESSION_KEY) || 'null');
      if (saved && (saved.login || 0) === ((account && account.login) || 0)) return saved;
    } catch (e) { /* storage disabled or damaged: attach with what the snapshot tells */ }
    return null;
  }

  // `snap`, when given, is the snapshot through which the page found the session: it is drawn at once.
  function enterDashboard(result, snap) {
    // The next disconnect shows the record this connect stored, not what was typed before it.
    for (const input of document.querySelectorAll('#connect-form [data-typed]')) delete input.dataset.typed;
    state.connected = true;
    state.sessionId++;
    state.platform = result.platform || '';
    state.symbols = Array.isArray(result.symbols) ? result.symbols.slice() : [];
    state.symbol = '';
    state.chartKey = '';
    state.refreshCount = 0;
    state.currency = (result.account && result.account.currency) || '';
    fillSymbols();
    setConnectedBadge(true, accountDetail(state.platform, result.account));
    setModeBadge(result.account);
    V.ticket.setPlatform(state.platform);
    clearDashboard();
    V.banners.clearAll();
    state.tradeMode = '';
    loadAccountState(result.account);
    V.history.load();
    V.mm.loadBudget();
    V.guard.load();
    if (result.message) V.journal.push([result.message]);
    if (result.auto_status) V.auto.render(result.auto_status);
    showView('dashboard');
    V.mm.load();
    V.mm.loadIntegrations();
    if (snap) {
      renderSnapshot(snap, state.timeframe);
      scheduleRefresh(V.REFRESH_MS);
    } else {
      scheduleRefresh(0);
    }
    V.terminalEvents.start();
  }

  // A page that finds the program connected attaches to that session as it is (its positions, its AUTO
  // TRADE state); `bootstrap` would reconnect and so switch AUTO TRADE off under the user's other page.
  function attach(snap) {
    const saved = rememberedSession(snap.account);
    const account = snap.account || {};
    const symbols = saved && saved.symbols.length ? saved.symbols
      : Array.from(new Set([snap.symbol].concat((snap.positions || []).map((p) => p.symbol)).filter(Boolean)));
    enterDashboard({
      platform: saved ? saved.platform : (account.login ? 'MT5' : 'MT4'),
      symbols,
      account: snap.account,
      message: 'Session en cours reprise, AUTO TRADE laissé tel quel',
      auto_status: snap.auto_status,
    }, snap);
  }

  async function start() {
    showView('loading');
    let snap;
    try {
      snap = await api('snapshot', ['', state.timeframe], 'Recherche de la session');
    } catch (e) {
      // Something answered but the session cannot be read: reconnecting on our own could switch AUTO TRADE
      // off, so the user decides from the form.
      enterLogin('Session illisible : ' + errorText(e), 'error');
      V.banners.transport(e);
      return;
    }
    if (snap && snap.connected === true) attach(snap);
    else bootstrap();
  }

  async function loadAccountState(account) {
    const session = state.sessionId;
    try {
      const r = await api('account_state', []);
      if (session !== state.sessionId || !r.ok) return;
      state.tradeMode = r.trade_mode || '';
      setModeBadge(account);
      // A page that attached without the connect result learns the platform here.
      if (r.platform && r.platform !== state.platform) {
        state.platform = r.platform;
        V.ticket.setPlatform(state.platform);
        setConnectedBadge(true, accountDetail(state.platform, account));
        V.history.load();
        V.mm.loadBudget();
      }
    } catch (e) { /* the badge keeps what the form said */ }
  }

  function enterLogin(message, kind) {
    state.connected = false;
    state.sessionId++;
    stopRefresh();
    V.terminalEvents.stop();
    setConnectedBadge(false, '');
    V.banners.clearAll();
    showView('login');
    showMsg('connect-msg', message || '', kind || 'info');
    fillFromSaved();
  }

  // The connect form shows the stored account (never its password) and its saved limits, as the
  // message "Le compte reste enregistré" promises; a field the user has typed in keeps what was typed.
  async function fillFromSaved() {
    const session = state.sessionId;
    let saved;
    try {
      saved = await api('saved_account', []);
    } catch (e) {
      return;
    }
    if (session !== state.sessionId || !saved.ok || !saved.saved) return;
    const decimal = (v) => String(v).replace('.', ',');
    const values = [
      ['f-platform', saved.platform], ['f-account-mode', saved.account_mode], ['f-broker', saved.broker],
      ['f-server', saved.server], ['f-login', saved.login ? String(saved.login) : ''],
      ['f-terminal-path', saved.terminal_path],
      ['f-risk', decimal(saved.settings.max_risk_percent)], ['f-daily', decimal(saved.settings.daily_loss_percent)],
    ];
    for (const [id, value] of values) {
      const input = $(id);
      if (!input || value === undefined || input.dataset.typed) continue;
      if (input.tagName === 'SELECT' && ![...input.options].some((o) => o.value === value)) continue;
      input.value = value;
    }
  }

  function clearDashboard() {
    state.budget = null;
    state.equitySamples = [];
    ['v-balance', 'v-equity', 'v-margin-free', 'v-margin-level', 'p-net', 'p-winrate', 'p-pf', 'p-dd', 'p-roi', 'p-trades']
      .forEach((id) => text(id, '-'));
    V.positions.clear();
    ['positions-msg', 'order-msg', 'signal-msg', 'analysis-msg', 'scan-msg', 'auto-msg', 'mm-msg', 'refresh-msg']
      .forEach((id) => showMsg(id, ''));
    V.analysis.clear();
    V.chart.clear();
    V.history.clear();
  }

  function fillSymbols() {
    const select = $('symbol-select');
    select.textContent = '';
    if (state.symbols.length === 0) {
      const option = document.createElement('option');
      option.value = '';
      option.textContent = '(symbole par défaut)';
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
    const previous = state.symbol;
    state.symbol = name;
    text('ticket-symbol', name);
    if (previous && previous !== name) {
      V.ticket.resetForSymbol(name);
      V.analysis.clearReport();
    }
  }

  function stopRefresh() {
    if (state.refreshTimer) clearTimeout(state.refreshTimer);
    state.refreshTimer = null;
  }

  function scheduleRefresh(delay) {
    stopRefresh();
    if (!state.connected) return;
    state.refreshDueAt = Date.now() + delay;
    state.refreshTimer = setTimeout(refresh, delay);
  }

  // A tick of the terminal brings the next refresh forward, but no closer than TICK_REFRESH_MS after the
  // last one began: ticks may come many times a second, and each refresh crosses the link.
  function refreshOnTick() {
    if (!state.connected) return;
    if (state.refreshing) {
      state.tickPending = true;
      return;
    }
    const due = Math.max(0, (state.refreshStartedAt || 0) + V.TICK_REFRESH_MS - Date.now());
    if (!state.refreshTimer || state.refreshDueAt > Date.now() + due) scheduleRefresh(due);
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
    state.tickPending = false;
    state.refreshStartedAt = Date.now();
    const session = state.sessionId;
    const symbol = state.symbol;
    const timeframe = state.timeframe;
    try {
      const snap = await api('snapshot', [symbol, timeframe]);
      if (session !== state.sessionId) return;
      // The user chose another symbol or time frame while this answer was on its way: drawing it would
      // put the old symbol back under the ticket. The next refresh, at once, brings the chosen one.
      if (symbol !== state.symbol || timeframe !== state.timeframe) {
        state.refreshAgain = true;
        return;
      }
      if (!snap || snap.connected !== true) {
        enterLogin((snap && snap.message) || 'Compte deconnecte', 'error');
        return;
      }
      V.banners.transport(null);
      renderSnapshot(snap, timeframe);
      showMsg('refresh-msg', '');
      state.refreshCount++;
      V.journal.poll();
      V.ticket.refreshQuote();
      if (state.refreshCount % V.SETTINGS_EVERY === 0) V.mm.load(true);
      if (state.refreshCount % 3 === 0) V.mm.loadBudget();
      if (state.refreshCount % 3 === 0 || (snap.guard && snap.guard.fired)) V.guard.load();
    } catch (e) {
      if (session === state.sessionId) {
        showMsg('refresh-msg', 'Rafraîchissement impossible : ' + errorText(e), 'error');
        V.banners.transport(e);
      }
    } finally {
      state.refreshing = false;
      // A refresh asked for meanwhile, or a new session started while this one ran, goes at once.
      if (state.connected) {
        const tickDue = Math.max(0, state.refreshStartedAt + V.TICK_REFRESH_MS - Date.now());
        scheduleRefresh(state.refreshAgain || session !== state.sessionId ? 0
          : state.tickPending ? Math.min(tickDue, V.REFRESH_MS) : V.REFRESH_MS);
      }
    }
  }

  function renderSnapshot(snap, timeframe) {
    if (snap.account && snap.account.currency) state.currency = snap.account.currency;
    text('v-balance', money(snap.balance));
    text('v-equity', money(snap.equity));
    state.equity = snap.equity;
    // The equity as this page saw it: the history's curve knows only the balance of the past.
    if (isNum(snap.equity)) {
      const samples = state.equitySamples || (state.equitySamples = []);
      samples.push({ time: Math.floor(Date.now() / 1000), equity: snap.equity });
      if (samples.length > 5000) samples.splice(0, samples.length - 5000);
    }
    text('v-margin-free', money(snap.margin_free));
    const marginLevel = snap.margin_level;
    text('v-margin-level', !isNum(marginLevel) || marginLevel <= 0 ? '-'
      : marginLevel >= 1000 ? V.num(marginLevel, 0) + ' %' : percent(marginLevel));
    setSign('v-equity', snap.equity - snap.balance);

    const perf = snap.performance || {};
    text('p-net', money(perf.net_profit));
    setSign('p-net', perf.net_profit);
    text('p-winrate', percent(perf.win_rate));
    // Without a losing trade the factor is infinite: the API's number (the gross gain) is not shown as one.
    const noLoss = isNum(perf.win_rate) && perf.win_rate >= 100 && isNum(perf.trades) && perf.trades > 0;
    text('p-pf', noLoss ? 'infini' : isNum(perf.profit_factor) ? V.num(perf.profit_factor, 2) : '-');
    text('p-dd', percent(perf.drawdown));
    text('p-roi', percent(perf.roi));
    text('p-trades', isNum(perf.trades) ? String(Math.round(perf.trades)) : '-');

    // The page shows the shared journal (journal(after)); this refresh's own lines still name the
    // emergency stops that the positions and the chart label, before they are drawn.
    if (Array.isArray(snap.logs)) snap.logs.forEach(V.journal.learn);
    if (snap.symbol && snap.symbol !== state.symbol) selectSymbol(snap.symbol);
    const positions = Array.isArray(snap.positions) ? snap.positions : [];
    V.chart.setCandles(snap.candles, snap.symbol + '|' + timeframe, snap.symbol);
    V.chart.setPositions(positions, snap.symbol);

    V.positions.render(positions);
    if (snap.account) {
      if (snap.account.currency) state.currency = snap.account.currency;
      setConnectedBadge(true, accountDetail(state.platform, snap.account));
      setModeBadge(snap.account);
      V.banners.account(snap.account, state.platform);
    }
    V.banners.notice(snap.notice);
    V.guard.banner(snap.guard);
    if (snap.auto_status) V.auto.render(snap.auto_status, snap.auto_trade);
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
    const form = $('connect-form');
    V.mm.clearMarks(form);
    if (!/^\d+$/.test(payload.login)) {
      V.mm.markField($('f-login'), 'Le login doit être un numéro de compte');
      showMsg('connect-msg', 'Le login doit être un numéro de compte', 'error');
      return;
    }
    // The connect call applies no range test; the page refuses here what Money Management would refuse.
    for (const [key, input] of [['max_risk_percent', $('f-risk')], ['daily_loss_percent', $('f-daily')]]) {
      const refusal = V.mm.checkLimit(key, input.value);
      if (refusal) {
        V.mm.markField(input, refusal);
        input.focus();
        showMsg('connect-msg', refusal, 'error');
        return;
      }
    }
    await act($('btn-connect'), 'Connexion...', async () => {
      showMsg('connect-msg', 'Connexion au terminal ' + payload.platform + ' en cours...', 'running');
      try {
        // What the terminal says of this connect (a demo account it created) is told once, from here on.
        state.connectStartedAt = Date.now();
        const r = await api('connect', [payload], 'Connexion');
        if (r.connected) {
          $('f-password').value = '';
          showMsg('connect-msg', '');
          rememberSession(r, payload.account_mode);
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
    if (forget) {
      const yes = await V.confirmAction({
        title: 'Déconnecter et oublier le compte',
        rows: [['Compte', $('conn-detail').textContent]],
        note: 'AUTO TRADE s\'arrête, et le compte enregistré (serveur, login, mot de passe chiffré) est effacé de ce poste : '
          + 'il faudra le saisir de nouveau.',
        confirmLabel: 'Oublier le compte',
        danger: true,
      });
      if (!yes) return;
    }
    await act(button, 'Déconnexion...', async () => {
      try {
        const r = await api('disconnect', [forget], 'Deconnexion');
        if (forget) {
          try { localStorage.removeItem(SESSION_KEY); } catch (e) { /* storage disabled */ }
        }
        enterLogin(forget ? 'Déconnecté. Le compte enregistré a été oublié.' : 'Déconnecté. Le compte reste enregistré pour la prochaine ouverture.', r.ok ? 'ok' : 'error');
      } catch (e) {
        showMsg('refresh-msg', 'Déconnexion impossible : ' + errorText(e), 'error');
      }
    });
  }

  async function bootstrap() {
    showView('loading');
    try {
      const r = await api('bootstrap', [], 'Reconnexion');
      if (r.connected) {
        rememberSession(r);
        enterDashboard(r);
      } else enterLogin(r.message, r.needs_login ? 'info' : 'error');
    } catch (e) {
      enterLogin('Reconnexion impossible: ' + errorText(e), 'error');
    }
  }

  // Ends the program, as closing its window would; the tab stays, with nothing left to call.
  async function quit(event) {
    const button = event.currentTarget;
    button.disabled = true;
    try {
      await api('quit', [], 'Arrêt de Veltrano');
      banner('Veltrano est arrêté : vous pouvez fermer cet onglet.');
    } catch (e) {
      button.disabled = false;
      banner('Arrêt impossible : ' + errorText(e));
    }
  }

  V.refreshSoon = refreshSoon;
  V.refreshOnTick = refreshOnTick;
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
      V.ticket.refreshQuote();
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
    for (const id of ['o-risk', 'o-sl', 'o-sl-unit']) $(id).addEventListener('input', V.ticket.sizeFromRisk);
    $('o-sl-unit').addEventListener('change', V.ticket.sizeFromRisk);
    $('o-volume').addEventListener('input', () => { state.volumeEdited = true; });
    $('btn-signal').addEventListener('click', V.ticket.executeSignal);
    $('btn-analyze').addEventListener('click', V.analysis.analyze);
    $('scan-form').addEventListener('submit', V.analysis.scan);
    $('auto-switch').addEventListener('change', V.auto.toggle);
    // One time zone for the whole page, named in the header; a change redraws what shows times.
    const tz = $('tz-select');
    tz.value = V.zone.utc ? 'utc' : 'local';
    const localZone = () => { V.zone.set(false); const l = V.zone.label(); V.zone.set(tz.value === 'utc'); return l; };
    tz.options[0].textContent = 'Heure locale (' + localZone() + ')';
    tz.addEventListener('change', () => {
      V.zone.set(tz.value === 'utc');
      state.chartKey = '';
      if (state.connected) { V.history.load(); V.refreshSoon(); }
    });
    $('mm-beside-manual').addEventListener('change', (e) => { e.target.dataset.dirty = '1'; });
    $('mm-form').addEventListener('submit', V.mm.save);
    for (const input of V.mm.MM_INPUTS()) {
      input.addEventListener('input', () => { input.dataset.dirty = '1'; V.mm.markField(input, null); });
    }
    for (const input of [$('f-login'), $('f-risk'), $('f-daily')]) input.addEventListener('input', () => V.mm.markField(input, null));
    for (const input of document.querySelectorAll('#connect-form input, #connect-form select')) {
      input.addEventListener('input', () => { input.dataset.typed = '1'; });
    }
    $('btn-clear-log').addEventListener('click', () => V.journal.clear());
    $('btn-copy-log').addEventListener('click', () => V.journal.copy());
    $('log-filter').addEventListener('input', () => V.journal.applyFilter());
    $('one-click').addEventListener('change', (e) => V.ticket.setOneClick(e.target.checked));
    $('log-source').addEventListener('change', () => V.journal.applyFilter());
    $('ema-toggle').addEventListener('change', () => V.chart.redraw());
    $('notify').addEventListener('change', (e) => V.notify.setEnabled(e.target.checked));
    // A fault in the page's own code is shown, never left as a silent blank.
    window.addEventListener('error', (e) => banner('Erreur de la page: ' + (e.message || 'inconnue')));
    window.addEventListener('unhandledrejection', (e) => banner('Erreur de la page: ' + errorText(e.reason)));
  }

  wire();
  V.ticket.setSide('BUY');
  text('connect-defaults', V.mm.connectDefaultsText());
  start();
})(window.Veltrano);
