// The "Alertes" panel: Telegram and the webhooks, which events go to each, a "test" button per
// destination, the last delivery's status and the queue's length. A saved token or secret never comes
// back from the program: its field stays empty, says that one is saved, and an empty field keeps it.
'use strict';

(function (V) {
  const { $, showMsg, errorText, formatTime, num } = V;
  const api = (...args) => V.api(...args);
  const STATUS_MS = 5000;

  const EVENTS = [
    ['order_filled', 'Ordres exécutés'], ['position_closed', 'Positions fermées'], ['stop_moved', 'Stops déplacés'],
    ['auto_paused', 'AUTO en pause'], ['auto_blocked', 'AUTO bloqué'], ['auto_resumed', 'AUTO repris'],
    ['money_stop', 'Stop money management'], ['guard_fired', 'Règle de garde'], ['link_lost', 'Liaison perdue'],
    ['link_back', 'Liaison rétablie'], ['algo_trading_off', 'Algo Trading désactivé'],
    ['unknown_outcome', 'Issue inconnue d\'un ordre'], ['daily_summary', 'Bilan du jour'],
  ];
  const DEFAULT_EVENTS = EVENTS.map(([name]) => name).filter((name) => name !== 'stop_moved' && name !== 'daily_summary');

  let savedHooks = 0;  // the webhooks the program holds: only those can be tested

  function eventBoxes(box, chosen, label) {
    box.textContent = '';
    box.setAttribute('role', 'group');
    box.setAttribute('aria-label', label);
    for (const [name, text] of EVENTS) {
      const item = document.createElement('label');
      item.className = 'check';
      const input = document.createElement('input');
      input.type = 'checkbox';
      input.value = name;
      input.checked = chosen.includes(name);
      item.append(input, ' ' + text);
      box.append(item);
    }
  }

  function chosenEvents(box) {
    return Array.from(box.querySelectorAll('input[type=checkbox]')).filter((i) => i.checked).map((i) => i.value);
  }

  function field(labelText, input) {
    const label = document.createElement('label');
    label.append(labelText, input);
    return label;
  }

  function hookRow(hook, index) {
    const row = document.createElement('fieldset');
    row.className = 'alert-hook';
    const legend = document.createElement('legend');
    legend.textContent = 'Webhook ' + (index + 1);
    const url = document.createElement('input');
    url.type = 'url';
    url.className = 'al-hook-url';
    url.value = hook.url || '';
    url.placeholder = 'https://…';
    const secret = document.createElement('input');
    secret.type = 'password';
    secret.autocomplete = 'new-password';
    secret.className = 'al-hook-secret';
    secret.placeholder = hook.secret_set ? 'Secret enregistré (vide : inchangé)' : '16 caractères au moins';
    const events = document.createElement('div');
    events.className = 'alert-events';
    eventBoxes(events, hook.events || DEFAULT_EVENTS, 'Événements du webhook ' + (index + 1));
    const actions = document.createElement('div');
    actions.className = 'alert-actions';
    const test = document.createElement('button');
    test.type = 'button';
    test.className = 'btn btn-ghost btn-sm';
    test.textContent = 'Tester le webhook ' + (index + 1);
    test.dataset.destination = String(index + 1);
    test.disabled = index >= savedHooks;
    test.title = test.disabled ? 'Enregistrez d\'abord ce webhook' : '';
    test.addEventListener('click', () => sendTest(test));
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'btn btn-danger-ghost btn-sm';
    remove.textContent = 'Retirer le webhook ' + (index + 1);
    remove.addEventListener('click', () => { row.remove(); renumber(); });
    const status = document.createElement('span');
    status.className = 'alert-status muted';
    status.dataset.destination = String(index + 1);
    actions.append(test, remove, status);
    row.append(legend, field('Adresse', url), field('Secret de signature', secret), events, actions);
    return row;
  }

  // Webhooks keep their order: after a removal the rows are named again, and the unsaved ones cannot
  // be tested.
  function renumber() {
    Array.from($('al-hooks').children).forEach((row, i) => {
      row.querySelector('legend').textContent = 'Webhook ' + (i + 1);
    });
  }

  function fill(settings) {
    const tg = settings.telegram || {};
    $('al-tg-enabled').checked = !!tg.enabled;
    $('al-tg-token').value = '';
    $('al-tg-token').placeholder = tg.token_set ? 'Jeton enregistré (vide : inchangé)' : '123456789:ABC…';
    $('al-tg-token-state').textContent = tg.token_set ? 'Jeton enregistré' : 'Aucun jeton';
    $('al-tg-chats').value = (tg.chat_ids || []).join(', ');
    $('al-tg-commands').checked = !!tg.commands;
    eventBoxes($('al-tg-events'), tg.enabled || tg.token_set ? (tg.events || []) : DEFAULT_EVENTS, 'Événements Telegram');
    const hooks = settings.webhooks || [];
    savedHooks = hooks.length;
    const box = $('al-hooks');
    box.textContent = '';
    hooks.forEach((hook, i) => box.append(hookRow(hook, i)));
  }

  function form() {
    const token = $('al-tg-token').value.trim();
    const telegram = {
      enabled: $('al-tg-enabled').checked,
      chat_ids: $('al-tg-chats').value.split(',').map((s) => s.trim()).filter(Boolean),
      commands: $('al-tg-commands').checked,
      events: chosenEvents($('al-tg-events')),
    };
    if (token) telegram.token = token;
    const webhooks = Array.from($('al-hooks').children).map((row) => {
      const hook = { url: row.querySelector('.al-hook-url').value.trim(), events: chosenEvents(row.querySelector('.alert-events')) };
      const secret = row.querySelector('.al-hook-secret').value;
      if (secret) hook.secret = secret;
      return hook;
    });
    return { telegram, webhooks };
  }

  function showStatus(status) {
    if (!status || !Array.isArray(status.destinations)) return;
    $('alerts-queue').textContent = 'File : ' + num(status.queue || 0, 0);
    for (const [i, d] of status.destinations.entries()) {
      const target = i === 0 ? $('al-status-0') : document.querySelector('.alert-status[data-destination="' + i + '"]');
      if (!target) continue;
      const when = d.last_at ? ' (' + formatTime(d.last_at) + ')' : '';
      target.textContent = 'Dernière remise : ' + d.last_status + when + ' · en file : ' + num(d.queue || 0, 0) +
        (d.dropped ? ' · abandonnés : ' + num(d.dropped, 0) : '');
    }
  }

  async function refreshStatus() {
    try {
      showStatus(await api('alerts_status'));
    } catch (e) {
      // The next turn tries again; a refusal of the whole page shows in its own banner.
    }
  }

  async function load() {
    try {
      const answer = await api('alerts_settings');
      fill(answer.settings || {});
      if (answer.error) showMsg('alerts-msg', answer.error, 'error');
      showStatus(answer.status);
    } catch (e) {
      showMsg('alerts-msg', errorText(e), 'error');
    }
  }

  async function save(event) {
    event.preventDefault();
    showMsg('alerts-msg', '');
    try {
      const answer = await api('save_alerts_settings', [form()], 'Enregistrement des alertes');
      if (!answer.ok) {
        showMsg('alerts-msg', answer.message, 'error');
        return;
      }
      fill(answer.settings || {});
      showStatus(answer.status);
      showMsg('alerts-msg', 'Alertes enregistrées', 'ok');
    } catch (e) {
      showMsg('alerts-msg', errorText(e), 'error');
    }
  }

  async function sendTest(button) {
    showMsg('alerts-msg', '');
    try {
      const answer = await api('alerts_test', [Number(button.dataset.destination)]);
      showMsg('alerts-msg', answer.message, answer.ok ? 'ok' : 'error');
    } catch (e) {
      showMsg('alerts-msg', errorText(e), 'error');
    }
    // The delivery takes its own time: its status follows at the next turns.
    setTimeout(refreshStatus, 1000);
  }

  function init() {
    if (!$('alerts-form')) return;
    $('alerts-form').addEventListener('submit', save);
    $('btn-al-test-0').addEventListener('click', () => sendTest($('btn-al-test-0')));
    $('btn-al-add-hook').addEventListener('click', () => {
      const box = $('al-hooks');
      box.append(hookRow({}, box.children.length));
    });
    load();
    setInterval(refreshStatus, STATUS_MS);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})(window.Veltrano);
