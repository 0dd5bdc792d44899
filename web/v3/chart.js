// The candle chart of the selected symbol: candles in the user's local time (as the journal), an OHLC
// legend, and one line for each open position's entry, stop and target (the protection's emergency stop
// labelled as such). The mouse wheel scrolls the page unless the chart has the focus (a click or Tab).
// Scrolling back past the snapshot's 120 bars loads older ones (`chart_history`, 500 at a time).
'use strict';

(function (V) {
  const { $, text, isNum, price, num, decimalsIn, state } = V;

  V.chart = (function () {
    const container = $('chart');
    const legend = $('chart-legend');
    const lib = window.LightweightCharts;
    let api = null;
    let series = null;
    let linePrices = [];
    // The trade markers as drawn, which of them show no label at an edge, and the text measure.
    let allMarkers = [];
    let leftBare = '';
    let measure = null;
    // The library draws times as UTC: each bar is moved by the local offset of its own moment, so the
    // axis reads the wall clock, daylight saving included.
    const toLocal = (t) => t + V.zone.offset(t);
    const wheel = (on) => ({ handleScroll: { mouseWheel: on, pressedMouseMove: true, horzTouchDrag: true, vertTouchDrag: false },
      handleScale: { mouseWheel: on, pinch: true, axisPressedMouseMove: true } });
    if (lib && typeof lib.createChart === 'function') {
      try {
        api = lib.createChart(container, Object.assign({
          autoSize: true,
          // Pinned: a process started under the C locale hands the page a language tag that Intl refuses.
          localization: {
            locale: 'fr-FR',
            priceFormatter: (p) => num(p, state.digits[state.symbol] ?? 2),
            // The crosshair's time as the rest of the page writes times (31/12 17:05); the bars' times are
            // already moved to the zone shown, so they read as UTC here.
            timeFormatter: (t) => {
              const d = new Date(t * 1000);
              const pad = (n) => String(n).padStart(2, '0');
              return pad(d.getUTCDate()) + '/' + pad(d.getUTCMonth() + 1) + ' ' + pad(d.getUTCHours()) + ':' + pad(d.getUTCMinutes());
            },
          },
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
        }, wheel(false)));
        const options = {
          upColor: '#1fc77e', downColor: '#f0506e', borderVisible: false,
          wickUpColor: '#1fc77e', wickDownColor: '#f0506e',
          // The price scale keeps every position line in view, a far target included.
          autoscaleInfoProvider: (original) => {
            const res = original();
            if (!res || !res.priceRange || !linePrices.length) return res;
            res.priceRange.minValue = Math.min(res.priceRange.minValue, ...linePrices);
            res.priceRange.maxValue = Math.max(res.priceRange.maxValue, ...linePrices);
            return res;
          },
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
    let userMoved = false;  // set once the user drags, scrolls or zooms the chart
    function fitWhenSized() {
      if (!api || !fitPending || container.clientWidth === 0) return;
      fitPending = false;
      requestAnimationFrame(() => api.timeScale().fitContent());
    }
    // A new size refits the bars, unless the user has moved the chart himself.
    if (series && typeof ResizeObserver === 'function') {
      new ResizeObserver(() => { if (!userMoved) fitPending = true; fitWhenSized(); }).observe(container);
    }
    if (!series) {
      container.classList.add('chart-missing');
      container.textContent = 'Bibliothèque de graphique absente (lancez scripts/setup)';
    }
    if (api) {
      container.addEventListener('focus', () => api.applyOptions(wheel(true)));
      container.addEventListener('blur', () => api.applyOptions(wheel(false)));
    }

    // Older bars: only once the user moved the chart (the first fit shows the left edge too).
    let latest = [];
    let older = [];
    let complete = false;
    let loadingOlder = false;
    for (const type of ['pointerdown', 'wheel', 'keydown']) container.addEventListener(type, () => { userMoved = true; }, { passive: true });
    async function loadOlder() {
      if (loadingOlder || complete || !latest.length || state.platform !== 'MT5') return;
      const key = state.chartKey;
      const [symbol, timeframe] = key.split('|');
      const first = older.length ? older[0].time : latest[0].time;
      loadingOlder = true;
      try {
        const r = await V.api('chart_history', [symbol, timeframe, first, 500]);
        if (key !== state.chartKey || !r.ok) return;
        const bars = (r.candles || []).filter((c) => isNum(c.time) && c.time < first);
        complete = !!r.complete || bars.length === 0;
        if (!bars.length) return;
        const range = api.timeScale().getVisibleLogicalRange();
        older = bars.concat(older);
        draw();
        if (range) api.timeScale().setVisibleLogicalRange({ from: range.from + bars.length, to: range.to + bars.length });
      } catch (e) {
        /* the next scroll asks again */
      } finally {
        loadingOlder = false;
      }
    }
    if (api) {
      api.timeScale().subscribeVisibleLogicalRangeChange((range) => {
        if (range && userMoved && range.from < 10) loadOlder();
        fitEdgeLabels();
      });
    }

    function merged() {
      if (!older.length || !latest.length) return latest;
      return older.filter((c) => c.time < latest[0].time).concat(latest);
    }

    // The strategy's EMA 50 and 200 over the bars on screen (seeded with the mean of the first `period`
    // closes, as the strategy computes them); EMA 200 appears once 200 bars are loaded.
    let emaSeries = null;
    function ema(values, period) {
      if (values.length < period) return [];
      let prev = values.slice(0, period).reduce((a, b) => a + b, 0) / period;
      const out = [prev];
      const k = 2 / (period + 1);
      for (let i = period; i < values.length; i++) {
        prev = (values[i] - prev) * k + prev;
        out.push(prev);
      }
      return out;
    }
    function drawEmas(bars) {
      const on = $('ema-toggle') && $('ema-toggle').checked;
      if (!api || !lib) return;
      if (!on) {
        if (emaSeries) { emaSeries.forEach((x) => api.removeSeries(x)); emaSeries = null; }
        return;
      }
      if (!emaSeries) {
        const add = (color, title) => (lib.LineSeries && api.addSeries
          ? api.addSeries(lib.LineSeries, { color, lineWidth: 1, title, priceLineVisible: false, lastValueVisible: false, crosshairMarkerVisible: false })
          : api.addLineSeries({ color, lineWidth: 1, title, priceLineVisible: false, lastValueVisible: false }));
        emaSeries = [add('#f5b942', 'EMA 50'), add('#b388ff', 'EMA 200')];
      }
      const closes = bars.map((b) => b.close);
      [50, 200].forEach((period, i) => {
        const values = ema(closes, period);
        emaSeries[i].setData(values.map((v, j) => ({ time: bars[j + period - 1].time, value: v })));
      });
    }

    function draw() {
      const list = merged();
      text('chart-info', list.length ? list.length + ' bougies | dernier ' + price(list[list.length - 1].close, state.symbol) : '');
      container.dataset.bars = String(list.length);
      const bars = toBars(list);
      lastBar = bars.length ? bars[bars.length - 1] : null;
      showLegend(lastBar);
      if (series) series.setData(bars);
      drawEmas(bars);
      if (bars.length) drawMarkers();
    }

    let lastBar = null;
    function showLegend(bar) {
      if (!legend) return;
      if (!bar) { legend.textContent = ''; return; }
      const p = (v) => price(v, state.symbol);
      legend.textContent = 'O ' + p(bar.open) + '  H ' + p(bar.high) + '  B ' + p(bar.low) + '  C ' + p(bar.close);
    }
    if (api && typeof api.subscribeCrosshairMove === 'function') {
      api.subscribeCrosshairMove((param) => {
        const bar = param && param.seriesData && series ? param.seriesData.get(series) : null;
        showLegend(bar && isNum(bar.open) ? bar : lastBar);
      });
    }

    function toBars(candles) {
      const bars = [];
      let last = -Infinity;
      for (const c of candles) {
        if (!c || !isNum(c.time) || c.time <= last) continue;  // the library wants strictly rising times
        last = c.time;
        bars.push({ time: toLocal(c.time), open: c.open, high: c.high, low: c.low, close: c.close });
      }
      return bars;
    }

    // Position lines, redrawn only when a level changed.
    let lines = [];
    let lastWanted = [];
    let linesKey = '';
    function setPositions(positions, symbol) {
      const wanted = [];
      for (const p of positions || []) {
        if (p.symbol !== symbol) continue;
        const buy = !/SELL/i.test(p.side);
        wanted.push({ kind: 'entry', ticket: p.ticket, price: p.entry, title: 'Entrée #' + p.ticket + ' ' + (buy ? 'BUY' : 'SELL'), color: '#3b8cff' });
        if (isNum(p.stop_loss) && p.stop_loss > 0) {
          const emergency = isNum(state.emergency[p.ticket]) && Math.abs(state.emergency[p.ticket] - p.stop_loss) < 1e-9 * Math.max(1, p.stop_loss);
          wanted.push({ kind: emergency ? 'emergency' : 'stop', ticket: p.ticket, price: p.stop_loss,
            title: (emergency ? 'SL urgence #' : 'SL #') + p.ticket, color: emergency ? '#f5b942' : '#f0506e' });
        }
        if (isNum(p.take_profit) && p.take_profit > 0) {
          wanted.push({ kind: 'target', ticket: p.ticket, price: p.take_profit, title: 'TP #' + p.ticket, color: '#1fc77e' });
        }
      }
      const key = JSON.stringify(wanted.map((w) => [w.kind, w.ticket, w.price]));
      container.dataset.lines = JSON.stringify(wanted.map((w) => ({ kind: w.kind, ticket: w.ticket, price: w.price, title: w.title })));
      // The same lines as text, for screen readers and for anyone who cannot read them off the canvas.
      const list = $('chart-lines');
      if (list && list.dataset.key !== key) {
        list.dataset.key = key;
        list.textContent = '';
        for (const w of wanted) {
          const li = document.createElement('li');
          li.textContent = w.title + ' à ' + price(w.price, symbol);
          list.appendChild(li);
        }
      }
      if (!series || key === linesKey) return;
      linesKey = key;
      linePrices = wanted.map((w) => w.price);
      lastWanted = wanted;
      for (const line of lines) series.removePriceLine(line);
      lines = wanted.map((w) => series.createPriceLine({
        price: w.price, color: w.color, lineWidth: 1, lineStyle: w.kind === 'entry' ? 0 : 2, axisLabelVisible: true, title: w.title,
      }));
    }

    // Dragging a stop or target line moves that level, through the same confirmation as the table.
    let drag = null;
    function lineAt(y) {
      if (!series) return null;
      let best = null;
      lines.forEach((line, i) => {
        const w = lastWanted[i];
        if (!w || w.kind === 'entry') return;
        const at = series.priceToCoordinate(w.price);
        if (at == null) return;
        const d = Math.abs(at - y);
        if (d <= 6 && (!best || d < best.d)) best = { d, line, w };
      });
      return best;
    }
    const yOf = (e) => e.clientY - container.getBoundingClientRect().top;
    function onDown(e) {
      if (e.button !== 0 || state.platform !== 'MT5') return;
      const hit = lineAt(yOf(e));
      if (!hit) return;
      // Captured before the chart sees it, so the press moves the line, not the chart.
      e.stopPropagation();
      e.preventDefault();
      drag = { line: hit.line, w: hit.w, price: hit.w.price };
    }
    function onMove(e) {
      if (drag) {
        const p = series.coordinateToPrice(yOf(e));
        if (p != null && p > 0) {
          drag.price = Number(p.toFixed(state.digits[state.symbol] ?? 2));
          drag.line.applyOptions({ price: drag.price });
        }
        e.stopPropagation();
        return;
      }
      if (e.target && container.contains(e.target)) container.style.cursor = lineAt(yOf(e)) ? 'ns-resize' : '';
    }
    function onUp(e) {
      if (!drag) return;
      const { w, price: moved } = drag;
      drag = null;
      e.stopPropagation();
      linesKey = '';  // drawn again from the position at the next refresh, moved or not
      if (moved === w.price) return;
      V.positions.moveLevel(w.ticket, w.kind === 'target' ? 'tp' : 'sl', moved);
    }
    for (const type of ['pointerdown', 'mousedown']) container.addEventListener(type, onDown, true);
    window.addEventListener('pointermove', onMove, true);
    window.addEventListener('pointerup', onUp, true);

    // Where the closed trades of the history opened and closed, on the symbol shown.
    let markerApi = null;
    let trades = [];
    function drawMarkers() {
      if (!series || !lib || typeof lib.createSeriesMarkers !== 'function') return;
      const list = merged();
      const first = list.length ? list[0].time : Infinity;
      const markers = [];
      for (const t of trades) {
        if (t.symbol !== state.symbol) continue;
        const buy = t.side === 'BUY';
        if (t.open_time >= first) {
          markers.push({ time: toLocal(barTime(list, t.open_time)), position: buy ? 'belowBar' : 'aboveBar', color: '#3b8cff',
            shape: buy ? 'arrowUp' : 'arrowDown', text: (buy ? 'Achat #' : 'Vente #') + t.ticket });
        }
        if (t.close_time >= first) {
          markers.push({ time: toLocal(barTime(list, t.close_time)), position: buy ? 'aboveBar' : 'belowBar',
            color: t.profit >= 0 ? '#1fc77e' : '#f0506e', shape: 'circle', text: 'Sortie #' + t.ticket });
        }
      }
      markers.sort((a, b) => a.time - b.time);
      if (!markerApi) markerApi = lib.createSeriesMarkers(series, []);
      allMarkers = markers;
      leftBare = null;
      keepLabelsInside(markers);
      fitEdgeLabels();
      // The first draw of a symbol is fitted to the width a frame later: look at the edges again then.
      requestAnimationFrame(fitEdgeLabels);
    }
    // Scrolled against an edge (the first bars on the left, or a marker sliding under the price scale as
    // the user looks back in time), a label would be cut: such a marker keeps its shape and drops its
    // label while it sits there.
    function fitEdgeLabels() {
      if (!markerApi || !measure) return;
      const scale = api.timeScale();
      const width = scale.width();
      const bare = allMarkers.map((m) => {
        const x = scale.timeToCoordinate(m.time);
        const half = measure.measureText(m.text).width / 2 + 2;
        return x !== null && (x < half || x > width - half);
      });
      const key = bare.map((b) => (b ? 1 : 0)).join('');
      if (key === leftBare) return;
      leftBare = key;
      markerApi.setMarkers(allMarkers.map((m, i) => (bare[i] ? Object.assign({}, m, { text: '' }) : m)));
    }
    // A marker's label is centred on its bar: on the last bars its right half would be cut at the price
    // scale. The time scale keeps room for half the widest label right of the last bar.
    let labelRoom = 0;
    function keepLabelsInside(markers) {
      if (!measure) {
        measure = document.createElement('canvas').getContext('2d');
        measure.font = '12px DejaVu Sans, Liberation Sans, Arial, sans-serif';
      }
      const widest = markers.reduce((w, m) => Math.max(w, measure.measureText(m.text).width), 0);
      const room = widest ? Math.ceil(widest / 2) + 10 : 0;
      if (room === labelRoom) return;
      labelRoom = room;
      api.applyOptions({ timeScale: { rightOffsetPixels: room } });
      if (!userMoved) api.timeScale().fitContent();
    }
    // The opening time of the bar that holds a moment.
    function barTime(list, t) {
      let at = list[0].time;
      for (const c of list) { if (c.time > t) break; at = c.time; }
      return at;
    }

    return {
      ready: !!series,
      setTrades(list) { trades = Array.isArray(list) ? list : []; drawMarkers(); },
      coordinateOf: (p) => (series ? series.priceToCoordinate(p) : null),
      setCandles(candles, key, symbol) {
        const list = Array.isArray(candles) ? candles : [];
        if (list.length && symbol) {
          const tail = list.slice(-30);
          state.digits[symbol] = Math.max(state.digits[symbol] || 0,
            decimalsIn(tail.flatMap((c) => [c.open, c.high, c.low, c.close])));
        }
        $('chart-empty').hidden = list.length > 0;
        const lastClose = list.length ? list[list.length - 1].close : null;
        container.dataset.last = list.length ? String(lastClose) : '';
        if (key !== state.chartKey) {
          older = [];
          complete = false;
          userMoved = false;
        }
        latest = list;
        draw();
        if (!series) return;
        if (key !== state.chartKey) {
          state.chartKey = key;
          fitPending = true;
        }
        fitWhenSized();
      },
      setPositions,
      redraw: () => draw(),
      clear() {
        latest = [];
        older = [];
        complete = false;
        container.dataset.bars = '0';
        container.dataset.last = '';
        text('chart-info', '');
        lastBar = null;
        showLegend(null);
        if (series) series.setData([]);
        setPositions([], '');
      },
      resize() { /* autoSize follows the container */ },
    };
  })();
})(window.Veltrano);
