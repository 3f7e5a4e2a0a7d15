"""A whole home on the NXP coordinator: the broker, the hub with the cloud-client emulator, ostrel
on the coordinator emulator with many devices behind it, and tirrow, all real, inside the
namespace that testing/nsrun made.

    home = NxpHome(devices=32, live_joins=4).start()
    home.run(60, faults=[(20, "kill ostrel"), (40, "kill tirrow")])
    problems = home.check()      # [] when every count holds; home.findings: what is still open
    print(home.summary())
    home.stop()

Devices are plugs, or of several families in turn (`mix`, FAMILIES: plugs, wall switches, door
contacts, motion sensors), each with its own model, its state attribute and what the cloud hears
of it (a props, or the sensor's event); the cloud writes and reads plugs and switches only. The
home's configuration (model_to_pid.conf, log_upload_table.conf, type_models_map.conf and the
door contact's status list) names its models as a gateway's image would. Those not joined live are in both registries as a join leaves them (the home
existed before); the live ones announce themselves and go through ostrel's real interview and
tirrow's join, one at a time as ostrel takes them, announcing again when a fault cut the join.
While the home runs, the cloud asks at `rate` requests a second (a write that flips a plug, or a
read of it) and plugs switched by hand report their new state and trigger word at their own pace
with jitter. Faults on the schedule: "kill ostrel", "kill tirrow", "kill hub" (SIGKILL, then a
restart as a supervisor would make), "restart broker", "reset coordinator" (the line silent while
the chip reboots, then its start-up information) and "fill disk" (the data disk, a small tmpfs,
full for `disk_full_for` seconds). Every answer, report and frame is counted:

  * every cloud request is answered exactly once, with code 0 and the right result; one sent while
    a fault is under way (from 2 s before it until 2 s after a write goes through again) may get
    tirrow's time-out, or none when tirrow or the hub was down (the hub drops a request whose
    method nobody registered), and a read then may see tirrow's store as of its last flush;
  * every report of a changed state reaches the cloud as "props" exactly once; one sent during a
    fault may be lost, never doubled; a restarted tirrow may tell states it reads back;
  * after a fault, the seconds until a cloud write switches a plug again (convergence);
  * the live devices joined; the stored files of both daemons parse and list every device; no log
    holds the network key.
"""
import base64
import json
import os
import random
import shutil
import signal
import struct
import threading
import time

from broker import Broker
from cloud_emulator import CloudEmulator
from coordinator_emulator import CoordinatorEmulator
from program import TIME_SCALE, Program, bin_path, plain_time, wait_for

HUB_SOCKET = "/tmp/hovo_agent.socket"
CONF = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "gateway", "conf")
DATA = "/data"
DATA_SIZE = "16m"
FILLER = "/data/.filler"
STORE = "/data/tirrow/"
ZB_DATA = "/data/zigbee"
OSTREL_PID = "/tmp/agent.pid"
MODEL = "velk.plug.v1"
# The families of a home's devices: a model that ostrel's model table knows, the name ostrel tells
# tirrow for it (a two-field model id of the maker's gains ".v1"), its type in tirrow's
# type_models_map.conf, the device class and ZCL device id ostrel keeps for it, the
# attribute (cluster, attribute, data type) its change of state is reported on, the names of its
# two states as the cloud hears them (a props of "channel_0", or the event of that name), and
# whether the cloud writes it. Plugs and wall switches tell what changed them in their trigger
# word after each change; the sensors report the state alone. A motion sensor only ever reports
# motion.
FAMILIES = {
    "plug": dict(model=MODEL, north_model=MODEL, type="plug", dev_type=1, device_id=0x0051, attr=(0x0006, 0x0000, 0x10), states=("off", "on"),
                 north="props", writable=True),
    "switch": dict(model="velk.ctrl_86plug", north_model="velk.ctrl_86plug.v1", type="ctrl_86plug", dev_type=1, device_id=0x0051, attr=(0x0006, 0x0000, 0x10),
                   states=("off", "on"), north="props", writable=True),
    "door": dict(model="velk.sensor_magnet", north_model="velk.sensor_magnet.v1", type="sensor_magnet", dev_type=0, device_id=0x0402, attr=(0x0006, 0x0000, 0x10),
                 states=("close", "open"), north="event", writable=False),
    "motion": dict(model="velk.sensor_motion", north_model="velk.sensor_motion.v1", type="sensor_motion", dev_type=0, device_id=0x0107, attr=(0x0406, 0x0000, 0x18),
                   states=(None, "motion"), north="event", writable=False),
}
MIX = ("plug", "switch", "door", "motion")  # every family in turn
EVENTS = {"event." + name: name for f in FAMILIES.values() if f["north"] == "event" for name in f["states"] if name}
ON_OFF_CMD = 0x0092
WRITE_SOURCE = 5  # the trigger word's source kinds: a command from the coordinator, a key press
PRESS_SOURCE = 1
RESYNC_WINDOW = 10.0
RESYNC_LAG = 2.0  # a state read back may be this old when it reaches the cloud
# After the first write goes through again, what was under way when the daemon died is still
# settling for a moment (writes it had sent, states it reads back): requests then count as sent
# during the fault.
SETTLE = 2.0
# What was sent this long before a fault and had not yet arrived is under way when it strikes:
# a report not yet told, a request not yet answered, a rule whose action's frame had not yet come.
# The road is that much longer on a slow or loaded machine (stretched by TIME_SCALE).
IN_FLIGHT = 2.0
TIMEOUT_ERROR = {"code": -5033, "message": "timeout"}
# A request is answered within this long or, when it failed, by tirrow's own write time-out, which
# is shorter.
REQUEST_TIMEOUT = 9.0
COORDINATOR_BOOT = 2.0  # seconds a rebooting coordinator leaves the line unanswered
ENGINE_DIR = "/data/automation"
GATEWAY_DID = "123456"
RULE_MODEL = "velk.plug.v1"  # the three model parts a rule's keys and commands carry
FIRST_RULE = 1000


def percentile(values, p):
    if not values:
        return None
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


class Plug:
    """A device of the home (a plug, or any other family)."""

    def __init__(self, index, family="plug"):
        self.index = index
        self.family = family
        self.fam = FAMILIES[family]
        self.mac = 0x00158D0000A00000 + index
        self.short = 0x2000 + index
        self.did = "velk.%x" % self.mac
        self.dev = None        # the emulator's device
        self.joined = False
        self.rejoined_at = None  # when it last announced itself again (a fault cut its join, or it was sent away)
        self.busy_until = 0.0  # no new action before: one thing at a time per plug
        self.stale = False     # switched during a fault: tirrow may not know it until a report
        self.role = None       # "trigger" or "target" of a rule: neither is asked by the cloud
        self.partner = None    # a trigger's target


