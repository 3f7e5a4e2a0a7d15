"""The same home on a Silicon Labs coordinator: ostrel (chip:efr32mg) reaches the devices through
the host emulator on the local broker instead of the NXP serial line. Everything the home counts
and checks is NxpHome's; only the coordinator family differs:

    home = SilabsHome(devices=32, live_joins=4).start()

A device joins through the host's "devicejoined" and ostrel's interview over the host's ZDO and
ZCL commands; a cloud write's road ends at the On/Off command list the host receives.
"""
import os
import threading

import paho.mqtt.client as paho

from home.nxp_home import MODEL, PRESS_SOURCE, ZB_DATA, NxpHome
from program import wait_for
from silabs_host_emulator import HostEmulator, trigger_word

EUI = 0x000B57FFFE123456


class SilabsHome(NxpHome):
    def make_coordinator(self):
        return HostEmulator(eui=EUI)

    def announce(self, plug):
        self.emu.join(plug.dev)

    def trigger_value(self, plug, seq):
        return trigger_word(PRESS_SOURCE, plug.short, seq)

    def on_off_commands(self):
        out = []
        with self.emu.cond:
            lists = list(zip(self.emu.list_times, self.emu.lists))
        for at, entries in lists:
            texts = [text for _, text in entries]
            if any(t.startswith("zcl on-off ") for t in texts):
                out += [(at, int(t.split()[1], 16)) for t in texts if t.startswith("send 0x")]
        return out

    def line_resends(self):
        return set()  # ostrel's NXP link, which repeats a frame, is not on this road

    def leave_mark(self):
        with self.emu.cond:
            return len(self.emu.lists)

    def sent_away(self, plug, mark):
        with self.emu.cond:
            lists = self.emu.lists[mark:]
        return any(text.startswith("zdo leave 0x%04x " % plug.short) for entries in lists for _, text in entries)

    def reset_coordinator(self):
        raise NotImplementedError("the Silicon Labs home has no coordinator reset yet")

    def secrets(self):
        return []  # the host keeps the network key to itself

    def start_ostrel(self):
        conf = os.path.join(ZB_DATA, "..", "ostrel.conf")
        with open(conf, "w") as f:
            f.write("chip:efr32mg\ndataPath:%s/\nlogLevel:%s\n" % (ZB_DATA, self.ostrel_level))
        # The host's heartbeat tells ostrel where the coordinator is; ostrel then tells north the
        # coordinator's address (8.0.2095), seen here on the broker (its log lines are debug).
        eui = "%016x" % EUI
        told = threading.Event()
        subscribed_watch = threading.Event()
        watch = paho.Client(client_id="home-coordinator-watch")
        watch.on_subscribe = lambda *a: subscribed_watch.set()
        watch.on_message = lambda _c, _u, m: told.set() if b'"8.0.2095","value":"%s"' % eui.encode() in m.payload \
            else None
        watch.connect("127.0.0.1", 1883)
        watch.loop_start()
        try:
            watch.subscribe("zigbee/send", 0)
            assert subscribed_watch.wait(5), "no subscription acknowledgement from the broker"
            subscribed = self.broker.log_text().count("gw/+/Ping")
            prog = self.program("ostrel", "-f", conf)
            assert wait_for(lambda: self.broker.log_text().count("gw/+/Ping") > subscribed or not prog.running(),
                            timeout=10), prog.log()[-3000:]
            assert wait_for(lambda: self._heartbeat() and (told.is_set() or "set coordinator addr:" in prog.log()),
                            timeout=10, interval=0.5), prog.log()[-3000:]
        finally:
            watch.loop_stop()
            watch.disconnect()
        return prog

    def _heartbeat(self):
        self.emu.heartbeat()
        return True
