#!/bin/sh
# The demo's modem interface: its UCI section and netifd's view of it (answered by the
# sandbox's fake ubus).
set -e
root=$1
cat >>"$root/etc/config/network" <<'EOF2'

config interface 'modem_1_1_2'
	option proto 'qmi'
	option device '/dev/cdc-wdm0'
	option apn 'internet.telekom'
EOF2
status='{ "up": true, "l3_device": "wwan0",
  "ipv4-address": [ { "address": "10.64.0.2", "mask": 24 } ],
  "route": [ { "target": "0.0.0.0", "mask": 0, "nexthop": "10.64.0.1" } ],
  "dns-server": [ "10.74.210.210", "10.74.210.211" ] }'
mkdir -p "$root/etc/fake-ubus"
echo "$status" >"$root/etc/fake-ubus/network.interface.modem_1_1_2_4.status.json"
echo "$status" >"$root/etc/fake-ubus/network.interface.modem_1_1_2.status.json"
echo '{ "type": "modem", "enabled": false }' >"$root/etc/fake-ubus/passthrough.status.json"
