// The "Recherche de réglages" panel: a search over the tester's parameters on the program's own worker
// (optimizer_start, docs/api.md). The panel polls its progress, lists the sets tried (a click on a
// column sorts them) and offers to apply one: the saved settings are shown beside the set's, and only
// the confirmation saves them.
'use strict';

(function (V) {
  const { $ } = V;
  const api = (...args) => V.api(...args);
  const POLL_MS = 400;
  const SETS_SHOWN = 200;
  const PARAMETERS = [
    ['break_even_r', 'Break-even (R)'], ['max_risk_percent', 'Risque max %'], ['daily_loss_percent', 'Perte jour %'],
    ['max_auto_positions', 'Positions AUTO'], ['max_auto_positions_per_symbol', 'Positions par symbole'],
    ['max_daily_auto_trades', 'Trades AUTO / jour'], ['auto_cooldown_minutes', 'Pause (min)'],
    ['max_auto_volume', 'Volume max'], ['max_consecutive_losses', 'Pertes de suite'], ['interval', 'Intervalle AUTO (s)'],
    ['strategy.rsi_buy_min', 'RSI achat min'], ['strategy.rsi_buy_max', 'RSI achat max'],
    ['strategy.rsi_sell_min', 'RSI vente min'], ['strategy.rsi_sell_max', 'RSI vente max'],
    ['strategy.reward_risk', 'Gain / risque'], ['strategy.bos_lookback', 'Cassure (bougies)'],
    ['manage.trailing_points', 'Stop suiveur (points)'], ['manage.trailing_step', 'Pas du stop suiveur (points)'],
    ['manage.trailing_start_r', 'Départ du stop suiveur (R)'], ['manage.break_even_r', 'Gestion: break-even (R)'],
    ['manage.break_even_offset', 'Décalage du break-even (points)'], ['manage.scale_out_percent', 'Prise partielle %'],
    ['manage.scale_out_r', 'Prise partielle à (R)'], ['manage.scale_out_break_even', 'Break-even après la prise (0/1)'],
  ];
  const FIGURES = [['net_profit', 'Profit net'], ['return_over_drawdown', 'Rend./DD'], ['sharpe', 'Sharpe'],
    ['profit_factor', 'Fact. profit'], ['max_drawdown_percent', 'DD max %'], ['trades', 'Trades']];
  let results = null;
  let sortKey = null;
  let sortDown = true;
  let chosen = null;

  function message(text, isError) {
    const box = $('opt-msg');
    box.textContent = text || '';
    box.className = 'msg' + (text ? (isError ? ' msg-error' : ' msg-ok') : '');
  }

  function running(on) {
    $('btn-opt-start').disabled = on;
    $('btn-opt-cancel').hidden = !on;
    $('opt-progress').hidden = !on;
    $('optimizer-panel').dataset.running = on ? 'true' : 'false';
  }

  const number = (id) => Number($(id).value.trim().replace(',', '.'));

  function searchRequest() {
    const test = { mode: $('o-mode').value, days: number('o-days') };
    const history = $('o-history').value.trim();
    if (history) test.history = history;
    else test.symbols = $('o-symbols').value.split(',').map((s) => s.trim()).filter(Boolean);
    const parameters = {};
    for (const k of ['p1', 'p2']) {
      const name = $('o-' + k).value;
      if (name) parameters[name] = { from: number('o-' + k + '-from'), to: number('o-' + k + '-to'), step: number('o-' + k + '-step') };
    }
    const out = { test, parameters, objectives: [$('o-objective').value] };
    const minTrades = number('o-min-trades');
    if (minTrades > 0) out.constraints = { min_trades: minTrades };
    return out;
  }

  const shown = (v) => (v === null || v === undefined ? '-' : String(v));

  function valueOf(set, key) {
    if (key === 'set') return set.set;
    if (key in set.values) return set.values[key];
    return set.figures ? set.figures[key] : null;
  }

  function table() {
    const names = results.search.parameters.map((p) => p.name);
    const head = $('opt-head');
    head.textContent = '';
    const tr = document.createElement('tr');
    const columns = [['set', 'Jeu']].concat(names.map((n) => [n, n])).concat(FIGURES);
    for (const [key, label] of columns) {
      const th = document.createElement('th');
      th.textContent = label;
      th.dataset.key = key;
      th.addEventListener('click', () => { sortDown = sortKey === key ? !sortDown : true; sortKey = key; rows(names); });
      tr.appendChild(th);
    }
    tr.appendChild(document.createElement('th'));
    head.appendChild(tr);
    rows(names);
  }

  function rows(names) {
    const sets = results.sets.slice();
    if (sortKey) {
      sets.sort((a, b) => {
        const x = valueOf(a, sortKey);
        const y = valueOf(b, sortKey);
        if (x === y) return a.set - b.set;
        if (x === null) return 1;
        if (y === null) return -1;
        return sortDown ? y - x : x - y;
      });
    }
    const body = $('opt-sets');
    body.textContent = '';
    for (const s of sets.slice(0, SETS_SHOWN)) {
      const tr = document.createElement('tr');
      tr.dataset.set = s.set;
      if (s.set === results.best) tr.className = 'opt-best';
      const cells = [s.set].concat(names.map((n) => s.values[n])).concat(FIGURES.map(([k]) => (s.figures ? s.figures[k] : null)));
      for (const c of cells) {
        const td = document.createElement('td');
        td.textContent = shown(c);
        tr.appendChild(td);
      }
      const td = document.createElement('td');
      if (s.figures) {
        const b = document.createElement('button');
        b.type = 'button';
        b.className = 'btn btn-ghost btn-sm opt-apply';
        b.textContent = 'Appliquer…';
        b.addEventListener('click', () => preview(s.set));
        td.appendChild(b);
      }
      tr.appendChild(td);
      body.appendChild(tr);
    }
    const more = results.sets.length - SETS_SHOWN;
    $('opt-sets-more').textContent = more > 0 ? more + ' jeux de plus dans les résultats' : '';
  }

  async function preview(set) {
    let answer;
    try {
      answer = await api('optimizer_apply', [set, false]);
    } catch (e) {
      message(e.message, true);
      return;
    }
    if (!answer.ok) {
      message(answer.message, true);
      return;
    }
    chosen = set;
    $('opt-apply-set').textContent = String(set);
    const body = $('opt-apply-rows');
    body.textContent = '';
    for (const key of Object.keys(answer.proposed)) {
      const tr = document.createElement('tr');
      tr.dataset.key = key;
      if (answer.proposed[key] !== answer.saved[key]) tr.className = 'opt-changed';
      for (const text of [key, shown(answer.saved[key]), shown(answer.proposed[key])]) {
        const td = document.createElement('td');
        td.textContent = text;
        tr.appendChild(td);
      }
      body.appendChild(tr);
    }
    $('opt-apply-note').textContent = answer.not_saved.length
      ? 'Non enregistrés (le programme les garde à leurs valeurs) : ' + answer.not_saved.map((p) => p.name + ' = ' + p.value).join(', ')
      : '';
    $('opt-apply').hidden = false;
  }

  async function confirmApply() {
    if (chosen === null) return;
    let answer;
    try {
      answer = await api('optimizer_apply', [chosen, true]);
    } catch (e) {
      message(e.message, true);
      return;
    }
    message(answer.message, !answer.ok);
    if (answer.ok) {
      $('opt-apply').hidden = true;
      chosen = null;
    }
  }

  async function poll() {
    let status;
    try {
      status = await api('optimizer_status');
    } catch (e) {
      message(e.message, true);
      running(false);
      return;
    }
    const p = status.progress || {};
    $('opt-progress').value = p.total ? p.done / p.total : 0;
    $('opt-state').textContent = status.state === 'running'
      ? (p.done || 0) + '/' + (p.total || 0) + ' jeux | meilleur ' + shown(p.best) : status.message;
    if (status.state === 'running') {
      setTimeout(poll, POLL_MS);
      return;
    }
    running(false);
    message(status.message, status.state === 'failed');
    if (status.results) {
      results = status.results;
      sortKey = null;
      $('opt-result').hidden = false;
      table();
    }
  }

  async function start(event) {
    event.preventDefault();
    message('');
    $('opt-result').hidden = true;
    $('opt-apply').hidden = true;
    let answer;
    try {
      answer = await api('optimizer_start', [searchRequest()]);
    } catch (e) {
      message(e.message, true);
      return;
    }
    if (!answer.ok) {
      message(answer.message, true);
      return;
    }
    running(true);
    $('opt-state').textContent = 'Recherche en cours';
    setTimeout(poll, POLL_MS);
  }

  async function cancel() {
    try {
      const answer = await api('optimizer_cancel');
      if (!answer.ok) message(answer.message, true);
    } catch (e) {
      message(e.message, true);
    }
  }

  function init() {
    if (!$('optimizer-form')) return;
    for (const id of ['o-p1', 'o-p2']) {
      for (const [value, label] of PARAMETERS) $(id).add(new Option(label, value));
    }
    $('o-p2').value = 'max_risk_percent';
    $('optimizer-form').addEventListener('submit', start);
    $('btn-opt-cancel').addEventListener('click', cancel);
    $('btn-opt-confirm').addEventListener('click', confirmApply);
    $('btn-opt-close').addEventListener('click', () => { $('opt-apply').hidden = true; chosen = null; });
    running(false);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})(window.Veltrano);
