// One column below 1000 px: the order ticket moves to right after the chart's caption (its symbol and
// time frame), so that on a small screen the order is placed without scrolling past the whole chart; on a
// wide screen it goes back beside the chart. Moving the node keeps its listeners and what was typed.
'use strict';

(function () {
  const narrow = window.matchMedia('(max-width: 1000px)');

  function place() {
    const ticket = document.querySelector('.ticket-panel');
    const chart = document.querySelector('.chart-panel');
    const head = chart && chart.querySelector('.panel-head');
    if (!ticket || !head) return;
    if (narrow.matches) {
      if (head.nextElementSibling !== ticket) head.after(ticket);
    } else if (chart.nextElementSibling !== ticket) {
      chart.after(ticket);
    }
    ticket.classList.toggle('ticket-in-chart', narrow.matches);
  }

  // Older WebKit engines (a desktop web view) know only addListener on a media query.
  if (typeof narrow.addEventListener === 'function') narrow.addEventListener('change', place);
  else narrow.addListener(place);
  document.addEventListener('DOMContentLoaded', place);
})();
