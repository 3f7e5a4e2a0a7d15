#!/usr/bin/env bash
# Runs a whole home on the NXP coordinator emulator (testing/home/nxp_home.py) for a set time and
# device count, in a namespace of its own (testing/nsrun), and prints its figures: every daemon's
# RSS, PSS and private dirty memory at the start and end, CPU seconds and log bytes a minute;
# cloud write to its frame on the coordinator line and a report on the line to its "props" at the
# cloud (p50, p99, max); with --floor the same hops through a do-nothing chain and the road's p99
# as a ratio to it; with --rules N, N pairs of plugs joined by rules in the automation engine and
# rule trigger -> action (the engine, the bridge and the indicator then run); join times,
# convergence after each fault, and the counts the home checks.
# Arguments go to the runner: [--seconds S] [--devices N] [--live-joins N] [--rate R] [--rules N]
# [--peers] [--floor] [--mix plug,switch,door,motion] (device families in turn; plugs by default)
# [--fault SECONDS:ostrel|tirrow|hub|automation|pemmis|plovix|broker|coordinator|disk]...
# [--disk-full S] [--first-id N]
# [--ostrel-level L] [--tirrow-level N] [--logs DIR] (every log copied there at the end; a folder
# outside /tmp and /data, which are the namespace's own). BUILD_DIR picks the build (./build),
# which must hold the hub, zigbee_controller and gateway programs (and automation, bridge and
# indicator for --rules or --peers, floor_relay for --floor).
set -euo pipefail
cd "$(dirname "$0")/.."
# The runner's own usage needs no build.
for arg in "$@"; do
  case $arg in
    -h|--help) PYTHONPATH=testing exec /usr/bin/python3 testing/home/nxp_home.py --help ;;
  esac
done
build=${BUILD_DIR:-build}
generator=(); command -v ninja >/dev/null && [ ! -f "$build"/Makefile ] && generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" >/dev/null
# The automation engine, the bridge and the indicator when the build has them (--rules, --peers),
# and the floor's relay (--floor).
targets=(hovo_agent ostrel tirrow)
# The list is read whole first: grep -q closing the pipe early made CMake report a failed help.
known=$(cmake --build "$build" --target help)
for t in nubra-automation pemmis plovix ioctl_recorder floor_relay; do
  grep -q "^$t:" <<<"$known" && targets+=("$t")
done
cmake --build "$build" --target "${targets[@]}" -j"$(nproc)" >/dev/null
exec testing/nsrun env BIN_DIR="$build/bin" PYTHONPATH=testing PYTHONDONTWRITEBYTECODE=1 \
  /usr/bin/python3 testing/home/nxp_home.py "$@"