class NxpHome:
    cloud_shared = False  # True: the cloud emulator also serves one-request callers beside the hub
    # The engine and plovix with their debug lines (the home waits on some); a level of None
    # below leaves a program at its own default.
    debug_lines = True
    def __init__(self, devices=32, live_joins=4, rate=4.0, report_every=(6.0, 12.0), seed=1,
                 ostrel_level="info", tirrow_level=5, hub_level=3, disk_full_for=60.0,
                 first_id=1, rules=0, peers=False, floor=False, mix=("plug",)):
        self.rng = random.Random(seed)
        # Families in turn by index (the rules' pairs, the first devices, are plugs).
        self.plugs = [Plug(i, "plug" if i < 2 * rules else mix[i % len(mix)]) for i in range(devices)]
        self.live = self.plugs[devices - live_joins:] if live_joins else []
        self.rate = rate
        self.disk_full_for = disk_full_for
        self.report_every = report_every
        self.ostrel_level, self.tirrow_level, self.hub_level = ostrel_level, tirrow_level, hub_level
        self.lock = threading.Lock()
        # The cloud numbers its requests from 1, as the hub numbers the ones it sends up: the two
        # series meet, as they do in a home that runs for long.
        self.next_id = first_id
        self.requests = {}     # id -> dict(kind, plug, value, sent, answers=[...], fault)
        self.expected = {}     # did -> list of dict(value, sent, fault) in order
        self.superseded = {}   # did -> expected entries passed over by a newer state told
        self.got_props = {}    # did -> list of (time, value)
        self.stray = []        # props nobody expected (a doubled or wrong report)
        self.resync = 0        # props of a device's state that a restarted tirrow read back
        self.restarted_at = None
        self.by_did = {p.did: p for p in self.plugs}
        self.other = {}        # method -> count of other messages to the cloud
        self.odd = []          # the first messages without a method that answered no request
        self.fault = None      # name of the fault under way: requests and reports then may fail
        self.faults_done = []  # (name, seconds until a write went through again)
        self.joins = []        # (did, seconds from announce to the device in tirrow's store)
        self.road = []         # seconds from a write to its frame on the coordinator line
        self.report_road = []  # seconds from a report on the line to its "props" at the cloud
        self.restarts = {}     # daemon -> the Program objects of its killed runs, for the logs
        self.broker = self.cloud = self.emu = self.hub = self.ostrel = self.tirrow = None
        self._stop = threading.Event()
        self.ending = threading.Event()  # set: run() sends nothing more and ends
        self.t0 = time.monotonic()
        self.fault_times = []  # (name, killed at, back at)
        self.fault_over = []   # monotonic times at which a fault and its recovery were over
        self.join_times = []   # seconds from announce to store of the joins no fault came near
        self.findings = []     # open faults the runs found, kept apart from what must hold
        self._reader = None
        self.programs = []     # every daemon run started
        # Rules: pairs of plugs, the target following its trigger (one rule for "on", one for
        # "off"), stored in the automation engine through the cloud's frame push. The engine,
        # the bridge and the indicator run when there are rules or `peers` is set.
        self.pairs = []
        for i in range(rules):
            trigger, target = self.plugs[2 * i], self.plugs[2 * i + 1]
            trigger.role, target.role, trigger.partner = "trigger", "target", target
            self.pairs.append((trigger, target))
        self.peers = peers or bool(rules)
        self.pushes = {}       # id of a rule frame pushed -> its answers
        self.probes = {}       # id of a question asked to see the engine reachable -> its answers
        self.fired = []        # trigger reports: dict(trigger, target, value, sent, fault, already)
        self.rule_road = []    # seconds from a trigger's report on the line to the target's frame
        self.rule_counts = {"fired once": 0, "lost in a fault": 0}
        self.engine = self.pemmis = self.plovix = None
        # The floor: probes from the cloud through a do-nothing chain of the same hops (hub, a
        # client, the broker, a subscriber, a pty) sent while the home runs, beside its road.
        self.floor_on = floor
        self.floor = None
        self.probes = {}       # probe id -> time sent (outside faults)
        self.arrivals = {}     # probe id -> time it reached the floor's pty
        self.floor_road = []

    # ---- set-up ----
    def seed(self):
        # The data disk is small, so the "fill disk" fault can fill it as a real one fills.
        from private_mounts import private_tmpfs
        private_tmpfs(DATA, size=DATA_SIZE)
        for d in (STORE, ZB_DATA, "/tmp/conf"):
            shutil.rmtree(d, ignore_errors=True)
        os.makedirs(STORE)
        os.makedirs(ZB_DATA)
        shutil.copytree(CONF, "/tmp/conf")
        # The device image's own tables list the home's models, as a gateway's image lists the
        # models it sells with: product ids and the (here empty) device-log upload rules.
        models = sorted({f["north_model"] for f in FAMILIES.values()})
        with open("/tmp/conf/model_to_pid.conf", "w") as f:
            json.dump({m: 100 + i for i, m in enumerate(models)}, f)
        with open("/tmp/conf/log_upload_table.conf", "w") as f:
            json.dump([{"models": models, "properties": [], "events": []}], f)
        # Door contacts tell their state only when their model is listed as one that does.
        with open("/tmp/conf/accessory_models.conf") as f:
            lists = json.load(f)
        lists.setdefault("magnet_status", []).append(FAMILIES["door"]["north_model"])
        with open("/tmp/conf/accessory_models.conf", "w") as f:
            json.dump(lists, f)
        # The image's type table names the models as ostrel tells them.
        with open("/tmp/conf/type_models_map.conf") as f:
            types = json.load(f)
        for fam in FAMILIES.values():
            if fam["north_model"] not in types.setdefault(fam["type"], []):
                types[fam["type"]].append(fam["north_model"])
        with open("/tmp/conf/type_models_map.conf", "w") as f:
            json.dump(types, f)
        seeded = [p for p in self.plugs if p not in self.live]
        with open(STORE + "device_properties.json", "w") as f:
            json.dump({"dev_list": json.dumps(sorted(p.did for p in seeded))}, f)
        entries = []
        for p in seeded:
            with open(STORE + p.did + ".json", "w") as f:
                json.dump({p.did + ".mac": p.did[5:], p.did + ".model": p.fam["north_model"], p.did + ".version": "1.2"}, f)
            entries.append({"mac": "0x%x" % p.mac, "shortId": "0x%04x" % p.short, "manuCode": "0x115f",
                            "model": p.fam["model"], "did": p.did, "devType": p.fam["dev_type"], "appVer": 3,
                            "hardVer": 1, "devID": p.fam["device_id"],
                            "status": 0, "model_ver": 3, "preLeave": 0, "preLevSiid": 0, "preLevPiid": 0})
            with open(os.path.join(ZB_DATA, "%x.data" % p.mac), "w") as f:
                json.dump({"attributeValue": []}, f)
            p.joined = True
        with open(os.path.join(ZB_DATA, "device.info"), "w") as f:
            json.dump({"devInfo": entries}, f)

    def start(self):
        self.seed()
        if self.peers:
            from board_standin import BoardStandIn
            from private_mounts import private_tmpfs
            private_tmpfs("/run")  # the bridge's pid file and lock
            # The stand-in's /dev keeps the terminals: the NXP line is a pseudo-terminal.
            import subprocess
            import tempfile
            keep = tempfile.mkdtemp(prefix="pts-")
            subprocess.run(["mount", "--bind", "/dev/pts", keep], check=True)
            BoardStandIn().start()
            os.mkdir("/dev/pts")
            subprocess.run(["mount", "--bind", keep, "/dev/pts"], check=True)
            subprocess.run(["umount", keep], check=True)
            os.rmdir(keep)
            os.symlink("pts/ptmx", "/dev/ptmx")
        self.broker = Broker(port=1883).start()
        self.cloud = CloudEmulator(shared=self.cloud_shared).start()
        # The cloud acknowledges what the gateway tells it, as the cloud client does.
        for method in ("props", "event.keepalive", "_sync.upLocalSceneRuningLog"):
            self.cloud.answer(method, {"result": "ok"})
        self.emu = self.make_coordinator()
        for p in self.plugs:
            if p.joined:
                self._add(p)
        if os.path.exists(HUB_SOCKET):
            os.unlink(HUB_SOCKET)
        self.hub = self.program("hovo_agent", *self.hub_args())
        assert wait_for(lambda: os.path.exists(HUB_SOCKET), timeout=5), self.hub.log()
        self.cloud.wait_connected(timeout=8)
        self._reader = threading.Thread(target=self._read_cloud, daemon=True)
        self._reader.start()
        self.ostrel = self.start_ostrel()
        self.tirrow = self.start_tirrow()
        if self.floor_on:
            self.start_floor()
        if self.peers:
            self.engine = self.start_engine()
            self.push_rules()
            self.pemmis = self.start_pemmis()
            self.plovix = self.start_plovix()
        self.fault = "start"
        assert self.converge() is not None, self.tirrow.log()[-3000:]
        self.fault = None
        return self

    def converge(self, within=30):
        """Seconds until a cloud write switches a plug (None: not within `within`, stretched by
        TIME_SCALE). The hub drops a
        cloud request whose method nobody registered yet, so a write may go unanswered while a
        daemon comes back: another plug is tried each second until one write goes through."""
        started = time.monotonic()
        tries = []
        while time.monotonic() < started + within * TIME_SCALE:
            with self.lock:
                done = [t for t in tries if self.requests[t]["answers"]]
            for t in done:
                r = self.requests[t]
                r["plug"].busy_until = time.monotonic() + 0.5
                if "result" in r["answers"][0][1]:
                    return r["answers"][0][0] - started
            tries = [t for t in tries if t not in done]
            last = self.requests[tries[-1]]["sent"] if tries else 0
            free = [p for p in self.plugs if p.joined and not p.role and p.fam["writable"]
                    and time.monotonic() >= p.busy_until]
            if time.monotonic() - last >= 1.0 and free:
                plug = self.rng.choice(free)
                plug.busy_until = time.monotonic() + 10
                tries.append(self.ask(plug, "write"))
            time.sleep(0.02)
        return None

    def program(self, *argv):
        """A daemon's run; stop() ends every run still alive, also one whose start failed."""
        prog = Program(*argv)
        self.programs.append(prog)
        return prog

    # ---- the coordinator family: a home on another one overrides these ----
    def make_coordinator(self):
        return CoordinatorEmulator()

    def announce(self, plug):
        # The announce's last byte set: a new device, which ostrel interviews.
        self.emu.announce(plug.dev, rejoin=1)

    def trigger_value(self, plug, seq):
        return struct.pack(">BHB", PRESS_SOURCE, plug.short, seq)

    def on_off_commands(self):
        """(time, short) of every On/Off command that reached the coordinator's line."""
        return [(f.at, struct.unpack(">H", f.payload[1:3])[0]) for f in self.emu.frames if f.type == ON_OFF_CMD]

    def line_resends(self):
        """The times of the On/Off frames that ostrel's link sent again. The link sends one queued
        message at a time and repeats it, byte for byte, while the coordinator's status for it is
        not in (a coordinator that answers late on a loaded machine, or not at all while it
        reboots), and says so ("NXP Uart Resent"); the next message goes out only after that
        status. A frame equal to the On/Off frame before it and written to the line before the
        coordinator's status for that one went out is that frame again. One written after the
        status is that frame again only where ostrel, starved, took the status late: such frames
        count as resent as far as ostrel's resends not yet accounted for reach, in order; past
        them they are further actions."""
        frames = [f for f in self.emu.frames if f.type == ON_OFF_CMD]
        sure, after_status = set(), []
        for before, f in zip(frames, frames[1:]):
            if f.payload != before.payload:
                continue
            if before.written_at_status is None or f.end <= before.written_at_status:
                sure.add(f.at)
            else:
                after_status.append(f.at)
        told = sum(p.log().count("NXP Uart Resent") for p in [self.ostrel] + self.restarts.get("ostrel", [])
                   if p is not None)
        return sure | set(after_status[:max(0, told - len(sure))])

    def reset_coordinator(self):
        # The chip reboots: the line is silent while it does, then it tells its network again.
        self.emu.auto_answer = False
        time.sleep(COORDINATOR_BOOT)
        self.emu.auto_answer = True
        self.emu.send_startup_info()

    def secrets(self):
        return [self.emu.network_key.hex()]

    def leave_mark(self):
        return None

    def sent_away(self, plug, mark):
        """True when ostrel told the device to leave since `mark` (leave_mark())."""
        return False

    def hub_args(self):
        return ["-l", str(self.hub_level)] if self.hub_level is not None else []

    def start_ostrel(self):
        conf = os.path.join(ZB_DATA, "..", "ostrel.conf")
        with open(conf, "w") as f:
            f.write("chip:jn5169\nnxp_uart:%s\ndataPath:%s/\n" % (self.emu.path, ZB_DATA))
            if self.ostrel_level is not None:
                f.write("logLevel:%s\n" % self.ostrel_level)
        subscribed = self.broker.log_text().count("zigbee/recv")
        seen = len(self.emu.frames)
        prog = self.program("ostrel", "-f", conf)
        assert wait_for(lambda: self.broker.log_text().count("zigbee/recv") > subscribed or not prog.running(),
                        timeout=10), prog.log()[-3000:]
        assert wait_for(lambda: any(f.type == 0x6FF3 for f in self.emu.frames[seen:]), timeout=10), \
            prog.log()[-3000:]
        return prog

    def start_tirrow(self):
        level = ["-l", str(self.tirrow_level)] if self.tirrow_level is not None else []
        prog = self.program("tirrow", "-c", "/tmp/conf/", "-s", STORE, *level)
        subscribed = self.broker.log_text().count("zigbee/send")
        assert wait_for(lambda: self.broker.log_text().count("zigbee/send") > subscribed or not prog.running(),
                        timeout=10), prog.log()[-3000:]
        assert prog.running(), prog.log()[-3000:]
        return prog

    def start_floor(self):
        import sys
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "gateway", "bench"))
        from road_latency import Floor
        if self.floor is not None:
            self.floor.close()
        self.floor = Floor()
        self.floor.arrived = self.arrivals  # kept over the chain's restarts

    def probe(self):
        with self.lock:
            probe = 900000000 + len(self.probes)
            self.probes[probe] = time.monotonic()
        try:
            self.cloud.send({"id": probe, "method": "road_floor_probe", "params": {"sid": "floor", "channel_0": "on"}})
        except (ConnectionError, OSError):
            pass

    # ---- the automation engine, the bridge and the indicator ----
    def start_engine(self):
        os.makedirs("/data/hovo", exist_ok=True)
        with open("/data/hovo/device.conf", "w") as f:
            f.write("did=%s\nmodel=velk.gateway.v3\n" % GATEWAY_DID)
        with open("/data/hovo/device.token", "w") as f:
            f.write("0123456789abcdef\n")
        # With its debug lines: the home waits for the engine's registration replies.
        prog = self.program("nubra-automation", "-d", ENGINE_DIR, *(["-D"] if self.debug_lines else []))
        assert wait_for(lambda: "Established connection with hovo_agent" in prog.log() or not prog.running(),
                        timeout=10), prog.log()[-3000:]
        self.wait_engine_reachable(prog)
        if self.pushes:
            self.wait_rule_devices(prog)  # a restart: the stored rules are back
        return prog

    def wait_engine_reachable(self, prog):
        """The engine's keys reach the hub on the engine's socket and the cloud's requests on the
        cloud's: the hub drops a request that comes before it took the key. The engine sent every
        key before it logged its connection, so once it answers a read-only question the hub holds
        them all."""
        def answered():
            with self.lock:
                req_id = self.next_id
                self.next_id += 1
                self.probes[req_id] = []
            self.cloud.send({"id": req_id, "method": "hoVO.get_nubra_local_auto_ver", "from": "cloud", "params": {}})
            return wait_for(lambda: self.probes[req_id], timeout=0.5)
        assert wait_for(answered, timeout=20), prog.log()[-3000:]

    def wait_rule_devices(self, prog):
        """The engine registers a rule's devices with tirrow: only then can a rule fire."""
        known = lambda did: "SiteLocalPort-%s: registration reply" % did in prog.log()
        assert wait_for(lambda: all(known(p.did) for pair in self.pairs for p in pair), timeout=20), \
            prog.log()[-3000:]

    def rule(self, trigger, target, value):
        return {"us_id": 0, "timestamp": 1700000000, "src": "app",
                "trigger": [{"src": "device", "did": trigger.did, "key": "prop.%s.channel_0" % RULE_MODEL,
                             "value": value}],
                "action_list": [{"id": 1, "type": 0, "payload": {
                    "did": target.did, "command": RULE_MODEL + ".set_device_prop", "value": {"channel_0": value}}}]}

    def push_rules(self):
        """Stores every rule through the cloud's frame push, two frames each, and waits until the
        engine took them all."""
        for n, (trigger, target) in enumerate(self.pairs):
            for k, value in enumerate(("on", "off")):
                us_id = FIRST_RULE + 2 * n + k
                rule = dict(self.rule(trigger, target, value), us_id=us_id)
                text = base64.urlsafe_b64encode(json.dumps(rule).encode()).decode().rstrip("=")
                half = len(text) // 2
                for i, data in enumerate((text[:half], text[half:])):
                    with self.lock:
                        req_id = self.next_id
                        self.next_id += 1
                        self.pushes[req_id] = []
                    self.cloud.send({"id": req_id, "method": "hoVO.send_scene_data_frame", "from": "cloud",
                                     "params": {"field": "scene.%d" % us_id, "ts": 100, "total": 2, "current": i,
                                                "data": data}})
                    assert wait_for(lambda: self.pushes[req_id], timeout=5), \
                        "rule frame %d unanswered: %s" % (req_id, self.engine.log()[-3000:])
                    assert self.pushes[req_id][0].get("result") == ["OK"], self.pushes[req_id]
        added = lambda: self.engine.log().count("has been added/updated.") >= 2 * len(self.pairs)
        assert wait_for(added, timeout=10), self.engine.log()[-3000:]
        self.wait_rule_devices(self.engine)

    def start_pemmis(self):
        prog = self.program("pemmis", GATEWAY_DID)
        assert wait_for(lambda: "register methods" in prog.log() or not prog.running(), timeout=10), \
            prog.log()[-3000:]
        assert prog.running(), prog.log()[-3000:]
        return prog

    def start_plovix(self):
        if os.path.exists("/tmp/plovix.pid"):
            os.unlink("/tmp/plovix.pid")  # what a supervisor clears after a kill -9
        debug = ["-d"] if self.debug_lines else []
        prog = self.program("ioctl_recorder", "/tmp/plovix-requests.txt", bin_path("plovix"), *debug, "-s")
        # Its connection is a debug line; at its default level its pid file says it got that far.
        up = (lambda: "connected with /tmp/hovo_agent.socket" in prog.log()) if debug else \
            (lambda: os.path.exists("/tmp/plovix.pid"))
        assert wait_for(lambda: up() or not prog.running(), timeout=10), prog.log()[-3000:]
        assert prog.running(), prog.log()[-3000:]
        return prog

    # ---- the cloud side ----
    def _read_cloud(self):
        while not self._stop.is_set():
            try:
                item = self.cloud.next(timeout=0.2)
            except TimeoutError:
                continue
            msg = item.obj
            now = time.monotonic()
            if not isinstance(msg, dict):
                continue
            with self.lock:
                if "id" in msg and ("result" in msg or "error" in msg) and msg["id"] in self.requests:
                    self.requests[msg["id"]]["answers"].append((now, msg))
                elif "id" in msg and ("result" in msg or "error" in msg) and msg["id"] in self.pushes:
                    self.pushes[msg["id"]].append(msg)
                elif "id" in msg and ("result" in msg or "error" in msg) and msg["id"] in self.probes:
                    self.probes[msg["id"]].append(msg)
                elif msg.get("method") == "props" and "channel_0" in msg.get("params", {}):
                    self._take_props(msg.get("sid"), msg["params"]["channel_0"], now)
                elif msg.get("method") in EVENTS:
                    self._take_props(msg.get("sid"), EVENTS[msg["method"]], now)
                else:
                    method = msg.get("method", "?")
                    self.other[method] = self.other.get(method, 0) + 1
                    if method == "?" and len(self.odd) < 5:
                        self.odd.append((now, item.raw))  # kept whole: what the hub sent unasked

    def _take_props(self, did, value, now):
        """A device's state told to the cloud: a props, or a sensor's event."""
        self.got_props.setdefault(did, []).append((now, value))
        if did in self.by_did and not self.fault:
            self.by_did[did].stale = False
        queue = self.expected.get(did, [])
        # A props answers the newest report of its value not yet answered: an older one left
        # over was lost in a fault, or not worth telling (see check), or lost.
        pick = next((i for i in range(len(queue) - 1, -1, -1) if queue[i]["value"] == value), None)
        if pick is not None:
            if not queue[pick]["fault"]:
                self.report_road.append(now - queue[pick]["sent"])
            # tirrow tells states in the order it learns them: an older report still waiting now
            # never will be told (lost, or not a change), and a state told again later (read back
            # after a restart) must not be taken for its answer.
            self.superseded.setdefault(did, []).extend(queue[:pick])
            del queue[:pick + 1]
            return
        # A restarted tirrow tells the cloud the states it reads back from the devices.
        plug = self.by_did.get(did)
        if self.restarted_at and now - self.restarted_at < RESYNC_WINDOW and plug is not None \
                and value in self.states_since(plug, now - RESYNC_LAG):
            self.resync += 1
            return
        # A device joined again after a fault cut its join (tirrow could not store it) is told
        # afresh: its state, read at the join, may reach the cloud once more.
        if plug is not None and plug.rejoined_at and 0 <= now - plug.rejoined_at < RESYNC_WINDOW * TIME_SCALE \
                and value in self.states_since(plug, plug.rejoined_at - RESYNC_LAG):
            self.resync += 1
            return
        self.stray.append((did, value, now))

    def states_since(self, plug, since):
        """The states the plug has held from `since` on, from its state reports on the line."""
        cluster, attr, _ = plug.fam["attr"]
        name = lambda value: plug.fam["states"][value != b"\x00"]
        with self.emu._lock:
            reports = [r for r in self.emu.reports if r[1] == plug.short and r[2:4] == (cluster, attr)]
        held = {name(plug.dev.attributes[(cluster, attr)][1])}
        before = [r for r in reports if r[0] < since]
        if before:
            held.add(name(before[-1][4]))
        held.update(name(r[4]) for r in reports if r[0] >= since)
        return held

    def family_counts(self):
        """Per family: devices, state reports on the line, states told to the cloud."""
        out = {}
        with self.emu._lock:
            reports = list(self.emu.reports)
        for fam in sorted({p.family for p in self.plugs}):
            members = [p for p in self.plugs if p.family == fam]
            shorts = {p.short for p in members}
            where = FAMILIES[fam]["attr"][:2]
            out[fam] = (len(members), sum(1 for r in reports if r[1] in shorts and r[2:4] == where),
                        sum(len(self.got_props.get(p.did, [])) for p in members))
        return out

    def _expect(self, plug, value):
        self.expected.setdefault(plug.did, []).append({"value": value, "sent": time.monotonic(),
                                                        "fault": self.fault})

    def ask(self, plug, kind):
        with self.lock:
            req_id = self.next_id
            self.next_id += 1
            if kind == "write":
                value = "off" if plug.dev.on else "on"
                msg = {"id": req_id, "method": "set_device_prop", "params": {"sid": plug.did, "channel_0": value}}
            else:
                value = "on" if plug.dev.on else "off"
                msg = {"id": req_id, "method": "get_device_prop", "params": [plug.did, "channel_0"]}
            self.requests[req_id] = {"kind": kind, "plug": plug, "value": value, "sent": time.monotonic(),
                                     "answers": [], "fault": self.fault, "stale": plug.stale}
            if kind == "write":
                self._expect(plug, value)
        try:
            self.cloud.send(msg)
        except (ConnectionError, OSError):
            self.requests[req_id]["unsent"] = True  # the hub is down: nothing to answer
        return req_id

    def wait_answer(self, req_id, timeout):
        return wait_for(lambda: self.requests[req_id]["answers"], timeout=timeout, interval=0.01)

    # ---- devices ----
    def _add(self, plug):
        plug.dev = self.emu.add_device(plug.short, plug.mac, model=plug.fam["model"])
        plug.dev.device_id = plug.fam["device_id"]
        cluster, attr, dtype = plug.fam["attr"]
        if (cluster, attr) not in plug.dev.attributes:
            plug.dev.attributes[(cluster, attr)] = (dtype, b"\x00")
            plug.dev.in_clusters.append(cluster)
        if plug.fam["writable"]:
            # After each change the plug also reports its trigger word (what changed it): the word
            # makes ostrel tell the change north as a report rather than as the write's echo.
            plug.dev.trigger_source = WRITE_SOURCE

    def press(self, plug):
        """The plug switched by hand (a door opened or closed, motion seen): its new state and,
        from a plug or a switch, the trigger word reported on the line."""
        cluster, attr, dtype = plug.fam["attr"]
        state = 1 if plug.family == "motion" else 0 if plug.dev.attributes[(cluster, attr)][1] != b"\x00" else 1
        with self.lock:
            if self.fault:
                # Its report may be lost: tirrow's copy may keep the old state until the next.
                plug.stale = True
            plug.dev.attributes[(cluster, attr)] = (dtype, bytes((state,)))
            self._expect(plug, plug.fam["states"][state])
            target = plug.partner
            if target is not None:
                value = "on" if state else "off"
                # The target already in that state (its last action lost in a fault) may be
                # written again or left alone: either is right.
                self.fired.append({"trigger": plug, "target": target, "value": value, "sent": time.monotonic(),
                                   "fault": self.fault, "already": target.dev.on == bool(state)})
                self._expect(target, value)
        seq = self.emu.report(plug.dev, cluster, attr)
        if plug.fam["writable"]:
            plug.dev.attributes[(0x0006, 0x00F5)] = (0x23, self.trigger_value(plug, seq))
            self.emu.report(plug.dev, 0x0006, 0x00F5)

    def join(self, plug, tries=3, sent_away=6):
        """The real join: announce, ostrel's interview, the join north to tirrow and its store. A
        device whose join a fault may have cut (ostrel died during the interview, the disk was
        full, the coordinator reset, during the join or just before it) announces itself again
        once the fault is over and it has waited three times as long as the slowest join no fault
        came near, as does one that ostrel sent away (it takes one device at a time, and may still
        be finishing the last one's join) a second later. A join that no fault came near is
        waited for, stretched."""
        self._add(plug)
        start = time.monotonic()
        first = True
        while tries > 0:
            mark = self.leave_mark()
            announced = time.monotonic()
            if not first:
                plug.rejoined_at = announced
            first = False
            self.announce(plug)
            joined = lambda: plug.did in self.dev_list() and plug.did in self.zb_devices()
            away = lambda: self.sent_away(plug, mark)

            def faults_near():
                return [over for over in self.fault_over if over > announced - IN_FLIGHT * TIME_SCALE]

            def cut():
                near = faults_near()
                if self.fault is not None or not near or not self.join_times:
                    return False
                return time.monotonic() - max(near[-1], announced) > 3 * max(self.join_times)
            wait_for(lambda: joined() or away() or cut(), timeout=20)
            if joined():
                if self.fault is None and not faults_near():
                    self.join_times.append(time.monotonic() - announced)
                self.joins.append((plug.did, time.monotonic() - start))
                plug.joined = True
                return True
            if away() and sent_away > 0:
                sent_away -= 1
                time.sleep(1.0)
            else:
                tries -= 1
        return False

    # ---- stored files ----
    def dev_list(self):
        try:
            with open(STORE + "device_properties.json") as f:
                return json.loads(json.load(f).get("dev_list", "[]"))
        except (OSError, ValueError):
            return []

    def zb_devices(self):
        try:
            with open(os.path.join(ZB_DATA, "device.info")) as f:
                return [e["did"] for e in json.load(f)["devInfo"]]
        except (OSError, ValueError, KeyError):
            return []

    # ---- faults ----
    def inflict(self, what):
        """A fault and the recovery a supervisor would make: "kill ostrel", "kill tirrow" or
        "kill hub" (kill -9 and a restart), "restart broker". Returns the seconds from the daemon's
        return until a cloud write switches a plug again (None: not within 30 s)."""
        self.fault = what
        began = time.monotonic()
        since = began - IN_FLIGHT * TIME_SCALE
        commands = self.on_off_commands()
        with self.lock:
            # What was under way when the fault struck may be lost with it; what had arrived keeps
            # its own count.
            for did, queue in self.expected.items():
                for e in queue:  # reports not yet told
                    if e["sent"] > since:
                        e["fault"] = what
                        if did in self.by_did:
                            # Its report may be lost with the fault: tirrow may keep the old state.
                            self.by_did[did].stale = True
            for r in self.requests.values():
                # One sent during the start or an earlier fault keeps that one: whether it may go
                # unanswered depends on which (the hub drops a method nobody registered yet).
                if r["sent"] > since and not r["answers"] and not r["fault"]:
                    r["fault"] = what
            for r in self.fired:
                if r["sent"] > since and not any(at >= r["sent"] and short == r["target"].short
                                                 for at, short in commands):
                    r["fault"] = what
        if what == "restart broker":
            self.broker.restart()
            if self.floor is not None:
                self.start_floor()
        elif what == "reset coordinator":
            self.reset_coordinator()
        elif what == "fill disk":
            fill_disk()
            time.sleep(self.disk_full_for)
            os.unlink(FILLER)
        else:
            name = what.split()[-1]
            attr = {"hub": "hub", "ostrel": "ostrel", "tirrow": "tirrow", "automation": "engine",
                    "pemmis": "pemmis", "plovix": "plovix"}[name]
            prog = getattr(self, attr)
            if name == "tirrow":
                self.restarted_at = began
            links = self.cloud.connections
            os.kill(prog.pid, signal.SIGKILL)
            prog.proc.wait()
            self.restarts.setdefault(name, []).append(prog)
            if name == "hub":
                self.hub = self.program("hovo_agent", *self.hub_args())
                self.cloud.wait_connected(timeout=10, count=links + 1)
                if self.floor is not None:
                    assert wait_for(lambda: os.path.exists(HUB_SOCKET), timeout=5)
                    self.start_floor()
            else:
                setattr(self, attr, getattr(self, "start_" + attr)())
        back = time.monotonic()
        converged = self.converge()
        if converged is not None:
            time.sleep(SETTLE)
        self.faults_done.append((what, converged))
        self.fault_times.append((what, began - self.t0, back - self.t0))
        self.fault_over.append(time.monotonic())
        self.fault = None
        return converged

    def disk_free(self):
        st = os.statvfs(DATA)
        return st.f_bavail * st.f_frsize

    # ---- the run ----
    def run(self, seconds, faults=()):
        faults = sorted(faults)
        self.t0 = time.monotonic()
        joiner = threading.Thread(target=lambda: [self.join(p) for p in self.live], daemon=True)
        joiner.start()
        start = time.monotonic()
        next_ask = start
        next_probe = start + 1.0
        next_press = {p.did: start + self.rng.uniform(*self.report_every) for p in self.plugs}
        fault_thread = None
        while time.monotonic() - start < seconds or (fault_thread and fault_thread.is_alive()):
            now = time.monotonic()
            if self.ending.is_set():  # asked to end early: the run is as long as it has been
                seconds = min(seconds, now - start)
            if faults and now - start >= faults[0][0] and not (fault_thread and fault_thread.is_alive()):
                _, what = faults.pop(0)
                fault_thread = threading.Thread(target=self.inflict, args=(what,), daemon=True)
                fault_thread.start()
            ready = [p for p in self.plugs if p.joined and now >= p.busy_until and p.role != "target"]
            askable = [p for p in ready if not p.role and p.fam["writable"]]
            if now >= next_ask and askable and now - start < seconds:
                plug = self.rng.choice(askable)
                plug.busy_until = now + REQUEST_TIMEOUT  # until answered
                req_id = self.ask(plug, self.rng.choice(("write", "read")))
                self.requests[req_id]["free_plug"] = True
                next_ask = now + self.rng.expovariate(self.rate)
            if self.floor is not None and now >= next_probe and not self.fault and now - start < seconds:
                self.probe()
                next_probe = now + self.rng.uniform(0.75, 1.25)
            for p in ready:
                if now >= next_press[p.did] and now >= p.busy_until and now - start < seconds:
                    p.busy_until = now + 1.0
                    self.press(p)
                    next_press[p.did] = now + self.rng.uniform(*self.report_every)
            with self.lock:
                for r in self.requests.values():
                    if r.get("free_plug") and r["answers"]:
                        r["plug"].busy_until = r["answers"][0][0] + 0.3
                        r["free_plug"] = False
            time.sleep(0.01)
        # On a slow machine the live joins may outlast the run: each is bounded by its own scaled waits.
        joiner.join(60 * TIME_SCALE)
        # Let the last answers and reports arrive: those that must, stretched; a request that may
        # go unanswered (see check) has an answer, if any, by tirrow's own write time-out.
        wait_for(lambda: all(r["answers"] for r in self.requests.values() if not self.may_go_unanswered(r)),
                 timeout=10)
        wait_for(lambda: all(r["answers"] for r in self.requests.values()), timeout=plain_time(REQUEST_TIMEOUT))
        wait_for(lambda: not self.lost_reports(), timeout=5)
        time.sleep(1.0)  # a doubled answer or report would come now
        self._road_times()
        self._rule_times()
        with self.lock:
            self.floor_road = [self.arrivals[i] - t for i, t in self.probes.items() if i in self.arrivals]

    def _road_times(self):
        """A write's frame on the line: the first On/Off frame to its plug after it was sent."""
        commands = self.on_off_commands()
        for r in self.requests.values():
            if r["kind"] != "write" or r["fault"]:
                continue
            for at, short in commands:
                if at >= r["sent"] and short == r["plug"].short:
                    self.road.append(at - r["sent"])
                    break

    def _rule_times(self):
        """Each trigger's report owns the target's On/Off frames until the trigger's next report; a
        frame ostrel's link sent again is the same action."""
        commands = self.on_off_commands()
        again = self.line_resends()
        self.rule_problems = []
        for trigger, target in self.pairs:
            reports = [r for r in self.fired if r["trigger"] is trigger]
            for i, r in enumerate(reports):
                end = reports[i + 1]["sent"] if i + 1 < len(reports) else float("inf")
                frames = [at for at, short in commands if short == target.short and r["sent"] <= at < end]
                resent = [at for at in frames[1:] if at in again]
                if resent:
                    self.rule_counts["frame resent by the link"] = self.rule_counts.get("frame resent by the link", 0) + len(resent)
                    frames = [at for at in frames if at not in resent]
                if len(frames) == 1 and not r["fault"]:
                    self.rule_road.append(frames[0] - r["sent"])
                if len(frames) == 1:
                    self.rule_counts["fired once"] += 1
                elif not frames and (r["fault"] or r["already"]):
                    self.rule_counts["lost in a fault"] += 1
                elif frames and r["fault"]:
                    # The action's command sent again while the line was silent (a coordinator
                    # reboot): one run of the rule, its frame repeated.
                    self.rule_counts["frame repeated in a fault"] = self.rule_counts.get("frame repeated in a fault", 0) + 1
                else:
                    self.rule_problems.append("the rule %s=%s -> %s at %.1f s acted %d times"
                                              % (trigger.did, r["value"], target.did, r["sent"] - self.t0,
                                                 len(frames)))

    # ---- the verdict ----
    @staticmethod
    def may_go_unanswered(r):
        """Nobody registered the request's method yet (the hub drops it, as it should), or the hub
        died with the request or never got it."""
        return r["fault"] in ("start", "kill tirrow", "kill hub") or r.get("unsent")

    def lost_reports(self):
        """did -> the reports outside faults that have not reached the cloud (none: left out)."""
        lost = {}
        with self.lock:
            for did in set(self.expected) | set(self.superseded):
                queue = self.superseded.get(did, []) + self.expected.get(did, [])
                told = self.got_props.get(did, [])
                # tirrow tells the cloud changes only: a report of the state the cloud was last
                # told (its change back was lost in a fault) rightly stays home.
                def told_before(t):
                    before = [v for at, v in told if at < t]
                    return before[-1] if before else None
                missing = [e for e in queue if not e["fault"] and told_before(e["sent"]) != e["value"]]
                if missing:
                    lost[did] = missing
        return lost

    def check(self):
        """What must hold; what was seen but is still open goes to `findings`."""
        problems = []
        self.findings = []
        for req_id, r in sorted(self.requests.items()):
            answers = [a for _, a in r["answers"]]
            if not answers and self.may_go_unanswered(r):
                continue
            if len(answers) != 1:
                problems.append("request %d (%s %s) answered %d times: %s" % (req_id, r["kind"], r["plug"].did,
                                                                            len(answers), answers))
                continue
            a = answers[0]
            if r["kind"] == "write":
                right = {"id": req_id, "code": 0, "result": ["ok"]}
            else:
                right = {"id": req_id, "code": 0, "result": [r["value"]]}
            if r["kind"] == "read" and r["fault"] and a.get("code") == 0 and a.get("result") in (["on"], ["off"]):
                # tirrow answers a read from its store, which a kill -9 leaves as of its last flush
                # until its start-up reads come back.
                continue
            if r["kind"] == "read" and r["stale"] and a.get("code") == 0 and a != right:
                self.findings.append("read %d of %s at %.1f s answered %s: the plug was switched during a fault "
                                     "and tirrow has had no report of it since"
                                     % (req_id, r["plug"].did, r["sent"] - self.t0, a.get("result")))
                continue
            if a != right and not (r["fault"] and a == {"id": req_id, "error": TIMEOUT_ERROR}):
                problems.append("request %d (%s %s at %.1f s) answered %s, not %s"
                                % (req_id, r["kind"], r["plug"].did, r["sent"] - self.t0, a, right))
        for did, lost in self.lost_reports().items():
            if lost:
                problems.append("%d report(s) of %s never reached the cloud: %s; its props: %s"
                                % (len(lost), did, ["%s at %.1f s" % (e["value"], e["sent"] - self.t0) for e in lost],
                                   ["%s at %.1f s" % (v, t - self.t0) for t, v in self.got_props.get(did, [])]))
        for did, value, at in self.stray:
            if self.restarted_at and 0 <= at - self.restarted_at < RESYNC_WINDOW:
                self.findings.append("props %s=%s at %.1f s, as tirrow came back, differs from the plug's state"
                                     % (did, value, at - self.t0))
                continue
            problems.append("props %s=%s reached the cloud unasked or twice at %.1f s" % (did, value, at - self.t0))
        if self.other.get("?"):
            # An answer with an id the cloud never used: a request was taken for something else.
            problems.append("%d answer(s) to no request reached the cloud, the first: %s"
                            % (self.other["?"], [raw[:200] for _, raw in self.odd]))
        for name, converged in self.faults_done:
            if converged is None:
                problems.append("no write went through within %.0f s after the fault %r" % (30 * TIME_SCALE, name))
        for p in self.live:
            if not p.joined:
                problems.append("%s never joined" % p.did)
        problems += getattr(self, "rule_problems", [])
        for prog in (self.engine, self.pemmis, self.plovix):
            if prog is not None and not prog.running():
                problems.append("%s is not running: %s" % (os.path.basename(prog.argv[0]), prog.log()[-500:]))
        problems += self.check_files()
        problems += self.check_secrets()
        return problems

    def check_files(self):
        problems = []
        for top in (STORE, ZB_DATA):
            for name in os.listdir(top):
                path = os.path.join(top, name)
                if not os.path.isfile(path) or not name.endswith((".json", ".info", ".data")):
                    continue
                try:
                    with open(path) as f:
                        json.load(f)
                except (OSError, ValueError) as e:
                    problems.append("stored file %s is damaged: %s" % (path, e))
        joined = {p.did for p in self.plugs if p.joined}
        for where, listed in (("tirrow's device list", self.dev_list()), ("ostrel's device.info", self.zb_devices())):
            missing = joined - set(listed)
            if missing:
                problems.append("%s lost %s" % (where, sorted(missing)))
        return problems

    def logs(self):
        progs = [self.hub, self.ostrel, self.tirrow, self.engine, self.pemmis, self.plovix]
        progs += [p for runs in self.restarts.values() for p in runs]
        # The indicator runs under the ioctl recorder, which keeps its process id.
        name = lambda p: "plovix" if p.argv[0].endswith("ioctl_recorder") else p.argv[0]
        return [(name(p), p.log()) for p in progs if p is not None]

    def save_logs(self, where):
        os.makedirs(where, exist_ok=True)
        runs = {}
        for name, text in self.logs() + [("mosquitto", self.broker.log_text())]:
            name = os.path.basename(name)
            runs[name] = runs.get(name, 0) + 1
            with open(os.path.join(where, "%s-%d.log" % (name, runs[name])), "w") as f:
                f.write(text)

    def check_secrets(self):
        problems = []
        for name, text in self.logs():
            low = text.lower().replace(" ", "")
            if any(key in low for key in self.secrets()):
                problems.append("%s logged the network key" % os.path.basename(name))
        return problems

    def summary(self):
        def ms(values):
            if not values:
                return "-"
            return "p50 %.1f p99 %.1f max %.1f ms (%d)" % (percentile(values, 50) * 1e3, percentile(values, 99) * 1e3,
                                                         max(values) * 1e3, len(values))
        lines = [
            "requests %d, answers %d" % (len(self.requests), sum(len(r["answers"]) for r in self.requests.values())),
            "state reports %d, props and sensor events %d (%d of them states read back after a restart)"
            % (sum(c[1] for c in self.family_counts().values()),
               sum(len(v) for v in self.got_props.values()), self.resync),
            "per family (devices, state reports on the line, states told to the cloud): %s"
            % ", ".join("%s %d/%d/%d" % ((f,) + c) for f, c in self.family_counts().items()),
            "cloud write -> frame on the line: " + ms(self.road),
            "report on the line -> props at the cloud: " + ms(self.report_road),
            "rule trigger on the line -> action frame: " + ms(self.rule_road),
        ]
        if self.floor is not None:
            lines.append("floor (cloud -> do-nothing chain of the same hops -> pty): %s, %d of %d probes arrived"
                         % (ms(self.floor_road), len(self.floor_road), len(self.probes)))
            if self.floor_road and self.road:
                lines.append("cloud write -> frame at p99: %.1fx the floor's p99"
                             % (percentile(self.road, 99) / percentile(self.floor_road, 99)))
        lines += [
            "rules: %d trigger reports, %s" % (len(self.fired), self.rule_counts),
            "joins: " + ", ".join("%.1f s" % t for _, t in self.joins),
            "faults: " + ", ".join("%s converged in %s" % (n, "%.1f s" % c if c is not None else "never")
                                   for n, c in self.faults_done),
            "other messages to the cloud: %s" % self.other,
            "fault windows (began, daemon back): %s" % ["%s %.1f-%.1f s" % f for f in self.fault_times],
            "unanswered: %s"
            % ["%d %s at %.1f s (%s)" % (i, r["kind"], r["sent"] - self.t0, "unsent" if r.get("unsent") else r["fault"])
               for i, r in sorted(self.requests.items()) if not r["answers"]][:20],
        ] + ["open: " + f for f in self.findings] + [
            "message without a method at %.1f s: %s" % (t - self.t0, raw[:300]) for t, raw in self.odd]
        for name, text in self.logs():
            lines.append("log %s: %d bytes" % (os.path.basename(name), len(text)))
        return "\n".join(lines)

    def stop(self):
        self._stop.set()
        if self.floor is not None:
            self.floor.close()
        for prog in reversed(self.programs):
            if prog.running():
                prog.stop()
        for path in (OSTREL_PID,):
            if os.path.exists(path):
                os.unlink(path)
        if self.emu is not None:
            self.emu.close()
        if self.cloud is not None:
            self.cloud.stop()
        if self.broker is not None:
            self.broker.stop()


