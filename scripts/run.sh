#!/usr/bin/env -S --default-signal=INT,TERM,HUP --block-signal=INT,TERM,HUP bash
# The system's main job, run locally: the hub hovo_agent with the cloud-client emulator, in
# a namespace of its own (testing/nsrun). Two local programs bind and register; a request goes up
# to the cloud and its answer comes back to the asker, a cloud notification reaches both programs,
# and one program forwards a message to the other by address. Then the Zigbee controller ostrel
# on the coordinator emulator with a plug already joined: a "write" on zigbee/recv switches the
# plug, and its answer and report come back on zigbee/send. Prints a transcript; exit 0 when
# every step happened as expected. Installs what is missing and builds the two programs it runs.
set -euo pipefail
who=run.sh
# No command is forked before the run has its owner: a stop in the meantime is said by a trap alone.
case $0 in */*) scripts=${0%/*} ;; *) scripts=. ;; esac
. "$scripts/stages.sh"
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
case ${1:-} in
  -h|--help)
    cat <<EOF_USAGE
usage: scripts/run.sh            (BUILD_DIR=$build JOBS=$(nproc))
Installs the Debian packages that are missing (scripts/setup.sh) and builds the two programs it
runs, hovo_agent and ostrel, into \$BUILD_DIR/bin (scripts/build.sh hovo_agent ostrel; about
a minute the first time on 2 idle cores, more on a busy machine; seconds once built). Then, in a
mount and network namespace of its own (testing/nsrun), it shows:
  1-4. the hub hovo_agent with the cloud-client emulator: two programs bind and register, a
       request goes up and its answer back to the asker, a cloud notification reaches both, a
       message is forwarded by address;
  5.   ostrel on the coordinator emulator with a joined plug behind the mosquitto broker: a write
       on zigbee/recv switches the plug, its answer and report come back on zigbee/send.
BUILD_DIR  build folder (default build)     JOBS  parallel compile jobs (default $(nproc))
Needs root: it installs packages and makes mount and network namespaces.
Ctrl-C, SIGINT, SIGTERM or SIGHUP to its PID, or closing its terminal, at any moment ends
everything it started (the package check, the build, the programs) and says so in one line:
"run.sh: stopped by SIGTERM during the build; ended ..." (exit 128 + the signal: 130, 143, 129).
Nothing it started outlives it, even when it is killed with SIGKILL.
Exit 0 when every step happened as expected, 1 when one did not (its log is printed), 2 usage.
EOF_USAGE
    exit 0 ;;
  "") ;;
  *) echo "run.sh: unknown argument '$1' (try -h)" >&2; exit 2 ;;
esac
refuse_folder BUILD_DIR "$build"
[ -z "${JOBS+set}" ] || refuse_jobs "$JOBS"
[ "$(id -u)" -eq 0 ] || { echo "run.sh: needs root (it installs packages and makes mount and network namespaces); run it as root" >&2; exit 1; }
[ -x "$build/bin/hovo_agent" ] && [ -x "$build/bin/ostrel" ] || \
  echo "==> first build of hovo_agent and ostrel in $build: about a minute on 2 idle cores, more on a busy machine"
echo "==> checking the Debian packages (scripts/setup.sh)"
stage "the package check" scripts/setup.sh
stage "the build" env BUILD_DIR="$build" scripts/build.sh --no-setup hovo_agent ostrel
echo "==> running the hub with the cloud-client emulator in a namespace of its own"
stage "the run" testing/nsrun env BIN_DIR="$(realpath "$build")/bin" PYTHONPATH="$PWD/testing" PYTHONDONTWRITEBYTECODE=1 \
  /usr/bin/python3 - <<'PY'
import errno
import json
import signal
import sys

from cloud_emulator import CloudEmulator
from hub_client import HubClient
from ostrel_plug_stage import PlugStage
from program import Program


def show(who, what, obj):
    text = obj if isinstance(obj, str) else json.dumps(obj, separators=(",", ":"))
    print(f"  {who:<22} {what:<28} {text}")


def check(ok, what):
    if not ok:
        print(f"FAILED: {what}\n--- hub log ---\n{hub.log()}", file=sys.stderr)
        sys.exit(1)


STOPS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def stopped(sig, _frame):
    # Ends the run through the finally blocks below, which stop every program; the script's
    # owner says in one line what was stopped.
    for each in STOPS:
        signal.signal(each, signal.SIG_IGN)
    sys.exit(128 + sig)


for each in STOPS:
    signal.signal(each, stopped)


def hung_up(kind, value, tb):
    # A closed terminal fails every write before its hang-up arrives: that stop is said by the
    # script's owner, not by a traceback.
    if not (isinstance(value, OSError) and value.errno == errno.EIO):
        sys.__excepthook__(kind, value, tb)


sys.excepthook = hung_up

cloud = CloudEmulator().start()
hub = Program("hovo_agent", "-l", "3")
try:
    hub.wait_log(r"local server started")
    cloud.wait_connected()
    print("hub hovo_agent listening on /tmp/hovo_agent.socket, linked to the cloud-client emulator "
          "on 127.0.0.1:54322\n")

    gateway, automation = HubClient(), HubClient()
    gateway.bind(4)
    gateway.register("properties_changed")
    automation.bind(16)
    automation.register("properties_changed")
    hub.wait_log(r"register key: properties_changed", count=2)
    print("1. two local programs join the hub")
    show("gateway application", "bind, register", '{"method":"bind","address":4} {"method":"register","key":"properties_changed"}')
    show("automation engine", "bind, register", '{"method":"bind","address":16} {"method":"register","key":"properties_changed"}')

    print("\n2. a request routed up to the cloud, its answer routed back to the asker")
    cloud.answer("get_time", lambda req: {"id": req["id"], "result": {"utc": 1765705200}})
    request = {"method": "get_time", "id": 7}
    show("gateway application", "-> hub (its own id 7)", request)
    gateway.send(request)
    up = cloud.next()
    show("cloud client", "<- hub (hub's id)", up.raw.decode())
    check(up.obj["method"] == "get_time" and isinstance(up.obj["id"], int), "request reached the cloud")
    show("cloud client", "-> hub (answer)", {"id": up.obj["id"], "result": {"utc": 1765705200}})
    answer = gateway.recv()
    show("gateway application", "<- hub (id 7 restored)", answer)
    check(answer == {"result": {"utc": 1765705200}, "id": 7}, "answer came back with the asker's id")
    check(automation.nothing(0.2), "the answer went to the asker only")

    print("\n3. a cloud notification fanned out to every registered program")
    note = {"method": "properties_changed", "params": [{"did": "1234567", "siid": 2, "piid": 1, "value": True}]}
    show("cloud client", "-> hub", note)
    cloud.send(note)
    got_gateway, got_automation = gateway.recv(), automation.recv()
    show("gateway application", "<- hub", got_gateway)
    show("automation engine", "<- hub", got_automation)
    check(got_gateway == note and got_automation == note, "both programs got the notification")

    print("\n4. local forwarding by address")
    fwd = {"method": "scene_triggered", "_to": 16, "params": {"scene": 3}}
    show("gateway application", "-> hub (_to 16)", fwd)
    gateway.send(fwd)
    got = automation.recv()
    show("automation engine", "<- hub (_from added)", got)
    check(got == {"method": "scene_triggered", "params": {"scene": 3}, "_from": 4}, "forwarded with _from")
    check(cloud.nothing(0.2), "local forwarding never goes to the cloud")

    print("\n5. a Zigbee plug switched end to end: broker, ostrel on the coordinator emulator, plug joined")
    with PlugStage() as st:
        write = {"cmd": "write", "id": 101, "did": st.did, "params": [{"res_name": "4.1.85", "value": 1}]}
        show("gateway application", "-> zigbee/recv", write)
        st.command(write)
        frame = st.emu.wait_frame(0x0092)
        check(frame is not None, "the On/Off command reached the coordinator line")
        show("coordinator line", "<- ostrel (On/Off 0x0092)", frame.payload.hex())
        _, rsp = st.wait_message(lambda m: m.get("cmd") == "write_rsp" and m.get("id") == 101)
        show("gateway application", "<- zigbee/send", rsp)
        _, rep = st.wait_message(lambda m: m.get("cmd") == "report" and m.get("id") == 101)
        show("gateway application", "<- zigbee/send (report)", rep)
        check(st.plug.on and {"res_name": "4.1.85", "value": 1} in rep["params"], "the plug is on and says so")

    gateway.close()
    automation.close()
    print("\nall steps done; hub log:")
    hub.stop()
    print("".join("  | " + line + "\n" for line in hub.log().splitlines()))
finally:
    hub.stop()
    cloud.stop()
PY
