// The account guard's panel: meters like the day's budget (loss left today, total loss left, progress to
// the target, days traded), red with the reason when a rule fired; a preset or rules of one's own; the
// resume after a halt; and the banner while a stop is in force. The two opt-in actions (refuse manual
// orders, close everything) are each confirmed in a dialog before the server takes them.
'use strict';

(function (V) {
  const { $, text, isNum, money, showMsg, errorText, setBanner, confirmAction, state } = V;
  const api = (...args) => V.api(...args);

  const METERS = [
    ['daily_loss', 'Perte du jour restante'],
    ['total_loss', 'Perte totale restante'],
    ['profit_target', 'Objectif de profit'],
    ['min_trading_days', 'Jours de trading'],
    ['largest_day_share', 'Plus gros jour'],
  ];
  const CONFIRM = {
    refuse_manual: {
      title: 'Refuser les ordres manuels ?',
      note: 'Quand une limite du garde est atteinte, vos propres ordres seront refusés jusqu\'à la reprise.',
      label: 'Refuser les ordres manuels',
    },
    close_all: {
      title: 'Fermer toutes les positions ?',
      note: 'Quand une limite du garde est atteinte, toutes les positions seront fermées et les ordres en attente supprimés.',
      label: 'Fermer tout à la limite',
    },
  };

  // The day's loss is measured from a base the rule names, as the money-management card names its own.
  const BASES = {
    day_start_balance: 'solde de début de journée',
    higher_of_balance_equity: 'plus haut du solde et de l\'equity au début de journée',
  };

  function meterText(key, r, currency, rules) {
    if (key === 'min_trading_days') return V.num(r.used, 0) + ' sur ' + V.num(r.limit, 0) + ' jours';
    if (key === 'largest_day_share') return V.num(r.used, 1) + ' % (max ' + V.num(r.limit, 0) + ' %)';
    if (key === 'profit_target') return money(Math.max(0, r.used), currency) + ' sur ' + money(r.limit, currency);
    const base = key === 'daily_loss' && rules && rules.daily_loss ? ', base : ' + (BASES[rules.daily_loss.base] || '') : '';
    return 'reste ' + money(Math.max(0, r.trigger - r.used), currency) + ' (seuil ' + V.num(r.trigger, 2)
      + ', limite ' + V.num(r.limit, 2) + base + ')';
  }

  function share(key, r) {
    if (!(r.limit > 0)) return 0;
    if (key === 'profit_target' || key === 'min_trading_days') return Math.max(0, Math.min(1, r.used / r.limit));
    if (key === 'largest_day_share') return Math.max(0, Math.min(1, 1 - r.used / r.limit));
    return r.trigger > 0 ? Math.max(0, Math.min(1, 1 - r.used / r.trigger)) : 0;
  }

  function renderMeters(g) {
    const list = $('guard-meters');
    list.textContent = '';
    const rules = (g.evaluation && Array.isArray(g.evaluation.rules)) ? g.evaluation.rules : [];
    const byRule = Object.fromEntries(rules.map((r) => [r.rule, r]));
    for (const [key, label] of METERS) {
      const r = byRule[key];
      if (!r) continue;
      const li = document.createElement('li');
      li.dataset.meter = key;
      const name = document.createElement('span');
      name.textContent = label;
      const left = document.createElement('span');
      left.className = 'left';
      left.textContent = meterText(key, r, state.currency || 'USD', g.rules);
      const bar = document.createElement('div');
      bar.className = 'bar';
      bar.setAttribute('role', 'meter');
      bar.setAttribute('aria-label', label);
      const s = share(key, r);
      bar.setAttribute('aria-valuemin', '0');
      bar.setAttribute('aria-valuemax', '100');
      bar.setAttribute('aria-valuenow', String(Math.round(s * 100)));
      const fill = document.createElement('span');
      fill.style.width = Math.round(s * 100) + '%';
      bar.appendChild(fill);
      li.append(name, left, bar);
      li.classList.toggle('fired', !!r.fired);
      li.classList.toggle('low', !r.fired && (key === 'daily_loss' || key === 'total_loss') && s < 0.34);
      const why = r.fired ? r.reason : r.note;
      if (why) {
        const reason = document.createElement('span');
        reason.className = r.fired ? 'reason' : 'hint muted';
        reason.textContent = why;
        li.appendChild(reason);
      }
      list.appendChild(li);
    }
  }

  function fillPresets(g) {
    const select = $('guard-preset');
    const chosen = select.value;
    select.textContent = '';
    const none = document.createElement('option');
    none.value = '';
    none.textContent = 'Choisir un preset';
    select.appendChild(none);
    for (const p of g.presets || []) {
      const o = document.createElement('option');
      o.value = p.name;
      o.textContent = p.name;
      o.title = p.description || '';
      select.appendChild(o);
    }
    // The preset in force, else what the user was about to pick.
    const wanted = g.preset || chosen;
    select.value = wanted && Array.from(select.options).some((o) => o.value === wanted) ? wanted : '';
  }

  // The tester's choice of a preset, from the same list.
  function fillTesterPresets(g) {
    const select = $('t-guard');
    if (!select) return;
    const chosen = select.value;
    select.textContent = '';
    const none = document.createElement('option');
    none.value = '';
    none.textContent = 'Sans garde';
    select.appendChild(none);
    for (const p of g.presets || []) {
      const o = document.createElement('option');
      o.value = p.name;
      o.textContent = p.name;
      select.appendChild(o);
    }
    select.value = Array.from(select.options).some((o) => o.value === chosen) ? chosen : '';
  }

  const RULE_NAMES = {
    daily_loss: 'perte du jour', total_loss: 'perte totale', profit_target: 'objectif',
    min_trading_days: 'jours de trading', largest_day_share: 'plus gros jour',
  };

  // A test's guard: each rule's worst margin and the day it would have ended the account.
  function showTest(report, figures) {
    for (const r of report.rules || []) {
      const dt = document.createElement('dt');
      dt.textContent = 'Garde : ' + (RULE_NAMES[r.rule] || r.rule);
      const dd = document.createElement('dd');
      dd.dataset.key = 'guard-' + r.rule;
      dd.textContent = 'pire marge ' + V.num(r.worst_left, 2) + (r.worst_day ? ' le ' + r.worst_day : '')
        + (r.ended_day ? ' - fin du compte le ' + r.ended_day : r.fired_day ? ' - déclenchée le ' + r.fired_day : '');
      dd.classList.toggle('neg', !!r.ended_day);
      figures.append(dt, dd);
    }
  }

  function render(g) {
    state.guard = g;
    const status = $('guard-status');
    if (g.settings_error) text('guard-status', g.settings_error);
    else if (!g.enabled) text('guard-status', 'Garde désactivé : choisissez un preset ou vos règles.');
    else text('guard-status', 'Actif : ' + (g.preset || 'règles personnalisées')
      + (g.evaluation && g.evaluation.message ? ' - ' + g.evaluation.message : ''));
    status.classList.toggle('fired', (g.reasons || []).length > 0);
    const reason = $('guard-reason');
    reason.hidden = !(g.reasons || []).length;
    reason.textContent = (g.reasons || []).join(' ; ');
    $('btn-guard-resume').disabled = !(g.state && g.state.halts && g.state.halts.length);
    $('btn-guard-off').disabled = !g.enabled;
    const rules = $('guard-rules');
    if (document.activeElement !== rules && !rules.dataset.dirty) {
      rules.value = g.rules ? JSON.stringify(g.rules, null, 2) : '';
    }
    fillPresets(g);
    fillTesterPresets(g);
    renderMeters(g);
    banner({ enabled: g.enabled, fired: (g.reasons || []).length > 0, banner: g.banner });
  }

  // The snapshot's short form: the banner while a stop is in force.
  function banner(b) {
    setBanner('guard', b && b.enabled && b.fired && b.banner ? b.banner : null, 'error');
  }

  let busy = false;
  async function load() {
    if (busy) return;
    busy = true;
    const session = state.sessionId;
    try {
      const g = await api('guard', []);
      if (session === state.sessionId && g.ok) render(g);
    } catch (e) {
      /* the refresh shows a lost server */
    } finally {
      busy = false;
    }
  }

  // Sends a change; an opt-in action the server asks to confirm is asked here, one dialog each.
  async function send(operation, first) {
    const confirmed = [];
    for (let round = 0; round < 3; round++) {
      const r = await api(operation, [first, confirmed.length ? confirmed : null]);
      if (r.ok || !Array.isArray(r.needs_confirmation)) return r;
      for (const action of r.needs_confirmation) {
        const c = CONFIRM[action];
        if (!c) return r;
        const yes = await confirmAction({ title: c.title, note: c.note, confirmLabel: c.label, danger: true });
        if (!yes) return { ok: false, message: 'Règles non enregistrées : ' + c.label.toLowerCase() + ' non confirmé' };
        confirmed.push(action);
      }
    }
    return { ok: false, message: 'Confirmation non reçue' };
  }

  async function run(work) {
    try {
      const r = await work();
      showMsg('guard-msg', r.message || '', r.ok ? 'success' : 'error');
      if (r.ok) $('guard-rules').dataset.dirty = '';
      await load();
    } catch (e) {
      showMsg('guard-msg', errorText(e), 'error');
    }
  }

  function bind() {
    $('btn-guard-preset').addEventListener('click', () => {
      const name = $('guard-preset').value;
      if (!name) {
        showMsg('guard-msg', 'Choisissez un preset', 'error');
        return;
      }
      run(() => send('choose_guard_preset', name));
    });
    $('guard-rules').addEventListener('input', (e) => { e.target.dataset.dirty = '1'; });
    $('guard-form').addEventListener('submit', (event) => {
      event.preventDefault();
      let rules;
      try {
        rules = JSON.parse($('guard-rules').value);
      } catch (e) {
        showMsg('guard-msg', 'Règles illisibles : un objet JSON est attendu', 'error');
        return;
      }
      run(() => send('set_guard_rules', rules));
    });
    $('btn-guard-resume').addEventListener('click', () => run(() => api('resume_guard', [])));
    $('btn-guard-off').addEventListener('click', () => run(() => api('disable_guard', [])));
  }

  document.addEventListener('DOMContentLoaded', bind);
  V.guard = { load, banner, render, showTest };
})(window.Veltrano);
