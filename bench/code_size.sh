#!/bin/sh
# Where the core library's code goes on the router's 32-bit MIPS: a MinSizeRel mipsel build with
# line information (the code is the same as without it), the size of every function attributed
# to the source file it comes from, summed per folder and per file. A benchmark that prints
# figures, not a test; for finding what to make smaller, beside bench/flash_size.sh.
#   bench/code_size.sh [--functions N] [file-or-folder prefix ...]
# Without LTO, so that each function keeps its own source file (the shipped build adds LTO).
set -e
cd "$(dirname "$0")/.."
functions=0
if [ "$1" = --functions ]; then
	functions=$2
	shift 2
fi
scripts/cross.sh mipsel --deps-only >/dev/null
dir=build-mipsel-code
scripts/build.sh "$dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mipsel.cmake" -DTARN_TESTS=OFF \
	-DCMAKE_BUILD_TYPE=MinSizeRel -DTARN_LTO=OFF -DCMAKE_CXX_FLAGS=-g -DCMAKE_C_FLAGS=-g
mipsel-linux-gnu-nm -C -S -l --size-sort "$dir/libtarn_modem_core.so" |
	python3 "$PWD/bench/code_size.py" "$PWD" "$functions" "$@"
