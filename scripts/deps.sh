#!/bin/sh
# Installs what the build, the tests and the demo need on Debian 12; without root it only says
# which packages are missing. Runs unattended (CI, no standard input).
#   build-essential, cmake, pkg-config: the build; libjansson-dev, libgtest-dev: libraries;
#   iproute2: "ip" for the tests' private network namespace; smstools: smsd for the SMS tests;
#   nftables: "nft -c" checks every TTL rule file the tests write, as fw4 would load it;
#   prometheus: promtool checks the metrics text; lua5.1: runs the exporter collector (OpenWrt's
#   prometheus-node-exporter-lua is Lua 5.1); nodejs, chromium, fonts-dejavu-core: the LuCI app's
#   browser tests (tests/web/);
#   clang-14, libclang-rt-14-dev: the libFuzzer targets of tests/fuzz (scripts/fuzz.sh).
#   scripts/deps.sh [--arch DEBIAN_ARCH] [PACKAGE[=VERSION]]...
# installs further packages with them, after adding a foreign architecture for multiarch ones
# (scripts/cross.sh). That install is simulated first and refused when it would upgrade or
# remove any package the machine has.
set -e
PKGS="build-essential cmake pkg-config libjansson-dev libgtest-dev iproute2 smstools nftables
  prometheus lua5.1 nodejs chromium fonts-dejavu-core clang-14 libclang-rt-14-dev"
foreign=""
if [ "$1" = --arch ]; then foreign=$2; shift 2; fi
missing=""
for p in $PKGS "$@"; do
  dpkg-query -W -f='${Status}' "${p%%=*}" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" != 0 ]; then
  [ -n "$foreign" ] && echo "(after: dpkg --add-architecture $foreign; apt-get update)" >&2
  echo "Please install:$missing (for example: sudo apt-get install$missing)" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
if [ -n "$foreign" ] && ! dpkg --print-foreign-architectures | grep -qx "$foreign"; then
  dpkg --add-architecture "$foreign"
fi
# smsd is only ever run by the tests, on their own configuration, and of prometheus only promtool
# is used: neither packaged service may start (smsd would open this machine's serial ports), so
# service starts are refused while installing, the standard way, unless the machine already has
# its own policy.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod 755 "$policy"
  own_policy=1
  trap 'rm -f "$policy"' EXIT INT TERM
fi
echo "Installing:$missing" >&2
apt_get() { apt-get -o DPkg::Lock::Timeout=900 -q "$@" </dev/null; }
apt_get update >/dev/null || true
if [ -n "$foreign" ] &&
  apt_get install -s --no-install-recommends $missing | grep -E '^(Inst [^ ]+ \[|Remv )' >&2; then
  echo "$0: installing$missing would upgrade or remove the packages above; stopped" >&2
  exit 1
fi
apt_get install -y --no-install-recommends $missing >/dev/null
if [ "$own_policy" = 1 ]; then rm -f "$policy"; trap - EXIT INT TERM; fi
if command -v systemctl >/dev/null 2>&1; then systemctl disable --now smstools >/dev/null 2>&1 || true; fi
if [ -x /etc/init.d/smstools ]; then /etc/init.d/smstools stop >/dev/null 2>&1 || true; fi
if command -v systemctl >/dev/null 2>&1; then systemctl disable --now prometheus >/dev/null 2>&1 || true; fi
