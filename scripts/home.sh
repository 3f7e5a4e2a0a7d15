#!/usr/bin/env -S --default-signal=INT,TERM,HUP --block-signal=INT,TERM,HUP bash
# The whole set on the emulators until stopped (testing/home/whole_set.py): the broker, the hub
# with the cloud-client emulator, ostrel on the NXP coordinator emulator with plugs, wall switches
# and door contacts, tirrow, the automation engine, pemmis, plovix on the board stand-in, ruxruntime
# and brivel_lite, in mount, network and PID namespaces of their own (testing/nsrun --pid). Each
# program's log is written into LOG_DIR (./home-logs, emptied at start), live: watch it from
# another terminal with `tail -F home-logs/*.log`. One home at a time per LOG_DIR: a second copy
# given the same folder refuses and leaves the first's logs alone. Ctrl-C, or SIGINT, SIGTERM or
# SIGHUP to the PID it prints first (however it was started, in the background of a script too),
# or a closed terminal, stops every program with SIGTERM and prints their exit statuses and the
# home's counts; exit 0 when all stopped cleanly and every count held.
# A stop before the set runs ends what was started in one line, with exit 128 + the signal.
# Arguments go to the runner: [--seconds S] [--devices N] [--rate R].
set -euo pipefail
who=home.sh
# No command is forked before the run has its owner: a stop in the meantime is said by a trap alone.
case $0 in */*) scripts=${0%/*} ;; *) scripts=. ;; esac
. "$scripts/stages.sh"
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
tell_stage "the start"
find "$logs" -mindepth 1 -delete
# The PID a user stops is the owner's (this script runs below it, as process 1 of the run's PID
# namespace).
pid=$REAPER_OWNER_PID
echo "$pid" > "$logs/home.sh.pid"
echo "home.sh: pid $pid (stop with Ctrl-C or kill -TERM $pid)"
# nsrun's reaper takes this process's place; the runner is the first process of a PID namespace of
# its own below it, where central's kill by name reaches only the home's programs. Until the whole
# set runs, a stop ends it as any stage; from then on the runner stops the programs in order
# itself, prints the home's counts and its status is the home's.
exec testing/nsrun --pid env BIN_DIR="$(realpath "$build")/bin" PROGRAM_LOG_DIR="$(realpath "$logs")" \
  PYTHONPATH="$PWD/testing" PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 testing/home/whole_set.py "$@"
