# Sourced first thing by the scripts that build and start programs (run.sh, home.sh), with `who`
# set to the script's name. Such a script owns what it starts: each of its stages (the package
# check, the build, the run) runs under testing/reaper.py, and a SIGINT or SIGTERM to the script,
# however it was started, is passed on to that stage's reaper, which ends everything the stage
# started, says in one line what that was, and exits 128 + the signal (130, 143); the script then
# exits with that status. A second signal changes nothing.

# A shell started in the background by a script (`scripts/home.sh &`) gets SIGINT ignored, and a
# shell cannot trap a signal ignored when it started: run again, same PID, with SIGINT at its
# default, so the trap below takes it however the script was started.
if [ -z "${STAGES_SIGINT:-}" ]; then
  STAGES_SIGINT=1 exec env --default-signal=INT "$BASH" "$0" "$@"
fi
unset STAGES_SIGINT

stage_text="its start"
stage_running=
stage_before=
# await_reaper PID: waits until PID (a stage, or nsrun) runs testing/reaper.py, which holds SIGINT and
# SIGTERM blocked from before its start until it takes them. Until then, moments after the fork, a
# signal could end the process before it can say what it ended.
await_reaper() {
  while kill -0 "$1" 2>/dev/null && [ "$(cat "/proc/$1/comm" 2>/dev/null)" != reaper.py ]; do sleep 0.01; done
}
# stage_stop INT|TERM: the script's stop at any moment; also called by a script's own handler
# while nothing of a stage is running.
stage_stop() {
  trap '' INT TERM
  local status=$([ "$1" = INT ] && echo 130 || echo 143)
  # $! moves on only once the stage's reaper is forked: before that there is nothing to end.
  if [ -n "$stage_running" ] && [ "${!:-}" != "$stage_before" ]; then
    await_reaper "$!"
    kill -"$1" "$!" 2>/dev/null || true
    status=0
    wait "$!" || status=$?
  else
    echo "$who: stopped by SIG$1 during $stage_text; nothing was running" >&2
  fi
  exit "$status"
}
trap 'stage_stop INT' INT
trap 'stage_stop TERM' TERM

# stage TEXT COMMAND...: runs COMMAND as the stage TEXT ("the build"), under its reaper; in the
# background, so that the script takes a signal at once instead of after COMMAND. The reaper starts
# with both signals blocked, so none sent while it starts up is lost.
stage() {
  stage_text=$1
  shift
  stage_before=${!:-}
  stage_running=1
  env --block-signal=INT,TERM testing/reaper.py --name "$who" --stage "$stage_text" -- "$@" <&0 &
  local status=0
  wait "$!" || status=$?
  stage_running=
  return "$status"
}

# refuse_folder NAME VALUE: a folder setting that cannot be used is refused in one line, before
# anything is checked, built or removed.
refuse_folder() {
  local up=$2
  while [ ! -e "$up" ] && [ "$up" != / ] && [ "$up" != . ]; do up=$(dirname "$up"); done
  if [ -e "$2" ] && [ ! -d "$2" ]; then
    echo "$who: $1=$2 is not a folder (give $1 a folder, or one to be made)" >&2
  elif [ ! -d "$up" ]; then
    echo "$who: $1=$2 cannot be made: $up is not a folder" >&2
  elif [ ! -w "$up" ]; then
    echo "$who: $1=$2 cannot be written: $up is not writable by $(id -un)" >&2
  else
    return 0
  fi
  exit 2
}

# refuse_jobs VALUE: JOBS is a count of parallel jobs.
refuse_jobs() {
  case $1 in
    "" | *[!0-9]* | 0*) echo "$who: JOBS=$1 is not a number of parallel jobs (such as JOBS=4)" >&2; exit 2 ;;
  esac
}
