#!/usr/bin/python3
"""A maker device that speaks the private segmented transport, behind the NXP coordinator emulator.

Written from the frame layout alone (it shares nothing with the controller's code). The transport
rides in attribute 0xFFF2 (octet string) of cluster 0xFCC0: the controller writes each frame with a
Write Attributes; the device answers with attribute reports of 0xFFF2.

    length | 0xAA | type | n | control | seq | [frames, this frame] | checksum | n payload bytes

control = operator type << 5 | version << 2 | 2 when the message has several frames; the checksum
makes the bytes from 0xAA to itself sum to 0 modulo 256.

What it does:
  * records every frame the controller writes (`frames`) and every whole message it reassembled
    (`messages`: (type, seq, payload));
  * acknowledges each frame (operator type 6, frame k of n) unless `ack` is false;
  * plays a history recorder (`history_packets`, a list of packet byte strings, and `objects`, the
    7-byte object records): it answers the state request (index 1), the object-name request
    (index 3) and page requests (index 5) and records end requests (index 7) in `ends`;
  * sends reports of its own: `send(type, payload)` splits the payload into frames of 56 bytes.

    dev = VelkDevice(emu, short=0x4444, ieee=0x00158D0000004444)
    dev.send(0x75, bytes([7, 0x41, 0, 6, 1, 0x23, 0, 0, 0, 0]))
    dev.wait_message(lambda m: m[0] == 0x75 and m[2][0] == 1)
"""

import struct
import threading
import time

from program import TIME_SCALE

CLUSTER, ATTRIBUTE = 0xFCC0, 0xFFF2
WRITE_ATTR = 0x0110
REPORT = 0x8F00


def frame_bytes(msg_type, op, seq, payload, frames=1, index=1):
    head = bytes((0xAA, msg_type, len(payload), (op << 5) | (1 << 2) | (2 if frames > 1 else 0), seq))
    if frames > 1:
        head += bytes((frames, index))
    head += bytes(((-sum(head)) & 0xFF,))
    body = head + bytes(payload)
    return bytes((len(body),)) + body


def parse_frame(value):
    """(type, op, seq, frames, index, payload) of a frame value (length byte first), or None."""
    if len(value) < 7 or value[1] != 0xAA or value[0] + 1 != len(value):
        return None
    msg_type, n, control, seq = value[2], value[3], value[4], value[5]
    multi = bool(control & 2)
    start = 9 if multi else 7
    frames, index = (value[6], value[7]) if multi else (1, 1)
    payload = value[start:start + n]
    if len(payload) != n or (sum(value[1:start]) & 0xFF) != 0:
        return None
    return msg_type, control >> 5, seq, frames, index, payload


