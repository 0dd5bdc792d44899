// The connect form's help: for MT5, with the terminal link's pairing token when Veltrano runs with the
// link (docs/terminal-link.md); for MT4, the bridge Expert Advisor and the folder rule under Wine.
'use strict';

(function (V) {
  async function show() {
    const platform = document.getElementById('f-platform');
    const help = document.getElementById('mt5-help');
    const mt4Help = document.getElementById('mt4-help');
    if (!platform || !help) return;
    const follow = () => {
      help.hidden = platform.value !== 'MT5';
      if (mt4Help) mt4Help.hidden = platform.value === 'MT5';
    };
    platform.addEventListener('change', follow);
    follow();
    try {
      const link = (await V.api('integrations', [])).terminal_link;
      if (!link) return;
      V.text('mt5-link-token-value', link.token);
      V.text('mt5-link-port', link.port);
      document.getElementById('mt5-link-token').hidden = false;
    } catch (e) {
      // The help keeps its general text.
    }
  }
  document.addEventListener('DOMContentLoaded', show);
})(window.Veltrano);
