#!/bin/sh
# Builds and runs the account benchmark: sh bench/account/run.sh [builddir [otherbuild [rounds]]]
#
# With a second build folder (one of an earlier commit, say, with this
# benchmark and lysch built in it), the two builds' benchmarks run in turn,
# `rounds` times (default 3), so that a load on the machine falls on both alike.
set -e
build=${1:-build}
cmake -S "$(dirname "$0")/../.." -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target account_bench lysch -j "$(nproc)" >/dev/null
if [ -z "${2:-}" ]; then
    "$build/bin/account_bench"
    exit
fi
round=1
while [ "$round" -le "${3:-3}" ]; do
    echo "== round $round: $2"
    "$2/bin/account_bench"
    echo "== round $round: $build"
    "$build/bin/account_bench"
    round=$((round + 1))
done
