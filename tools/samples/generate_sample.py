#!/usr/bin/env python3
"""Writes sample_map.json: a made-up candle map for veltrano-analyze.

Nine timeframes of 220 closed bars each, drawn from a seeded random walk with an upward drift, so that the
engine report has something to say. Prices are invented; nothing here comes from a market.

    python3 tools/samples/generate_sample.py [--seed N] [--out PATH]
"""
import argparse
import calendar
import json
import random
from pathlib import Path

BARS = 220
END = calendar.timegm((2026, 1, 5, 12, 0, 0))  # the opening time after the last closed bar
PERIODS = {  # seconds per bar; months are handled apart
    "W1": 7 * 86400, "D1": 86400, "H4": 4 * 3600, "H1": 3600,
    "M30": 1800, "M15": 900, "M5": 300, "M1": 60,
}
ORDER = ["MN", "W1", "D1", "H4", "H1", "M30", "M15", "M5", "M1"]


def month_starts(count):
    year, month = 2026, 1
    out = []
    for _ in range(count):
        month -= 1
        if month == 0:
            year, month = year - 1, 12
        out.append(calendar.timegm((year, month, 1, 0, 0, 0)))
    return list(reversed(out))


def times(code):
    if code == "MN":
        return month_starts(BARS)
    period = PERIODS[code]
    last_open = END - period - (END % period)
    return [last_open - period * (BARS - 1 - i) for i in range(BARS)]


def series(rng, code, last_close):
    # Volatility per bar grows with the square root of the bar's length, as for a random walk.
    seconds = 30 * 86400 if code == "MN" else PERIODS[code]
    sigma = 0.0004 * (seconds / 60) ** 0.5
    drift = sigma * 0.18
    price = 1.0
    raw = []
    for t in times(code):
        open_ = price
        close = open_ * (1 + drift + rng.gauss(0, sigma))
        high = max(open_, close) * (1 + abs(rng.gauss(0, sigma * 0.4)))
        low = min(open_, close) * (1 - abs(rng.gauss(0, sigma * 0.4)))
        raw.append((t, open_, high, low, close))
        price = close
    # Every timeframe ends at the same price, as the views of one market would.
    scale = last_close / price
    bars = []
    for t, *prices in raw:
        o, h, l, c = (round(x * scale, 2) for x in prices)
        h, l = max(h, o, c), min(l, o, c)
        volume = float(rng.randint(40, 400) * max(1, seconds // 300))
        bars.append([t, o, h, l, c, volume])
    return bars


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=4)
    parser.add_argument("--out", type=Path, default=Path(__file__).with_name("sample_map.json"))
    args = parser.parse_args()

    rng = random.Random(args.seed)
    candles = {}
    for code in ORDER:
        candles[code] = series(rng, code, 1250.0)
    # One bar per line keeps the file readable and an error's line number meaningful.
    lines = ['{', '  "symbol": "Volatility 75 Index",', '  "candles": {']
    for k, code in enumerate(ORDER):
        rows = ",\n".join("      " + json.dumps(bar) for bar in candles[code])
        lines.append(f'    "{code}": [\n{rows}\n    ]' + ("," if k + 1 < len(ORDER) else ""))
    lines += ['  }', '}']
    args.out.write_text("\n".join(lines) + "\n", encoding="ascii")


if __name__ == "__main__":
    main()
