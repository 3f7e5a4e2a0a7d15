#!/usr/bin/env bash
# Installs the Debian packages that are missing and builds every program (and its tests and
# benchmarks), or only the targets named, without running anything: build/bin holds the programs
# afterwards. BUILD_DIR picks the build folder (default build); JOBS the parallel jobs (default:
# every core).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}
setup=1
case ${1:-} in
  -h|--help)
    echo "usage: scripts/build.sh [--no-setup] [TARGET...]   (BUILD_DIR=$build JOBS=$jobs)"
    echo "installs missing packages, then builds the targets named (such as hovo_agent ostrel), or every"
    echo "program with its tests and benchmarks (about 11 minutes the first time on 2 cores)"
    echo "--no-setup: the package check was done already (scripts/setup.sh)"
    exit 0 ;;
  --no-setup) setup=; shift ;;
  -*) echo "build.sh: unknown option '$1' (try -h)" >&2; exit 2 ;;
esac
targets=("$@")
# A folder an earlier run made as another user (root, say) cannot be configured again: say so
# before CMake fails somewhere inside it.
if [ -e "$build" ] && { [ ! -w "$build" ] || { [ -e "$build/CMakeCache.txt" ] && [ ! -w "$build/CMakeCache.txt" ]; }; }; then
  echo "build.sh: $build belongs to $(stat -c %U "$build/CMakeCache.txt" 2>/dev/null || stat -c %U "$build") and is not writable by $(id -un); run as that user or pick another folder: BUILD_DIR=build-$(id -un) scripts/build.sh" >&2
  exit 1
fi
if [ -n "$setup" ]; then
  echo "==> checking the Debian packages (scripts/setup.sh)"
  scripts/setup.sh
fi
# A folder configured for this checkout already is not configured again (that took seconds): its
# build runs CMake again by itself when a CMakeLists.txt has changed.
if { [ -f "$build/build.ninja" ] || [ -f "$build/Makefile" ]; } &&
   grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$(pwd -P)" "$build/CMakeCache.txt" 2>/dev/null; then
  :
else
  echo "==> configuring $build (cmake)"
  # Ninja where installed (setup.sh installs it), unless the folder was configured with make before.
  generator=(); command -v ninja >/dev/null && [ ! -f "$build"/Makefile ] && generator=(-G Ninja)
  cmake -S . -B "$build" "${generator[@]}" >/dev/null
fi
if [ ${#targets[@]} -gt 0 ]; then
  echo "==> building ${targets[*]} into $build/bin with $jobs jobs"
  cmake --build "$build" -j"$jobs" --target "${targets[@]}"
  echo "==> built: ${targets[*]}"
else
  echo "==> building every program into $build/bin with $jobs jobs"
  cmake --build "$build" -j"$jobs"
  echo "==> built: $(cd "$build/bin" && ls | tr '\n' ' ')"
fi
