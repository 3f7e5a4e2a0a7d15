#!/usr/bin/env bash
# Builds and runs the hub benchmark: round trip through hovo_agent to a stand-in cloud client and
# back, and `_to` forwarding throughput, each beside the same road through a do-nothing relay
# process measured in alternating turns of the same run. It runs in a namespace of its own
# (testing/nsrun) because the hub's socket path and cloud port are fixed.
# Arguments go to the benchmark: [--rounds N] [--messages N]. BUILD_DIR picks the build (./build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
generator=(); command -v ninja >/dev/null && [ ! -f "$build"/Makefile ] && generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" >/dev/null
cmake --build "$build" --target hovo_agent hub_bench -j"$(nproc)" >/dev/null
exec testing/nsrun "$build/bin/hub_bench" --hub "$build/bin/hovo_agent" "$@"
