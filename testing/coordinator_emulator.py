#!/usr/bin/python3
"""Emulator of an NXP coordinator running control-bridge firmware, on a pty pair.

The controller opens the pty's slave side (its path is `emulator.path`, which goes into the
controller's `nxp_uart` setting); the emulator reads and writes the master side. It is written
from the frame layout of the control-bridge serial line alone and shares nothing with the
controller's code:

    0x01 | type (2, big-endian) | length N (2) | checksum | payload (N) | [0x04 seq] | 0x03

checksum = XOR of the type, length, payload and sequence bytes; every field byte below 0x10 is
sent as 0x02 followed by the byte XOR 0x10.

What it does:
  * records every frame the controller sends (`frames`, `wait_frame`, `wait_frames`);
  * answers each command with a status frame 0x8000 (status, 0, type, ZCL sequence number);
    `status_for[type]` changes the status, `withhold` (a set of types) suppresses the answer,
    `answer_with_9f96` answers with 0x9F96 instead;
  * answers the version request (0x8010), the network parameter request (0x801A) and the
    start-network request (0x8024); with `formed = False` it has no network yet and answers a
    permit-join request (0x0049) with status 0x80 until the start-network request arrives;
  * plays simple devices (`add_device`): a plug with an On/Off cluster answers on/off commands
    with a default response and an attribute report, read attribute requests (0x8100: ZCL
    sequence number, short, endpoint, cluster, attribute, status, type, value most significant
    byte first), write attribute requests (0x8110) and the ZDO descriptor requests, all under the
    ZCL sequence number its status answer gave the command (or the one a retransmission form
    carries); `report` sends an attribute report (0x8F00) under the device's own sequence number
    (again under an old one when asked), and keeps it in `reports`; a `silent` device answers nothing; `announce` sends its
    device announce;
  * answers the power-amplifier query (0x9FE2) with 0x9FE3 carrying `pa` and the supply voltage
    request (0x7FF4) with 0x7FF5 carrying `voltage` (mV), and the chip query (0x9F0A) with 0x9F8A
    carrying `temperature`;
  * keeps a network record: answers the backup request (0x0C10) with it (0x0C11), takes a restore
    (0x0C12, kept in `restored`), sends its start-up information (0x0C18, the key encrypted with
    `coor_key`) on request; sends its child table in frames (0x0C14 -> 0x0C15, 0x0D00/0x0D02 ->
    0x0D01, one frame damaged on request) and takes one back (0x0C16 -> 0x0C17, 0x0D03 -> 0x0D04,
    then 0x0D05), checking its CRC (`restored_child_table`); answers a scan request (0x9F04) with
    `energy_list` (0x9F97);
  * sends anything on request: well-formed frames with an optional sequence trailer, frames with
    a wrong checksum or a wrong declared length, and raw bytes.

Run it by hand with `coordinator_emulator.py --link /tmp/nxp_uart` (the plug is at 0x1234).
"""

import argparse
import fcntl
import os
import select
import struct
import termios
import threading
import time
import tty
import zlib

from program import TIME_SCALE

START, ESC, END, SEQ, FIELD32 = 0x01, 0x02, 0x03, 0x04, 0x05


def checksum(msg_type, payload, seq=None):
    x = (msg_type >> 8) ^ (msg_type & 0xFF) ^ (len(payload) >> 8) ^ (len(payload) & 0xFF)
    for b in payload:
        x ^= b
    if seq is not None:
        x ^= seq
    return x & 0xFF


def escape(data):
    out = bytearray()
    for b in data:
        if b < 0x10:
            out += bytes((ESC, b ^ 0x10))
        else:
            out.append(b)
    return bytes(out)


def build_frame(msg_type, payload=b"", seq=None, crc=None, declared_len=None):
    """One frame on the wire. `crc` and `declared_len` override the true values (for bad frames)."""
    payload = bytes(payload)
    length = len(payload) if declared_len is None else declared_len
    if crc is None:
        crc = checksum(msg_type, payload, seq)
        # a forged length also enters the checksum, as the receiver computes it
        if declared_len is not None:
            crc ^= (len(payload) >> 8) ^ (len(payload) & 0xFF) ^ (length >> 8) ^ (length & 0xFF)
    head = struct.pack(">HHB", msg_type, length & 0xFFFF, crc & 0xFF)
    out = bytes((START,)) + escape(head) + escape(payload)
    if seq is not None:
        out += bytes((SEQ,)) + escape(bytes((seq,)))
    return out + bytes((END,))


