#!/bin/sh
# Builds and runs the account benchmark: sh bench/account/run.sh [builddir]
set -e
build=${1:-build}
cmake -S "$(dirname "$0")/../.." -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target account_bench lysch -j "$(nproc)" >/dev/null
"$build/bin/account_bench"
