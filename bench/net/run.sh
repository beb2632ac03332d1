#!/bin/sh
# Builds both variants of the stream benchmark, runs them one after the
# other and prints the ratio ours/distribution for each case (below 1: ours
# is faster). Usage: bench/net/run.sh [build folder]
set -e
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target net_bench net_bench_dist -j "$(nproc)" >/dev/null
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$BUILD/bin/net_bench" | tee -a "$out"
"$BUILD/bin/net_bench_dist" | tee -a "$out"
awk '{ t[$1, $2] = $3; names[$2] = 1 }
     END { for (n in names) printf "ratio %s ours/dist time %.3f\n", n, t["ours", n] / t["dist", n] }' "$out" | sort
