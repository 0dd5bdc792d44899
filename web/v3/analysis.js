// The multi-timeframe analysis of the selected symbol and the scan of the markets.
'use strict';

(function (V) {
  const { $, text, isNum, num, price, showMsg, errorText, act, state } = V;
  const api = (...args) => V.api(...args);

  async function analyze() {
    const symbol = state.symbol;
    await act($('btn-analyze'), 'Analyse...', async () => {
      showMsg('analysis-msg', 'Analyse de ' + symbol + ' en cours...', 'running');
      try {
        const r = await api('analyze', [symbol], 'Analyse ' + symbol);
        if (state.symbol !== symbol) return;  // the user moved on: a late report would mislabel the screen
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
    text('a-entry', r.entry == null ? '-' : price(r.entry, r.symbol));
    text('a-zone', Array.isArray(r.zone) ? price(r.zone[0], r.symbol) + ' - ' + price(r.zone[1], r.symbol) : '-');
    text('a-sl', r.stop_loss == null ? '-' : price(r.stop_loss, r.symbol));
    text('a-tps', Array.isArray(r.take_profits) && r.take_profits.length ? r.take_profits.map((v) => price(v, r.symbol)).join(' / ') : '-');
    text('a-ratio', isNum(r.ratio) ? num(r.ratio, 2) : '-');
    text('a-duration', r.duration || '-');
    const list = $('a-details');
    list.textContent = '';
    for (const d of Array.isArray(r.details) ? r.details : []) {
      const li = document.createElement('li');
      // The API's ATR line keeps its five decimals; the page shows it at the symbol's own digits.
      const atr = /^ATR : (-?\d+(?:\.\d+)?)$/.exec(d);
      li.textContent = atr ? 'ATR : ' + price(Number(atr[1]), r.symbol) : d;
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
      showMsg('scan-msg', 'Scan en cours (jusqu\'à 15 marchés)...', 'running');
      try {
        const rowsData = await api('scan', [query], 'Scan des marches');
        renderScan(Array.isArray(rowsData) ? rowsData : []);
        showMsg('scan-msg', rowsData.length ? rowsData.length + ' marché(s) analysé(s)' : 'Aucun marché trouvé', rowsData.length ? 'ok' : 'info');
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
      // The scan ranks the engine's report; the signal button runs the systematic strategy: its verdict
      // on the same candles, so a PREMIUM row that the strategy does not confirm says so.
      const s = r.strategy || {};
      const verdict = document.createElement('td');
      verdict.className = 'strategy ' + (s.confirmed ? 'strategy-yes' : 'strategy-no');
      verdict.textContent = s.confirmed ? 'confirmé ' + s.signal : 'non confirmé';
      verdict.title = s.reason || '';
      if (!s.confirmed && s.reason) {
        const why = document.createElement('span');
        why.className = 'muted strategy-reason';
        why.textContent = ' : ' + s.reason;
        verdict.appendChild(why);
      }
      tr.appendChild(verdict);
      // A row is a button: click, or Tab to it and Enter or Space.
      tr.tabIndex = 0;
      tr.setAttribute('role', 'button');
      tr.setAttribute('aria-label', 'Afficher ' + r.symbol + ', ' + r.direction + ', confiance ' + r.confidence + ' %');
      // The chart and the ticket come into view with the symbol: nothing changes off-screen.
      const open = () => {
        V.selectSymbol(r.symbol);
        state.chartKey = '';
        V.refreshSoon();
        const chart = document.getElementById('chart');
        if (chart) chart.closest('section').scrollIntoView({ block: 'start' });
      };
      tr.addEventListener('click', open);
      tr.addEventListener('keydown', (e) => {
        if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); open(); }
      });
      body.appendChild(tr);
    }
    $('scan-table').hidden = list.length === 0;
    $('scan-empty').hidden = list.length > 0;
  }

  // A symbol change leaves no report of the previous symbol on screen.
  function clearReport() {
    $('analysis-body').hidden = true;
    $('analysis-empty').hidden = false;
    showMsg('analysis-msg', '');
  }

  function clear() {
    clearReport();
    $('scan-table').hidden = true;
    $('scan-empty').hidden = false;
    $('scan-body').textContent = '';
  }

  V.analysis = { analyze, scan, clear, clearReport };
})(window.Veltrano);
