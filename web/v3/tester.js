// The "Testeur" panel: a strategy test on a simulator of its own (generated prices or a history folder),
// never on the connected account. The test runs on the program's own worker; the panel polls its status,
// shows a progress bar, then draws the equity curve and lists the figures and the trades.
'use strict';

(function (V) {
  const { $, num, digitsOf } = V;
  const api = (...args) => V.api(...args);
  const POLL_MS = 400;
  const TRADES_SHOWN = 200;

  const FIGURES = [
    ['net_profit', 'Profit net', 2], ['return_percent', 'Rendement %', 2], ['max_drawdown', 'Drawdown max', 2],
    ['max_drawdown_percent', 'Drawdown max %', 2], ['win_rate', 'Taux de réussite %', 1],
    ['profit_factor', 'Facteur de profit', 2], ['expectancy', 'Espérance / trade', 2], ['sharpe', 'Sharpe', 2],
    ['sortino', 'Sortino', 2], ['trades', 'Trades', 0], ['longest_losing_run', 'Pertes de suite (max)', 0],
    ['exposure_percent', 'Exposition %', 1], ['end_balance', 'Solde final', 2],
  ];
  const REASONS = {
    stop: 'Stop', target: 'Objectif', emergency_stop: 'Stop d\'urgence', break_even: 'Break-even',
    stop_out: 'Stop-out', manual: 'Manuel', end_of_test: 'Fin du test',
  };

  function message(text, isError) {
    const box = $('tester-msg');
    box.textContent = text || '';
    box.className = 'msg' + (text ? (isError ? ' msg-error' : ' msg-ok') : '');
  }

  function running(on) {
    $('btn-tester-start').disabled = on;
    $('btn-tester-cancel').hidden = !on;
    $('tester-progress').hidden = !on;
    $('tester-panel').dataset.running = on ? 'true' : 'false';
  }

  function payload() {
    const p = {
      mode: $('t-mode').value,
      days: Number($('t-days').value.trim()),
      tz: $('t-tz').value.trim() || 'UTC',
    };
    const history = $('t-history').value.trim();
    if (history) {
      p.history = history;
    } else {
      p.symbols = $('t-symbols').value.split(',').map((s) => s.trim()).filter(Boolean);
      p.seed = Number($('t-seed').value.trim() || '7');
    }
    const guard = $('t-guard') ? $('t-guard').value : '';
    if (guard) p.guard_preset = guard;
    return p;
  }

  let curve = null;
  function drawCurve(points) {
    const box = $('tester-curve');
    const lib = window.LightweightCharts;
    if (curve) { curve.remove(); curve = null; }
    box.textContent = '';
    if (!lib || !Array.isArray(points) || points.length < 2) return;
    curve = lib.createChart(box, {
      height: 220,
      // The page's number format on both axes, as on the other charts.
      localization: { locale: 'fr-FR', priceFormatter: (p) => num(p, 2) },
      layout: { background: { color: '#071327' }, textColor: '#b9c6dc' },
      grid: { vertLines: { visible: false }, horzLines: { color: '#10203a' } },
      timeScale: { timeVisible: true, borderColor: '#1c2d4a' },
      rightPriceScale: { borderColor: '#1c2d4a' },
      leftPriceScale: { visible: true, borderColor: '#1c2d4a' },
    });
    // lightweight-charts 5 adds series by kind; version 4 had one method per kind.
    const line = (options) => (lib.LineSeries && curve.addSeries ? curve.addSeries(lib.LineSeries, options)
      : curve.addLineSeries(options));
    const equity = line({ color: '#3fb950', lineWidth: 2, priceScaleId: 'right' });
    const drawdown = line({ color: '#f0506e', lineWidth: 1, priceScaleId: 'left' });
    equity.setData(points.map((p) => ({ time: p[0], value: p[1] })));
    drawdown.setData(points.map((p) => ({ time: p[0], value: -p[2] })));
    curve.timeScale().fitContent();
  }

  function show(report) {
    $('tester-result').hidden = false;
    drawCurve(report.equity_curve);
    const figures = $('tester-figures');
    figures.textContent = '';
    for (const [key, label, decimals] of FIGURES) {
      const dt = document.createElement('dt');
      dt.textContent = label;
      const dd = document.createElement('dd');
      dd.dataset.key = key;
      dd.textContent = num(report.figures[key], decimals);
      figures.append(dt, dd);
    }
    if (report.guard) V.guard.showTest(report.guard, figures);
    const body = $('tester-trades');
    body.textContent = '';
    const shown = report.trades.slice(0, TRADES_SHOWN);
    // One number of decimals per symbol, so that a column of its prices lines up.
    const digits = {};
    for (const t of shown) (digits[t.symbol] = digits[t.symbol] || []).push(t.entry, t.exit);
    for (const symbol of Object.keys(digits)) digits[symbol] = digitsOf(symbol, digits[symbol]);
    // Volumes too: the report has no step, so a symbol's volumes share the decimals of its finest one
    // (0,020 beside 0,017, not 0,02).
    const volumeDecimals = {};
    for (const t of shown) {
      volumeDecimals[t.symbol] = Math.max(volumeDecimals[t.symbol] || 2, V.decimalsIn([t.volume]));
    }
    for (const t of shown) {
      const tr = document.createElement('tr');
      // Volumes at their step's decimals (0,016 stays 0,016), so P/L reads as price x volume.
      const cells = [t.open_time.replace('T', ' ').replace('Z', ''), t.symbol, t.side, num(t.volume, volumeDecimals[t.symbol]),
        num(t.entry, digits[t.symbol]), num(t.exit, digits[t.symbol]), num(t.profit, 2),
        REASONS[t.exit_reason] || t.exit_reason];
      for (const [i, value] of cells.entries()) {
        const td = document.createElement('td');
        td.textContent = value;
        if (i === 6) td.className = 'num ' + (t.profit < 0 ? 'neg' : 'pos');
        tr.append(td);
      }
      body.append(tr);
    }
    const more = report.trades.length - TRADES_SHOWN;
    $('tester-trades-more').textContent = more > 0 ? more + ' trades de plus dans le rapport' : '';
  }

  async function poll() {
    let status;
    try {
      status = await api('tester_status');
    } catch (e) {
      message(e.message, true);
      running(false);
      return;
    }
    const p = status.progress || {};
    $('tester-progress').value = p.fraction || 0;
    $('tester-state').textContent = status.state === 'running'
      ? (p.days_done || 0) + '/' + (p.days_total || 0) + ' jours' : status.message;
    if (status.state === 'running') {
      setTimeout(poll, POLL_MS);
      return;
    }
    running(false);
    message(status.message, status.state === 'failed');
    if (status.report) show(status.report);
  }

  async function start(event) {
    event.preventDefault();
    message('');
    // The previous test's result goes at once: it must never pass for the new one's.
    $('tester-result').hidden = true;
    let answer;
    try {
      answer = await api('tester_start', [payload()]);
    } catch (e) {
      message(e.message, true);
      return;
    }
    if (!answer.ok) {
      message(answer.message, true);
      return;
    }
    running(true);
    $('tester-result').hidden = true;
    $('tester-state').textContent = 'Test en cours';
    setTimeout(poll, POLL_MS);
  }

  async function cancel() {
    try {
      const answer = await api('tester_cancel');
      if (!answer.ok) message(answer.message, true);
    } catch (e) {
      message(e.message, true);
    }
  }

  function init() {
    if (!$('tester-form')) return;
    $('tester-form').addEventListener('submit', start);
    $('btn-tester-cancel').addEventListener('click', cancel);
    running(false);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})(window.Veltrano);
