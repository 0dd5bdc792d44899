// The journal: the lines each refresh brings, newest first.
'use strict';

(function (V) {
  const { $, LOG_LIMIT } = V;

  function pushLog(lines) {
    const list = $('log');
    const now = new Date();
    const stamp = [now.getHours(), now.getMinutes(), now.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':');
    for (const line of lines) {
      const li = document.createElement('li');
      const time = document.createElement('span');
      time.className = 'log-time';
      time.textContent = stamp;
      const body = document.createElement('span');
      body.className = 'log-text';
      body.textContent = line;
      li.append(time, body);
      list.insertBefore(li, list.firstChild);
    }
    while (list.children.length > LOG_LIMIT) list.removeChild(list.lastChild);
    $('log-empty').hidden = list.children.length > 0;
  }

  function clear() {
    $('log').textContent = '';
    $('log-empty').hidden = false;
  }

  V.journal = { push: pushLog, clear };
})(window.Veltrano);
