#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs them, one per core at a time, seeded from their
# program's fuzz/corpus/<name>/. The run has one time budget for all targets (FUZZ_BUDGET seconds,
# default 240): each target gets its share of budget x cores, at least FUZZ_MIN_SECONDS (10) and at
# most FUZZ_MAX_SECONDS (60). FUZZ_SECONDS, when set, gives every target that time instead.
# A crash fails the run and leaves its input in $dir/artifacts/; copy it into the corpus folder so
# the replay test keeps it fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
# FUZZ_BUILD_DIR and PROGRAMS let a developer fuzz one program in a build folder of their own.
# Absolute, because some targets work in a scratch folder of their own.
dir=$(realpath -m "${FUZZ_BUILD_DIR:-build-fuzz}")
programs=(); [ -n "${PROGRAMS:-}" ] && programs=(-DPROGRAMS="$PROGRAMS")
jobs=$(nproc)
if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ not found, skipping the fuzz targets (scripts/setup.sh installs clang)"
  exit 0
fi
# FUZZ_CONFIGURED=1: $dir is a build already configured with the fuzz programs (a clang sanitizer
# build, as scripts/test.sh makes); only its target fuzz_all is brought up to date.
if [ "${FUZZ_CONFIGURED:-0}" != 1 ]; then
  echo "fuzz: configuring a fuzz build with clang in $dir"
  generator=(); command -v ninja >/dev/null && [ ! -f "$dir"/Makefile ] && generator=(-G Ninja)
  CC=clang CXX=clang++ cmake -S . -B "$dir" "${generator[@]}" -DFUZZ=ON "${programs[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
echo "fuzz: building the fuzz targets in $dir (the first time takes many minutes; the compiler's output goes to $dir/fuzz-build.log)"
cmake --build "$dir" --target fuzz_all -j"$jobs" >"$dir"/fuzz-build.log 2>&1 || {
  echo "fuzz: the build failed; the end of $dir/fuzz-build.log follows" >&2
  tail -n 40 "$dir"/fuzz-build.log >&2
  exit 1
}
list="$dir"/fuzz/targets.txt
if [ ! -s "$list" ]; then
  [ "${FUZZ_CONFIGURED:-0}" = 1 ] && { echo "fuzz: $dir holds no fuzz programs (is it a clang sanitizer build?)" >&2; exit 1; }
  echo "fuzz: no fuzz targets"; exit 0
fi
targets=$(wc -l <"$list")
if [ -n "${FUZZ_SECONDS:-}" ]; then
  seconds=$FUZZ_SECONDS
else
  seconds=$(( ${FUZZ_BUDGET:-240} * jobs / targets ))
  [ "$seconds" -ge "${FUZZ_MIN_SECONDS:-10}" ] || seconds=${FUZZ_MIN_SECONDS:-10}
  [ "$seconds" -le "${FUZZ_MAX_SECONDS:-60}" ] || seconds=${FUZZ_MAX_SECONDS:-60}
fi
echo "fuzz: $targets targets, $seconds s each, $jobs at a time"
rm -rf "$dir"/artifacts "$dir"/work
mkdir -p "$dir"/artifacts "$dir"/work
run_one() {
  local target=$1 corpus=$2
  local work="$dir"/work/$target
  mkdir -p "$work"
  local seeds=(); [ -d "$corpus" ] && seeds=("$corpus")
  if "$dir"/fuzz/"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=0 -artifact_prefix="$dir"/artifacts/"$target"- \
      "$work" "${seeds[@]}" >"$dir"/work/"$target".log 2>&1; then
    echo "fuzz: $target ok ($(grep -m1 -o 'DONE.*\|Done [0-9]* runs.*' "$dir"/work/"$target".log || true))"
  else
    echo "fuzz: $target FAILED; its log follows, the input is in $dir/artifacts/"
    tail -n 60 "$dir"/work/"$target".log
    return 1
  fi
}
export -f run_one
export seconds dir
# One run per core at a time; each is bounded, so the whole step stays within minutes.
xargs -a "$list" -P "$jobs" -L 1 bash -c 'run_one "$0" "$1"'
