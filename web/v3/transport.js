// How the page reaches the API, whichever way it was opened: inside the desktop window the calls travel as
// WebKit script messages; in a browser they are POSTed to the local server with the run's token (taken
// from the address fragment, never sent as a cookie).
'use strict';

(function (V) {
  const { $, text } = V;

  // `kind` says what failed beyond the message: 'unreachable' (no answer at all), 'refused' (the server
  // turned the page away: another run's token), or '' (the call itself failed).
  class ApiError extends Error {
    constructor(message, kind) {
      super(message);
      this.kind = kind || '';
    }
  }

  function webkitTransport(handler) {
    const pending = new Map();
    let next = 1;
    // The window host answers each message by calling this with the message's id and {ok, result|error}.
    window.__veltranoReply = function (id, reply) {
      const entry = pending.get(id);
      if (!entry) return;
      pending.delete(id);
      if (reply && reply.ok) entry.resolve(reply.result);
      else entry.reject(new ApiError((reply && reply.error) || 'Appel refuse'));
    };
    return function call(name, args) {
      return new Promise((resolve, reject) => {
        const id = next++;
        pending.set(id, { resolve, reject });
        try {
          handler.postMessage(JSON.stringify({ id, name, args }));
        } catch (e) {
          pending.delete(id);
          reject(new ApiError('Fenêtre indisponible : ' + e.message));
        }
      });
    };
  }

  function readToken() {
    const hash = window.location.hash || '';
    const match = /(?:^#|&)token=([0-9a-fA-F]+)/.exec(hash);
    // Opened in a browser tab that the program cannot follow: the page offers "Quitter".
    if (/(?:^#|&)quitter=1(?:&|$)/.test(hash)) {
      try { sessionStorage.setItem('veltrano-quitter', '1'); } catch (e) { /* storage disabled */ }
    }
    if (match) {
      try { sessionStorage.setItem('veltrano-token', match[1]); } catch (e) { /* storage disabled */ }
      // Keep the token out of the address bar once read; a reload finds it in the session storage.
      try { history.replaceState(null, '', window.location.pathname + window.location.search); } catch (e) { /* ignore */ }
      return match[1];
    }
    try { return sessionStorage.getItem('veltrano-token') || ''; } catch (e) { return ''; }
  }

  function httpTransport() {
    const token = readToken();
    return async function call(name, args) {
      let response;
      try {
        response = await fetch('/api/' + encodeURIComponent(name), {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Veltrano-Token': token },
          body: JSON.stringify({ args }),
          cache: 'no-store',
        });
      } catch (e) {
        throw new ApiError('Serveur Veltrano injoignable', 'unreachable');
      }
      let body = null;
      try { body = await response.json(); } catch (e) { body = null; }
      if (body && body.ok === true) return body.result;
      const refused = response.status === 401 || response.status === 403;
      if (body && typeof body.error === 'string') throw new ApiError(body.error, refused ? 'refused' : '');
      if (refused) {
        throw new ApiError('Accès refusé : ouvrez l\'adresse complète affichée par veltrano --serve', 'refused');
      }
      throw new ApiError('Réponse invalide du serveur (HTTP ' + response.status + ')');
    };
  }

  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.veltrano;
  const transportCall = handler ? webkitTransport(handler) : httpTransport();

  // Counts running calls for the busy indicator; `label` names the long ones.
  const running = new Map();
  let runSeq = 0;
  function api(name, args, label) {
    const key = ++runSeq;
    if (label) running.set(key, label);
    updateBusy();
    return transportCall(name, args || []).finally(() => {
      running.delete(key);
      updateBusy();
    });
  }

  function updateBusy() {
    const labels = Array.from(running.values());
    const busy = $('busy');
    busy.hidden = labels.length === 0;
    text('busy-text', labels.length ? labels[labels.length - 1] : '');
  }

  V.quitOffered = function () {
    try { return sessionStorage.getItem('veltrano-quitter') === '1'; } catch (e) { return false; }
  };
  V.ApiError = ApiError;
  V.inWindow = !!handler;
  V.api = api;
})(window.Veltrano);
