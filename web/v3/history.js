// Closed trades of the last 30 days with their exit reason and realised profit, the balance and equity
// curve, and the opt-in notifications (a browser notification and a short sound) for fills, closes by a
// stop or a target, AUTO TRADE's orders and Algo Trading switched off.
'use strict';

(function (V) {
  const { $, text, isNum, money, price, lots, showMsg, errorText, state } = V;
  const api = (...args) => V.api(...args);

  const REASONS = {
    stop: 'Stop loss', target: 'Objectif (TP)', emergency_stop: 'Stop d\'urgence', break_even: 'Break-even',
    stop_out: 'Stop-out (marge)', manual: 'Fermeture manuelle',
  };

  const pad = (n) => String(n).padStart(2, '0');
  const when = (t) => {
    if (!isNum(t) || t <= 0) return '-';
    const d = new Date(t * 1000);
    const f = V.zone.fields(d);
    return pad(f.day) + '/' + pad(f.month) + ' ' + pad(f.h) + ':' + pad(f.m);
  };

  let curveChart = null;
  let balanceSeries = null;
  let equitySeries = null;
  function drawCurve(curve) {
    const lib = window.LightweightCharts;
    const box = $('equity-chart');
    if (!lib || !Array.isArray(curve) || curve.length < 2) {
      if (curveChart) { curveChart.remove(); curveChart = null; }
      box.textContent = '';
      return;
    }
    if (!curveChart) {
      curveChart = lib.createChart(box, {
        autoSize: true,
        localization: { locale: 'fr-FR', priceFormatter: (p) => V.num(p, 2) },
        layout: { background: { type: lib.ColorType ? lib.ColorType.Solid : 'solid', color: '#071327' }, textColor: '#b9c6dc', attributionLogo: false },
        grid: { vertLines: { visible: false }, horzLines: { color: '#10203a' } },
        timeScale: { timeVisible: true, borderColor: '#1c2d4a' },
        rightPriceScale: { borderColor: '#1c2d4a' },
        handleScroll: false,
        handleScale: false,
      });
      const add = (color, title, lineType) => (lib.LineSeries && curveChart.addSeries
        ? curveChart.addSeries(lib.LineSeries, { color, lineWidth: 2, title, lineType })
        : curveChart.addLineSeries({ color, lineWidth: 2, title, lineType }));
      // The balance changes only when a trade closes: a step at each close, not a slope that reads as a
      // slow loss between two of them.
      balanceSeries = add('#3b8cff', 'Balance', lib.LineType ? lib.LineType.WithSteps : 1);
      equitySeries = add('#1fc77e', 'Equity', lib.LineType ? lib.LineType.Simple : 0);
    }
    const local = (t) => t + V.zone.offset(t);
    const points = [];
    let last = -Infinity;
    for (const p of curve) {
      const t = local(p.time);
      if (t <= last) continue;
      last = t;
      points.push({ t, balance: p.balance, equity: p.equity });
    }
    balanceSeries.setData(points.map((p) => ({ time: p.t, value: p.balance })));
    // Equity only where it is known: the refreshes this page saw, and the curve's last point.
    const seen = new Map();
    for (const s of state.equitySamples || []) seen.set(local(s.time), s.equity);
    for (const p of points) if (isNum(p.equity)) seen.set(p.t, p.equity);
    equitySeries.setData([...seen.entries()].sort((a, b) => a[0] - b[0]).map(([time, value]) => ({ time, value })));
    curveChart.timeScale().fitContent();
  }

  function render(r) {
    const body = $('history-body');
    body.textContent = '';
    const trades = Array.isArray(r.trades) ? r.trades : [];
    for (const t of trades) {
      const tr = document.createElement('tr');
      tr.dataset.ticket = String(t.ticket);
      const cells = [when(t.close_time), String(t.ticket), t.symbol, t.side + (t.auto ? ' (AUTO)' : ''), lots(t.volume),
        price(t.open_price, t.symbol), price(t.close_price, t.symbol), REASONS[t.exit_reason] || t.exit_reason, money(t.profit, r.currency)];
      cells.forEach((v, i) => {
        const td = document.createElement('td');
        td.textContent = v;
        if ([4, 5, 6, 8].includes(i)) td.className = 'num';
        if (i === 8) td.classList.add(t.profit > 0 ? 'pos' : t.profit < 0 ? 'neg' : 'flat');
        if (i === 7) td.title = t.comment || '';
        tr.appendChild(td);
      });
      body.appendChild(tr);
    }
    $('history-table').hidden = trades.length === 0;
    $('history-empty').hidden = trades.length > 0;
    text('history-count', trades.length ? trades.length + ' trade(s), net ' + money(trades.reduce((a, t) => a + (t.profit || 0), 0), r.currency) : '');
    drawCurve(r.curve);
    V.chart.setTrades(trades);
  }

  // The journal's line for positions that closed elsewhere (a stop, a target, the terminal): the realised
  // result and the exit reason of the closing deal, as the history shows them. The closing deal may reach
  // the terminal's history a moment after the position left: a few tries, then the last profit seen.
  async function closeLines(gone) {
    const lines = new Map();
    for (let attempt = 0; attempt < 4 && lines.size < gone.length && state.platform === 'MT5'; attempt++) {
      if (attempt) await new Promise((done) => setTimeout(done, 1000));
      try {
        const r = await api('trade_history', [30]);
        if (!r.ok || !Array.isArray(r.trades)) break;
        for (const p of gone) {
          const t = r.trades.find((x) => String(x.ticket) === String(p.ticket));
          if (t && !lines.has(p.ticket)) {
            lines.set(p.ticket, 'Position ' + p.ticket + ' ' + p.side + ' ' + p.symbol + ' fermée : '
              + (REASONS[t.exit_reason] || t.exit_reason) + ', résultat ' + money(t.profit, r.currency));
          }
        }
      } catch (e) {
        break;
      }
    }
    return gone.map((p) => lines.get(p.ticket) || ('Position ' + p.ticket + ' ' + p.side + ' ' + p.symbol
      + ' n\'est plus ouverte (fermée par le terminal ou ailleurs), dernier profit ' + money(p.profit)));
  }

  let busy = false;
  async function load() {
    if (busy) return;
    if (state.platform !== 'MT5') {
      showMsg('history-msg', 'Disponible sur MT5 uniquement', 'info');
      return;
    }
    busy = true;
    const session = state.sessionId;
    try {
      const r = await api('trade_history', [30]);
      if (session !== state.sessionId) return;
      if (!r.ok) { showMsg('history-msg', r.message, 'info'); return; }
      showMsg('history-msg', '');
      render(r);
    } catch (e) {
      if (session === state.sessionId) showMsg('history-msg', errorText(e), 'error');
    } finally {
      busy = false;
    }
  }

  function clear() {
    $('history-body').textContent = '';
    $('history-table').hidden = true;
    $('history-empty').hidden = false;
    text('history-count', '');
    showMsg('history-msg', '');
    drawCurve(null);
    V.chart.setTrades([]);
  }

  // ---- notifications, only when the user asked for them
  let enabled = false;
  let audio = null;
  function beep() {
    try {
      audio = audio || new (window.AudioContext || window.webkitAudioContext)();
      const osc = audio.createOscillator();
      const gain = audio.createGain();
      osc.frequency.value = 880;
      gain.gain.value = 0.08;
      osc.connect(gain).connect(audio.destination);
      osc.start();
      osc.stop(audio.currentTime + 0.15);
    } catch (e) { /* no sound device */ }
  }
  function notify(title, body) {
    if (!enabled) return;
    beep();
    try {
      if (window.Notification && Notification.permission === 'granted') new Notification(title, { body });
    } catch (e) { /* the host refuses notifications: the sound and the journal remain */ }
  }
  // Which journal lines deserve one: the user's fills and closes, AUTO's orders, the protection's closes.
  function line(l) {
    if (l.source === 'ORDRE' && /refus/i.test(l.text)) return;
    if (l.source === 'ORDRE' && /^Cloture/.test(l.text)) notify('Position fermée', l.text);
    else if (l.source === 'ORDRE' && /Request executed|execute/i.test(l.text)) notify('Ordre exécuté', l.text);
    else if (l.source === 'AUTO' && /ORDER_EXECUTED|ticket|Request executed/i.test(l.text)) notify('AUTO TRADE', l.text);
    else if (/\[(sl|tp) /i.test(l.text) || /stop-out/i.test(l.text)) notify('Position fermée', l.text);
  }
  let algoWasOn = true;
  function algo(on) {
    if (algoWasOn && on === false) notify('Algo Trading désactivé', 'Aucun ordre ni stop de protection ne peut partir.');
    algoWasOn = on !== false;
  }
  function gone(positions) {
    for (const p of positions) notify('Position fermée', 'Position ' + p.ticket + ' ' + p.side + ' ' + p.symbol + ' fermée');
  }
  async function setEnabled(on) {
    enabled = !!on;
    if (enabled && window.Notification && Notification.permission === 'default') {
      try { await Notification.requestPermission(); } catch (e) { /* sound only */ }
    }
  }

  V.history = { load, clear, REASONS, closeLines };
  V.notify = { line, algo, gone, setEnabled };
})(window.Veltrano);
