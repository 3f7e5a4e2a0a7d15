#!/usr/bin/env bash
# Builds and runs plovix's benchmarks: edge lateness of its blink and beep patterns beside a bare
# libevent timer, and key-release-to-report latency through the real hub beside the hub's own
# forwarding. The second needs the hub's fixed socket path and the board stand-in's key FIFO, so
# it runs in a namespace of its own (testing/nsrun). BUILD_DIR picks the build (./build);
# --rounds N goes to the lateness benchmark (5 rounds of about 7 s), the other arguments to the key
# benchmark ([--samples N]).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" >/dev/null
cmake --build "$build" --target hovo_agent plovix indicator_lateness indicator_key_latency -j2 >/dev/null
lateness=() key=()
while [ $# -gt 0 ]; do
  if [ "$1" = --rounds ] && [ $# -ge 2 ]; then lateness=(--rounds "$2"); shift 2; else key+=("$1"); shift; fi
done
"$build/bin/indicator_lateness" "${lateness[@]}"
exec testing/nsrun /usr/bin/python3 -c '
import os, sys
sys.path.insert(0, "testing")
from board_standin import BoardStandIn
BoardStandIn().start()
os.execv(sys.argv[1], sys.argv[1:])' "$build/bin/indicator_key_latency" --hub "$build/bin/hovo_agent" \
    --plovix "$build/bin/plovix" "${key[@]}"
