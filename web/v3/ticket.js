// The order ticket of the selected symbol and the systematic signal. The ticket shows the live bid, ask
// and spread with the broker's volume and stop rules; every order goes through the terminal's pre-check
// (`order_preview`) and then a confirmation that shows what it checked. The one-click mode, which the
// user switches on in the ticket and which is off at every load, skips the confirmation, never the
// pre-check: an order that a rule refuses is never sent.
'use strict';

(function (V) {
  const { $, text, isNum, num, price, priceInput, lots, money, percent, showMsg, errorText, act, parseNumber, confirmAction, state } = V;
  const api = (...args) => V.api(...args);

  function setSide(side) {
    state.side = side;
    document.querySelectorAll('.side').forEach((b) => {
      b.classList.toggle('active', b.dataset.side === side);
      b.setAttribute('aria-pressed', b.dataset.side === side ? 'true' : 'false');
    });
    const button = $('btn-order');
    button.textContent = 'Envoyer ' + side;
    button.classList.toggle('btn-buy', side === 'BUY');
    button.classList.toggle('btn-sell', side === 'SELL');
    if ($('o-risk')) sizeFromRisk();
  }

  // The live quote of the ticket's symbol, asked for at each refresh, one at a time.
  let quoteBusy = false;
  let quoteAgain = false;
  async function refreshQuote() {
    const symbol = state.symbol;
    if (quoteBusy) { quoteAgain = true; return; }
    if (!symbol || state.platform !== 'MT5') return;
    quoteBusy = true;
    quoteAgain = false;
    try {
      const q = await api('symbol_quote', [symbol]);
      if (symbol !== state.symbol) return;
      if (!q.ok) { showQuote(null, q.message); return; }
      state.digits[q.symbol] = q.digits;
      state.quote = q;
      // A new symbol's ticket starts at the smallest volume its broker takes.
      if (state.volumeFor !== symbol) {
        state.volumeFor = symbol;
        if (!state.volumeEdited && isNum(q.volume_min) && q.volume_min > 0) $('o-volume').value = lots(q.volume_min);
      }
      showQuote(q);
      sizeFromRisk();
    } catch (e) {
      showQuote(null, errorText(e));
    } finally {
      quoteBusy = false;
      // A symbol chosen while an answer for the previous one was on its way gets its quote at once.
      if (quoteAgain && state.symbol !== symbol) refreshQuote();
    }
  }

  // A closed market (by the symbol's trading sessions) disables sending and says when it reopens; the
  // analysis and the scan still work. Unknown sessions (a terminal that cannot tell) change nothing.
  function showMarket(q) {
    const closed = !!q && q.market_open === false;
    const note = $('q-market');
    note.hidden = !closed;
    note.textContent = closed ? 'Marché fermé' + (isNum(q.next_open) && q.next_open > 0
      ? ', réouverture ' + V.formatTime(new Date(q.next_open * 1000).toISOString()) : '') : '';
    $('btn-order').disabled = state.platform !== 'MT5' || closed;
  }

  function showQuote(q, problem) {
    showMarket(q);
    if (!q) {
      state.quote = null;
      text('q-bid', '-');
      text('q-ask', '-');
      text('q-spread', '-');
      text('q-rules', problem || '');
      return;
    }
    text('q-bid', price(q.bid, q.symbol));
    text('q-ask', price(q.ask, q.symbol));
    text('q-spread', num(q.spread_points, 0) + ' pts');
    text('q-rules', 'Volume : min ' + lots(q.volume_min) + ', pas ' + lots(q.volume_step) + ', max ' + lots(q.volume_max)
      + ' lot | stop à ' + num(q.stop_distance_points, 0) + ' points au moins'
      + (q.algo_trading === false ? ' | Algo Trading désactivé : aucun ordre ne part' : ''));
  }

  // The ticket of the previous symbol must never reach the next one: its levels and answers go.
  function resetForSymbol(symbol) {
    showQuote(null);
    text('ticket-symbol', symbol);
    $('o-sl').value = '0';
    $('o-tp').value = '0';
    $('o-sl-unit').value = 'price';
    $('o-tp-unit').value = 'price';
    $('o-risk').value = '';
    state.volumeFor = null;
    state.volumeEdited = false;
    updateRiskField();
    showMsg('order-msg', '');
    showMsg('signal-msg', '');
    if (state.connected) refreshQuote();
  }

  // The Parts give MT4 no order placing: the ticket says so instead of failing at the first click.
  function setPlatform(platform) {
    const mt5 = platform === 'MT5';
    for (const el of $('order-form').querySelectorAll('input, button, select')) el.disabled = !mt5;
    $('quote').hidden = !mt5;
    $('btn-signal').disabled = !mt5;
    $('ticket-mt4').hidden = mt5;
    updateRiskField();
    $('chart-empty').textContent = mt5 ? 'Aucune bougie pour ce symbole' : 'Graphique en bougies : disponible sur MT5 uniquement';
  }

  const UNIT_LABEL = { price: 'prix', points: 'points', money: 'montant' };

  // The "risk %" field sizes the volume from the stop, as the systematic signal does: the money at risk
  // over the loss of one lot at the stop, down to the broker's step. Without a stop (or with a stop in
  // money, which already says what is at risk) there is nothing to size from.
  function stopDistance() {
    const q = state.quote;
    const sl = parseNumber($('o-sl').value);
    if (!q || sl === null || sl <= 0) return null;
    const unit = $('o-sl-unit').value;
    if (unit === 'points') return sl * q.point;
    if (unit === 'price') {
      const entry = state.side === 'BUY' ? q.ask : q.bid;
      const d = state.side === 'BUY' ? entry - sl : sl - entry;
      return d > 0 ? d : null;
    }
    return null;
  }

  function updateRiskField() {
    const field = $('o-risk');
    const usable = state.platform === 'MT5' && parseNumber($('o-sl').value) > 0 && $('o-sl-unit').value !== 'money';
    field.disabled = !usable;
    field.title = usable ? 'Le volume est calculé pour risquer ce pourcentage de l\'equity au stop'
      : 'Saisissez un stop en prix ou en points pour calculer le volume';
  }

  function sizeFromRisk() {
    updateRiskField();
    const field = $('o-risk');
    const risk = parseNumber(field.value);
    const q = state.quote;
    const distance = stopDistance();
    if (field.disabled || risk === null || risk <= 0 || !q || distance === null || !isNum(state.equity)) return;
    const perLot = distance / q.tick_size * q.tick_value;
    if (!(perLot > 0)) return;
    const step = q.volume_step > 0 ? q.volume_step : 0.01;
    let volume = Math.floor((state.equity * risk / 100) / perLot / step + 1e-9) * step;
    if (q.volume_max > 0) volume = Math.min(volume, q.volume_max);
    if (volume < q.volume_min) {
      showMsg('order-msg', 'Le volume minimum (' + lots(q.volume_min) + ' lot) dépasse ce risque', 'error');
      return;
    }
    $('o-volume').value = lots(Number(volume.toFixed(8)));
  }

  const RULE_TEXT = { maximum: 'au-dessus du maximum', minimum: 'sous le minimum', step: 'hors du pas' };

  function volumeRuleText(pv) {
    const r = pv.volume_rule || {};
    const q = pv.quote || {};
    return lots(pv.volume_requested) + ' lot est ' + (RULE_TEXT[r.rule] || 'refusé') + ' du broker (minimum '
      + lots(q.volume_min) + ', pas ' + lots(q.volume_step) + ', maximum ' + lots(q.volume_max) + ' lot)';
  }

  function emergencyText(pv) {
    const e = pv.emergency_stop;
    if (!e) return '-';
    // The distance counts from the price that closes the position (bid for a BUY): from the entry, the
    // spread comes on top, and on a wide spread that is most of it.
    const from = pv.side === 'SELL' ? 'de l\'ask' : 'du bid';
    let t = price(e.price, pv.symbol) + ' (' + num(e.points, 0) + ' points ' + from
      + (isNum(e.entry_points) ? ', ' + num(e.entry_points, 0) + ' de l\'entrée' : '')
      + ', ' + money(e.risk_money, pv.currency) + ' de perte';
    if (isNum(e.atr_multiple)) t += ', environ ' + num(e.atr_multiple, 1) + ' ATR M1';
    return t + ')';
  }

  function previewRows(pv) {
    const sym = pv.symbol;
    const lvl = (value, points) => (value ? price(value, sym) + ' (' + num(points, 0) + ' points)' : 'aucun');
    const rows = [
      ['Ordre', pv.side + ' ' + sym],
      ['Volume', lots(pv.volume) + ' lot' + (pv.volume !== pv.volume_requested ? ' (demandé ' + lots(pv.volume_requested) + ')' : '')],
      ['Prix d\'entrée', price(pv.entry, sym) + (pv.side === 'BUY' ? ' (ask)' : ' (bid)')],
      ['Stop loss', lvl(pv.stop_loss, pv.stop_points)],
      ['Take profit', lvl(pv.take_profit, pv.target_points)],
      ['Risque', isNum(pv.risk_money) ? money(pv.risk_money, pv.currency) + ' (' + percent(pv.risk_percent) + ' de l\'equity)'
        : 'sans stop : ' + (pv.emergency_stop && isNum(pv.emergency_stop.risk_money)
          ? money(pv.emergency_stop.risk_money, pv.currency) + ' ' : '') + 'jusqu\'au stop d\'urgence'],
      ['Gain visé', isNum(pv.reward_money) ? money(pv.reward_money, pv.currency) : '-'],
      ['Ratio gain / risque', isNum(pv.reward_risk) ? num(pv.reward_risk, 2) : '-'],
      ['Marge requise', isNum(pv.margin) ? money(pv.margin, pv.currency) : '-'],
      ['Marge libre après', isNum(pv.margin_free_after) ? money(pv.margin_free_after, pv.currency) : '-'],
      ['Niveau de marge après', isNum(pv.margin_level_after) && pv.margin_level_after > 0 ? percent(pv.margin_level_after) : '-'],
      ['Précontrôle MT5', pv.message],
    ];
    if (pv.emergency_stop) rows.splice(4, 0, ['Stop d\'urgence', emergencyText(pv)]);
    return rows;
  }

  // The ticket's values as `order_preview` takes them, or a French refusal.
  function ticketRequest() {
    const volume = parseNumber($('o-volume').value);
    const sl = parseNumber($('o-sl').value);
    const tp = parseNumber($('o-tp').value);
    if (volume === null || volume <= 0) return { error: 'Volume invalide' };
    if (sl === null || tp === null || sl < 0 || tp < 0) return { error: 'Stop loss ou take profit invalide (0 : aucun)' };
    return {
      request: {
        side: state.side, symbol: state.symbol, volume,
        stop_loss: sl, stop_unit: $('o-sl-unit').value, take_profit: tp, target_unit: $('o-tp-unit').value,
      },
    };
  }

  // What place_order sends: a level typed as a price goes as the preview put it on the tick grid; a
  // distance in points or money goes as typed with its unit, so that the API converts it from the
  // newest tick at the moment the order leaves.
  function sendArgs(pv, request) {
    const level = (value, unit, prepared) => (unit === 'price' ? prepared : value);
    return [pv.side, pv.symbol, pv.volume,
      level(request.stop_loss, request.stop_unit, pv.stop_loss), level(request.take_profit, request.target_unit, pv.take_profit),
      request.stop_unit, request.target_unit, { risk_money: pv.risk_money, allowed: pv.allowed }];
  }

  // One-click sends at once only an order the user could not be surprised by: a valid volume, a stop,
  // no more risk than the money management's risk per trade, and no money-management stop in force (it
  // binds AUTO only, but the user is told before the order leaves, not after).
  function oneClickAllowed(pv) {
    const limit = state.settings && state.settings.max_risk_percent;
    const guardFired = (pv.warnings || []).some((w) => /cet ordre manuel n'est pas bloque$/.test(w));
    return state.oneClick && !guardFired && pv.stop_loss > 0 && isNum(pv.risk_percent) && isNum(limit) && pv.risk_percent <= limit;
  }

  async function confirmPreview(pv, title) {
    const yes = await confirmAction({
      title: title || ('Confirmer l\'ordre ' + pv.side + ' ' + pv.symbol),
      rows: previewRows(pv),
      note: (pv.warnings || []).join(' | '),
      confirmLabel: 'Envoyer ' + pv.side,
    });
    if (!yes) return false;
    if (pv.stop_loss > 0) return true;
    // An order without a stop leaves only after a second, explicit yes.
    return confirmAction({
      title: 'Envoyer sans stop loss ?',
      rows: [['Ordre', pv.side + ' ' + lots(pv.volume) + ' lot ' + pv.symbol], ['Stop d\'urgence', emergencyText(pv)]],
      note: 'Sans stop, la protection place ce stop d\'urgence au prochain rafraîchissement ; le prix peut l\'atteindre vite'
        + (pv.emergency_stop && isNum(pv.emergency_stop.atr_multiple) && pv.emergency_stop.atr_multiple < 1
          ? ' : à moins d\'un ATR M1, il sera sans doute atteint dans la minute.' : '.'),
      confirmLabel: 'Envoyer sans stop',
      danger: true,
    });
  }

  async function placeOrder(event) {
    event.preventDefault();
    const { request, error } = ticketRequest();
    if (error) { showMsg('order-msg', error, 'error'); return; }
    const label = 'Ordre ' + request.side + ' ' + request.symbol;
    let pv;
    try {
      showMsg('order-msg', 'Précontrôle de l\'ordre en cours...', 'running');
      pv = await api('order_preview', [request], 'Précontrôle ' + request.symbol);
    } catch (e) {
      showMsg('order-msg', errorText(e), 'error');
      return;
    }
    if (!pv.ok) { showMsg('order-msg', pv.message, 'error'); return; }
    // A volume the broker would not take as typed is never cut silently: the user picks a valid one.
    if (pv.volume !== pv.volume_requested || (pv.volume_rule && pv.volume_rule.valid === false)) {
      const nearest = (pv.volume_rule && pv.volume_rule.nearest) || [];
      showMsg('order-msg', 'Ordre non envoyé : ' + volumeRuleText(pv), 'error');
      const pick = nearest.length ? nearest[0] : null;  // below, where there is a choice: never more risk
      const yes = await confirmAction({
        title: 'Volume à corriger',
        rows: [['Volume demandé', volumeRuleText(pv)], ['Volumes valides proches', nearest.map((v) => lots(v) + ' lot').join(' ou ') || '-']],
        note: 'Aucun ordre n\'est parti. Choisissez un volume valide puis envoyez à nouveau.',
        confirmLabel: pick !== null ? 'Utiliser ' + lots(pick) + ' lot' : null,
      });
      if (yes && pick !== null) { $('o-volume').value = lots(pick); state.volumeEdited = true; }
      return;
    }
    if (!pv.allowed) {
      // The rule, and which level on which side when a level is on the wrong side of the price.
      const sides = (pv.warnings || []).filter((w) => / du prix .*: pour un (BUY|SELL) il doit etre /.test(w));
      showMsg('order-msg', 'Ordre non envoyé : ' + [pv.message].concat(sides).join(' ; '), 'error');
      if (!state.oneClick) {
        await confirmAction({ title: 'Ordre refusé au précontrôle', rows: previewRows(pv), note: pv.warnings.join(' | '), confirmLabel: null });
      }
      return;
    }
    if (!oneClickAllowed(pv) && !(await confirmPreview(pv))) { showMsg('order-msg', 'Ordre annulé', 'info'); return; }
    await act($('btn-order'), 'Envoi...', async () => {
      showMsg('order-msg', label + ' en cours...', 'running');
      try {
        let r = await api('place_order', sendArgs(pv, request), label);
        // The price moved between the confirmation and the send: the new figures are confirmed first.
        while (r.requote && r.preview) {
          pv = r.preview;
          if (!pv.allowed) {
            showMsg('order-msg', 'Ordre non envoyé : ' + pv.message, 'error');
            await confirmAction({ title: 'Le prix a bougé : ordre refusé au précontrôle', rows: previewRows(pv), confirmLabel: null });
            return;
          }
          if (!(await confirmPreview(pv, 'Le prix a bougé : confirmer les nouveaux chiffres'))) {
            showMsg('order-msg', 'Ordre annulé', 'info');
            return;
          }
          r = await api('place_order', sendArgs(pv, request), label);
        }
        showMsg('order-msg', r.message, r.ok ? 'ok' : 'error');
      } catch (e) {
        showMsg('order-msg', errorText(e), 'error');
      }
      V.refreshSoon();
    });
  }

  async function executeSignal() {
    const symbol = state.symbol;
    const settings = state.settings || {};
    // The order the signal would send, before the user says yes: direction, volume, stop and target.
    let sp;
    try {
      showMsg('signal-msg', 'Évaluation du signal sur ' + symbol + '...', 'running');
      sp = await api('signal_preview', [symbol], 'Signal systématique ' + symbol);
    } catch (e) {
      showMsg('signal-msg', errorText(e), 'error');
      return;
    }
    if (!sp.ok || !sp.confirmed) { showMsg('signal-msg', sp.message, 'error'); return; }
    showMsg('signal-msg', '');
    const sym = sp.symbol;
    const points = (a, b) => (isNum(a) && isNum(b) && state.quote && state.quote.point ? ' (' + num(Math.abs(a - b) / state.quote.point, 0) + ' points)' : '');
    const yes = await confirmAction({
      title: 'Exécuter le signal ' + sp.side + ' sur ' + sym,
      rows: [
        ['Ordre', sp.side + ' ' + lots(sp.volume) + ' lot ' + sym],
        ['Prix d\'entrée', price(sp.entry, sym)],
        ['Stop loss', price(sp.stop_loss, sym) + points(sp.entry, sp.stop_loss)],
        ['Take profit', price(sp.take_profit, sym) + points(sp.entry, sp.take_profit)],
        ['Risque', isNum(sp.risk_money) ? money(sp.risk_money, settings.currency) : '-'],
        ['Confiance', isNum(sp.confidence) ? sp.confidence + ' %' : '-'],
        ['Risque par trade', isNum(settings.max_risk_percent)
          ? percent(settings.max_risk_percent) + ' de l\'equity, soit ' + money(settings.risk_amount, settings.currency) : '-'],
      ],
      note: 'La stratégie est réévaluée à l\'envoi : si elle ne confirme plus, rien ne part.',
      confirmLabel: 'Exécuter le signal',
    });
    if (!yes) { showMsg('signal-msg', 'Signal non exécuté', 'info'); return; }
    await act($('btn-signal'), 'Évaluation du signal...', async () => {
      showMsg('signal-msg', 'Stratégie systématique sur ' + symbol + ' en cours...', 'running');
      try {
        const r = await api('execute_signal', [symbol], 'Signal systématique ' + symbol);
        let message = r.message;
        if (isNum(r.volume)) message += ' (volume ' + lots(r.volume) + ' lot)';
        showMsg('signal-msg', message, r.ok ? 'ok' : 'error');
      } catch (e) {
        showMsg('signal-msg', errorText(e), 'error');
      }
      V.refreshSoon();
    });
  }

  function setOneClick(on) {
    state.oneClick = !!on;
    $('one-click').checked = state.oneClick;
  }

  V.ticket = { setSide, placeOrder, sizeFromRisk, updateRiskField, executeSignal, resetForSymbol, setPlatform, setOneClick, refreshQuote, previewRows, UNIT_LABEL };
})(window.Veltrano);
