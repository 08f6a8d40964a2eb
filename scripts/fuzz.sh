#!/bin/sh
# Builds the libFuzzer targets of tests/fuzz with Debian's clang-14 into build-fuzz/ and runs
# each for a while (default 20 s; FUZZ_SECONDS overrides) on a fresh corpus started from its
# seeds and kept regression inputs. A finding fails the run; its input is left in
# build-fuzz/findings/<target>/ to be added to tests/fuzz/regressions/<target>/ once understood.
# Prints per target: executions, corpus size, findings. The targets run side by side.
#   scripts/fuzz.sh [target...]
set -e
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-20}
dir=build-fuzz
command -v clang++-14 >/dev/null || { echo "fuzz.sh: clang++-14 is missing (scripts/deps.sh)" >&2; exit 1; }
CC=clang-14 CXX=clang++-14 scripts/build.sh "$dir" -DTARN_FUZZ=ON -DTARN_TESTS=OFF \
	-DTARN_SIMULATOR=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=$*
[ -n "$targets" ] || targets=$(cd tests/fuzz && ls -- *_fuzz.cpp | sed 's/\.cpp$//')
# One target: a fresh corpus from the seeds and the kept inputs, an empty root of its own (the
# core maps every path under TARN_MODEM_ROOT, so the host's files stay out of reach).
run_target() {
	t=$1
	corpus=$dir/corpus/$t
	findings=$dir/findings/$t
	rm -rf "$corpus"
	mkdir -p "$corpus" "$findings"
	# git keeps no empty folder: a target without kept inputs has no regressions/<target>.
	inputs=""
	for d in tests/fuzz/seeds/$t tests/fuzz/regressions/$t; do
		[ -d "$d" ] && inputs="$inputs $d"
	done
	root=$(mktemp -d)
	status=0
	TARN_MODEM_ROOT=$root TMPDIR=$root \
		"$dir/tests/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 \
		-artifact_prefix="$findings/" -timeout=10 -rss_limit_mb=1024 \
		"$corpus" $inputs >"$dir/$t.log" 2>&1 || status=$?
	rm -rf "$root"
	echo "$status" >"$dir/$t.status"
}

# The targets run side by side, each for the whole time.
for t in $targets; do run_target "$t" & done
wait
failed=0
for t in $targets; do
	log=$dir/$t.log
	runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
	found=$(find "$dir/findings/$t" -type f | wc -l)
	printf '%-22s %12s executions  %6s inputs in corpus  %s findings\n' "$t" "${runs:-?}" \
		"$(ls "$dir/corpus/$t" | wc -l)" "$found"
	if [ "$(cat "$dir/$t.status")" != 0 ] || [ "$found" != 0 ]; then
		failed=1
		grep -E -m 20 'ERROR|SUMMARY|==[0-9]+==' "$log" >&2 || tail -n 20 "$log" >&2
	fi
done
exit $failed
