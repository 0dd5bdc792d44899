// The candle chart of the selected symbol.
'use strict';

(function (V) {
  const { $, text, isNum, price, state } = V;

  V.chart = (function () {
    const container = $('chart');
    const lib = window.LightweightCharts;
    let api = null;
    let series = null;
    if (lib && typeof lib.createChart === 'function') {
      try {
        api = lib.createChart(container, {
          autoSize: true,
          // Pinned: a process started under the C locale hands the page a language tag that Intl refuses.
          localization: { locale: 'fr-FR' },
          layout: {
            background: { type: lib.ColorType ? lib.ColorType.Solid : 'solid', color: '#071327' },
            textColor: '#b9c6dc',
            fontFamily: 'DejaVu Sans, Liberation Sans, Arial, sans-serif',
            attributionLogo: false,
          },
          grid: { vertLines: { color: '#10203a' }, horzLines: { color: '#10203a' } },
          rightPriceScale: { borderColor: '#1c2d4a' },
          timeScale: { borderColor: '#1c2d4a', timeVisible: true, secondsVisible: false },
          crosshair: { mode: 0 },
        });
        const options = {
          upColor: '#1fc77e', downColor: '#f0506e', borderVisible: false,
          wickUpColor: '#1fc77e', wickDownColor: '#f0506e',
        };
        series = lib.CandlestickSeries && api.addSeries
          ? api.addSeries(lib.CandlestickSeries, options)
          : api.addCandlestickSeries(options);
      } catch (e) {
        api = null;
        series = null;
      }
    }
    // The first candles of a symbol are fitted to the width once the chart has one: data set while the
    // dashboard was still hidden would otherwise stay squeezed at the right edge.
    let fitPending = false;
    function fitWhenSized() {
      if (!api || !fitPending || container.clientWidth === 0) return;
      fitPending = false;
      requestAnimationFrame(() => api.timeScale().fitContent());
    }
    if (series && typeof ResizeObserver === 'function') new ResizeObserver(fitWhenSized).observe(container);
    if (!series) {
      container.classList.add('chart-missing');
      container.textContent = 'Bibliotheque de graphique absente (lancez scripts/setup)';
    }

    function toBars(candles) {
      const bars = [];
      let last = -Infinity;
      for (const c of candles) {
        if (!c || !isNum(c.time) || c.time <= last) continue;  // the library wants strictly rising times
        last = c.time;
        bars.push({ time: c.time, open: c.open, high: c.high, low: c.low, close: c.close });
      }
      return bars;
    }

    return {
      ready: !!series,
      setCandles(candles, key) {
        const list = Array.isArray(candles) ? candles : [];
        $('chart-empty').hidden = list.length > 0;
        const lastClose = list.length ? list[list.length - 1].close : null;
        text('chart-info', list.length ? list.length + ' bougies | dernier ' + price(lastClose) : '');
        container.dataset.bars = String(list.length);
        if (!series) return;
        series.setData(toBars(list));
        if (key !== state.chartKey) {
          state.chartKey = key;
          fitPending = true;
        }
        fitWhenSized();
      },
      clear() {
        container.dataset.bars = '0';
        text('chart-info', '');
        if (series) series.setData([]);
      },
      resize() { /* autoSize follows the container */ },
    };
  })();
})(window.Veltrano);
