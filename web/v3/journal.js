// The journal: the lines each refresh brings, newest first, in local time. The same line repeated folds
// into one with a count; a filter narrows the list and "Copier" puts what is shown on the clipboard.
'use strict';

(function (V) {
  const { $, LOG_LIMIT, state } = V;

  const stampOf = (d) => [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':');

  // The protection names its emergency stops ("SL urgence place a 4300.5 sur XAUUSD #123"): the chart and
  // the positions label those stops from here.
  function learn(line) {
    const m = /^SL urgence place a (-?[0-9.eE+-]+) sur .+ #(\d+)$/.exec(line);
    if (m) state.emergency[m[2]] = Number(m[1]);
  }

  function matches(li) {
    const filter = $('log-filter').value.trim().toLowerCase();
    return !filter || li.dataset.text.toLowerCase().includes(filter);
  }

  function pushLog(lines) {
    const list = $('log');
    const stamp = stampOf(new Date());
    for (const line of lines) {
      learn(line);
      const first = list.firstElementChild;
      if (first && first.dataset.text === line) {
        const count = Number(first.dataset.count || 1) + 1;
        first.dataset.count = String(count);
        first.querySelector('.log-time').textContent = stamp;
        first.querySelector('.log-count').textContent = '×' + count;
        continue;
      }
      const li = document.createElement('li');
      li.dataset.text = line;
      const time = document.createElement('span');
      time.className = 'log-time';
      time.textContent = stamp;
      const body = document.createElement('span');
      body.className = 'log-text';
      body.textContent = line;
      const count = document.createElement('span');
      count.className = 'log-count';
      li.append(time, body, count);
      li.hidden = !matches(li);
      list.insertBefore(li, list.firstChild);
    }
    while (list.children.length > LOG_LIMIT) list.removeChild(list.lastChild);
    updateEmpty();
  }

  function updateEmpty() {
    const list = $('log');
    const shown = Array.from(list.children).filter((li) => !li.hidden).length;
    const el = $('log-empty');
    el.hidden = shown > 0;
    el.textContent = list.children.length ? 'Aucune ligne ne correspond au filtre' : 'Aucun événement';
  }

  function applyFilter() {
    for (const li of $('log').children) li.hidden = !matches(li);
    updateEmpty();
  }

  function shownText() {
    return Array.from($('log').children).filter((li) => !li.hidden).reverse()
      .map((li) => li.querySelector('.log-time').textContent + ' ' + li.dataset.text
        + (li.dataset.count ? ' (×' + li.dataset.count + ')' : ''))
      .join('\n');
  }

  async function copy() {
    const content = shownText();
    let done = false;
    try {
      await navigator.clipboard.writeText(content);
      done = true;
    } catch (e) {
      // The clipboard API needs a secure context or a permission; the selection route works in both hosts.
      const area = document.createElement('textarea');
      area.value = content;
      document.body.appendChild(area);
      area.select();
      try { done = document.execCommand('copy'); } catch (e2) { done = false; }
      area.remove();
    }
    V.showMsg('log-msg', done ? 'Journal copié' : 'Copie impossible : sélectionnez les lignes à la main', done ? 'ok' : 'error');
    setTimeout(() => V.showMsg('log-msg', ''), 2500);
  }

  function clear() {
    $('log').textContent = '';
    updateEmpty();
  }

  V.journal = { push: pushLog, clear, applyFilter, copy, shownText };
})(window.Veltrano);
