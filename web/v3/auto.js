// The AUTO TRADE switch and its status. The API's state constants stay in the page's data (and in the
// label's title); the user reads them in French.
'use strict';

(function (V) {
  const { $, text, isNum, showMsg, errorText, formatTime, state } = V;
  const api = (...args) => V.api(...args);

  const STATE_LABELS = {
    OFF: 'Arrêté',
    MONITORING: 'Surveillance',
    RISK_PAUSED: 'En pause : limite de risque',
    UNSUPPORTED: 'Indisponible (MT5 uniquement)',
    MT5_BLOCKED: 'Bloqué par MT5',
    DISCONNECTED: 'Compte déconnecté',
    POSITION_LIMIT: 'Limite de positions atteinte',
    WAITING: 'En attente',
    WAITING_SIGNAL: 'En attente d\'un signal',
    ORDER_EXECUTED: 'Ordre exécuté',
    ORDER_REFUSED: 'Ordre refusé',
    ORDER_UNKNOWN: 'Résultat inconnu',
    ORDER_BLOCKED: 'Ordre bloqué',
    ERROR: 'Erreur',
  };
  const stateLabel = (code) => STATE_LABELS[code] || code || '-';

  function renderAuto(status, autoTrade) {
    const enabled = autoTrade !== undefined ? !!autoTrade : !!status.enabled;
    state.autoTrade = enabled;
    const sw = $('auto-switch');
    if (!sw.disabled) sw.checked = enabled;
    text('auto-switch-label', enabled ? 'ON' : 'OFF');
    $('auto-switch-label').classList.toggle('on', enabled);
    const st = $('s-state');
    st.textContent = stateLabel(status.state);
    st.dataset.state = status.state || '';
    st.title = status.state || '';
    st.className = 'state state-' + String(status.state || '').toLowerCase();
    text('s-operational', status.operational ? 'opérationnel' : '');
    text('s-message', status.message);
    text('s-symbol', status.symbol || '-');
    text('s-confidence', isNum(status.confidence) && status.confidence ? status.confidence + ' %' : '-');
    text('s-last-check', formatTime(status.last_check_at));
    text('s-watchlist', isNum(status.watchlist_count) ? String(status.watchlist_count) : '-');
    text('s-risk', status.risk_summary || '-');
    state.autoStatus = status;
    V.banners && V.banners.auto(status, enabled);
  }

  async function toggleAuto() {
    const sw = $('auto-switch');
    const wanted = sw.checked;
    sw.disabled = true;
    showMsg('auto-msg', wanted ? 'Activation de AUTO TRADE...' : 'Arrêt de AUTO TRADE...', 'running');
    try {
      const r = await api('toggle_auto_trade', [wanted], wanted ? 'Activation AUTO TRADE' : 'Arrêt AUTO TRADE');
      sw.disabled = false;
      showMsg('auto-msg', r.message, r.ok ? 'ok' : 'error');
      if (r.auto_status) renderAuto(r.auto_status, r.enabled);
      else sw.checked = !!r.enabled;
    } catch (e) {
      sw.disabled = false;
      sw.checked = state.autoTrade;
      showMsg('auto-msg', errorText(e), 'error');
    }
    V.refreshSoon();
  }

  V.auto = { render: renderAuto, toggle: toggleAuto, stateLabel };
})(window.Veltrano);
