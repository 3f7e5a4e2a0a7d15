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
run build
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run build-asan -DSANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
echo "==> fuzz targets"
scripts/fuzz.sh
