#!/usr/bin/env bash
# The phone leg's figures (testing/phone_peer/bench.py) in a namespace of its own (testing/nsrun),
# a second namespace for the phone joined by a veth pair: the phone's CoAP codec against libcoap's
# coap-server, one confirmable round trip (p50, p99) and the same bytes in 1024-byte Block1 and
# Block2 transfers, plain and over dtls_relay's DTLS-PSK, with the ratio of the two.
# Arguments go to the runner: [--rounds N] [--sizes BYTES,BYTES...] [--quick].
# BUILD_DIR picks the build (./build); dtls_relay is built there. Needs libcoap3-bin.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
command -v coap-server-openssl >/dev/null || { echo "bench_phone.sh: needs libcoap3-bin (coap-server-openssl)" >&2; exit 1; }
generator=(); command -v ninja >/dev/null && [ ! -f "$build"/Makefile ] && generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" >/dev/null
cmake --build "$build" --target dtls_relay -j"${JOBS:-$(nproc)}" >/dev/null
exec testing/nsrun env BIN_DIR="$(cd "$build" && pwd)/bin" PYTHONPATH=testing PYTHONDONTWRITEBYTECODE=1 \
  /usr/bin/python3 testing/phone_peer/bench.py "$@"
