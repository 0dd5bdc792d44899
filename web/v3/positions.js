// Open positions: one row per ticket, with its stop and target to change, and its close button. A position
// that leaves the list without the user closing it here (stop, target, emergency stop, stop-out, another
// page) is said so in the journal rather than vanishing silently.
'use strict';

(function (V) {
  const { $, text, isNum, money, price, priceInput, lots, level, showMsg, errorText, act, parseNumber, confirmAction, state } = V;
  const api = (...args) => V.api(...args);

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
    const gone = [];
    let removed = false;
    for (const [ticket, row] of rows) {
      if (!seen.has(ticket)) {
        row.tr.remove();
        rows.delete(ticket);
        removed = true;
        if (!row.closedHere) gone.push(row.position);
      }
    }
    if (removed) V.history.load();
    if (gone.length) {
      V.notify.gone(gone);
      V.history.closeLines(gone).then((lines) => V.journal.push(lines));
    }
    $('positions-empty').hidden = positions.length > 0;
    text('positions-count', positions.length ? positions.length + ' position(s)' : '');
  }

  const LABELS = ['Ticket', 'Symbole', 'Sens', 'Volume', 'Entrée', 'Actuel', 'Profit', 'Stop loss', 'Take profit', ''];

  function cell(tr, className) {
    const td = document.createElement('td');
    if (className) td.className = className;
    td.dataset.label = LABELS[tr.children.length] || '';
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
      input.value = priceInput(value, p.symbol);
      input.title = '0 : aucun niveau';
      input.setAttribute('aria-label', (name === 'sl' ? 'Stop loss' : 'Take profit') + ' de la position ' + p.ticket);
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
    // AUTO's own positions are marked; every other one (ticket, terminal, another expert) is manual.
    if (p.auto === true) {
      const badge = document.createElement('span');
      badge.className = 'pill pill-auto';
      badge.textContent = 'AUTO';
      badge.title = 'Position ouverte par AUTO TRADE';
      row.cells.symbol.append(' ', badge);
    }
    row.tr.dataset.auto = p.auto === true ? 'true' : p.auto === false ? 'false' : '';
    text(row.cells.side, p.side);
    row.cells.side.className = /SELL/i.test(p.side) ? 'side-text sell' : 'side-text buy';
    text(row.cells.volume, lots(p.volume));
    // A symbol not drawn yet (always on MT4) takes its digits from the position's own prices.
    if (!V.isNum(state.digits[p.symbol]) || state.platform !== 'MT5') {
      const d = V.decimalsIn([p.entry, p.current, p.stop_loss, p.take_profit]);
      state.digits[p.symbol] = Math.max(d, V.isNum(state.digits[p.symbol]) ? state.digits[p.symbol] : 0);
    }
    text(row.cells.entry, price(p.entry, p.symbol));
    text(row.cells.current, price(p.current, p.symbol));
    // The Parts give MT4 no modification: its levels are shown, and only closing is offered.
    const mt5 = state.platform === 'MT5';
    row.modify.hidden = !mt5;
    row.slInput.disabled = !mt5;
    row.tpInput.disabled = !mt5;
    if (!mt5) row.modify.title = 'Disponible sur MT5 uniquement';
    text(row.cells.profit, money(p.profit));
    // The protection's emergency stop is named, so that a stop the user never set is no surprise.
    const emergency = isNum(p.stop_loss) && p.stop_loss > 0 && state.emergency[p.ticket] === p.stop_loss;
    row.slInput.classList.toggle('is-emergency', emergency);
    row.slInput.parentElement.dataset.emergency = emergency ? 'SL urgence' : '';
    row.cells.profit.classList.toggle('pos', p.profit > 0);
    row.cells.profit.classList.toggle('neg', p.profit < 0);
    // The inputs show the position's levels until the user edits them; the live level stays in the title.
    for (const [input, value, name] of [[row.slInput, p.stop_loss, 'Stop loss'], [row.tpInput, p.take_profit, 'Take profit']]) {
      input.dataset.level = isNum(value) ? String(value) : '0';
      input.title = name + ' actuel : ' + level(value, p.symbol) + ' (0 : aucun)';
      if (!input.dataset.dirty && document.activeElement !== input) input.value = priceInput(value, p.symbol);
    }
  }

  function positionRows(p) {
    return [
      ['Position', p.ticket + ' ' + p.side + ' ' + lots(p.volume) + ' lot ' + p.symbol],
      ['Entrée', price(p.entry, p.symbol)],
      ['Prix actuel', price(p.current, p.symbol)],
      ['Profit actuel', money(p.profit)],
    ];
  }

  async function closePosition(row) {
    const p = row.position;
    const ticket = p.ticket;
    if (!state.oneClick) {
      const yes = await confirmAction({
        title: 'Fermer la position ' + ticket,
        rows: positionRows(p),
        note: 'La position est fermée au prix du marché.',
        confirmLabel: 'Fermer la position',
        danger: true,
      });
      if (!yes) return;
    }
    await act(row.close, '...', async () => {
      showMsg('positions-msg', 'Fermeture de la position ' + ticket + ' en cours...', 'running');
      try {
        const r = await api('close_position', [ticket], 'Fermeture de la position ' + ticket);
        showMsg('positions-msg', 'Position ' + ticket + ' : ' + r.message, r.ok ? 'ok' : 'error');
        if (r.ok) row.closedHere = true;
      } catch (e) {
        showMsg('positions-msg', 'Position ' + ticket + ' : ' + errorText(e), 'error');
      }
      V.refreshSoon();
    });
  }

  async function modifyPosition(row) {
    const ticket = row.position.ticket;
    const sl = parseNumber(row.slInput.value);
    const tp = parseNumber(row.tpInput.value);
    if (sl === null || tp === null) {
      showMsg('positions-msg', 'Position ' + ticket + ' : niveaux invalides (0 pour garder le niveau actuel)', 'error');
      return;
    }
    await modifyTo(row, sl, tp);
  }

  // A line dragged on the chart: the other level stays (0 keeps it on MT5).
  function moveLevel(ticket, which, value) {
    const row = rows.get(String(ticket));
    if (!row) return;
    return modifyTo(row, which === 'sl' ? value : 0, which === 'tp' ? value : 0);
  }

  // The terminal's refusal comes in the text of a success ("SL / TP modifies - Code MT5: 10016 - Invalid
  // stops"): the page says it was refused and keeps the terminal's code and reason.
  function modifyRefusal(message) {
    const reason = String(message || '').replace(/^SL \/ TP modifies - /, '');
    return 'modification refusée' + (reason ? ' - ' + reason : '');
  }

  // A level the row leaves as it is (0, or the level in force) reads "inchangé", so the dialog shows only
  // what moves, as the journal logs it.
  function change(now, wanted, symbol) {
    const same = !wanted || (isNum(now) && Math.abs(wanted - now) < 1e-9 * Math.max(1, Math.abs(now)));
    return level(now, symbol) + (same ? ' (inchangé)' : ' → ' + price(wanted, symbol));
  }

  async function modifyTo(row, sl, tp) {
    const ticket = row.position.ticket;
    const p = row.position;
    if (!state.oneClick) {
      const yes = await confirmAction({
        title: 'Modifier la position ' + ticket,
        rows: positionRows(p).concat([
          ['Stop loss', change(p.stop_loss, sl, p.symbol)],
          ['Take profit', change(p.take_profit, tp, p.symbol)],
        ]),
        confirmLabel: 'Modifier',
      });
      if (!yes) return;
    }
    await act(row.modify, '...', async () => {
      showMsg('positions-msg', 'Modification de la position ' + ticket + ' en cours...', 'running');
      try {
        const r = await api('modify_position', [ticket, sl, tp], 'Modification de la position ' + ticket);
        showMsg('positions-msg', 'Position ' + ticket + ' : ' + (r.ok ? r.message : modifyRefusal(r.message)),
          r.ok ? 'ok' : 'error');
        if (r.ok) {
          delete row.slInput.dataset.dirty;
          delete row.tpInput.dataset.dirty;
        }
      } catch (e) {
        showMsg('positions-msg', 'Position ' + ticket + ' : ' + errorText(e), 'error');
      }
      V.refreshSoon();
    });
  }

  function clear() {
    $('positions-body').textContent = '';
    rows.clear();
    $('positions-empty').hidden = false;
    text('positions-count', '');
  }

  V.positions = { render: renderPositions, clear, moveLevel };
})(window.Veltrano);
