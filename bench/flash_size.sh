#!/bin/sh
# Flash taken on the router: every file the build installs, stripped, built as shipped
# (MinSizeRel, no tests) for one of the routers' CPUs, default 32-bit MIPS. Prints each file and
# the total in KiB. A benchmark that prints figures, not a test.
#   bench/flash_size.sh [mipsel|aarch64|s390x]
set -e
cd "$(dirname "$0")/.."
arch=${1:-mipsel}
scripts/cross.sh "$arch" --deps-only
dir=build-$arch-size
scripts/build.sh "$dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/$arch.cmake" -DTARN_TESTS=OFF \
	-DCMAKE_BUILD_TYPE=MinSizeRel
stage=$PWD/$dir/stage
rm -rf "$stage"
DESTDIR=$stage cmake --install "$dir" --prefix /usr >/dev/null
strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$dir/CMakeCache.txt")

echo "stripped size of the installed files, $arch, MinSizeRel"
total=0
for file in $(cd "$stage" && find . -type f | sort); do
	"$strip" --strip-unneeded "$stage/$file" 2>/dev/null || true
	bytes=$(stat -c %s "$stage/$file")
	total=$((total + bytes))
	printf '%-40s %8d bytes %6d KiB\n' "${file#.}" "$bytes" $(((bytes + 1023) / 1024))
done
printf '%-40s %8d bytes %6d KiB\n' total "$total" $(((total + 1023) / 1024))
