// Open positions: one row per ticket, with its stop and target to change, and its close button.
'use strict';

(function (V) {
  const { $, text, isNum, money, price, level, showMsg, errorText, act, parseNumber } = V;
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
    for (const [ticket, row] of rows) {
      if (!seen.has(ticket)) {
        row.tr.remove();
        rows.delete(ticket);
      }
    }
    $('positions-empty').hidden = positions.length > 0;
    text('positions-count', positions.length ? positions.length + ' position(s)' : '');
  }

  function cell(tr, className) {
    const td = document.createElement('td');
    if (className) td.className = className;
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
      input.value = isNum(value) ? String(value) : '0';
      input.title = '0: aucun niveau';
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
    text(row.cells.side, p.side);
    row.cells.side.className = /SELL/i.test(p.side) ? 'side-text sell' : 'side-text buy';
    text(row.cells.volume, isNum(p.volume) ? String(Number(p.volume.toFixed(8))) : '-');
    text(row.cells.entry, price(p.entry));
    text(row.cells.current, price(p.current));
    text(row.cells.profit, money(p.profit));
    row.cells.profit.classList.toggle('pos', p.profit > 0);
    row.cells.profit.classList.toggle('neg', p.profit < 0);
    // The inputs show the position's levels until the user edits them; the live level stays in the title.
    for (const [input, value, name] of [[row.slInput, p.stop_loss, 'Stop loss'], [row.tpInput, p.take_profit, 'Take profit']]) {
      input.dataset.level = isNum(value) ? String(value) : '0';
      input.title = name + ' actuel: ' + level(value) + ' (0: aucun)';
      if (!input.dataset.dirty && document.activeElement !== input) input.value = input.dataset.level;
    }
  }

  async function closePosition(row) {
    const ticket = row.position.ticket;
    await act(row.close, '...', async () => {
      showMsg('positions-msg', 'Fermeture de la position ' + ticket + ' en cours...', 'running');
      try {
        const r = await api('close_position', [ticket], 'Fermeture de la position ' + ticket);
        showMsg('positions-msg', 'Position ' + ticket + ': ' + r.message, r.ok ? 'ok' : 'error');
      } catch (e) {
        showMsg('positions-msg', 'Position ' + ticket + ': ' + errorText(e), 'error');
      }
      V.refreshSoon();
    });
  }

  async function modifyPosition(row) {
    const ticket = row.position.ticket;
    const sl = parseNumber(row.slInput.value);
    const tp = parseNumber(row.tpInput.value);
    if (sl === null || tp === null) {
      showMsg('positions-msg', 'Position ' + ticket + ': niveaux invalides (0 pour garder le niveau actuel)', 'error');
      return;
    }
    await act(row.modify, '...', async () => {
      showMsg('positions-msg', 'Modification de la position ' + ticket + ' en cours...', 'running');
      try {
        const r = await api('modify_position', [ticket, sl, tp], 'Modification de la position ' + ticket);
        showMsg('positions-msg', 'Position ' + ticket + ': ' + r.message, r.ok ? 'ok' : 'error');
        if (r.ok) {
          delete row.slInput.dataset.dirty;
          delete row.tpInput.dataset.dirty;
        }
      } catch (e) {
        showMsg('positions-msg', 'Position ' + ticket + ': ' + errorText(e), 'error');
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

  V.positions = { render: renderPositions, clear };
})(window.Veltrano);
