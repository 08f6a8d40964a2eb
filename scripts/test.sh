#!/bin/sh
# Builds and runs the whole test suite: once normally, once under AddressSanitizer and
# UndefinedBehaviorSanitizer; then each libFuzzer target for about 20 s (scripts/fuzz.sh).
set -e
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh build
(cd build && ctest --output-on-failure -j "$(nproc)")
scripts/build.sh build-asan -DTARN_SANITIZE=ON
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$(nproc)")
scripts/fuzz.sh
