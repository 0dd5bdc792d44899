// The states a user must not miss, as banners at the top of the page: the server that no longer answers
// (with the way back when it restarted under a new address), Algo Trading switched off in the terminal,
// AUTO TRADE paused on a limit or blocked by the terminal, figures that may be out of date.
'use strict';

(function (V) {
  const { $, setBanner, formatTime } = V;

  let lostSince = null;

  // A new run of `veltrano --serve` prints a new address (a new token, often a new port). Only a local
  // address of the program's own form is opened.
  function openNewAddress() {
    const typed = window.prompt('Collez l\'adresse complète affichée par veltrano --serve :', '');
    if (!typed) return;
    const m = /^http:\/\/(127\.0\.0\.1|localhost|\[::1\]):(\d{1,5})\/#token=([0-9a-fA-F]{16,128})$/.exec(typed.trim());
    if (!m) {
      setBanner('address', 'Adresse refusée : elle doit avoir la forme http://127.0.0.1:PORT/#token=...', 'error');
      return;
    }
    setBanner('address', null);
    const url = new URL(typed.trim());
    if (url.origin === window.location.origin) {
      // Same server address, new token: the page reads it again from the session storage after a reload.
      try { sessionStorage.setItem('veltrano-token', m[3]); } catch (e) { /* storage disabled */ }
      window.location.reload();
    } else {
      window.location.assign(url.href);
    }
  }

  // `error` null: the last call was answered, every transport banner goes.
  function transport(error) {
    const badge = $('conn-badge');
    if (!error || (error.kind !== 'unreachable' && error.kind !== 'refused')) {
      lostSince = null;
      setBanner('server', null);
      return;
    }
    if (!lostSince) lostSince = new Date().toISOString();
    badge.textContent = error.kind === 'refused' ? 'Accès refusé' : 'Serveur injoignable';
    badge.className = 'badge badge-off';
    const since = ' depuis ' + formatTime(lostSince).slice(-8);
    const restart = V.inWindow ? '' : ' S\'il a redémarré, ouvrez la nouvelle adresse qu\'il affiche.';
    const message = error.kind === 'refused'
      ? 'Le serveur Veltrano refuse cette page' + since + ' : il a sans doute redémarré avec un nouveau jeton. '
        + 'Les chiffres affichés ne sont plus à jour.' + restart
      : 'Serveur Veltrano injoignable' + since + ' : les chiffres affichés ne sont plus à jour.' + restart;
    setBanner('server', message, 'error', V.inWindow ? null : { label: 'Ouvrir la nouvelle adresse', run: openNewAddress });
  }

  function account(acc, platform) {
    const off = platform === 'MT5' && acc && acc.trade_allowed === false;
    if (platform === 'MT5' && acc && 'trade_allowed' in acc) V.notify.algo(acc.trade_allowed);
    setBanner('algo', off
      ? 'Algo Trading est désactivé dans MT5 : ni ordre, ni stop de protection, ni AUTO TRADE ne peuvent partir. '
        + 'Activez le bouton Algo Trading du terminal.'
      : null, 'warn');
  }

  function auto(status, enabled) {
    let message = null;
    if (enabled && status.state === 'RISK_PAUSED') message = 'AUTO TRADE en pause sur une limite : ' + status.message;
    else if (enabled && status.state === 'MT5_BLOCKED') message = 'AUTO TRADE bloqué par MT5 : ' + status.message;
    else if (enabled && status.state === 'PAUSED') message = 'AUTO TRADE en pause depuis Telegram (/pause) : /reprendre le relance, comme l\'arrêter puis le réactiver ici';
    setBanner('auto', message, 'warn');
  }

  // The figures shown may be out of date (MT4: the bridge stopped rewriting its files).
  function notice(text) {
    setBanner('notice', typeof text === 'string' && text ? text : null, 'warn');
  }

  function clearAll() {
    lostSince = null;
    $('banners').textContent = '';
  }

  V.banners = { transport, account, auto, notice, clearAll };
})(window.Veltrano);
