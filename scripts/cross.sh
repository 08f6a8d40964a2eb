#!/bin/sh
# Cross-builds for one of the routers' CPUs and runs the whole test suite under qemu-user:
#   scripts/cross.sh mipsel|aarch64|s390x [--build-only | --deps-only]
# mipsel: 32-bit little-endian MIPS (MT7621); aarch64: 64-bit ARM (Filogic); s390x: big-endian
# 64-bit, standing in for big-endian MIPS (ath79), for which Debian has no libraries.
# Installs the cross compiler and the target's libraries from Debian multiarch when they are
# missing (as root, unattended); the build goes to build-<arch>/.
set -e
cd "$(dirname "$0")/.."

arch=$1
case "$arch" in
mipsel) deb_arch=mipsel triple=mipsel-linux-gnu ;;
aarch64) deb_arch=arm64 triple=aarch64-linux-gnu ;;
s390x) deb_arch=s390x triple=s390x-linux-gnu ;;
*)
	echo "usage: $0 mipsel|aarch64|s390x [--build-only | --deps-only]" >&2
	exit 2
	;;
esac
stage=${2:-test}

# libc6:<arch> goes first, on its own and at the host's own libc6 version: when the host's libc6
# has a newer candidate (a security update the target architecture lacks), apt refuses to pull
# the target's libc6 in as a dependency ("not in sync with its M-A:same sibling").
host_libc=$(dpkg-query -W -f='${Version}' "libc6:$(dpkg --print-architecture)")
scripts/deps.sh --arch "$deb_arch" "libc6:$deb_arch=$host_libc"
scripts/deps.sh --arch "$deb_arch" "libstdc++6:$deb_arch" "libjansson-dev:$deb_arch" \
	"libgtest-dev:$deb_arch" "g++-$triple" qemu-user
[ "$stage" = --deps-only ] && exit 0

dir=build-$arch
scripts/build.sh "$dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/$arch.cmake" -DTARN_TESTS=ON
[ "$stage" = --build-only ] && exit 0
(cd "$dir" && ctest --output-on-failure -j "$(nproc)")
