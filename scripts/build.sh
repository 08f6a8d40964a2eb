#!/bin/sh
# Configures and builds into build/ (or the directory given as $1, extra cmake options after it).
# Quiet on success apart from compiler warnings; the whole log on failure.
set -e
cd "$(dirname "$0")/.."
dir=${1:-build}
[ $# -gt 0 ] && shift
mkdir -p "$dir"
if ! cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$dir/configure.log" 2>&1; then
	cat "$dir/configure.log" >&2
	exit 1
fi
if ! cmake --build "$dir" -j "$(nproc)" >"$dir/build.log" 2>&1; then
	grep -vE '^\[ *[0-9]+%\]' "$dir/build.log" >&2
	exit 1
fi
grep -E -A3 'warning:' "$dir/build.log" >&2 || true
