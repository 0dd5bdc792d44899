// The connect form's terminal part. For MT5: the choice of terminal (the built-in simulator, or a
// MetaTrader 5 terminal through the terminal link), saved by the program, and in link mode the link as
// it stands, polled while the form shows (port, the Expert Advisor attached and paired, its account,
// server, build and protocol, the last contact), the pairing token with its copy button and the steps to
// install the Expert Advisor (docs/terminal-link.md). For MT4: the bridge Expert Advisor and the folder
// rule under Wine.
'use strict';

(function (V) {
  const POLL_MS = 1500;
  const $ = (id) => document.getElementById(id);

  let polling = false;
  let switching = false;

  function formShows() {
    const view = $('view-login');
    return view && !view.hidden && $('f-platform').value === 'MT5';
  }

  function expertText(expert) {
    if (!expert || !expert.paired) return 'aucun Expert Advisor relié : attachez VeltranoLink à un graphique';
    return 'relié et apparié';
  }

  function render(status) {
    const select = $('f-terminal');
    const known = status.choice === 'link' || status.choice === 'sim';
    if (!switching && known) select.value = status.choice;
    // The environment variable decides over the form; the form says which one and does not switch.
    const forced = $('terminal-forced');
    forced.hidden = !status.forced_by;
    V.text(forced, status.forced_by
      ? 'Choix imposé par la variable d\'environnement ' + status.forced_by +
        ' : retirez-la et relancez Veltrano pour choisir ici.'
      : '');
    select.disabled = !!status.forced_by || !!status.locked || switching;
    select.title = status.locked ? 'Déconnectez le compte MT5 pour changer de terminal' : '';
    const saved = $('terminal-saved-error');
    saved.hidden = !status.saved_error;
    V.text(saved, status.saved_error || '');

    const link = status.choice === 'link' ? status.link : null;
    $('link-panel').hidden = !link;
    if (!link) return;
    V.text('link-port', '127.0.0.1:' + link.port + (link.listening ? ' (à l\'écoute)' : ' (fermé)'));
    const expert = link.expert || { paired: false };
    V.text('link-expert', expertText(expert));
    V.text('link-account', expert.paired ? expert.login : '-');
    V.text('link-server', expert.paired ? expert.server : '-');
    V.text('link-build', expert.paired && expert.build ? expert.build : '-');
    V.text('link-protocol', expert.paired
      ? 'version ' + expert.protocol + ' (Expert Advisor ' + expert.expert_version + ', Veltrano ' + expert.program_version + ')'
      : '-');
    V.text('link-contact', link.last_contact ? new Date(link.last_contact).toLocaleString('fr-FR') : 'jamais');
    const outdated = $('link-outdated');
    outdated.hidden = !(expert.paired && expert.outdated);
    V.text(outdated, outdated.hidden ? '' : 'L\'Expert Advisor est plus ancien que Veltrano (protocole ' +
      expert.expert_version + ' sur ' + expert.program_version + ') : installez et compilez le VeltranoLink.mq5 de cette installation.');
    const error = $('link-error');
    error.hidden = !link.error;
    V.text(error, link.error || '');
    const refused = $('link-refused');
    refused.hidden = !link.refused;
    V.text(refused, link.refused ? link.refused + ' connexion(s) refusée(s) depuis le lancement : vérifiez le jeton saisi dans l\'Expert Advisor.' : '');
    if (link.expert_file) V.text('link-expert-file', link.expert_file);
    if (link.token) {
      V.text('mt5-link-token-value', link.token);
      $('mt5-link-token').hidden = false;
    }
  }

  async function refresh() {
    try {
      const status = await V.api('terminal_status', []);
      if (!status.available) {
        $('mt5-terminal').hidden = true;
        return false;
      }
      render(status);
    } catch (e) {
      // The form keeps what it showed; the next poll tries again.
    }
    return true;
  }

  async function poll() {
    if (polling) return;
    polling = true;
    try {
      while (formShows()) {
        if (!(await refresh())) break;
        await new Promise((done) => setTimeout(done, POLL_MS));
      }
    } finally {
      polling = false;
    }
  }

  async function choose() {
    const select = $('f-terminal');
    const wanted = select.value;
    switching = true;
    select.disabled = true;
    V.showMsg('terminal-msg', 'Changement de terminal...', 'running');
    try {
      const answer = await V.api('set_terminal', [wanted]);
      V.showMsg('terminal-msg', answer.message, answer.ok ? 'ok' : 'error');
    } catch (e) {
      V.showMsg('terminal-msg', V.errorText(e), 'error');
    } finally {
      switching = false;
      await refresh();
    }
  }

  async function copyToken() {
    const value = $('mt5-link-token-value');
    const token = value.textContent.trim();
    let copied = false;
    try {
      await navigator.clipboard.writeText(token);
      copied = true;
    } catch (e) {
      // No clipboard API here (a file page, an older engine): the selection's copy instead.
      const range = document.createRange();
      range.selectNodeContents(value);
      const selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      try { copied = document.execCommand('copy'); } catch (ignored) { copied = false; }
    }
    V.text('copy-token-msg', copied ? 'Jeton copié' : 'Copie impossible : sélectionnez le jeton et copiez-le (Ctrl+C)');
  }

  function show() {
    const platform = $('f-platform');
    const help = $('mt5-help');
    const mt4Help = $('mt4-help');
    const terminal = $('mt5-terminal');
    if (!platform || !help) return;
    const follow = () => {
      help.hidden = platform.value !== 'MT5';
      if (terminal) terminal.hidden = platform.value !== 'MT5';
      if (mt4Help) mt4Help.hidden = platform.value === 'MT5';
      if (terminal) poll();
    };
    platform.addEventListener('change', follow);
    if (terminal) {
      $('f-terminal').addEventListener('change', choose);
      $('btn-copy-token').addEventListener('click', copyToken);
      // The form reappears after a disconnect: the poll starts again with it.
      new MutationObserver(() => poll()).observe($('view-login'), { attributes: true, attributeFilter: ['hidden'] });
    }
    follow();
  }
  document.addEventListener('DOMContentLoaded', show);
})(window.Veltrano);
