# Sourced first thing by the scripts that build and start programs or run the tests (run.sh,
# home.sh, test.sh), with `who` set to the script's name. Such a script owns what it starts, from
# its first instruction: it runs again, same PID, as testing/reaper.py --owner, which runs the
# script itself as the first process of PID and mount namespaces of their own, killed by the kernel
# with its owner. A stop (SIGINT, SIGTERM, SIGHUP, a closed terminal) at any moment ends all the run
# started, says in one line what ran at the signal ("run.sh: stopped by SIGTERM during the build;
# ended build.sh, cmake, ninja") and exits 128 + the signal; SIGKILL of the PID leaves nothing
# running either. The stop signals stay blocked until the owner takes them, so none sent while it
# starts up is lost; they start at their defaults (a script's `&` starts its jobs with SIGINT
# ignored).
# Until then a stop is said here; `scripts` is the folder of the script, found without a fork.
if [ -z "${REAPER_BODY:-}" ]; then
  trap 'echo "$who: stopped by SIGHUP during its start; nothing was running" >&2; exit 129' HUP
  trap 'echo "$who: stopped by SIGINT during its start; nothing was running" >&2; exit 130' INT
  trap 'echo "$who: stopped by SIGTERM during its start; nothing was running" >&2; exit 143' TERM
  exec env --default-signal=INT,TERM,HUP --block-signal=INT,TERM,HUP \
    "$scripts/../testing/reaper.py" --owner --name "$who" -- "$BASH" "$0" "$@"
fi
unset REAPER_BODY

# stage TEXT COMMAND...: runs COMMAND as the stage TEXT ("the build"); the owner names it in its
# line should a stop come before the next stage. COMMAND does not get the owner's socket: only the
# script tells on it.
stage() {
  tell_stage "$1"
  shift
  "$@" {REAPER_TELL_FD}>&-
}

# tell_stage TEXT: the stage that starts now.
tell_stage() {
  echo "stage $1" >&"$REAPER_TELL_FD"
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
