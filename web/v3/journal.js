// The journal: the numbered event journal that every page reads with `journal(after)`, so two pages show
// the same lines, and the lines of the earlier part of the day come back after a restart. A repeated AUTO
// line comes folded with its count (the server says which line it replaces). The page adds a few lines
// of its own (a session attached, a position gone); a filter and an origin narrow the list, "Copier"
// puts what is shown on the clipboard.
'use strict';

(function (V) {
  const { $, LOG_LIMIT, state } = V;
  const api = (...args) => V.api(...args);

  const pad = (n) => String(n).padStart(2, '0');
  const stampOf = (d) => { const f = V.zone.fields(d); return pad(f.h) + ':' + pad(f.m) + ':' + pad(f.s); };

  let lastSeq = 0;
  let polling = false;

  // The protection names its emergency stops ("SL urgence place a 4300.5 sur XAUUSD #123"): the chart and
  // the positions label those stops from here.
  function learn(line) {
    const m = /^SL urgence place a (-?[0-9.eE+-]+) sur .+ #(\d+)$/.exec(line);
    if (m) state.emergency[m[2]] = Number(m[1]);
  }

  function matches(li) {
    const filter = $('log-filter').value.trim().toLowerCase();
    const source = $('log-source').value;
    if (source && li.dataset.source !== source) return false;
    return !filter || li.dataset.text.toLowerCase().includes(filter);
  }

  function addLine({ text, at, source, count, seq }) {
    learn(text);
    const list = $('log');
    const li = document.createElement('li');
    li.dataset.text = text;
    li.dataset.source = source || 'PAGE';
    if (seq) li.dataset.seq = String(seq);
    if (count > 1) li.dataset.count = String(count);
    const time = document.createElement('span');
    time.className = 'log-time';
    const when = at ? new Date(at) : new Date();
    time.textContent = stampOf(Number.isNaN(when.getTime()) ? new Date() : when);
    const body = document.createElement('span');
    body.className = 'log-text';
    body.textContent = text;
    const badge = document.createElement('span');
    badge.className = 'log-count';
    badge.textContent = count > 1 ? '×' + count : '';
    li.append(time, body, badge);
    li.hidden = !matches(li);
    list.insertBefore(li, list.firstChild);
    return li;
  }

  function trim() {
    const list = $('log');
    while (list.children.length > LOG_LIMIT) list.removeChild(list.lastChild);
    updateEmpty();
  }

  // Lines of the page itself, not in the server's journal.
  function pushLog(lines) {
    for (const text of lines) addLine({ text, source: 'PAGE', count: 1 });
    trim();
  }

  // A demo account the simulator has just created takes the password typed, mistyped or not: the user
  // hears it at once, at the top of the page, and not only in a journal line far down. Only for a connect
  // made from this page: the lines of an earlier session (the journal keeps them) say nothing again.
  function newDemoAccount(line) {
    const m = /^Compte de demonstration (\d+) cree sur (.+) avec le mot de passe saisi/.exec(line.text || '');
    const at = Date.parse(line.at || '');
    // 5001, the documented demo account, opens only with its documented password: nothing to warn of.
    if (!m || m[1] === '5001' || !state.connectStartedAt || !(at >= state.connectStartedAt - 1000)) return;
    V.setBanner('demo-created', 'Compte de démonstration ' + m[1] + ' créé sur ' + m[2] + ' avec le mot de passe saisi : '
      + 'c\'est lui qu\'il faudra retaper. Pour repartir de zéro : veltrano-sim reset-account ' + m[1] + '.', 'warn',
      { label: 'Compris', run: () => V.setBanner('demo-created', null) });
  }

  function takeServerLines(lines) {
    const list = $('log');
    for (const line of lines) {
      if (line.seq <= lastSeq) continue;
      if (line.replaces) {
        const old = list.querySelector('li[data-seq="' + line.replaces + '"]');
        if (old) old.remove();
      }
      newDemoAccount(line);
      addLine(line);
      lastSeq = line.seq;
      V.notify && V.notify.line(line);
    }
    trim();
  }

  // Called at each refresh; one call at a time.
  async function poll() {
    if (polling) return;
    polling = true;
    try {
      const r = await api('journal', [lastSeq]);
      if (!r || !r.ok) return;
      if (r.reset) {
        for (const li of Array.from($('log').children)) if (li.dataset.seq) li.remove();
        lastSeq = 0;
      }
      takeServerLines(Array.isArray(r.lines) ? r.lines : []);
      V.showMsg('log-msg', r.file_error ? 'Journal sur disque : ' + r.file_error : '', 'error');
    } catch (e) {
      /* the refresh shows a lost server; the next poll asks again from the same line */
    } finally {
      polling = false;
    }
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

  // "Effacer" empties this page's view; the numbering goes on, so cleared lines do not come back.
  function clear() {
    $('log').textContent = '';
    updateEmpty();
  }

  V.journal = { push: pushLog, poll, clear, applyFilter, copy, shownText, learn };
})(window.Veltrano);
