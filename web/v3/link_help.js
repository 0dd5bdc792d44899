// The connect form's help for MT5: shown for the MT5 platform, with the terminal link's pairing token
// when Veltrano runs with the link (docs/terminal-link.md).
'use strict';

(function (V) {
  async function show() {
    const platform = document.getElementById('f-platform');
    const help = document.getElementById('mt5-help');
    if (!platform || !help) return;
    const follow = () => { help.hidden = platform.value !== 'MT5'; };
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