class VelkDevice:
    def __init__(self, emu, short, ieee, endpoint=1):
        self.emu, self.short, self.ieee, self.endpoint = emu, short, ieee, endpoint
        self.dev = emu.devices.get(short) or emu.add_device(short, ieee, endpoint=endpoint,
                                                            in_clusters=(0x0000, CLUSTER))
        self.dev.attributes[(CLUSTER, ATTRIBUTE)] = (0x41, b"\x00")
        self.frames = []      # (type, op, seq, frames, index, payload) written by the controller
        self.frame_times = []  # time.monotonic() of each entry of frames
        self.messages = []    # (type, seq, payload) reassembled
        self.ends = []        # status bytes of history end requests
        self.ack = True
        self.objects = b""
        self.history_packets = []
        self.seq = 0x80
        self._parts = {}
        self.cond = threading.Condition()
        self._seen = len(emu.frames)
        self._stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def close(self):
        self._stop = True
        self.thread.join(2)

    # ---- receiving ----
    def _run(self):
        while not self._stop:
            with self.emu.cond:
                self.emu.cond.wait_for(lambda: len(self.emu.frames) > self._seen or self._stop, 0.1)
                new = self.emu.frames[self._seen:]
                self._seen += len(new)
            for f in new:
                if f.type in (WRITE_ATTR, 0x0FE1):
                    try:
                        self._write(f)
                    except Exception as e:  # a bad frame must not stop the device
                        print("velk device: cannot handle %r: %s" % (f, e))

    def _write(self, f):
        p = f.payload[1:] if f.type == 0x0FE1 else f.payload
        if len(p) < 15:
            return
        _mode, short = struct.unpack(">BH", p[:3])
        if f.type == 0x0FE1:  # retransmission form: the old ZCL sequence number after the short
            p = p[:3] + p[4:]
        cluster, _dir, _mflag, _mcode, _count, dtype, attr = struct.unpack(">HBBHBBH", p[5:15])
        if short != self.short or cluster != CLUSTER or attr != ATTRIBUTE or dtype != 0x41:
            return
        parsed = parse_frame(p[15:])
        if parsed is None:
            return
        msg_type, op, seq, frames, index, payload = parsed
        with self.cond:
            self.frames.append(parsed)
            self.frame_times.append(f.at)
            self.cond.notify_all()
        parts = self._parts.setdefault((msg_type, seq), {})
        parts[index] = payload
        if self.ack:
            first = parts.get(1, payload)[:1]
            self.report(frame_bytes(msg_type, 6, seq, first, frames, index) if frames > 1
                        else frame_bytes(msg_type, 6, seq, payload[:1]))
        if len(parts) < frames:
            return
        payload = b"".join(parts[i] for i in range(1, frames + 1) if i in parts)
        del self._parts[(msg_type, seq)]
        with self.cond:
            if (msg_type, seq, payload) not in self.messages[-1:]:
                self.messages.append((msg_type, seq, payload))
            self.cond.notify_all()
        if msg_type == 0x74:
            self._history(payload)

    def _history(self, p):
        index = p[0]
        if index == 1:
            state = struct.pack(">IH", len(self.history_packets),
                                len(self.history_packets[0]) if self.history_packets else 0)
            self.send(0x74, bytes((2, 0x41, len(state))) + state)
        elif index == 3:
            body = bytes((len(self.objects) // 7,)) + self.objects
            self.send(0x74, bytes((4, 0x41, len(body))) + body)
        elif index == 5 and len(p) >= 11:
            first, count = struct.unpack(">II", p[3:11])
            page = b"".join(self.history_packets[first - 1:first - 1 + count])
            self.send(0x74, bytes((11, 0x41, len(page))) + page)
        elif index == 7 and len(p) >= 3:
            with self.cond:
                self.ends.append(p[2])
                self.cond.notify_all()

    # ---- sending ----
    def report(self, value):
        """One attribute report of 0xFFF2 carrying a frame value (length byte first)."""
        zseq = self.emu.next_zcl_seq()
        self.emu.send(REPORT, struct.pack(">BHBBHHB", zseq, self.short, self.endpoint, zseq, CLUSTER, ATTRIBUTE, 0x41)
                      + bytes(value) + bytes((200,)))

    def send(self, msg_type, payload, op=4):
        """A message of its own, in frames of at most 56 payload bytes."""
        self.seq = (self.seq + 1) & 0xFF
        parts = [payload[i:i + 56] for i in range(0, len(payload), 56)] or [b""]
        for i, part in enumerate(parts):
            self.report(frame_bytes(msg_type, op, self.seq, part, len(parts), i + 1))
        return self.seq

    # ---- waiting ----
    def wait(self, pred, timeout=5.0):
        with self.cond:
            return self.cond.wait_for(pred, timeout * TIME_SCALE)

    def wait_message(self, pred, timeout=5.0):
        with self.cond:
            ok = self.cond.wait_for(lambda: any(pred(m) for m in self.messages), timeout * TIME_SCALE)
            assert ok, "no matching message; got %r" % (self.messages[-5:],)
            return next(m for m in self.messages if pred(m))
