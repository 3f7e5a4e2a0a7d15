#!/usr/bin/env bash
# Installs the Debian packages that the programs and their tests need. Idempotent and quiet when
# everything is present.
set -euo pipefail
packages=(
  build-essential cmake ninja-build ccache pkg-config iproute2 util-linux
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest python3-paho-mqtt python3-cryptography curl openssl
  mosquitto
  libjson-c-dev libcjson-dev libevent-dev libmosquitto-dev libmbedtls-dev
  libprotobuf-c-dev protobuf-c-compiler
  nlohmann-json3-dev libssl-dev libcurl4-openssl-dev
  clang libclang-rt-14-dev lld
  libev-dev tzdata libcctz-dev libboost-dev sqlite3 libsqlite3-dev libprotobuf-dev protobuf-compiler
  libjsoncpp-dev libwpa-client-dev zlib1g-dev libuv1-dev libcoap3-dev libcoap3-bin wpasupplicant libavahi-core-dev python3-zeroconf
  xxd
)
# One dpkg-query for all of them (one each took seconds): a package it does not know is missing.
declare -A installed=()
while read -r name status; do
  [ "$status" = "install ok installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
sudo_cmd=()
if [ "$(id -u)" -ne 0 ] && { [ ${#missing[@]} -gt 0 ] || [ ! -d /data ]; }; then
  command -v sudo >/dev/null || { echo "setup.sh: installing packages and making /data needs root; run it as root" >&2; exit 1; }
  sudo_cmd=(sudo)
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup.sh: installing ${#missing[@]} packages: ${missing[*]}"
  echo "setup.sh: apt-get update"
  "${sudo_cmd[@]}" apt-get update -qq
  echo "setup.sh: apt-get install (this takes a few minutes on a fresh machine)"
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
  echo "setup.sh: packages installed"
fi
# The programs keep their data under /data; tests mount a tmpfs over it, which needs the directory.
[ -d /data ] || "${sudo_cmd[@]}" mkdir -p /data
