#!/usr/bin/env bash
# Builds and runs the hub benchmark: round trip through hovo_agent to a stand-in cloud client and
# back, and `_to` forwarding throughput, each beside the same road through a do-nothing relay
# process measured in alternating turns of the same run. It runs in a namespace of its own
# (testing/nsrun) because the hub's socket path and cloud port are fixed.
# Arguments go to the benchmark: [--rounds N] [--messages N]. BUILD_DIR picks the build (./build),
# JOBS the parallel compile jobs (every core).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
mkdir -p "$build"
generator=(); command -v ninja >/dev/null && [ ! -f "$build"/Makefile ] && generator=(-G Ninja)
echo "bench_hub: building hovo_agent and hub_bench in $build (a few minutes the first time; the compiler's output goes to $build/bench-build.log)"
{ cmake -S . -B "$build" "${generator[@]}" && cmake --build "$build" --target hovo_agent hub_bench -j"${JOBS:-$(nproc)}"; } \
  >"$build"/bench-build.log 2>&1 || {
  echo "bench_hub: the build failed; the end of $build/bench-build.log follows" >&2
  tail -n 40 "$build"/bench-build.log >&2
  exit 1
}
echo "bench_hub: running in a namespace of its own"
exec testing/nsrun "$build/bin/hub_bench" --hub "$build/bin/hovo_agent" "$@"
