// The AUTO TRADE switch and its status. The API's state constants stay in the page's data (and in the
// label's title); the user reads them in French.
'use strict';

(function (V) {
  const { $, text, isNum, num, money, percent, showMsg, errorText, formatTime, confirmAction, state } = V;
  const api = (...args) => V.api(...args);

  const STATE_LABELS = {
    OFF: 'Arrêté',
    MONITORING: 'Surveillance',
    RISK_PAUSED: 'En pause : limite de risque',
    PAUSED: 'En pause (commande à distance)',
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
    NEWS_PAUSED: 'En pause : annonce économique',
  };
  const stateLabel = (code) => STATE_LABELS[code] || code || '-';

  function renderAuto(status, autoTrade) {
    const enabled = autoTrade !== undefined ? !!autoTrade : !!status.enabled;
    state.autoTrade = enabled;
    const sw = $('auto-switch');
    if (!sw.disabled) sw.checked = enabled;
    text('auto-switch-label', enabled ? 'ON' : 'OFF');
    $('auto-switch-label').classList.toggle('on', enabled);
    // The word the API's messages name ("cliquez sur ACTIVER") is on the control itself.
    text('auto-switch-action', enabled ? 'DÉSACTIVER' : 'ACTIVER');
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
    if (V.news) V.news.refresh();
  }

  // The limits AUTO will trade under, as the money management holds them now.
  function limitRows(s) {
    const cur = s.currency || state.currency;
    const n = (v, d) => (isNum(v) ? num(v, d) : '-');
    return [
      ['Risque par trade', percent(s.max_risk_percent) + ' de l\'equity, soit ' + money(s.risk_amount, cur)],
      ['Perte journalière max', percent(s.daily_loss_percent) + ' du solde de début de journée'],
      ['Positions AUTO', n(s.max_auto_positions, 0) + ' au total, ' + n(s.max_auto_positions_per_symbol, 0) + ' par symbole'],
      ['Trades AUTO par jour', n(s.max_daily_auto_trades, 0)],
      ['Pause après un ordre', n(s.auto_cooldown_minutes, 0) + ' min'],
      ['Volume max', isNum(s.max_auto_volume) && s.max_auto_volume > 0 ? n(s.max_auto_volume, 2) + ' lot' : 'sans plafond'],
      ['Break-even', n(s.break_even_r, 1) + ' R'],
      ['Pertes de suite', n(s.max_consecutive_losses, 0)],
      ['À côté d\'une position manuelle', s.auto_beside_manual ? 'autorisé' : 'jamais'],
    ];
  }

  async function toggleAuto() {
    const sw = $('auto-switch');
    const wanted = sw.checked;
    if (wanted) {
      const yes = await confirmAction({
        title: 'Activer AUTO TRADE ?',
        rows: state.settings ? limitRows(state.settings) : [],
        note: 'AUTO ouvre des ordres seul, avec son stop, dans ces limites, jusqu\'à ce que vous le désactiviez.',
        confirmLabel: 'ACTIVER',
      });
      if (!yes) { sw.checked = false; showMsg('auto-msg', 'AUTO TRADE reste désactivé', 'info'); return; }
    }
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
