#!/bin/sh
# A small search written with --jobs 1, --jobs 8 and, when the build and the machine have MPI, over
# four ranks of mpirun: the three runs must write the same bytes. Exit 77 (skipped) without mpirun.
set -eu
tester=$1
setup=$2
mpi=$3
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for jobs in 1 8; do
  "$tester" --optimize "$setup" --jobs "$jobs" --quiet --json "$out/j$jobs.json" --csv "$out/j$jobs.csv" \
    --report "$out/j$jobs.html" >/dev/null
done
cmp "$out/j1.json" "$out/j8.json"
cmp "$out/j1.csv" "$out/j8.csv"
cmp "$out/j1.html" "$out/j8.html"
if [ "$mpi" != mpi ] || ! command -v mpirun >/dev/null 2>&1; then
  echo "jobs 1 and 8 agree; MPI absent (build or machine): its part skipped"
  exit 77
fi
root=""
[ "$(id -u)" = 0 ] && root=--allow-run-as-root
# One job per rank: four ranks on one machine share its cores. Open MPI keeps some of its own
# allocations to the end of the process, which a sanitizer build's leak check would count against us.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" mpirun -n 4 --oversubscribe $root "$tester" --optimize "$setup" --jobs 1 --quiet --json "$out/mpi.json" \
  --csv "$out/mpi.csv" --report "$out/mpi.html" >/dev/null
cmp "$out/j1.json" "$out/mpi.json"
cmp "$out/j1.csv" "$out/mpi.csv"
cmp "$out/j1.html" "$out/mpi.html"
# A history folder, read by rank 0 alone and sent to the others: 34 days of M1 bars of a wandering price
# (the strategy's warm-up is 31 days), searched over its last two.
mkdir -p "$out/hist/Volatility 75 Index"
awk 'BEGIN {
  print "<DATE>\t<TIME>\t<OPEN>\t<HIGH>\t<LOW>\t<CLOSE>\t<TICKVOL>\t<VOL>\t<SPREAD>"
  srand(7); p = 400000; t = 1767571200 - 32 * 86400
  for (i = 0; i < 34 * 1440; i++) {
    d = int(t / 86400); s = t % 86400
    z = d + 719468; era = int(z / 146097); doe = z - era * 146097
    yoe = int((doe - int(doe / 1460) + int(doe / 36524) - int(doe / 146096)) / 365)
    doy = doe - (365 * yoe + int(yoe / 4) - int(yoe / 100)); mp = int((5 * doy + 2) / 153)
    day = doy - int((153 * mp + 2) / 5) + 1; m = mp < 10 ? mp + 3 : mp - 9; y = yoe + era * 400 + (m <= 2)
    c = p * (1 + (rand() - 0.5) * 0.004)
    hi = (p > c ? p : c) * 1.0004; lo = (p < c ? p : c) * 0.9996
    printf "%04d.%02d.%02d\t%02d:%02d:00\t%.2f\t%.2f\t%.2f\t%.2f\t30\t0\t150\n", y, m, day, int(s / 3600), int(s % 3600 / 60), p, hi, lo, c
    p = c; t += 60
  }
}' > "$out/hist/Volatility 75 Index/M1.csv"
cat > "$out/hist.json" <<SEARCH
{"test": {"history": "$out/hist", "mode": "strategy"},
 "parameters": {"strategy.reward_risk": {"from": 1, "to": 3, "step": 1}, "max_risk_percent": {"from": 0.5, "to": 1.0, "step": 0.5}}}
SEARCH
"$tester" --optimize "$out/hist.json" --jobs 2 --quiet --json "$out/h-local.json" >/dev/null
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" mpirun -n 3 --oversubscribe $root "$tester" --optimize "$out/hist.json" \
  --jobs 1 --quiet --json "$out/h-mpi.json" >/dev/null
cmp "$out/h-local.json" "$out/h-mpi.json"
echo "jobs 1, jobs 8 and 4 MPI ranks wrote the same bytes, and 3 ranks on a history sent by rank 0"
