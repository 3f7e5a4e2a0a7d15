#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: a normal build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build; then runs each libFuzzer target for a bounded
# time (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
case ${1:-} in
  -h|--help)
    echo "usage: scripts/test.sh   installs missing packages, builds and runs every test in build/ and build-asan/, then the fuzz targets for FUZZ_SECONDS (30) each; needs root"
    exit 0 ;;
  "") ;;
  *) echo "test.sh: unknown argument '$1' (try -h)" >&2; exit 2 ;;
esac
[ "$(id -u)" -eq 0 ] || { echo "test.sh: needs root (it installs packages and the tests make mount and network namespaces); run: sudo scripts/test.sh" >&2; exit 1; }
scripts/setup.sh
jobs=$(nproc)
run() {
  local dir=$1; shift
  echo "==> $dir: configuring"
  cmake -S . -B "$dir" "$@" >/dev/null
  echo "==> $dir: building with $jobs jobs"
  cmake --build "$dir" -j"$jobs" -- --no-print-directory
  echo "==> $dir: running the tests"
  (cd "$dir" && ctest --output-on-failure -j"$jobs")
}
# A stage whose tests passed keeps its build folder for the next incremental run; on a nearly
# full disk the next stage needs that room more.
make_room() {
  local free_mb
  free_mb=$(df -Pm . | awk 'NR == 2 { print $4 }')
  if [ "$free_mb" -lt "${MIN_FREE_MB:-4096}" ]; then
    echo "==> only $free_mb MB free: removing $1 (its tests passed) to make room"
    rm -rf "$1"
  fi
}
run build
make_room build
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run build-asan -DSANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
make_room build-asan
echo "==> fuzz targets"
scripts/fuzz.sh
