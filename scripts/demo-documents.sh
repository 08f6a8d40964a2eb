#!/bin/sh
# Calls the RPC handlers as the web interface does. With --netns (run inside a fresh network and
# mount namespace) it first creates the modem's network device wwan0.
set -e
if [ "$1" = --netns ]; then
	shift
	mount -t sysfs sysfs /sys
	# A veth pair stands in for the modem's network device.
	ip link add wwan0 type veth peer name wwan0-peer
	ip addr add 10.64.0.2/24 dev wwan0
	ip link set wwan0-peer up
	ip link set wwan0 up
	ip route add default via 10.64.0.1 dev wwan0 onlink
fi
root=$1
build=$2
export TARN_MODEM_ROOT="$root" PATH="$root/bin:$PATH"

# JSON indented, each object or array that fits on one line kept on one line.
pretty() {
	if ! command -v python3 >/dev/null 2>&1; then cat; echo; return; fi
	python3 -c '
import json, sys
def show(v, ind):
    flat = json.dumps(v, ensure_ascii=False)
    if len(flat) + ind <= 96 or not isinstance(v, (dict, list)) or not v:
        return flat
    pad = " " * (ind + 2)
    if isinstance(v, dict):
        items = [pad + json.dumps(k) + ": " + show(x, ind + 2) for k, x in v.items()]
        return "{\n" + ",\n".join(items) + "\n" + " " * ind + "}"
    return "[\n" + ",\n".join(pad + show(x, ind + 2) for x in v) + "\n" + " " * ind + "]"
print(show(json.load(sys.stdin), 0))'
}
rpc() {
	echo "\$ ubus call tarn.modem $1 '$2'"
	echo "$2" | "$build/tarn_modem_rpc" call "$1" | pretty
	echo
}

rpc get_info '{}'
rpc get_status '{}'

# The connection watchdog, its waits cut by the time scale to a fiftieth: one round a
# second. No operator network lies behind the simulated modem, so the probes through wwan0 go
# unanswered and, after two failed rounds, it takes the first step of its ladder.
cat >>"$root/etc/config/tarnmodem" <<'EOF2'

config watchdog 'modem_1_1_2_watchdog'
	option enabled '1'
	option failures '2'
	option max_step 'check'
EOF2
echo "\$ tarn_modem watchdog   (in the background for a few seconds)"
TARN_MODEM_TIME_SCALE=0.02 "$build/tarn_modem" watchdog >/dev/null &
watchdog_pid=$!
tries=0
until grep -q '"step":1' "$root/var/run/tarn_modem/watchdog.1-1.2.json" 2>/dev/null; do
	tries=$((tries + 1))
	[ $tries -gt 300 ] && break
	sleep 0.1
done
rpc get_watchdog_status '{"bus":"1-1.2"}'
kill "$watchdog_pid"
wait "$watchdog_pid" || true

rpc send_sms '{"bus":"1-1.2","phone_number":"+4915112345678","body":"Hello from tarn-modem","timeout":0}'
rpc get_sms_list '{}'
echo "(no smsd runs here: the message waits in outgoing, status 3, for the gateway to take it up)"