class Frame:
    def __init__(self, msg_type, payload, seq, raw, at):
        self.type, self.payload, self.seq, self.raw, self.at = msg_type, payload, seq, raw, at
        self.end = None  # the line's bytes up to the frame's end, counted from the first
        # The line's bytes the controller had written when the status for this frame went out
        # (None: no status went out): a frame that ends within them was sent before the status.
        self.written_at_status = None

    def __repr__(self):
        return "Frame(0x%04x, %s, seq=%s)" % (self.type, self.payload.hex(), self.seq)


class Parser:
    """Byte-wise receiver: returns complete, checksum-correct frames; counts the rejected ones."""

    def __init__(self):
        self.bad = 0
        self.count = 0  # bytes fed
        self.reset()
        self.in_frame = False

    def reset(self):
        self.buf = bytearray()
        self.raw = bytearray()
        self.esc = False
        self.seq_next = False
        self.seq = None
        self.field32 = False
        self.field32_xor = 0  # the optional 32-bit field is kept out of the payload but checksummed

    def feed(self, data):
        frames = []
        for b in data:
            self.count += 1
            if b == START:
                self.reset()
                self.in_frame = True
                self.raw.append(b)
                continue
            if not self.in_frame:
                continue
            self.raw.append(b)
            if b == ESC:
                self.esc = True
            elif b == SEQ:
                self.seq_next = True
            elif b == FIELD32:
                self.field32 = True
            elif b == END:
                self.in_frame = False
                for f in self._finish():
                    f.end = self.count
                    frames.append(f)
            else:
                if self.esc:
                    b ^= 0x10
                    self.esc = False
                if self.seq_next:
                    self.seq = b
                    self.seq_next = False
                elif self.field32:
                    self.field32_xor ^= b
                else:
                    self.buf.append(b)
        return frames

    def _finish(self):
        if len(self.buf) < 5:
            self.bad += 1
            return []
        msg_type, length, crc = struct.unpack(">HHB", bytes(self.buf[:5]))
        payload = bytes(self.buf[5:])
        if length != len(payload) or checksum(msg_type, payload, self.seq) ^ self.field32_xor != crc:
            self.bad += 1
            return []
        return [Frame(msg_type, payload, self.seq, bytes(self.raw), time.monotonic())]


class Device:
    """A simple end device behind the coordinator."""

    def __init__(self, short, ieee, endpoint=1, model="plug.v1", manufacturer=0x115F,
                 in_clusters=(0x0000, 0x0006), out_clusters=()):
        self.short, self.ieee, self.endpoint = short, ieee, endpoint
        self.model, self.manufacturer = model, manufacturer
        self.device_id = 0x0051  # the simple descriptor's device id (a plug)
        self.in_clusters, self.out_clusters = list(in_clusters), list(out_clusters)
        # (cluster, attribute) -> (data type, value bytes, big-endian)
        self.attributes = {
            (0x0000, 0x0005): (0x42, bytes((len(model),)) + model.encode()),
            (0x0000, 0x0001): (0x20, b"\x01"),
            (0x0006, 0x0000): (0x10, b"\x00"),
        }
        self.commands = []  # (cluster, command id, payload) received
        self.silent = False  # True: the device answers nothing (the coordinator still confirms)
        # A source kind (0-255): after each on/off change the device also reports its trigger word
        # (On/Off attribute 0x00F5: source kind, the coordinator's short address 0x0000 and the
        # ZCL sequence number of the command that caused the change). None: no trigger report.
        self.trigger_source = None
        # A device numbers its own reports: its counter is not the coordinator's, so a busy line
        # never makes a device repeat a recent number.
        self.report_seq = (ieee * 7 + short) & 0xFF

    def next_report_seq(self):
        self.report_seq = (self.report_seq + 1) & 0xFF
        return self.report_seq

    @property
    def on(self):
        return self.attributes[(0x0006, 0x0000)][1] == b"\x01"


# ZCL command frames from the controller: address mode, short, source endpoint, destination
# endpoint. Retransmission forms put the old ZCL sequence number first (these) or after the short.
RETRANS_SEQ_FIRST = {0x0F07: 0x0092, 0x0F14: 0x00B7, 0x0F26: 0x0080, 0x0F27: 0x0081, 0x0F28: 0x0082,
                     0x0F29: 0x0083, 0x0F2A: 0x0084}
