#!/bin/sh
# Builds and runs the mailbox append benchmark. With a second argument, the
# lib folder of another build of the library (for example one of an older
# commit), it runs the same benchmark on that library too, for comparison.
# Usage: bench/mailbox/run.sh [build folder] [other lib folder]
set -e
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target mailbox_bench -j "$(nproc)" >/dev/null
if [ -n "${2:-}" ]; then
    echo "library in $2:"
    LD_LIBRARY_PATH=$2 "$BUILD/bin/mailbox_bench"
    echo "library in $BUILD/lib:"
fi
exec "$BUILD/bin/mailbox_bench"
