// Money management (the nine limits, their amounts and profile) and the integration flags.
'use strict';

(function (V) {
  const { $, text, money, showMsg, errorText, act, state } = V;
  const api = (...args) => V.api(...args);

  const MM_INPUTS = () => Array.from(document.querySelectorAll('#mm-form input[data-key]'));

  function renderSettings(settings, keepEdits) {
    for (const input of MM_INPUTS()) {
      const value = settings[input.dataset.key];
      if (value === undefined) continue;
      if (keepEdits && (input.dataset.dirty || document.activeElement === input)) continue;
      input.value = String(value);
      delete input.dataset.dirty;
    }
    const currency = settings.currency || 'USD';
    text('mm-equity', money(settings.equity) + ' ' + currency);
    text('mm-risk-amount', money(settings.risk_amount) + ' ' + currency);
    text('mm-daily-amount', money(settings.daily_loss_amount) + ' ' + currency);
    const warning = $('mm-warning');
    warning.hidden = !settings.capital_warning;
    warning.textContent = settings.capital_warning || '';
    const profile = $('mm-profile');
    profile.textContent = settings.profile || '';
    profile.className = 'pill profile-' + String(settings.profile || '').toLowerCase();
  }

  async function loadSettings(quiet) {
    const session = state.sessionId;
    try {
      const r = await api('risk_settings', []);
      if (session !== state.sessionId) return;
      if (r.ok) renderSettings(r.settings, true);
      else if (!quiet) showMsg('mm-msg', r.message, 'error');
    } catch (e) {
      if (!quiet && session === state.sessionId) showMsg('mm-msg', errorText(e), 'error');
    }
  }

  async function saveSettings(event) {
    event.preventDefault();
    const payload = {};
    // Values go as typed: the backend's validation names the key and its bounds in its refusal.
    for (const input of MM_INPUTS()) payload[input.dataset.key] = input.value.trim().replace(',', '.');
    await act($('btn-mm'), 'Enregistrement...', async () => {
      showMsg('mm-msg', 'Enregistrement du Money Management...', 'running');
      try {
        const r = await api('update_risk_settings', [payload], 'Money Management');
        if (r.ok) {
          renderSettings(r.settings, false);
          showMsg('mm-msg', r.message, 'ok');
          if (r.auto_status) V.auto.render(r.auto_status);
        } else {
          showMsg('mm-msg', r.message, 'error');
        }
      } catch (e) {
        showMsg('mm-msg', errorText(e), 'error');
      }
      V.refreshSoon();
    });
  }

  async function loadIntegrations() {
    try {
      const r = await api('integrations', []);
      setFlag('int-news', 'Actualites', r.news);
      setFlag('int-cloud', 'Cloud', r.cloud);
    } catch (e) {
      setFlag('int-news', 'Actualites', null);
      setFlag('int-cloud', 'Cloud', null);
    }
  }

  function setFlag(id, label, on) {
    const el = $(id);
    el.textContent = label + (on == null ? ' ?' : on ? ' actif' : ' inactif');
    el.className = 'flag ' + (on ? 'flag-on' : 'flag-off');
  }

  V.mm = { MM_INPUTS, load: loadSettings, save: saveSettings, loadIntegrations };
})(window.Veltrano);
