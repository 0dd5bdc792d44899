// The order ticket of the selected symbol and the systematic signal.
'use strict';

(function (V) {
  const { $, isNum, showMsg, errorText, act, parseNumber, state } = V;
  const api = (...args) => V.api(...args);

  function setSide(side) {
    state.side = side;
    document.querySelectorAll('.side').forEach((b) => b.classList.toggle('active', b.dataset.side === side));
    const button = $('btn-order');
    button.textContent = 'Envoyer ' + side;
    button.classList.toggle('btn-buy', side === 'BUY');
    button.classList.toggle('btn-sell', side === 'SELL');
  }

  async function placeOrder(event) {
    event.preventDefault();
    const volume = parseNumber($('o-volume').value);
    const sl = parseNumber($('o-sl').value);
    const tp = parseNumber($('o-tp').value);
    if (volume === null || volume <= 0) { showMsg('order-msg', 'Volume invalide', 'error'); return; }
    if (sl === null || tp === null) { showMsg('order-msg', 'Stop loss ou take profit invalide (0: aucun)', 'error'); return; }
    const side = state.side;
    const symbol = state.symbol;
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
    await act($('btn-signal'), 'Evaluation du signal...', async () => {
      showMsg('signal-msg', 'Strategie systematique sur ' + symbol + ' en cours...', 'running');
      try {
        const r = await api('execute_signal', [symbol], 'Signal systematique ' + symbol);
        let message = r.message;
        if (isNum(r.volume)) message += ' (volume ' + Number(r.volume.toFixed(8)) + ' lot)';
        showMsg('signal-msg', message, r.ok ? 'ok' : 'error');
      } catch (e) {
        showMsg('signal-msg', errorText(e), 'error');
      }
      V.refreshSoon();
    });
  }

  V.ticket = { setSide, placeOrder, executeSignal };
})(window.Veltrano);
