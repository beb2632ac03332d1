#!/bin/sh
# Builds and runs the benchmark of newline conversion and wildcard matching.
# Usage: bench/misc/run.sh [build folder]
set -e
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target misc_bench -j "$(nproc)" >/dev/null
exec "$BUILD/bin/misc_bench"
