// The news blackout in the AUTO TRADE card: one line saying whether AUTO is paused around an economic
// announcement (and which), and the settings (minutes before and after, importance, manual orders too).
// The line follows the API's `news_blackout`, read again at most every few seconds with the dashboard.
'use strict';

(function (V) {
  const { $, showMsg, errorText, act } = V;
  const api = (...args) => V.api(...args);

  const IMPORTANCE = { low: 'faible', moderate: 'moyenne', high: 'forte' };
  const READ_EVERY_MS = 5000;
  let lastRead = 0;
  let reading = false;

  function renderLine(r) {
    const line = $('news-line');
    const s = r.settings || {};
    line.classList.toggle('news-paused', !!r.pause);
    if (r.pause) {
      line.textContent = 'Pause annonce économique : ' + r.pause.message;
    } else if (!r.ok) {
      line.textContent = 'Blackout des annonces inactif : ' + r.message;
    } else if (s.enabled) {
      const cal = r.calendar || {};
      line.textContent = 'Blackout des annonces actif : ' + s.minutes_before + ' min avant, ' + s.minutes_after
        + ' min après, importance ' + (IMPORTANCE[s.min_importance] || s.min_importance)
        + (s.pause_manual ? ', ordres manuels compris' : '')
        + (cal.available === false && cal.message && cal.message !== 'Compte deconnecte' ? ' (' + cal.message + ')' : '');
    } else {
      line.textContent = '';
    }
    line.hidden = !line.textContent;
  }

  function fillForm(s) {
    $('news-enabled').checked = !!s.enabled;
    $('news-before').value = String(s.minutes_before);
    $('news-after').value = String(s.minutes_after);
    $('news-importance').value = s.min_importance;
    $('news-manual').checked = !!s.pause_manual;
  }

  async function load(force) {
    const now = Date.now();
    if (reading || (!force && now - lastRead < READ_EVERY_MS)) return;
    reading = true;
    lastRead = now;
    try {
      const r = await api('news_blackout', [], null);
      renderLine(r);
      if (r.settings && !$('news-form').contains(document.activeElement)) fillForm(r.settings);
    } catch (e) {
      /* the next refresh reads it again */
    } finally {
      reading = false;
    }
  }

  function formSettings() {
    const whole = (id) => {
      const t = $(id).value.trim();
      return /^\d+$/.test(t) ? Number(t) : t;
    };
    return {
      enabled: $('news-enabled').checked,
      minutes_before: whole('news-before'),
      minutes_after: whole('news-after'),
      min_importance: $('news-importance').value,
      pause_manual: $('news-manual').checked,
    };
  }

  function save(ev) {
    ev.preventDefault();
    act($('btn-news'), 'Enregistrement...', async () => {
      try {
        const r = await api('update_news_blackout', [formSettings()], 'Blackout des annonces');
        showMsg('news-msg', r.message || (r.ok ? 'Enregistré' : ''), r.ok ? 'ok' : 'error');
        if (r.ok) {
          renderLine(r);
          fillForm(r.settings);
        }
      } catch (e) {
        showMsg('news-msg', errorText(e), 'error');
      }
    });
  }

  function toggleSettings() {
    const box = $('news-settings');
    box.hidden = !box.hidden;
    $('news-toggle').setAttribute('aria-expanded', String(!box.hidden));
    if (!box.hidden) load(true);
  }

  function init() {
    const form = $('news-form');
    if (form) form.addEventListener('submit', save);
    const toggle = $('news-toggle');
    if (toggle) toggle.addEventListener('click', toggleSettings);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();

  V.news = { refresh: () => load(false), load: () => load(true) };
})(window.Veltrano);
