// The multi-timeframe analysis of the selected symbol and the scan of the markets.
'use strict';

(function (V) {
  const { $, text, isNum, price, showMsg, errorText, act, state } = V;
  const api = (...args) => V.api(...args);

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
      tr.addEventListener('click', () => { V.selectSymbol(r.symbol); state.chartKey = ''; V.refreshSoon(); });
      body.appendChild(tr);
    }
    $('scan-table').hidden = list.length === 0;
    $('scan-empty').hidden = list.length > 0;
  }

  function clear() {
    $('analysis-body').hidden = true;
    $('analysis-empty').hidden = false;
    $('scan-table').hidden = true;
    $('scan-empty').hidden = false;
    $('scan-body').textContent = '';
  }

  V.analysis = { analyze, scan, clear };
})(window.Veltrano);
