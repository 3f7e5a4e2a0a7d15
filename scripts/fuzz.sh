#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time (FUZZ_SECONDS, default
# 30), seeded from its program's fuzz/corpus/<name>/. A crash fails the run and leaves its input
# in $dir/artifacts/; copy it into the corpus folder so the replay test keeps it fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
# FUZZ_BUILD_DIR and PROGRAMS let a developer fuzz one program in a build folder of their own.
# Absolute, because some targets work in a scratch folder of their own.
dir=$(realpath -m "${FUZZ_BUILD_DIR:-build-fuzz}")
programs=(); [ -n "${PROGRAMS:-}" ] && programs=(-DPROGRAMS="$PROGRAMS")
jobs=$(nproc)
if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ not found, skipping the fuzz targets (scripts/setup.sh installs clang)"
  exit 0
fi
echo "fuzz: building the fuzz targets with clang"
CC=clang CXX=clang++ cmake -S . -B "$dir" -DFUZZ=ON "${programs[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" --target fuzz_all -j"$jobs" -- --no-print-directory >/dev/null
list="$dir"/fuzz/targets.txt
[ -s "$list" ] || { echo "fuzz: no fuzz targets"; exit 0; }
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
