// What the charts draw as text on their canvases, for tests that read axis labels and marker labels the
// way a user sees them: each text with the chart it belongs to (the id of the nearest element that has
// one), whether it is on a time axis, and where it starts and ends in the canvas's own pixels.
export async function recordCanvasText(page) {
  await page.addInitScript(() => {
    window.__canvasText = [];
    const fillText = CanvasRenderingContext2D.prototype.fillText;
    CanvasRenderingContext2D.prototype.fillText = function (text, x, y, ...rest) {
      const canvas = this.canvas;
      const host = canvas.closest && canvas.closest('[id]');
      const row = canvas.closest && canvas.closest('tr');
      const width = this.measureText(String(text)).width;
      const align = this.textAlign;
      const start = align === 'center' ? x - width / 2 : align === 'right' || align === 'end' ? x - width : x;
      const m = this.getTransform();
      window.__canvasText.push({
        host: host ? host.id : '',
        timeAxis: !!row && row === row.parentNode.lastElementChild && row.parentNode.children.length > 1,
        text: String(text),
        left: m.a * start + m.e,
        right: m.a * (start + width) + m.e,
        canvasWidth: canvas.width,
      });
      return fillText.call(this, text, x, y, ...rest);
    };
  });
}

export const canvasTexts = (page, host) => page.evaluate((h) => window.__canvasText.filter((t) => t.host === h), host);
export const forgetCanvasTexts = (page) => page.evaluate(() => { window.__canvasText = []; });

// The page's number format: groups of three split by a space, a decimal comma.
export const PAGE_NUMBER = /^-?\d{1,3}( \d{3})*(,\d+)?$/;
const looksNumeric = (s) => /^[-\u2212]?[\d\s.,\u202f\u00a0]+$/.test(s) && /\d/.test(s);

// The price labels (not the time axis) of one chart that are not in the page's number format.
export async function foreignNumbers(page, host) {
  const texts = await canvasTexts(page, host);
  return [...new Set(texts.filter((t) => !t.timeAxis && looksNumeric(t.text)).map((t) => t.text))]
    .filter((s) => !PAGE_NUMBER.test(s));
}
