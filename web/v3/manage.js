// Trade management: a trailing stop and a break-even on a position, partial closes, the baskets ("close
// all" and the others) with one preview and one confirmation, pending orders (placed from a form, listed,
// drawn on the chart and dragged there) and price alerts (banner, sound and a browser notification when
// allowed). Every order passes through the API's preview first; nothing is sent without a confirmation.
'use strict';

(function (V) {
  const { $, text, isNum, money, price, lots, showMsg, errorText, act, parseNumber, confirmAction, setBanner, state } = V;
  const api = (...args) => V.api(...args);

  state.pending = [];
  state.alerts = [];
  state.managed = {};
  let lastAlertSeq = null;
  let defaultsRead = false;  // the opt-in box shows the stored choice, read once per session  // the newest firing already shown (null: not read yet, so old ones stay quiet)

  const TYPE_NAMES = { BUY_LIMIT: 'Buy limit', SELL_LIMIT: 'Sell limit', BUY_STOP: 'Buy stop', SELL_STOP: 'Sell stop' };
  const EXPIRY_NAMES = { GTC: "Jusqu'à annulation", TODAY: "Aujourd'hui", DATE: 'Date' };

  function positionsOf() { return Array.isArray(state.positionsNow) ? state.positionsNow : []; }

  // ---- a position's rules ----

  function renderPositionChoice(positions) {
    const select = $('m-position');
    const wanted = positions.map((p) => String(p.ticket));
    const have = Array.from(select.options).map((o) => o.value);
    if (wanted.join(',') === have.join(',')) {
      positions.forEach((p, i) => { select.options[i].textContent = label(p); });
      return;
    }
    const keep = select.value;
    select.textContent = '';
    for (const p of positions) {
      const option = document.createElement('option');
      option.value = String(p.ticket);
      option.textContent = label(p);
      select.appendChild(option);
    }
    if (wanted.includes(keep)) select.value = keep;
    $('m-none').hidden = positions.length > 0;
  }

  function label(p) {
    const rules = state.managed[p.ticket];
    const tags = [];
    if (rules && rules.trailing) tags.push('stop suiveur');
    if (rules && rules.break_even) tags.push('break-even');
    if (rules && rules.scale_outs) tags.push('prise partielle');
    return p.ticket + ' ' + p.side + ' ' + lots(p.volume) + ' ' + p.symbol + (tags.length ? ' (' + tags.join(', ') + ')' : '');
  }

  function chosen() {
    const ticket = Number($('m-position').value);
    return positionsOf().find((p) => p.ticket === ticket) || null;
  }

  // The rules of the position as they stand, with one part replaced: the API keeps a whole rule set.
  async function rulesWith(ticket, part) {
    const all = await api('management_rules', [], 'Règles de gestion');
    const found = (all.rules || []).find((r) => r.ticket === ticket);
    const current = found ? found.rules : {};
    const next = {};
    if (current.trailing) next.trailing = current.trailing;
    if (current.break_even) next.break_even = current.break_even;
    if (Array.isArray(current.scale_outs) && current.scale_outs.length) next.scale_outs = current.scale_outs;
    if (found) {
      next.initial_sl = current.initial_sl;
      next.initial_volume = current.initial_volume;
      next.tp1 = current.tp1;
    }
    return Object.assign(next, part);
  }

  async function setRules(button, part, what) {
    const p = chosen();
    if (!p) { showMsg('manage-msg', 'Choisissez une position', 'error'); return; }
    await act(button, '...', async () => {
      try {
        const r = await api('set_management', [p.ticket, await rulesWith(p.ticket, part)], what);
        showMsg('manage-msg', r.ok ? what + ' : ' + r.message : r.message, r.ok ? 'ok' : 'error');
      } catch (e) {
        showMsg('manage-msg', errorText(e), 'error');
      }
      V.refreshSoon();
    });
  }

  function points(id, name) {
    const v = parseNumber($(id).value);
    if (v === null || v < 0) throw new Error(name + ' invalide');
    return v;
  }

  function trailingPart() {
    const mode = $('m-trail-mode').value;
    const distance = points('m-trail-distance', 'Distance du stop suiveur');
    if (mode === 'points' && !(distance > 0)) throw new Error('Distance du stop suiveur invalide');
    const start = points('m-trail-start', 'Départ');
    const trailing = { mode, step_points: points('m-trail-step', 'Pas'),
      start: start > 0 ? { unit: 'points', at: start } : { unit: 'none', at: 0 } };
    if (mode === 'points') trailing.distance_points = distance;
    if (mode !== 'points') trailing.timeframe = $('m-trail-tf').value;
    if (mode === 'atr') {
      const multiple = parseNumber($('m-trail-atr').value);
      if (multiple === null || !(multiple > 0)) throw new Error("Multiple d'ATR invalide");
      trailing.atr_multiple = multiple;
    }
    // Behind a swing, the distance field is the offset beyond it.
    if (mode === 'swing') trailing.offset_points = distance;
    return { trailing };
  }

  function setTrailing() {
    let part;
    try { part = trailingPart(); } catch (e) { showMsg('manage-msg', errorText(e), 'error'); return; }
    return setRules($('m-trail'), part, 'Stop suiveur');
  }

  function breakEvenPart() {
    const at = points('m-be-at', 'Déclenchement');
    const unit = $('m-be-unit').value;
    return { break_even: { trigger: { unit, at }, offset_points: points('m-be-offset', 'Décalage') } };
  }

  function setBreakEven() {
    let part;
    try { part = breakEvenPart(); } catch (e) { showMsg('manage-msg', errorText(e), 'error'); return; }
    return setRules($('m-be'), part, 'Break-even');
  }

  // Opt-in: the two rules of the form, as they stand when ticked, on every new manual market order.
  async function setDefaults() {
    const box = $('m-defaults');
    let rules = null;
    if (box.checked) {
      try { rules = Object.assign(trailingPart(), breakEvenPart()); } catch (e) {
        box.checked = false;
        showMsg('manage-msg', errorText(e), 'error');
        return;
      }
    }
    try {
      const r = await api('set_default_management', [rules], 'Règles par défaut');
      showMsg('manage-msg', r.message, r.ok ? 'ok' : 'error');
      if (!r.ok) box.checked = !box.checked;
    } catch (e) { showMsg('manage-msg', errorText(e), 'error'); }
  }

  // A share closed later, at a price or at the position's target (TP1), then optionally the rest to
  // break-even; the steps already there are kept.
  async function setScaleOut() {
    const p = chosen();
    const percent = parseNumber($('m-share').value);
    const at = parseNumber($('m-scale-price').value || '0');
    if (!p || percent === null || !(percent > 0 && percent <= 100) || at === null || at < 0) {
      showMsg('manage-msg', 'Part ou prix de la prise partielle invalide', 'error');
      return;
    }
    const step = at > 0 ? { share: 'percent', percent, at: 'price', price: at } : { share: 'percent', percent, at: 'tp1' };
    step.then_break_even = $('m-scale-be').checked;
    const button = $('m-scale');
    await act(button, '...', async () => {
      try {
        const rules = await rulesWith(p.ticket, {});
        rules.scale_outs = (rules.scale_outs || []).concat([step]);
        if (step.at === 'tp1' && !(rules.tp1 > 0)) delete rules.tp1;  // the API takes the position's target
        const r = await api('set_management', [p.ticket, rules], 'Prise partielle');
        showMsg('manage-msg', r.ok ? 'Prise partielle : ' + r.message : r.message, r.ok ? 'ok' : 'error');
      } catch (e) { showMsg('manage-msg', errorText(e), 'error'); }
      V.refreshSoon();
    });
  }

  async function clearRules(button) {
    const p = chosen();
    if (!p) return;
    await act(button, '...', async () => {
      try {
        const r = await api('clear_management', [p.ticket], 'Retrait des règles');
        showMsg('manage-msg', r.message, r.ok ? 'ok' : 'error');
      } catch (e) { showMsg('manage-msg', errorText(e), 'error'); }
      V.refreshSoon();
    });
  }

  // ---- partial close ----

  async function closeShare(p, percent, button) {
    const part = Math.round(p.volume * percent / 100 * 1e8) / 1e8;
    const yes = state.oneClick || await confirmAction({
      title: 'Fermer ' + percent + ' % de la position ' + p.ticket,
      rows: [['Position', p.ticket + ' ' + p.side + ' ' + lots(p.volume) + ' lot ' + p.symbol],
        ['À fermer', 'environ ' + lots(part) + ' lot (ajusté au pas du broker)'],
        ['Profit actuel', money(p.profit)]],
      note: 'Un reste sous le volume minimum du broker ferme toute la position.',
      confirmLabel: 'Fermer ' + percent + ' %',
      danger: true,
    });
    if (!yes) return;
    await act(button, '...', async () => {
      try {
        const r = await api('close_partial', [p.ticket, 0, percent], 'Fermeture partielle');
        showMsg('positions-msg', 'Position ' + p.ticket + ' : ' + r.message, r.ok ? 'ok' : 'error');
      } catch (e) { showMsg('positions-msg', errorText(e), 'error'); }
      V.refreshSoon();
    });
  }

  function closeChosenShare() {
    const p = chosen();
    const percent = parseNumber($('m-share').value);
    if (!p || percent === null || !(percent > 0 && percent <= 100)) {
      showMsg('manage-msg', 'Part à fermer invalide (plus de 0 et au plus 100 %)', 'error');
      return;
    }
    return closeShare(p, percent, $('m-close-share'));
  }

  // ---- baskets ----

  const BASKET_NAMES = { all: 'toutes les positions', symbol: 'les positions du symbole affiché', auto: 'les positions AUTO',
    losing: 'les positions perdantes', winning: 'les positions gagnantes' };

  async function closeBasket(button) {
    const kind = $('basket-kind').value;
    let preview;
    try {
      preview = await api('basket_preview', [kind, state.symbol || ''], 'Aperçu du panier');
    } catch (e) { showMsg('basket-msg', errorText(e), 'error'); return; }
    if (!preview.ok) { showMsg('basket-msg', preview.message, 'error'); return; }
    if (!preview.count) { showMsg('basket-msg', 'Aucune position dans ce panier', 'info'); return; }
    const yes = await confirmAction({
      title: 'Fermer ' + BASKET_NAMES[kind],
      rows: [['Positions', String(preview.count) + ' (' + preview.tickets.join(', ') + ')'],
        ['Volume', lots(preview.volume) + ' lot'],
        ['Résultat estimé', money(preview.profit, preview.currency)]],
      note: 'Chaque position est fermée au prix du marché; un refus sur une position n\'arrête pas les autres.',
      confirmLabel: 'Fermer ' + preview.count + ' position(s)',
      danger: true,
    });
    if (!yes) return;
    await act(button, '...', async () => {
      try {
        const r = await api('close_basket', [kind, state.symbol || '', preview.tickets], 'Fermeture du panier');
        const failed = (r.results || []).filter((one) => !one.ok).map((one) => '#' + one.ticket + ' : ' + one.message);
        showMsg('basket-msg', r.message + (failed.length ? ' - ' + failed.join(' ; ') : ''), r.ok ? 'ok' : 'error');
      } catch (e) { showMsg('basket-msg', errorText(e), 'error'); }
      V.refreshSoon();
    });
  }

  // ---- pending orders ----

  function pendingRequest() {
    const read = (id, name) => {
      const v = parseNumber($(id).value);
      if (v === null || v < 0) throw new Error(name + ' invalide');
      return v;
    };
    const request = {
      type: $('p-type').value,
      symbol: state.symbol,
      volume: read('p-volume', 'Volume'),
      price: read('p-price', 'Prix de déclenchement'),
      stop_loss: read('p-sl', 'Stop loss'),
      take_profit: read('p-tp', 'Take profit'),
      expiry: $('p-expiry').value,
    };
    if (request.expiry === 'DATE') {
      const when = Date.parse($('p-date').value);
      if (!Number.isFinite(when)) throw new Error("Date d'expiration invalide");
      request.expiration = Math.floor(when / 1000);
    }
    return request;
  }

  function previewRows(preview) {
    const r = preview.request;
    return [['Ordre', TYPE_NAMES[r.type] + ' ' + lots(r.volume) + ' lot ' + r.symbol],
      ['Déclenchement', price(r.price, r.symbol)],
      ['Stop loss', r.stop_loss ? price(r.stop_loss, r.symbol) : 'aucun'],
      ['Take profit', r.take_profit ? price(r.take_profit, r.symbol) : 'aucun'],
      ['Expiration', EXPIRY_NAMES[r.expiry] + (r.expiry === 'DATE' ? ' ' + new Date(r.expiration * 1000).toLocaleString('fr-FR') : '')],
      ['Marge au déclenchement', money(preview.margin, preview.currency)],
      ['Risque', isNum(preview.risk_money) ? money(preview.risk_money, preview.currency) : 'sans stop loss']];
  }

  async function placePending(event) {
    event.preventDefault();
    let request;
    try { request = pendingRequest(); } catch (e) { showMsg('pending-msg', errorText(e), 'error'); return; }
    const button = $('btn-pending');
    await act(button, '...', async () => {
      try {
        const preview = await api('pending_preview', [request], 'Aperçu de l\'ordre en attente');
        if (!preview.ok || !preview.allowed) { showMsg('pending-msg', 'Ordre non envoyé : ' + preview.message, 'error'); return; }
        const yes = await confirmAction({ title: 'Placer l\'ordre en attente', rows: previewRows(preview),
          confirmLabel: 'Placer l\'ordre' });
        if (!yes) { showMsg('pending-msg', 'Ordre non envoyé', 'info'); return; }
        const r = await api('place_pending', [preview.request], 'Ordre en attente');
        showMsg('pending-msg', r.message, r.ok ? 'ok' : 'error');
      } catch (e) { showMsg('pending-msg', errorText(e), 'error'); }
      V.refreshSoon();
    });
  }

  // A pending line dragged on the chart: the new trigger is previewed and confirmed before it moves.
  async function movePending(ticket, to) {
    const order = state.pending.find((o) => o.ticket === ticket);
    if (!order) return;
    try {
      const preview = await api('pending_preview', [{ type: order.type, symbol: order.symbol, volume: order.volume, price: to,
        stop_loss: order.stop_loss, take_profit: order.take_profit, expiry: order.expiry === 'TODAY' ? 'TODAY' : order.expiry,
        expiration: order.expiration }], 'Aperçu du déplacement');
      if (!preview.ok || !preview.allowed) { showMsg('pending-msg', 'Ordre ' + ticket + ' non déplacé : ' + preview.message, 'error'); return; }
      const yes = await confirmAction({ title: 'Déplacer l\'ordre ' + ticket,
        rows: [['Déclenchement', price(order.price, order.symbol) + ' → ' + price(preview.request.price, order.symbol)]]
          .concat(previewRows(preview).slice(2)),
        confirmLabel: 'Déplacer l\'ordre' });
      if (!yes) { showMsg('pending-msg', 'Ordre ' + ticket + ' non déplacé', 'info'); return; }
      const r = await api('modify_pending', [{ ticket, price: preview.request.price }], 'Déplacement de l\'ordre');
      showMsg('pending-msg', r.message, r.ok ? 'ok' : 'error');
    } catch (e) {
      showMsg('pending-msg', errorText(e), 'error');
    } finally {
      V.refreshSoon();
    }
  }

  async function cancelPending(order, button) {
    const yes = state.oneClick || await confirmAction({ title: 'Annuler l\'ordre ' + order.ticket,
      rows: [['Ordre', TYPE_NAMES[order.type] + ' ' + lots(order.volume) + ' lot ' + order.symbol + ' à ' + price(order.price, order.symbol)]],
      confirmLabel: 'Annuler l\'ordre', danger: true });
    if (!yes) return;
    await act(button, '...', async () => {
      try {
        const r = await api('cancel_pending', [order.ticket], 'Annulation de l\'ordre');
        showMsg('pending-msg', r.message, r.ok ? 'ok' : 'error');
      } catch (e) { showMsg('pending-msg', errorText(e), 'error'); }
      V.refreshSoon();
    });
  }

  function renderPending(orders) {
    const body = $('pending-body');
    const key = JSON.stringify(orders.map((o) => [o.ticket, o.price, o.stop_loss, o.take_profit, o.volume]));
    if (body.dataset.key === key) return;
    body.dataset.key = key;
    body.textContent = '';
    for (const o of orders) {
      const tr = document.createElement('tr');
      tr.dataset.ticket = String(o.ticket);
      const cells = [o.ticket, o.symbol, TYPE_NAMES[o.type] || o.type, lots(o.volume), price(o.price, o.symbol),
        o.stop_loss ? price(o.stop_loss, o.symbol) : '-', o.take_profit ? price(o.take_profit, o.symbol) : '-',
        EXPIRY_NAMES[o.expiry] || o.expiry];
      for (const value of cells) {
        const td = document.createElement('td');
        td.textContent = String(value);
        tr.appendChild(td);
      }
      const td = document.createElement('td');
      const cancel = document.createElement('button');
      cancel.type = 'button';
      cancel.className = 'btn btn-sm btn-danger';
      cancel.textContent = 'Annuler';
      cancel.setAttribute('aria-label', 'Annuler l\'ordre ' + o.ticket);
      cancel.addEventListener('click', () => cancelPending(o, cancel));
      td.appendChild(cancel);
      tr.appendChild(td);
      body.appendChild(tr);
    }
    $('pending-empty').hidden = orders.length > 0;
  }

  // ---- price alerts ----

  async function addAlert(event) {
    event.preventDefault();
    const at = parseNumber($('a-price').value);
    const rearm = parseNumber($('a-rearm').value || '0');
    if (at === null || !(at > 0) || rearm === null || rearm < 0) { showMsg('alert-msg', 'Prix ou écart invalide', 'error'); return; }
    // Asked once, on the user's own gesture, as browsers require.
    if (window.Notification && Notification.permission === 'default') Notification.requestPermission().catch(() => {});
    await act($('btn-alert'), '...', async () => {
      try {
        const r = await api('add_price_alert', [state.symbol, $('a-direction').value, at, rearm, ''], 'Alerte de prix');
        showMsg('alert-msg', r.message, r.ok ? 'ok' : 'error');
      } catch (e) { showMsg('alert-msg', errorText(e), 'error'); }
      V.refreshSoon();
    });
  }

  function renderAlerts(alerts) {
    const list = $('alert-list');
    const key = JSON.stringify(alerts.map((a) => [a.id, a.armed, a.fired_count]));
    if (list.dataset.key === key) return;
    list.dataset.key = key;
    list.textContent = '';
    for (const a of alerts) {
      const li = document.createElement('li');
      const what = document.createElement('span');
      what.textContent = a.symbol + (a.direction === 'above' ? ' au-dessus de ' : ' sous ') + price(a.price, a.symbol) +
        (a.rearm_points > 0 ? ' (réarmée après ' + a.rearm_points + ' points)' : ' (une fois)') +
        (a.fired_count ? ' - déclenchée ' + a.fired_count + ' fois' : '') + (a.armed ? '' : ' - en attente de réarmement');
      const remove = document.createElement('button');
      remove.type = 'button';
      remove.className = 'btn btn-sm btn-ghost';
      remove.textContent = 'Retirer';
      remove.setAttribute('aria-label', 'Retirer l\'alerte ' + a.id);
      remove.addEventListener('click', async () => {
        try {
          const r = await api('remove_price_alert', [a.id], 'Retrait de l\'alerte');
          showMsg('alert-msg', r.message, r.ok ? 'ok' : 'error');
        } catch (e) { showMsg('alert-msg', errorText(e), 'error'); }
        V.refreshSoon();
      });
      li.append(what, ' ', remove);
      list.appendChild(li);
    }
    $('alert-empty').hidden = alerts.length > 0;
  }

  function beep() {
    try {
      const Ctx = window.AudioContext || window.webkitAudioContext;
      if (!Ctx) return;
      const ctx = new Ctx();
      const osc = ctx.createOscillator();
      const gain = ctx.createGain();
      osc.frequency.value = 880;
      gain.gain.value = 0.08;
      osc.connect(gain).connect(ctx.destination);
      osc.start();
      osc.stop(ctx.currentTime + 0.25);
      osc.onended = () => ctx.close();
    } catch (e) { /* no sound device: the banner says it */ }
  }

  function announce(events) {
    const fresh = events.filter((e) => lastAlertSeq !== null && e.seq > lastAlertSeq);
    if (events.length) lastAlertSeq = Math.max(lastAlertSeq ?? 0, ...events.map((e) => e.seq));
    else if (lastAlertSeq === null) lastAlertSeq = 0;
    for (const e of fresh) {
      setBanner('price-alert', e.message, 'info', { label: 'OK', run: () => setBanner('price-alert', '') });
      beep();
      if (window.Notification && Notification.permission === 'granted') {
        try { new Notification('Veltrano', { body: e.message }); } catch (err) { /* notifications refused here */ }
      }
    }
  }

  // ---- one snapshot ----

  function render(snap) {
    const mt5 = state.platform === 'MT5';
    $('manage-panel').hidden = !mt5;
    state.positionsNow = Array.isArray(snap.positions) ? snap.positions : [];
    state.managed = {};
    for (const m of snap.managed || []) state.managed[m.ticket] = m;
    state.pending = Array.isArray(snap.pending_orders) ? snap.pending_orders : [];
    state.alerts = Array.isArray(snap.price_alerts) ? snap.price_alerts : [];
    if (!mt5) return;
    if (!defaultsRead) {
      defaultsRead = true;
      api('management_rules', []).then((r) => { if (r.ok) $('m-defaults').checked = r.defaults != null; }).catch(() => {});
    }
    renderPositionChoice(state.positionsNow);
    renderPending(state.pending);
    renderAlerts(Array.isArray(snap.price_alerts) ? snap.price_alerts : []);
    announce(Array.isArray(snap.alert_events) ? snap.alert_events : []);
    text('a-symbol', state.symbol || '');
    text('p-symbol', state.symbol || '');
  }

  // Chosen from a position's row: the form below shows that position.
  function focusPosition(ticket) {
    $('m-position').value = String(ticket);
    $('manage-panel').scrollIntoView({ block: 'nearest' });
    $('m-trail-distance').focus();
  }

  function wire() {
    $('m-trail').addEventListener('click', setTrailing);
    $('m-trail-mode').addEventListener('change', () => {
      const mode = $('m-trail-mode').value;
      $('m-trail-tf').disabled = mode === 'points';
      $('m-trail-atr').disabled = mode !== 'atr';
    });
    $('m-be').addEventListener('click', setBreakEven);
    $('m-clear').addEventListener('click', () => clearRules($('m-clear')));
    $('m-close-share').addEventListener('click', closeChosenShare);
    $('m-scale').addEventListener('click', setScaleOut);
    $('m-defaults').addEventListener('change', setDefaults);
    $('btn-basket').addEventListener('click', () => closeBasket($('btn-basket')));
    $('pending-form').addEventListener('submit', placePending);
    $('p-expiry').addEventListener('change', () => { $('p-date').disabled = $('p-expiry').value !== 'DATE'; });
    $('alert-form').addEventListener('submit', addAlert);
  }

  function clear() {
    state.pending = [];
    state.alerts = [];
    state.managed = {};
    state.positionsNow = [];
    lastAlertSeq = null;
    defaultsRead = false;
    $('pending-body').textContent = '';
    delete $('pending-body').dataset.key;
    $('alert-list').textContent = '';
    delete $('alert-list').dataset.key;
    setBanner('price-alert', '');
  }

  wire();
  // A level picked on the chart: the alert form takes it, above or below the price as it lies.
  function alertAt(level) {
    const last = Number(document.getElementById('chart').dataset.last);  // the newest close drawn
    $('a-price').value = String(level).replace('.', ',');
    if (Number.isFinite(last) && last > 0) $('a-direction').value = level >= last ? 'above' : 'below';
    $('a-price').focus();
    showMsg('alert-msg', 'Niveau pris sur le graphique : ' + price(level, state.symbol) + ' ; cliquez sur Ajouter l\'alerte', 'info');
  }

  V.manage = { render, clear, movePending, closeShare, focusPosition, alertAt };
})(window.Veltrano);
