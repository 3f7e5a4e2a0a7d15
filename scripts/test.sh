#!/usr/bin/env -S --default-signal=INT,TERM,HUP --block-signal=INT,TERM,HUP bash
# Installs what is missing, then builds and runs every test twice: a normal build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build; runs each libFuzzer target for a bounded
# time (scripts/fuzz.sh); and runs the C++ tests of the programs that run threads (the runtime, the
# client library, the central service's client) in a ThreadSanitizer build. The sanitizer build
# runs beside the normal build's tests, then the ThreadSanitizer build beside whatever then runs;
# the fuzz targets run after the sanitizer build's tests. With -R REGEX only the normal build is
# made, and only its tests that match REGEX run.
# It owns its run as run.sh does (scripts/stages.sh): a stop at any moment ends every stage, test
# and background build in one line naming the stage, with 128 + the signal.
set -euo pipefail
who=test.sh
# No command is forked before the run has its owner: a stop in the meantime is said by a trap alone.
case $0 in */*) scripts=${0%/*} ;; *) scripts=. ;; esac
. "$scripts/stages.sh"
# What the run starts never sees the owner's settings: a test that starts a script with an owner of
# its own, nsrun or home.sh's runner must find no owner above it (the socket itself is closed for
# every stage; only this script tells on it).
export -n REAPER_TELL_FD REAPER_OWNER_PID REAPER_STOP_TOLD_BY
cd "$(dirname "$0")/.."
only=
case ${1:-} in
  -h|--help)
    echo "usage: scripts/test.sh [-R REGEX]   installs missing packages, builds and runs every test in build/ and build-asan/, then the fuzz targets within FUZZ_BUDGET (240) seconds, then the threaded programs' C++ tests in build-tsan/; TEST_JOBS tests run at once (four per core, at most 16); needs root"
    echo "-R REGEX: builds build/ alone and runs only its tests whose names match REGEX (as ctest -R takes it)"
    echo "Ctrl-C, SIGINT, SIGTERM or SIGHUP to its PID, or closing its terminal, at any moment ends everything it started (the builds, the tests and all they started) and says so in one line: \"test.sh: stopped by SIGTERM during the tests of build; ended ...\" (exit 128 + the signal: 130, 143, 129); nothing it started outlives it, even when it is killed with SIGKILL"
    exit 0 ;;
  -R)
    [ $# -eq 2 ] && [ -n "$2" ] || { echo "test.sh: -R takes one pattern of test names (such as -R '^readme_')" >&2; exit 2; }
    only=$2 ;;
  "") ;;
  *) echo "test.sh: unknown argument '$1' (try -h)" >&2; exit 2 ;;
esac
[ "$(id -u)" -eq 0 ] || { echo "test.sh: needs root (it installs packages and the tests make mount and network namespaces); run: sudo scripts/test.sh" >&2; exit 1; }
stage "the package check" scripts/setup.sh
jobs=$(nproc)
# Tests spend most of their time waiting on peers, timers and namespaces: a quarter of their run
# time is CPU in the normal build, a third in the sanitizer build. Four per core keep the cores
# busy; at two per core, the tests on 2 cores took nearly twice as long. At most 16: more at once
# only add to the load whose delays the black-box tests feel (at 32 on 8 cores a one-minute home
# test failed once), and on a machine that large 16 already keep the stages short.
test_jobs=${TEST_JOBS:-$((jobs * 4 < 16 ? jobs * 4 : 16))}
# Ninja where installed (setup.sh installs it), unless the folder was configured with make before.
generator=()
stage_start=$SECONDS
# Each stage ends with its wall time, so a slow stage shows in every log.
stage_done() {
  echo "==> $1: $(( (SECONDS - stage_start) / 60 )) min $(( (SECONDS - stage_start) % 60 )) s"
  stage_start=$SECONDS
}
configure() {
  local dir=$1; shift
  generator=(); command -v ninja >/dev/null && [ ! -f "$dir"/Makefile ] && generator=(-G Ninja)
  echo "==> $dir: configuring"
  cmake -S . -B "$dir" "${generator[@]}" "$@" >/dev/null {REAPER_TELL_FD}>&-
}
# Every test that failed at first and was run again, as "folder/name", and those that failed again.
rerun=()
failed_again=()
# run_tests <dir> [ctest selection...]
run_tests() {
  local dir=$1 list=$1/Testing/Temporary/LastTestsFailed.log rc=0
  shift
  tell_stage "the tests of $dir"
  echo "==> $dir: running the tests, $test_jobs at a time"
  rm -f "$list"
  (exec {REAPER_TELL_FD}>&-; cd "$dir" && ctest --output-on-failure -j"$test_jobs" "$@") && return 0
  # A test that fails is run once more on its own and must pass then; its first failure stays in
  # the log above, and its name in the run's last line, so a flaky test shows in every run that
  # meets it.
  [ -s "$list" ] || return 1
  mapfile -t -O "${#rerun[@]}" rerun < <(sed "s|^[0-9]*:|$dir/|" "$list")
  echo "==> $dir: running the failed tests again, one at a time"
  (exec {REAPER_TELL_FD}>&-; cd "$dir" && ctest --output-on-failure --rerun-failed) || rc=$?
  [ "$rc" -eq 0 ] || mapfile -t -O "${#failed_again[@]}" failed_again < <(sed "s|^[0-9]*:|$dir/|" "$list")
  return "$rc"
}
# The run's last line, however it ends.
rerun_line() {
  if [ ${#rerun[@]} -eq 0 ]; then
    echo "==> tests run again: none"
  else
    echo "==> tests run again: ${#rerun[@]}: ${rerun[*]}${failed_again:+; failed again: ${failed_again[*]}}"
  fi
}
# The tests mostly wait on peers, timers and namespaces, so the builds that come next (the sanitizer
# build, then the ThreadSanitizer build) run beside them in the background at idle priority: they
# get only the CPU time the tests leave and never slow them. Their output goes to logs printed when
# each is needed; a run that stops early stops them too. They run in a session of their own, so
# that they can be stopped as one group; where the kernel groups tasks by session (autogroup), such
# a session gets as much CPU as the tests' whole session whatever its tasks' policy, so the
# session's own share is set lowest first (nice 19).
background_pid=
trap '[ -z "$background_pid" ] || kill -TERM -- -"$background_pid" 2>/dev/null || true; rerun_line' EXIT
total_start=$SECONDS
# A stage whose tests passed keeps its build folder for the next incremental run; on a nearly
# full disk the next stage needs that room more.
make_room() {
  local free_mb
  free_mb=$(df -Pm . | awk 'NR == 2 { print $4 }')
  if [ "$free_mb" -lt "${MIN_FREE_MB:-4096}" ]; then
    echo "==> only $free_mb MB free: removing $1 (its tests passed) to make room"
    rm -rf "$1"
  fi
}
# The normal build leaves out the fuzz corpus replays: the sanitizer build replays the same corpora
# with every check on.
tell_stage "the build of build"
configure build -DFUZZ_REPLAY=OFF
echo "==> build: building with $jobs jobs"
stage "the build of build" cmake --build build -j"$jobs"
stage_done "build build"
if [ -n "$only" ]; then
  run_tests build -R "$only"
  stage_done "build tests"
  echo "==> all stages: $(( (SECONDS - total_start) / 60 )) min $(( (SECONDS - total_start) % 60 )) s"
  exit 0
fi
# The sanitizer build is made with clang, so the same build also holds the libFuzzer programs that
# the fuzz stage runs. Benchmarks test nothing under the sanitizers; they are left out of it.
tell_stage "the configuration of build-asan and build-tsan"
configure build-asan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DSANITIZE=ON \
  -DCMAKE_BUILD_TYPE=Debug -DBUILD_BENCHMARKS=OFF
# The ThreadSanitizer build: the runtime, the client library and the central service's client (with
# the hub, whose event loop library the central service links), and of them only their unit tests
# and the C++ tests that run programs of their own (target threaded_tests); the black-box tests of
# these programs run in the two builds above. Data races show only where two threads run, and
# everything else of the project is single-threaded or runs its threads apart.
configure build-tsan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTSAN=ON \
  -DCMAKE_BUILD_TYPE=Debug -DBUILD_BENCHMARKS=OFF "-DPROGRAMS=hub;interconnect;interconnect_client;central"
# One background job builds build-asan, then build-tsan; each build's exit status lands in its .rc
# file when it ends. The fuzz targets are not part of it: libFuzzer bounds each input and each run by
# wall time, so at idle priority beside the tests an input that needs a fraction of a second of CPU
# can exceed its time-out, and the runs would fuzz little within their time.
echo "==> build-asan: building with $jobs jobs in the background, its output follows the tests of build;"
echo "    then build-tsan, in the background too, its output follows the fuzz targets"
rm -f build-asan/build.rc build-tsan/build.rc
setsid chrt --idle 0 bash -c '
  echo 19 2>/dev/null >/proc/self/autogroup || true
  rc=0; cmake --build build-asan -j"$1" >build-asan/build.log 2>&1 || rc=$?
  echo "$rc" >build-asan/build.rc
  [ "$rc" -eq 0 ] || exit "$rc"
  cmake --build build-tsan --target threaded_tests -j"$1" >build-tsan/build.log 2>&1 || rc=$?
  echo "$rc" >build-tsan/build.rc
  exit "$rc"' background-builds "$jobs" {REAPER_TELL_FD}>&- &
background_pid=$!
run_tests build
stage_done "build tests (the sanitizer build beside them)"
make_room build
tell_stage "the build of build-asan"
echo "==> build-asan: the build's output"
while [ ! -s build-asan/build.rc ] && kill -0 "$background_pid" 2>/dev/null; do sleep 1; done
cat build-asan/build.log
[ "$(cat build-asan/build.rc 2>/dev/null)" = 0 ] || { echo "==> build-asan: the build failed" >&2; exit 1; }
stage_done "build-asan build (its part after the tests of build)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_tests build-asan
stage_done "build-asan tests (the ThreadSanitizer build beside them)"
echo "==> fuzz targets (the ThreadSanitizer build beside them)"
stage "the fuzz targets" env FUZZ_BUILD_DIR=build-asan FUZZ_CONFIGURED=1 scripts/fuzz.sh || { echo "==> fuzz targets: a target failed" >&2; exit 1; }
stage_done "fuzz targets"
make_room build-asan
tell_stage "the build of build-tsan"
echo "==> build-tsan: the build's output"
tsan_rc=0
wait "$background_pid" || tsan_rc=$?
background_pid=
cat build-tsan/build.log
[ "$tsan_rc" -eq 0 ] || { echo "==> build-tsan: the build failed" >&2; exit 1; }
stage_done "build-tsan build (its part after the fuzz targets)"
# A report fails its test (exit code 66 once the test ends, after every report it found); the
# second stack of a lock-order report names where the other lock was taken. The suppressions are
# only libraries' own known reports, each with its reason in the file.
TSAN_OPTIONS="second_deadlock_stack=1:suppressions=$PWD/testing/tsan.supp" \
  run_tests build-tsan -R '^(ruxruntime|ruxclient|brivel)_' -E '_test_|_replay$'
stage_done "build-tsan tests"
make_room build-tsan
echo "==> all stages: $(( (SECONDS - total_start) / 60 )) min $(( (SECONDS - total_start) % 60 )) s"
