#!/usr/bin/env bash
# The phone leg's figures (testing/phone_peer/bench.py) in a namespace of its own (testing/nsrun),
# a second namespace for the phone joined by a veth pair: the phone's CoAP codec against libcoap's
# coap-server, one confirmable round trip (p50, p99) and the same bytes in 1024-byte Block1 and
# Block2 transfers, plain and over dtls_relay's DTLS-PSK, with the ratio of the two; then the
# phone road through the real programs (device-list round trip, blocks each way) beside them.
# Arguments go to the runner: [--rounds N] [--sizes BYTES,BYTES...] [--quick].
# BUILD_DIR picks the build (./build); the road's programs are built there. Needs libcoap3-bin.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
command -v coap-server-openssl >/dev/null || { echo "bench_phone.sh: needs libcoap3-bin (coap-server-openssl)" >&2; exit 1; }
generator=(); command -v ninja >/dev/null && [ ! -f "$build"/Makefile ] && generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" >/dev/null
cmake --build "$build" --target dtls_relay ruxruntime hovo_agent brivel_lite ruxclient_road_client \
  -j"${JOBS:-$(nproc)}" >/dev/null
# A PID namespace of its own, as the road test has, for brivel_lite's kill path.
exec testing/nsrun --pid env BIN_DIR="$(cd "$build" && pwd)/bin" PYTHONPATH=testing PYTHONDONTWRITEBYTECODE=1 \
  /usr/bin/python3 testing/phone_peer/bench.py "$@"
