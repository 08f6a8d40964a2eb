#!/bin/sh
# Builds, creates a sandbox root with a simulated EC25 and talks to it through tarn_modem.
set -e
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh build
echo "demo: not yet wired"
