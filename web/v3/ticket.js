// The order ticket of the selected symbol and the systematic signal. Every order asks for confirmation
// first, with what is about to be sent; the one-click mode, which the user switches on in the ticket and
// which is off at every load, skips that step for the ticket's orders only.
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

  function lastPrice() {
    const last = Number($('chart').dataset.last);
    return Number.isFinite(last) && last > 0 ? last : null;
  }

  // A level with its distance from the last price, in points of the symbol.
  function levelRow(value, symbol) {
    if (!value) return 'aucun';
    const last = lastPrice();
    const digits = state.digits[symbol];
    if (!last || !isNum(digits)) return price(value, symbol);
    const points = Math.round(Math.abs(value - last) * Math.pow(10, digits));
    return price(value, symbol) + ' (' + num(points, 0) + ' points du dernier prix)';
  }

  // The ticket of the previous symbol must never reach the next one: its levels and answers go.
  function resetForSymbol(symbol) {
    text('ticket-symbol', symbol);
    $('o-sl').value = '0';
    $('o-tp').value = '0';
    showMsg('order-msg', '');
    showMsg('signal-msg', '');
  }

  // The Parts give MT4 no order placing: the ticket says so instead of failing at the first click.
  function setPlatform(platform) {
    const mt5 = platform === 'MT5';
    for (const el of $('order-form').querySelectorAll('input, button')) el.disabled = !mt5;
    $('btn-signal').disabled = !mt5;
    $('ticket-mt4').hidden = mt5;
  }

  async function placeOrder(event) {
    event.preventDefault();
    const volume = parseNumber($('o-volume').value);
    const sl = parseNumber($('o-sl').value);
    const tp = parseNumber($('o-tp').value);
    if (volume === null || volume <= 0) { showMsg('order-msg', 'Volume invalide', 'error'); return; }
    if (sl === null || tp === null || sl < 0 || tp < 0) {
      showMsg('order-msg', 'Stop loss ou take profit invalide (0 : aucun)', 'error');
      return;
    }
    const side = state.side;
    const symbol = state.symbol;
    if (!state.oneClick) {
      const last = lastPrice();
      const yes = await confirmAction({
        title: 'Confirmer l\'ordre ' + side + ' ' + symbol,
        rows: [
          ['Sens', side === 'BUY' ? 'BUY (achat)' : 'SELL (vente)'],
          ['Symbole', symbol],
          ['Volume', lots(volume) + ' lot'],
          ['Dernier prix', last ? price(last, symbol) : '-'],
          ['Stop loss', levelRow(sl, symbol)],
          ['Take profit', levelRow(tp, symbol)],
        ],
        note: sl ? '' : 'Sans stop loss, la protection place un stop d\'urgence près du prix.',
        confirmLabel: 'Envoyer ' + side,
      });
      if (!yes) { showMsg('order-msg', 'Ordre annulé', 'info'); return; }
    }
    await act($('btn-order'), 'Envoi...', async () => {
      showMsg('order-msg', 'Ordre ' + side + ' ' + symbol + ' en cours...', 'running');
      try {
        const r = await api('place_order', [side, symbol, volume, sl, tp], 'Ordre ' + side + ' ' + symbol);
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

  V.ticket = { setSide, placeOrder, executeSignal, resetForSymbol, setPlatform, setOneClick, priceInput };
})(window.Veltrano);
