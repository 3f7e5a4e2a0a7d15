#!/usr/bin/env bash
# The whole set on the emulators until stopped (testing/home/whole_set.py): the broker, the hub
# with the cloud-client emulator, ostrel on the NXP coordinator emulator with plugs, wall switches
# and door contacts, tirrow, the automation engine, pemmis, plovix on the board stand-in, ruxruntime
# and brivel_lite, in mount, network and PID namespaces of their own (testing/nsrun --pid). Each
# program's log is written into LOG_DIR (./home-logs, emptied at start), live: watch it from another
# terminal with `tail -F home-logs/*.log`. One home at a time per LOG_DIR: a second copy given the
# same folder refuses and leaves the first's logs alone. Ctrl-C, or SIGINT or SIGTERM to the PID it
# prints first (however it was started, in the background of a script too), stops every program
# with SIGTERM and prints their exit statuses and the home's counts; exit 0 when all stopped
# cleanly and every count held. Arguments go to the runner: [--seconds S] [--devices N] [--rate R].
set -euo pipefail
who=home.sh
. "$(dirname "$0")/stages.sh"
cd "$(dirname "$0")/.."
case ${1:-} in
  -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; echo "BUILD_DIR picks the build (./build); LOG_DIR the log folder. Needs root."; exit 0 ;;
esac
build=${BUILD_DIR:-build}
logs=${LOG_DIR:-home-logs}
# Options and settings are checked before anything is built, started or removed.
/usr/bin/python3 testing/home/whole_set.py --check "$@"
refuse_folder BUILD_DIR "$build"
refuse_folder LOG_DIR "$logs"
[ -z "${JOBS+set}" ] || refuse_jobs "$JOBS"
[ "$(id -u)" -eq 0 ] || { echo "home.sh: needs root (it makes mount, network and PID namespaces); run it as root" >&2; exit 1; }
mkdir -p "$logs"
# The lock is held on the folder itself (by this script and what it starts) for as long as the
# home runs; only then is the folder emptied.
exec {lock}<"$logs"
if ! flock -n "$lock"; then
  other=$(cat "$logs/home.sh.pid" 2>/dev/null || true)
  echo "home.sh: another home.sh${other:+ (pid $other)} is running with the log folder $logs: not starting (stop it first, or give LOG_DIR another folder)" >&2
  exit 1
fi
echo "==> checking the Debian packages (scripts/setup.sh)"
stage "the package check" scripts/setup.sh
stage "the build" env BUILD_DIR="$build" scripts/build.sh --no-setup hovo_agent ostrel tirrow nubra-automation \
  pemmis plovix ioctl_recorder ruxruntime brivel_lite
stage_text="the start"
find "$logs" -mindepth 1 -delete
echo $$ > "$logs/home.sh.pid"
# nsrun's owner of the runner (testing/reaper.py) stays outside the PID namespace, and passes a stop
# on to the runner, its first process, once the runner takes one: this script hands either signal
# on to it, so a service manager or a script can stop the home with `kill` to the PID printed here.
# Ctrl-C reaches the runner as well; a second signal on the way changes nothing.
echo "home.sh: pid $$ (stop with Ctrl-C or kill -TERM $$)"
before=${!:-}
signalled=0
forward() {
  signalled=1
  # $! moves on only once nsrun is started: before that there is nothing to tell.
  [ "${!:-}" != "$before" ] || stage_stop "$1"
  await_reaper "$!"
  kill -"$1" "$!" 2>/dev/null || true
}
trap 'forward INT' INT
trap 'forward TERM' TERM
testing/nsrun --pid env BIN_DIR="$(realpath "$build")/bin" PROGRAM_LOG_DIR="$(realpath "$logs")" \
  PYTHONPATH="$PWD/testing" PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 testing/home/whole_set.py "$@" &
ns=$!  # nsrun's reaper, the runner's parent
while :; do
  signalled=0
  rc=0
  wait "$ns" || rc=$?
  # A trapped signal ends the wait early with a status above 128: wait on until the runner is done.
  [ "$signalled" = 1 ] && [ "$rc" -gt 128 ] && continue
  break
done
exit "$rc"
