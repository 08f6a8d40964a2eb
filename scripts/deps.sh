#!/bin/sh
# Installs what the build, the tests and the demo need on Debian 12; without root it only says
# which packages are missing.
set -e
PKGS="build-essential cmake pkg-config libjansson-dev libgtest-dev iproute2 smstools"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null || true
  apt-get install -y -q --no-install-recommends $missing >/dev/null
  # smsd is only run by the tests, on their own configuration: keep the packaged service off.
  if command -v systemctl >/dev/null 2>&1; then systemctl disable --now smstools >/dev/null 2>&1 || true; fi
  if [ -x /etc/init.d/smstools ]; then /etc/init.d/smstools stop >/dev/null 2>&1 || true; fi
else
  echo "Please install:$missing (for example: sudo apt-get install$missing)" >&2
  exit 1
fi
