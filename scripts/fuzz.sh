#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time (FUZZ_SECONDS, default
# 30), seeded from its program's fuzz/corpus/<name>/. A crash fails the run and leaves its input
# in build-fuzz/artifacts/; copy it into the corpus folder so the replay test keeps it fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
jobs=$(nproc)
if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ not found, skipping the fuzz targets (scripts/setup.sh installs clang)"
  exit 0
fi
echo "fuzz: building the fuzz targets with clang"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DFUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz --target fuzz_all -j"$jobs" -- --no-print-directory >/dev/null
list=build-fuzz/fuzz/targets.txt
[ -s "$list" ] || { echo "fuzz: no fuzz targets"; exit 0; }
rm -rf build-fuzz/artifacts build-fuzz/work
mkdir -p build-fuzz/artifacts build-fuzz/work
run_one() {
  local target=$1 corpus=$2
  local work=build-fuzz/work/$target
  mkdir -p "$work"
  local seeds=(); [ -d "$corpus" ] && seeds=("$corpus")
  if build-fuzz/fuzz/"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=0 -artifact_prefix=build-fuzz/artifacts/"$target"- \
      "$work" "${seeds[@]}" >build-fuzz/work/"$target".log 2>&1; then
    echo "fuzz: $target ok ($(grep -m1 -o 'DONE.*\|Done [0-9]* runs.*' build-fuzz/work/"$target".log || true))"
  else
    echo "fuzz: $target FAILED; its log follows, the input is in build-fuzz/artifacts/"
    tail -n 60 build-fuzz/work/"$target".log
    return 1
  fi
}
export -f run_one
export seconds
# Two at a time per core pair; each run is bounded, so the whole step stays within minutes.
xargs -a "$list" -P "$jobs" -L 1 bash -c 'run_one "$0" "$1"'
