#!/bin/sh
# Configures and builds into build/ (or the directory given as $1, extra cmake options after it).
set -e
cd "$(dirname "$0")/.."
dir=${1:-build}
[ $# -gt 0 ] && shift
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)" 2>&1 | grep -vE '^\[ *[0-9]+%\]|^Consolidate compiler|^-- ' || true
cmake --build "$dir" -j "$(nproc)" >/dev/null
