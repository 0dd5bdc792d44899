// The AUTO TRADE switch and its status.
'use strict';

(function (V) {
  const { $, text, isNum, showMsg, errorText, formatTime, state } = V;
  const api = (...args) => V.api(...args);

  function renderAuto(status, autoTrade) {
    const enabled = autoTrade !== undefined ? !!autoTrade : !!status.enabled;
    state.autoTrade = enabled;
    const sw = $('auto-switch');
    if (!sw.disabled) sw.checked = enabled;
    text('auto-switch-label', enabled ? 'ON' : 'OFF');
    $('auto-switch-label').classList.toggle('on', enabled);
    const st = $('s-state');
    st.textContent = status.state || '-';
    st.className = 'state state-' + String(status.state || '').toLowerCase();
    text('s-operational', status.operational ? 'operationnel' : '');
    text('s-message', status.message);
    text('s-symbol', status.symbol || '-');
    text('s-confidence', isNum(status.confidence) && status.confidence ? status.confidence + ' %' : '-');
    text('s-last-check', formatTime(status.last_check_at));
    text('s-watchlist', isNum(status.watchlist_count) ? String(status.watchlist_count) : '-');
    text('s-risk', status.risk_summary || '-');
  }

  async function toggleAuto() {
    const sw = $('auto-switch');
    const wanted = sw.checked;
    sw.disabled = true;
    showMsg('auto-msg', wanted ? 'Activation de AUTO TRADE...' : 'Arret de AUTO TRADE...', 'running');
    try {
      const r = await api('toggle_auto_trade', [wanted], wanted ? 'Activation AUTO TRADE' : 'Arret AUTO TRADE');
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

  V.auto = { render: renderAuto, toggle: toggleAuto };
})(window.Veltrano);