def peers_built():
    """The automation engine, the bridge and the indicator (with its ioctl recorder) are built: a
    home then runs them and its rules (a build of some programs only runs without)."""
    return all(os.path.exists(bin_path(n)) for n in ("nubra-automation", "pemmis", "plovix", "ioctl_recorder"))


def live_through(home, seconds, faults):
    """A CI home run of `seconds` with `faults` (seconds from the start, what) inflicted in turn;
    fails on any problem the home's counts find, on a fault not done, on ostrel or tirrow not
    running at the end, or on a sanitizer report in any log. Returns the home, stopped; a start
    that fails stops what it had started too."""
    try:
        home.start()
        home.run(seconds, faults=faults)
        problems = home.check()
        print(home.summary())
        assert not problems, "\n".join(problems[:30]) + "\n" + home.summary()
        assert len(home.faults_done) == len(faults)
        for prog in (home.ostrel, home.tirrow):
            assert prog.running(), prog.log()[-3000:]
    finally:
        home.stop()
    for name, text in home.logs():
        assert "Sanitizer" not in text and "runtime error" not in text, (name, text[-3000:])
    return home


def live_through_two_kills(home):
    """The CI home run of the kills: a minute with ostrel and then tirrow killed with SIGKILL and
    started again."""
    return live_through(home, 60, [(20, "kill ostrel"), (40, "kill tirrow")])


