#!/bin/sh
# Builds, creates a sandbox root with a simulated EC25 and talks to it through tarn_modem.
set -e
cd "$(dirname "$0")/.."
src=$(pwd)
scripts/deps.sh
scripts/build.sh build
build=$src/build

work=$(mktemp -d "${TMPDIR:-/tmp}/tarn-demo-XXXXXX")
root=$work/root
sim_pid=
cleanup() {
	if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
	rm -rf "$work"
}
trap cleanup EXIT INT TERM

tools/make-sandbox "$root" --modem ec25 >/dev/null
echo "sandbox: $root (EC25 at bus 1-1.2)"

"$build/tools/tarn-modem-sim" --root "$root" --modem ec25 --link /dev/ttyUSB2 >"$work/sim.out" 2>&1 &
sim_pid=$!
tries=0
until grep -q '^ready$' "$work/sim.out" 2>/dev/null; do
	tries=$((tries + 1))
	if [ $tries -gt 100 ] || ! kill -0 "$sim_pid" 2>/dev/null; then
		echo "demo: the simulator did not start:" >&2
		cat "$work/sim.out" >&2
		exit 1
	fi
	sleep 0.1
done
echo "simulator: EC25 answering on /dev/ttyUSB2 (pid $sim_pid)"

echo "\$ tarn_modem -B 1-1.2 AT ATI"
TARN_MODEM_ROOT=$root PATH=$root/bin:$PATH "$build/tarn_modem" -B 1-1.2 AT ATI | tr -d '\r' | sed '/^$/d'