RETRANS_SEQ_AFTER_SHORT = {0x0FE0: 0x0100, 0x0FE1: 0x0110, 0x0FE2: 0x0120, 0x6FE3: 0x6FE1}


class CoordinatorEmulator:
    def __init__(self, version="0.1.2.3", pan=0x1A62, channel=15, ieee=0x00158D0001020304, link=None):
        self.master, self.slave = os.openpty()
        tty.setraw(self.master)
        self.path = os.ttyname(self.slave)
        self.link = link
        if link:
            if os.path.lexists(link):
                os.unlink(link)
            os.symlink(self.path, link)
        self.version, self.pan, self.channel, self.ieee = version, pan, channel, ieee
        self.frames = []
        self.sent = []          # raw bytes written to the controller, in order
        self.withhold = set()   # message types that get no status answer
        self.status_for = {}    # message type -> status byte of the 0x8000 answer
        self.answer_with_9f96 = False
        self.formed = True      # False: no network until the start-network request (0x0024)
        self.auto_answer = True
        self.answered_at = {}   # message type -> time its first status answer was written
        self.devices = {}
        # Every attribute report sent (0x8F00): (time, short, cluster, attribute, value bytes);
        # a home scenario counts them against what reaches the cloud.
        self.reports = []
        self.pa = 0x12          # power-amplifier value the 0x9FE2 query returns
        self.voltage = 3300     # supply voltage (mV) the 0x7FF4 request returns
        self.temperature = 38   # chip temperature (one byte) the 0x9F0A query returns on 0x9F8A
        # Network record (backup 0x0C10 -> 0x0C11, start-up information 0x0C18, restore 0x0C12).
        self.ext_pan = 0xDDDDDDDDDDDDDDDD
        self.frame_counter = 5000
        self.network_key = bytes(range(0x30, 0x40))
        self.key_seq, self.key_type = 0, 1
        self.coor_key = bytes(16)  # key shared with the controller: encrypts the key in 0x0C18
        self.restored = None       # the record of the last 0x0C12, as a dict
        # Child table (12 bytes per child) sent on 0x0C14 in frames of `child_frame` bytes;
        # `child_damage` flips a byte of the frame with that index (1-based) on the way.
        self.child_table = b""
        self.child_frame = 100
        self.child_damage = None
        self.child_req_id = 5
        # Child table the controller restores (0x0C16, 0x0D03 frames acknowledged with 0x0D04),
        # then the restore result 0x0D05 with `restore_status`.
        self.restore_rx = None
        self.restored_child_table = None
        self.restore_status = 0
        # Channel energy result (0x9F97) answered to a scan request (0x9F04); None: no answer.
        self.energy_list = None
        self.zcl_seq = 0
        self.parser = Parser()
        self.cond = threading.Condition()
        self._stop = False
        self._lock = threading.Lock()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    # ---- life ----
    def close(self):
        self._stop = True
        self.thread.join(2)
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass
        if self.link and os.path.lexists(self.link):
            os.unlink(self.link)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _run(self):
        while not self._stop:
            r, _, _ = select.select([self.master], [], [], 0.05)
            if not r:
                continue
            try:
                data = os.read(self.master, 4096)
            except OSError:
                time.sleep(0.05)
                continue
            for frame in self.parser.feed(data):
                with self.cond:
                    self.frames.append(frame)
                    self.cond.notify_all()
                try:
                    self._answer(frame)
                except Exception as e:  # a bad command must not stop the emulator
                    print("emulator: cannot answer %r: %s" % (frame, e))

    # ---- sending ----
    def write(self, data):
        with self._lock:
            self.sent.append(bytes(data))
            os.write(self.master, bytes(data))

    def send(self, msg_type, payload=b"", seq=None, crc=None, declared_len=None):
        self.write(build_frame(msg_type, payload, seq, crc, declared_len))

    def next_zcl_seq(self):
        self.zcl_seq = (self.zcl_seq + 1) & 0xFF
        return self.zcl_seq

    def status(self, msg_type, status=0, zcl_seq=0):
        self.answered_at.setdefault(msg_type, time.monotonic())
        if self.answer_with_9f96:
            self.send(0x9F96, struct.pack(">BBHB", 0, 1, msg_type, zcl_seq))
        else:
            self.send(0x8000, struct.pack(">BBHB", status, 0, msg_type, zcl_seq))

    # ---- waiting ----
    def wait_frames(self, count, timeout=5.0, types=None):
        """Waits until `count` frames (of the given types, if any) were received; returns them."""
        deadline = time.monotonic() + timeout * TIME_SCALE
        with self.cond:
            while True:
                got = [f for f in self.frames if types is None or f.type in types]
                if len(got) >= count or time.monotonic() >= deadline:
                    return got
                self.cond.wait(max(0.0, deadline - time.monotonic()))

    def wait_frame(self, msg_type, timeout=5.0, count=1):
        got = self.wait_frames(count, timeout, types={msg_type})
        return got[count - 1] if len(got) >= count else None

    def clear(self):
        with self.cond:
            self.frames.clear()

    # ---- devices ----
    def add_device(self, short, ieee, **kw):
        dev = Device(short, ieee, **kw)
        self.devices[short] = dev
        return dev

    def announce(self, dev, capability=0x8E, rejoin=0):
        # A device that announces itself is on the network, also after a leave request took it off.
        self.devices[dev.short] = dev
        self.send(0x004D, struct.pack(">HQBB", dev.short, dev.ieee, capability, rejoin))

    def leave(self, dev, rejoin=0):
        """The device left the network: leave indication 0x8048 (its IEEE address, the rejoin flag)."""
        self.send(0x8048, struct.pack(">QB", dev.ieee, rejoin))

    def report(self, dev, cluster, attribute, lqi=200, zcl_seq=None):
        """Sends an attribute report (0x8F00) of the device's current value; zcl_seq repeats a
        report under an earlier ZCL sequence number. Returns the sequence number used."""
        dtype, value = dev.attributes[(cluster, attribute)]
        seq = dev.next_report_seq() if zcl_seq is None else zcl_seq
        payload = struct.pack(">BHBBHHB", seq, dev.short, dev.endpoint, seq, cluster,
                              attribute, dtype) + value + bytes((lqi,))
        with self._lock:
            self.reports.append((time.monotonic(), dev.short, cluster, attribute, bytes(value)))
        self.send(0x8F00, payload)
        return seq

    # ---- answers ----
    def _answer(self, f):
        if f.type == 0xFFF1 or not self.auto_answer:
            return
        t, p = f.type, f.payload
        seq_given = None
        base = t
        if t in RETRANS_SEQ_FIRST:
            base, seq_given, p = RETRANS_SEQ_FIRST[t], p[0], p[1:]
        elif t in RETRANS_SEQ_AFTER_SHORT and len(p) >= 4:
            base, seq_given, p = RETRANS_SEQ_AFTER_SHORT[t], p[3], p[:3] + p[4:]
        zseq = seq_given if seq_given is not None else self.next_zcl_seq()
        status = self.status_for.get(t, 0)
        if t == 0x0049 and not self.formed:
            status = 0x80  # a permit-join request without a network: the controller must start one
        if t not in self.withhold:
            self.status(t, status, zseq)
            waiting = struct.unpack("i", fcntl.ioctl(self.master, termios.FIONREAD, b"\0" * 4))[0]
            f.written_at_status = self.parser.count + waiting
        if t in self.withhold or status != 0:
            return
        if base == 0x0010:
            self.send(0x8010, b"\x00" + self.version.encode())
        elif base == 0x001A:
            self.send(0x801A, struct.pack(">HBBQ", self.pan, self.channel, 0, self.ieee))
        elif base == 0x0024:
            # network formed: form/join flag, the coordinator's short id, its MAC, the channel
            self.formed = True
            self.send(0x8024, struct.pack(">BHQB", 0, 0x0000, self.ieee, self.channel))
        elif base == 0x9FE2:
            self.send(0x9FE3, bytes((self.pa,)))
        elif base in (0x0C10, 0x0C12, 0x0C14, 0x0D00, 0x0D02, 0x0C16, 0x0D03, 0x9F04):
            self._backup_answer(base, p)
        elif base == 0x7FF4:
            self.send(0x7FF5, struct.pack(">H", self.voltage))
        elif base == 0x9F0A:
            self.send(0x9F8A, bytes((self.temperature & 0xFF,)))
        elif base in (0x0092, 0x0100, 0x0110):
            self._zcl_to_device(base, p, zseq)
        elif base in (0x0041, 0x0042, 0x0043, 0x0045):
            self._zdo_to_device(base, p)
        elif base == 0x0047 and len(p) >= 11:
            # Management leave request (target short, IEEE, rejoin, remove children): the device
            # obeys, and the coordinator tells of its leave.
            short, ieee, rejoin = struct.unpack(">HQB", p[:11])
            dev = self.devices.pop(short, None)
            if dev is not None and dev.ieee == ieee:
                self.leave(dev, rejoin)

    # ---- network record and child table ----
    def network_record(self):
        """0x0C11 payload: channel, PAN id, MAC, frame counter, extended PAN id, key, seq, type."""
        return (struct.pack(">BHQIQ", self.channel, self.pan, self.ieee, self.frame_counter, self.ext_pan)
                + self.network_key + bytes((self.key_seq, self.key_type)))

    def send_network_record(self):
        self.send(0x0C11, self.network_record())

    def startup_info(self, node_state=2):
        """0x0C18 payload: the network key encrypted (AES-128, ECB) with `coor_key`."""
        from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
        enc = Cipher(algorithms.AES(self.coor_key), modes.ECB()).encryptor()
        key = enc.update(self.network_key) + enc.finalize()
        return (bytes((node_state,)) + bytes(10) + struct.pack(">BHQIQ", self.channel, self.pan, self.ext_pan,
                                                                  self.frame_counter, self.ieee)
                + key + bytes((self.key_seq, self.key_type)))

    def send_startup_info(self, node_state=2):
        self.send(0x0C18, self.startup_info(node_state))

    def _child_frame(self, index):
        size = len(self.child_table)
        count = (size + self.child_frame - 1) // self.child_frame
        data = bytearray(self.child_table[(index - 1) * self.child_frame:index * self.child_frame])
        if self.child_damage == index and data:
            data[0] ^= 0xFF
        crc = zlib.crc32(self.child_table) & 0xFFFFFFFF
        self.send(0x0D01, struct.pack(">HHHHIH", self.child_req_id, size, count, index, crc, len(data)) + bytes(data))
        return count

    def _backup_answer(self, base, p):
        if base == 0x0C10:
            self.send_network_record()
        elif base == 0x0C12 and len(p) >= 41:
            ch, pan, mac, fc, ext = struct.unpack(">BHQIQ", p[:23])
            self.restored = {"channel": ch, "pan": pan, "mac": mac, "fc": fc, "ext_pan": ext,
                             "key": bytes(p[23:39]), "key_seq": p[39], "key_type": p[40]}
            self.channel, self.pan, self.ieee, self.frame_counter, self.ext_pan = ch, pan, mac, fc, ext
            self.network_key, self.key_seq, self.key_type = bytes(p[23:39]), p[39], p[40]
        elif base == 0x0C14:
            size = len(self.child_table)
            count = (size + self.child_frame - 1) // self.child_frame
            crc = zlib.crc32(self.child_table) & 0xFFFFFFFF
            self.send(0x0C15, struct.pack(">HHHI", self.child_req_id, size, count, crc))
        elif base == 0x0D00 and len(p) >= 10:
            self._child_frame(1)
        elif base == 0x0D02 and len(p) >= 12:
            index = struct.unpack(">H", p[6:8])[0]
            size = len(self.child_table)
            if index * self.child_frame < size:
                self._child_frame(index + 1)
        elif base == 0x0C16 and len(p) >= 10:
            req, size, count, crc = struct.unpack(">HHHI", p[:10])
            self.restore_rx = {"req": req, "size": size, "count": count, "crc": crc, "data": bytearray()}
            self.send(0x0C17, struct.pack(">HHHI", req, 200, 0, 0))
        elif base == 0x0D03 and len(p) >= 14 and self.restore_rx is not None:
            req, size, count, index, crc, n = struct.unpack(">HHHHIH", p[:14])
            rx = self.restore_rx
            rx["data"] += p[14:14 + n]
            self.send(0x0D04, struct.pack(">HHHHI", req, size, count, index, crc))
            if index == count:
                data = bytes(rx["data"])
                if len(data) == rx["size"] and zlib.crc32(data) & 0xFFFFFFFF == rx["crc"]:
                    self.restored_child_table = data
                self.send(0x0D05, struct.pack(">H", self.restore_status))
        elif base == 0x9F04 and self.energy_list is not None:
            self.send(0x9F97, bytes(self.energy_list) + bytes(4))

    def _zcl_to_device(self, base, p, zseq):
        if len(p) < 5:
            return
        mode, short, src_ep, dst_ep = struct.unpack(">BHBB", p[:5])
        dev = self.devices.get(short)
        if dev is None or dev.silent:
            return
        body = p[5:]
        if base == 0x0092 and body:
            cmd = body[0]
            dev.commands.append((0x0006, cmd, b""))
            state = {0: 0, 1: 1, 2: 0 if dev.on else 1}.get(cmd)
            if state is None:
                return
            dev.attributes[(0x0006, 0x0000)] = (0x10, bytes((state,)))
            self.send(0x8101, struct.pack(">HBBHBB", short, zseq, dev.endpoint, 0x0006, cmd, 0))
            self.report(dev, 0x0006, 0x0000)
            if dev.trigger_source is not None:
                dev.attributes[(0x0006, 0x00F5)] = (0x23, struct.pack(">BHB", dev.trigger_source, 0x0000, zseq))
                self.report(dev, 0x0006, 0x00F5)
        elif base == 0x0100 and len(body) >= 7:
            cluster, _direction, _mflag, _mcode, count = struct.unpack(">HBBHB", body[:7])
            ids = body[7:7 + 2 * count]
            for i in range(0, len(ids) - 1, 2):
                attr = struct.unpack(">H", ids[i:i + 2])[0]
                entry = dev.attributes.get((cluster, attr))
                head = struct.pack(">BHBHH", zseq, short, dev.endpoint, cluster, attr)
                if entry is None:
                    self.send(0x8100, head + bytes((0x86, 0)))
                else:
                    self.send(0x8100, head + bytes((0, entry[0])) + entry[1])
        elif base == 0x0110 and len(body) >= 10:
            cluster, _direction, _mflag, _mcode, _count, dtype, attr = struct.unpack(">HBBHBBH", body[:10])
            value = body[10:]
            ok = (cluster, attr) in dev.attributes
            if ok:
                dev.attributes[(cluster, attr)] = (dtype, value)
            self.send(0x8110, struct.pack(">BBHHBB", zseq, 0, short, cluster, dev.endpoint, 0 if ok else 0x86))

    def _zdo_to_device(self, base, p):
        if len(p) < 2:
            return
        short = struct.unpack(">H", p[:2])[0]
        dev = self.devices.get(short)
        if dev is None:
            return
        zseq = self.next_zcl_seq()
        if base == 0x0041:
            self.send(0x8041, struct.pack(">BBQH", zseq, 0, dev.ieee, short))
        elif base == 0x0042:
            self.send(0x8042, struct.pack(">BBHHHHHBBBH", zseq, 0, short, dev.manufacturer, 80, 80, 0, 0, 0x8E,
                                          80, 0))
        elif base == 0x0045:
            self.send(0x8045, struct.pack(">BBHBB", zseq, 0, short, 1, dev.endpoint))
        elif base == 0x0043:
            clusters = struct.pack(">B", len(dev.in_clusters)) + b"".join(
                struct.pack(">H", c) for c in dev.in_clusters)
            clusters += struct.pack(">B", len(dev.out_clusters)) + b"".join(
                struct.pack(">H", c) for c in dev.out_clusters)
            body = struct.pack(">BHHB", dev.endpoint, 0x0104, dev.device_id, 1) + clusters
            self.send(0x8043, struct.pack(">BBHB", zseq, 0, short, len(body)) + body)


def main():
    ap = argparse.ArgumentParser(description="NXP coordinator emulator on a pty")
    ap.add_argument("--link", help="symbolic link to create for the pty (the controller's nxp_uart)")
    ap.add_argument("--unformed", action="store_true",
                    help="no network yet (formed = False): it forms one at the start-network request")
    args = ap.parse_args()
    emu = CoordinatorEmulator(link=args.link)
    emu.formed = not args.unformed
    emu.add_device(0x1234, 0x00124B0001ABCDEF)
    print("coordinator emulator on %s%s" % (emu.path, " (%s)" % args.link if args.link else ""), flush=True)
    try:
        seen = 0
        while True:
            time.sleep(0.2)
            while seen < len(emu.frames):
                print("recv %r" % emu.frames[seen], flush=True)
                seen += 1
    except KeyboardInterrupt:
        pass
    finally:
        emu.close()


if __name__ == "__main__":
    main()