def fill_disk():
    """Writes FILLER until the data disk has no block left."""
    from private_mounts import FullDisk
    FullDisk(DATA, os.path.basename(FILLER)).fill()


def memory(pid):
    """RSS, PSS and private dirty (kB) and CPU seconds (user + system) of a process."""
    out = {}
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in ("Rss", "Pss", "Private_Dirty"):
                    out[key] = int(rest.split()[0])
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        out["cpu"] = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        pass
    return out


FAULTS = {"ostrel": "kill ostrel", "tirrow": "kill tirrow", "hub": "kill hub", "broker": "restart broker",
          "coordinator": "reset coordinator", "disk": "fill disk", "automation": "kill automation",
          "pemmis": "kill pemmis", "plovix": "kill plovix"}


def main():
    import argparse
    ap = argparse.ArgumentParser(description="Runs the NXP home for a set time and prints its figures.")
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--devices", type=int, default=32)
    ap.add_argument("--live-joins", type=int, default=4)
    ap.add_argument("--rate", type=float, default=4.0, help="cloud requests a second")
    ap.add_argument("--ostrel-level", default="info", help="ostrel's logLevel (a gateway runs it at error)")
    ap.add_argument("--tirrow-level", type=int, default=5, help="tirrow's -l")
    ap.add_argument("--fault", action="append", default=[], metavar="SECONDS:WHAT",
                    help="at that second: ostrel, tirrow, hub, automation, pemmis or plovix killed with "
                         "SIGKILL and restarted, "
                         "broker restarted, coordinator reset, or disk (the data disk) full for "
                         "--disk-full seconds (repeatable)")
    ap.add_argument("--family", choices=("nxp", "silabs"), default="nxp",
                    help="the coordinator: the NXP serial-line emulator or the Silicon Labs host emulator")
    ap.add_argument("--rules", type=int, default=0,
                    help="pairs of plugs joined by two rules each in the automation engine (which then "
                         "runs, with the bridge and the indicator)")
    ap.add_argument("--floor", action="store_true",
                    help="probes through a do-nothing chain of the same hops beside the road (its floor)")
    ap.add_argument("--peers", action="store_true", help="the engine, the bridge and the indicator without rules")
    ap.add_argument("--mix", default="plug",
                    help="device families in turn, comma-separated: plug, switch, door, motion "
                         "(the rules' pairs are plugs)")
    ap.add_argument("--first-id", type=int, default=1, help="id of the cloud's first request")
    ap.add_argument("--disk-full", type=float, default=60.0, help="seconds the data disk stays full")
    ap.add_argument("--logs", metavar="DIR", help="copy every daemon's log and the broker's there at the end")
    args = ap.parse_args()
    from private_mounts import private_tmpfs
    private_tmpfs("/var")
    if args.family == "silabs":
        from home.silabs_home import SilabsHome as Home
    else:
        Home = NxpHome
    home = Home(devices=args.devices, live_joins=args.live_joins, rate=args.rate,
                   ostrel_level=args.ostrel_level, tirrow_level=args.tirrow_level, disk_full_for=args.disk_full,
                   first_id=args.first_id, rules=args.rules, peers=args.peers, floor=args.floor,
                   mix=tuple(args.mix.split(",")))
    try:
        home.start()
        daemons = lambda: {n: p for n, p in (("hovo_agent", home.hub), ("ostrel", home.ostrel),
                                             ("tirrow", home.tirrow), ("nubra-automation", home.engine),
                                             ("pemmis", home.pemmis), ("plovix", home.plovix)) if p is not None}
        before = {n: memory(p.pid) for n, p in daemons().items()}
        started = time.monotonic()
        faults = [(float(f.split(":")[0]), FAULTS[f.split(":")[1]]) for f in args.fault]
        home.run(args.seconds, faults=faults)
        minutes = (time.monotonic() - started) / 60
        after = {n: memory(p.pid) for n, p in daemons().items()}
        problems = home.check()
        print(home.summary())
        logs = {}
        for name, text in home.logs():
            logs[os.path.basename(name)] = logs.get(os.path.basename(name), 0) + len(text)
        print("%-16s %21s %21s %21s %9s %12s" % ("daemon", "RSS kB start/end", "PSS kB start/end",
                                                "priv dirty start/end", "CPU s", "log B/min"))
        for name in before:
            b, a = before[name], after[name]
            print("%-16s %10s/%-10s %10s/%-10s %10s/%-10s %9s %12d" % (
                name, b.get("Rss"), a.get("Rss"), b.get("Pss"), a.get("Pss"), b.get("Private_Dirty"),
                a.get("Private_Dirty"), a.get("cpu"), logs.get(name, 0) / max(minutes, 1e-9)))
        print("(a restarted daemon's figures at the start are those of its first run)")
        for p in problems:
            print("PROBLEM " + p)
        if args.logs:
            home.save_logs(args.logs)
        return 1 if problems else 0
    finally:
        home.stop()


if __name__ == "__main__":
    raise SystemExit(main())
