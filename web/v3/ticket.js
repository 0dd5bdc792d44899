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
  }

  // The live quote of the ticket's symbol, asked for at each refresh, one at a time.
  let quoteBusy = false;
  async function refreshQuote() {
    const symbol = state.symbol;
    if (quoteBusy || !symbol || state.platform !== 'MT5') return;
    quoteBusy = true;
    try {
      const q = await api('symbol_quote', [symbol]);
      if (symbol !== state.symbol) return;
      if (!q.ok) { showQuote(null, q.message); return; }
      state.digits[q.symbol] = q.digits;
      state.quote = q;
      showQuote(q);
    } catch (e) {
      showQuote(null, errorText(e));
    } finally {
      quoteBusy = false;
    }
  }

  function showQuote(q, problem) {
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
    showMsg('order-msg', '');
    showMsg('signal-msg', '');
  }

  // The Parts give MT4 no order placing: the ticket says so instead of failing at the first click.
  function setPlatform(platform) {
    const mt5 = platform === 'MT5';
    for (const el of $('order-form').querySelectorAll('input, button, select')) el.disabled = !mt5;
    $('quote').hidden = !mt5;
    $('btn-signal').disabled = !mt5;
    $('ticket-mt4').hidden = mt5;
    $('chart-empty').textContent = mt5 ? 'Aucune bougie pour ce symbole' : 'Graphique en bougies : disponible sur MT5 uniquement';
  }

  const UNIT_LABEL = { price: 'prix', points: 'points', money: 'montant' };

  function previewRows(pv) {
    const sym = pv.symbol;
    const lvl = (value, points) => (value ? price(value, sym) + ' (' + num(points, 0) + ' points)' : 'aucun');
    const rows = [
      ['Ordre', pv.side + ' ' + sym],
      ['Volume', lots(pv.volume) + ' lot' + (pv.volume !== pv.volume_requested ? ' (demandé ' + lots(pv.volume_requested) + ')' : '')],
      ['Prix d\'entrée', price(pv.entry, sym) + (pv.side === 'BUY' ? ' (ask)' : ' (bid)')],
      ['Stop loss', lvl(pv.stop_loss, pv.stop_points)],
      ['Take profit', lvl(pv.take_profit, pv.target_points)],
      ['Risque', isNum(pv.risk_money) ? money(pv.risk_money, pv.currency) + ' (' + percent(pv.risk_percent) + ' de l\'equity)' : 'sans stop : non borné'],
      ['Gain visé', isNum(pv.reward_money) ? money(pv.reward_money, pv.currency) : '-'],
      ['Ratio gain / risque', isNum(pv.reward_risk) ? num(pv.reward_risk, 2) : '-'],
      ['Marge requise', isNum(pv.margin) ? money(pv.margin, pv.currency) : '-'],
      ['Marge libre après', isNum(pv.margin_free_after) ? money(pv.margin_free_after, pv.currency) : '-'],
      ['Niveau de marge après', isNum(pv.margin_level_after) && pv.margin_level_after > 0 ? percent(pv.margin_level_after) : '-'],
      ['Précontrôle MT5', pv.message],
    ];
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
    if (!pv.allowed) {
      showMsg('order-msg', 'Ordre non envoyé : ' + pv.message, 'error');
      if (!state.oneClick) {
        await confirmAction({ title: 'Ordre refusé au précontrôle', rows: previewRows(pv), note: pv.warnings.join(' | '), confirmLabel: null });
      }
      return;
    }
    if (!state.oneClick) {
      const yes = await confirmAction({
        title: 'Confirmer l\'ordre ' + pv.side + ' ' + pv.symbol,
        rows: previewRows(pv),
        note: (pv.warnings || []).join(' | '),
        confirmLabel: 'Envoyer ' + pv.side,
      });
      if (!yes) { showMsg('order-msg', 'Ordre annulé', 'info'); return; }
    }
    await act($('btn-order'), 'Envoi...', async () => {
      showMsg('order-msg', label + ' en cours...', 'running');
      try {
        // The previewed order, as checked: fitted volume and levels on the tick grid.
        const r = await api('place_order', [pv.side, pv.symbol, pv.volume, pv.stop_loss, pv.take_profit], label);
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
    const yes = await confirmAction({
      title: 'Exécuter le signal systématique sur ' + symbol,
      rows: [
        ['Symbole', symbol],
        ['Risque par trade', isNum(settings.max_risk_percent)
          ? percent(settings.max_risk_percent) + ' de l\'equity, soit ' + money(settings.risk_amount, settings.currency) : '-'],
      ],
      note: 'Si la stratégie confirme un signal, un ordre part au marché avec son stop et son objectif, '
        + 'le volume étant calculé sur ce risque.',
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

  V.ticket = { setSide, placeOrder, executeSignal, resetForSymbol, setPlatform, setOneClick, refreshQuote, previewRows, UNIT_LABEL };
})(window.Veltrano);
