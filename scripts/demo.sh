#!/bin/sh
# Builds, creates a sandbox root with a simulated EC25 and shows it as the router's web interface
# first sees it: the ATI answer through tarn_modem, the modem information and status documents
# through the RPC host, then one SMS sent and listed. As root the modem's network device (wwan0)
# lives in a private network namespace, so its addresses and counters are real kernel data;
# without root the interface simply shows as down.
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
echo

echo "\$ tarn_modem -B 1-1.2 AT ATI"
TARN_MODEM_ROOT=$root PATH=$root/bin:$PATH "$build/tarn_modem" -B 1-1.2 AT ATI | tr -d '\r' | sed '/^$/d'
echo

scripts/demo-setup-network.sh "$root"
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1 &&
	unshare --net --mount true 2>/dev/null; then
	unshare --net --mount "$src/scripts/demo-documents.sh" --netns "$root" "$build"
else
	echo "(not root: the modem's interface shows as down)"
	scripts/demo-documents.sh "$root" "$build"
fi
