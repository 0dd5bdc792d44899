#!/usr/bin/env python3
"""The tester's yardstick in the standard library alone, run by hand (not in CI):

    python3 bench/tester/plain_loop.py "/tmp/veltrano-tester-bench/Volatility 75 Index/M1.csv"

Reads an M1 export (the one tester_bench writes), walks EMA 20, EMA 50 and RSI 14 over its closes, buys
when the fast EMA crosses above the slow one with the RSI under 70, sells on the cross below with the RSI
above 30, with a fixed stop and target of 1 % and 2 % checked on every later bar's low and high: the
same loop as BM_PlainStrategyLoop in tester_bench.cc. Prints the trades and the seconds it took.
"""
import sys
import time


def main(path):
    began = time.perf_counter()
    with open(path, encoding="ascii") as export:
        next(export)  # the header
        bars = []
        for line in export:
            fields = line.split("\t")
            bars.append((float(fields[3]), float(fields[4]), float(fields[5])))  # high, low, close
    kf, ks = 2.0 / 21.0, 2.0 / 51.0
    fast = slow = previous = bars[0][2]
    gain = loss = 0.0
    side = trades = 0
    stop = target = entry = profit = 0.0
    above = False
    for i in range(1, len(bars)):
        high, low, close = bars[i]
        if side:
            stopped = low <= stop if side > 0 else high >= stop
            reached = high >= target if side > 0 else low <= target
            if stopped or reached:
                profit += side * ((stop if stopped else target) - entry)
                side = 0
                trades += 1
        fast += kf * (close - fast)
        slow += ks * (close - slow)
        change = close - previous
        previous = close
        gain = (gain * 13.0 + max(change, 0.0)) / 14.0
        loss = (loss * 13.0 + max(-change, 0.0)) / 14.0
        rsi = 100.0 if loss == 0.0 else 100.0 - 100.0 / (1.0 + gain / loss)
        now_above = fast > slow
        if side == 0 and i > 50 and now_above != above:
            if now_above and rsi < 70.0:
                side = 1
            elif not now_above and rsi > 30.0:
                side = -1
            if side:
                entry = close
                stop = entry * (1.0 - side * 0.01)
                target = entry * (1.0 + side * 0.02)
        above = now_above
    print(f"{len(bars)} bars, {trades} trades, {time.perf_counter() - began:.2f} s")


if __name__ == "__main__":
    main(sys.argv[1])
