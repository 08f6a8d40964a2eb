#!/bin/sh
# Runs every libFuzzer target for a long time (FUZZ_SECONDS, default 600 s each) and prints the
# executions and findings of each; findings stay in build-fuzz/findings/<target>/.
#   bench/fuzz_long.sh [target...]
cd "$(dirname "$0")/.."
FUZZ_SECONDS=${FUZZ_SECONDS:-600} exec scripts/fuzz.sh "$@"
