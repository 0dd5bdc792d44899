// Money management (the nine limits, their amounts and profile) and the integration flags.
'use strict';

(function (V) {
  const { $, text, isNum, money, showMsg, errorText, act, state } = V;

  // One figure for the day's loss limit: the day's budget's (on the day's starting balance, as the risk
  // guard counts it) once known, with its base named; the settings' estimate on the equity before that.
  function showDailyLimit() {
    const s = state.settings || {};
    const b = state.budget;
    const limit = b && b.meters && b.meters.daily_loss && b.meters.daily_loss.limit;
    if (isNum(limit)) {
      text('mm-daily-amount', money(limit, b.currency) + ' (' + V.num(s.daily_loss_percent, 1)
        + ' % du solde de début de journée, ' + money(b.day_start_balance, b.currency) + ')');
    } else {
      text('mm-daily-amount', money(s.daily_loss_amount, s.currency || state.currency));
    }
  }
  const api = (...args) => V.api(...args);

  const MM_INPUTS = () => Array.from(document.querySelectorAll('#mm-form input[data-key]'));

  // The money-management limits as the store validates them (bounds inclusive, range tested before the
  // whole-number rule). The page checks them itself so that a refusal names the field the user sees and
  // highlights it; the server's check stays the authority.
  const LIMITS = [
    { key: 'max_risk_percent', label: 'Risque par trade (%)', min: 0.1, max: 2, whole: false, def: 1 },
    { key: 'daily_loss_percent', label: 'Perte journalière max (%)', min: 0.5, max: 5, whole: false, def: 3 },
    { key: 'max_auto_positions', label: 'Positions AUTO', min: 1, max: 3, whole: true, def: 1 },
    { key: 'max_auto_positions_per_symbol', label: 'Positions AUTO par actif', min: 1, max: 3, whole: true, def: 1 },
    { key: 'max_daily_auto_trades', label: 'Trades AUTO par jour', min: 1, max: 20, whole: true, def: 5 },
    { key: 'auto_cooldown_minutes', label: 'Pause après un ordre AUTO (min)', min: 1, max: 60, whole: true, def: 5 },
    { key: 'max_auto_volume', label: 'Volume AUTO max (lots, 0 : sans plafond)', min: 0, max: 100, whole: false, def: 0 },
    { key: 'break_even_r', label: 'Break-even (R)', min: 0.5, max: 2, whole: false, def: 1 },
    { key: 'max_consecutive_losses', label: 'Pertes de suite', min: 1, max: 5, whole: true, def: 3 },
  ];
  const LIMIT = Object.fromEntries(LIMITS.map((l) => [l.key, l]));

  const frNumber = (v) => String(v).replace('.', ',');

  // null when the typed value passes the limit, else the French refusal naming the field.
  function checkLimit(key, raw) {
    const limit = LIMIT[key];
    const s = String(raw == null ? '' : raw).trim().replace(',', '.');
    const v = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(s) ? Number(s) : NaN;
    if (!Number.isFinite(v) || v < limit.min || v > limit.max) {
      return limit.label + ' : la valeur doit être comprise entre ' + frNumber(limit.min) + ' et ' + frNumber(limit.max);
    }
    if (limit.whole && !Number.isInteger(v)) return limit.label + ' : la valeur doit être un nombre entier';
    return null;
  }

  // The server's refusal names a key ("max_risk_percent doit etre ..."): the field it names is shown and
  // highlighted. The per-symbol rule names no key but concerns the per-symbol limit.
  function fieldOfRefusal(message) {
    const text = String(message || '');
    if (/limite par actif/i.test(text)) return 'max_auto_positions_per_symbol';
    const hit = LIMITS.find((l) => text.startsWith(l.key + ' '));
    return hit ? hit.key : null;
  }

  function markField(input, message) {
    if (!input) return;
    input.classList.toggle('field-error', !!message);
    if (message) {
      input.setAttribute('aria-invalid', 'true');
      input.title = message;
    } else {
      input.removeAttribute('aria-invalid');
      input.removeAttribute('title');
    }
  }

  function clearMarks(form) {
    form.querySelectorAll('.field-error').forEach((input) => markField(input, null));
  }

  // The seven limits that a connect puts back to their defaults, as the connect form announces them.
  function connectDefaultsText() {
    const rest = LIMITS.filter((l) => l.key !== 'max_risk_percent' && l.key !== 'daily_loss_percent');
    return 'À la connexion, les sept autres limites reprennent leur valeur par défaut : '
      + rest.map((l) => l.label.replace(/ \(.*\)$/, '') + ' ' + frNumber(l.def)
        + (l.key === 'auto_cooldown_minutes' ? ' min' : l.key === 'break_even_r' ? ' R' : l.key === 'max_auto_volume' ? ' (sans plafond)' : ''))
        .join(', ') + '. Changez-les ensuite dans Money Management.';
  }

  function renderSettings(settings, keepEdits) {
    for (const input of MM_INPUTS()) {
      const value = settings[input.dataset.key];
      if (value === undefined) continue;
      if (keepEdits && (input.dataset.dirty || document.activeElement === input)) continue;
      input.value = String(value).replace('.', ',');
      delete input.dataset.dirty;
    }
    const beside = $('mm-beside-manual');
    if (!(keepEdits && beside.dataset.dirty)) {
      beside.checked = settings.auto_beside_manual === true;
      delete beside.dataset.dirty;
    }
    const tp1 = $('mm-tp1');
    if (!tp1.dataset.wired) {
      tp1.dataset.wired = '1';
      tp1.addEventListener('input', () => { tp1.dataset.dirty = '1'; });
    }
    if (!(keepEdits && (tp1.dataset.dirty || document.activeElement === tp1)) && typeof settings.auto_tp1_percent === 'number') {
      tp1.value = String(settings.auto_tp1_percent).replace('.', ',');
      delete tp1.dataset.dirty;
    }
    state.settings = settings;
    const currency = settings.currency || state.currency || 'USD';
    text('mm-equity', money(settings.equity, currency));
    text('mm-risk-amount', money(settings.risk_amount, currency));
    showDailyLimit();
    const warning = $('mm-warning');
    warning.hidden = !settings.capital_warning;
    warning.textContent = settings.capital_warning || '';
    const profile = $('mm-profile');
    profile.textContent = { EQUILIBRE: 'ÉQUILIBRÉ' }[settings.profile] || settings.profile || '';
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
    payload.auto_beside_manual = $('mm-beside-manual').checked;
    // AUTO's two targets: a number, which the backend bounds (0 to 99).
    const tp1 = V.parseNumber($('mm-tp1').value);
    payload.auto_tp1_percent = tp1 === null ? $('mm-tp1').value : tp1;
    const form = $('mm-form');
    clearMarks(form);
    for (const input of MM_INPUTS()) {
      const refusal = checkLimit(input.dataset.key, input.value);
      if (refusal) {
        markField(input, refusal);
        input.focus();
        showMsg('mm-msg', refusal, 'error');
        return;
      }
    }
    await act($('btn-mm'), 'Enregistrement...', async () => {
      showMsg('mm-msg', 'Enregistrement du Money Management...', 'running');
      try {
        const r = await api('update_risk_settings', [payload], 'Money Management');
        if (r.ok) {
          renderSettings(r.settings, false);
          showMsg('mm-msg', r.message, 'ok');
          if (r.auto_status) V.auto.render(r.auto_status);
        } else {
          const key = fieldOfRefusal(r.message);
          const input = key && form.querySelector('input[data-key="' + key + '"]');
          showMsg('mm-msg', input ? LIMIT[key].label + ' : ' + r.message : r.message, 'error');
          markField(input, r.message);
        }
      } catch (e) {
        showMsg('mm-msg', errorText(e), 'error');
      }
      V.refreshSoon();
    });
  }

  // What is left of the day before each money-management stop fires, as meters (red once a stop fired,
  // with its reason).
  const METERS = [
    ['daily_loss', 'Perte du jour'],
    ['auto_trades', 'Trades AUTO du jour'],
    ['positions', 'Positions AUTO'],
    ['losses_in_row', 'Pertes de suite'],
    ['cooldown', 'Pause après un ordre AUTO'],
    ['margin_level', 'Niveau de marge (plancher 200 %)'],
  ];

  function meterText(key, m, currency) {
    if (key === 'daily_loss') return 'reste ' + money(Math.max(0, m.left), currency) + ' sur ' + money(m.limit, currency);
    if (key === 'cooldown') return m.left > 0 ? 'encore ' + V.num(Math.ceil(m.left / 60), 0) + ' min' : 'aucune pause';
    if (key === 'margin_level') return m.used > 0 ? V.percent(m.used) : 'aucune marge utilisée';
    if (m.limit == null) return 'sans limite';
    return 'reste ' + V.num(Math.max(0, m.left), 0) + ' sur ' + V.num(m.limit, 0);
  }

  function renderBudget(b) {
    const list = $('budget');
    list.textContent = '';
    for (const [key, label] of METERS) {
      const m = b.meters && b.meters[key];
      if (!m) continue;
      const li = document.createElement('li');
      li.dataset.meter = key;
      const name = document.createElement('span');
      name.textContent = label;
      const left = document.createElement('span');
      left.className = 'left';
      left.textContent = meterText(key, m, b.currency);
      const bar = document.createElement('div');
      bar.className = 'bar';
      bar.setAttribute('role', 'meter');
      bar.setAttribute('aria-label', label);
      let share = 1;
      if (key === 'margin_level') share = m.used > 0 ? Math.min(1, Math.max(0, (m.used - 200) / 800)) : 1;
      else if (key === 'cooldown') share = m.limit > 0 ? 1 - Math.min(1, (m.left || 0) / m.limit) : 1;
      else if (m.limit) share = Math.max(0, Math.min(1, m.left / m.limit));
      bar.setAttribute('aria-valuemin', '0');
      bar.setAttribute('aria-valuemax', '100');
      bar.setAttribute('aria-valuenow', String(Math.round(share * 100)));
      const fill = document.createElement('span');
      fill.style.width = Math.round(share * 100) + '%';
      bar.appendChild(fill);
      li.append(name, left, bar);
      li.classList.toggle('fired', !!m.fired);
      li.classList.toggle('low', !m.fired && share < 0.34);
      if (m.fired && m.reason) {
        const reason = document.createElement('span');
        reason.className = 'reason';
        reason.textContent = m.reason;
        li.appendChild(reason);
      }
      list.appendChild(li);
    }
    showMsg('budget-msg', b.allowed ? '' : 'AUTO ne prend plus de risque : ' + b.guard_message, 'error');
  }

  let budgetBusy = false;
  async function loadBudget() {
    if (budgetBusy) return;
    if (state.platform !== 'MT5') {
      $('budget').textContent = '';
      showMsg('budget-msg', 'Disponible sur MT5 uniquement', 'info');
      return;
    }
    budgetBusy = true;
    const session = state.sessionId;
    try {
      const b = await api('day_budget', []);
      if (session !== state.sessionId) return;
      if (b.ok) {
        renderBudget(b);
        state.budget = b;
        showDailyLimit();
      }
      else showMsg('budget-msg', b.message, 'error');
    } catch (e) {
      /* the refresh shows a lost server */
    } finally {
      budgetBusy = false;
    }
  }

  async function loadIntegrations() {
    try {
      const r = await api('integrations', []);
      setFlag('int-news', 'Actualités', r.news);
      setFlag('int-cloud', 'Cloud', r.cloud);
    } catch (e) {
      setFlag('int-news', 'Actualités', null);
      setFlag('int-cloud', 'Cloud', null);
    }
  }

  function setFlag(id, label, on) {
    const el = $(id);
    el.textContent = label + (on == null ? ' ?' : on ? ' actif' : ' inactif');
    el.className = 'flag ' + (on ? 'flag-on' : 'flag-off');
  }

  V.mm = { MM_INPUTS, loadBudget, LIMIT, checkLimit, markField, clearMarks, connectDefaultsText, load: loadSettings, save: saveSettings, loadIntegrations };
})(window.Veltrano);
