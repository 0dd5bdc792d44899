#!/bin/sh
# A small search written with --jobs 1, --jobs 8 and, when the build and the machine have MPI, over
# four ranks of mpirun: the three runs must write the same bytes. Exit 77 (skipped) without mpirun.
set -eu
tester=$1
spec=$2
mpi=$3
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for jobs in 1 8; do
  "$tester" --optimize "$spec" --jobs "$jobs" --quiet --json "$out/j$jobs.json" --csv "$out/j$jobs.csv" \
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
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" mpirun -n 4 --oversubscribe $root "$tester" --optimize "$spec" --jobs 1 --quiet --json "$out/mpi.json" \
  --csv "$out/mpi.csv" --report "$out/mpi.html" >/dev/null
cmp "$out/j1.json" "$out/mpi.json"
cmp "$out/j1.csv" "$out/mpi.csv"
cmp "$out/j1.html" "$out/mpi.html"
echo "jobs 1, jobs 8 and 4 MPI ranks wrote the same bytes"
