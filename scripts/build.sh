#!/usr/bin/env bash
# Installs the Debian packages that are missing and builds every program (and its tests and
# benchmarks) without running anything: build/bin holds the programs afterwards.
# BUILD_DIR picks the build folder (default build); JOBS the parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
case ${1:-} in
  -h|--help)
    echo "usage: scripts/build.sh   (BUILD_DIR=build JOBS=$(nproc)); installs missing packages, then builds every program"
    exit 0 ;;
  "") ;;
  *) echo "build.sh: unknown argument '$1' (try -h)" >&2; exit 2 ;;
esac
build=${BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}
echo "==> checking the Debian packages (scripts/setup.sh)"
scripts/setup.sh
echo "==> configuring $build (cmake)"
# Ninja where installed (setup.sh installs it), unless the folder was configured with make before.
generator=(); command -v ninja >/dev/null && [ ! -f "$build"/Makefile ] && generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" >/dev/null
echo "==> building every program into $build/bin with $jobs jobs"
cmake --build "$build" -j"$jobs"
echo "==> built: $(cd "$build/bin" && ls | tr '\n' ' ')"
