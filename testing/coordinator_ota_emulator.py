#!/usr/bin/python3
"""The NXP coordinator emulator with devices that take a firmware image (the device side of the
Zigbee OTA Upgrade cluster as the coordinator passes it up), written from the message layouts of
the control-bridge link alone:

  controller -> 0x0505 image notify: mode, short (2), src ep, dst ep, payload type, file version (4),
                image type (2), manufacturer code (2), jitter
  device     -> 0x9F85 next-image request: short (2), current file version (4), sequence number
  controller -> 0x9F86 answer: mode, short (2), src ep, dst ep, sequence, status
                [, manufacturer code (2), image type (2), file version (4), image size (4)]
  device     -> 0x8501 block request: sequence, endpoint, 2 bytes, request byte, short (2), 8 bytes,
                offset (4), file version (4), image type (2), manufacturer code (2), 2 bytes, max size
  controller -> 0x9F15 block: mode, short (2), dst ep, src ep, sequence, status, offset (4),
                file version (4), image type (2), manufacturer code (2), n, n bytes, CRC-32 (4)
             -> 0x0502 abort: mode, short (2), dst ep, src ep, sequence, status 0x98
  device     -> 0x8503 end request: sequence, endpoint, 2 bytes, mode, short (2), file version (4),
                image type (2), manufacturer code (2), status
  controller -> 0x0504 end answer
(all fields most significant byte first).

An `OtaDevice` answers each notify with a next-image request (unless `answer_notify` is off),
fetches the image block by block and ends with an end request; `image` holds what it received and
`done` turns true on the end answer. `end_status` sets the status of its end request.

Run as a child of a C++ test:
    coordinator_ota_emulator.py --device 0x1234:0x00124b0001abcdef:1 [--max-data 64]
                                --image-out F --report R
prints "ready <pty path>", serves until standard input closes, then writes the received image
of the first device to F and a JSON summary to R.
"""

import argparse
import json
import struct
import sys
import threading
import zlib

from coordinator_emulator import CoordinatorEmulator


class OtaDevice:
    def __init__(self, short, ieee, version, endpoint=1, max_data=64):
        self.short, self.ieee, self.version, self.endpoint = short, ieee, version, endpoint
        self.max_data = max_data
        self.answer_notify = True
        self.end_status = 0
        self.notifies = 0
        self.queries = 0
        self.blocks = 0
        self.bad_blocks = 0
        self.aborts = 0
        self.offered = None  # (manufacturer code, image type, file version, size)
        self.image = bytearray()
        self.done = False
        self.seq = 0


class CoordinatorOtaEmulator(CoordinatorEmulator):
    def __init__(self, *args, **kw):
        self.ota_devices = {}
        self.ota_cond = threading.Condition()
        super().__init__(*args, **kw)

    def add_ota_device(self, short, ieee, version, **kw):
        dev = OtaDevice(short, ieee, version, **kw)
        self.ota_devices[short] = dev
        return dev

    def wait_done(self, dev, timeout=5.0):
        with self.ota_cond:
            self.ota_cond.wait_for(lambda: dev.done, timeout)
        return dev.done

    def _next_seq(self, dev):
        dev.seq = (dev.seq + 1) & 0xFF
        return dev.seq

    def _request_block(self, dev):
        manu, itype, version, _size = dev.offered
        payload = struct.pack(">BBHBH8sIIHHHB", self._next_seq(dev), dev.endpoint, 0, 0x02, dev.short,
                              struct.pack(">Q", dev.ieee), len(dev.image), version, itype, manu, 0,
                              dev.max_data)
        self.send(0x8501, payload)

    def _answer(self, f):
        super()._answer(f)
        t, p = f.type, f.payload
        if t == 0x0505 and len(p) >= 15:
            short = struct.unpack(">H", p[1:3])[0]
            dev = self.ota_devices.get(short)
            if dev is None:
                return
            dev.notifies += 1
            if dev.answer_notify:
                dev.queries += 1
                self.send(0x9F85, struct.pack(">HIB", dev.short, dev.version, self._next_seq(dev)))
        elif t == 0x9F86 and len(p) >= 7:
            short = struct.unpack(">H", p[1:3])[0]
            dev = self.ota_devices.get(short)
            if dev is None or p[6] != 0 or len(p) < 19:
                return
            dev.offered = struct.unpack(">HHII", p[7:19])
            dev.image = bytearray()
            self._request_block(dev)
        elif t == 0x9F15 and len(p) >= 20:
            short = struct.unpack(">H", p[1:3])[0]
            dev = self.ota_devices.get(short)
            if dev is None or dev.offered is None:
                return
            offset = struct.unpack(">I", p[7:11])[0]
            n = p[19]
            data = p[20:20 + n]
            crc = p[20 + n:24 + n]
            if len(data) != n or len(crc) != 4 or struct.unpack(">I", crc)[0] != zlib.crc32(data) \
                    or offset != len(dev.image) or n > dev.max_data:
                dev.bad_blocks += 1
                return
            dev.blocks += 1
            dev.image += data
            manu, itype, version, size = dev.offered
            if len(dev.image) < size:
                self._request_block(dev)
            else:
                self.send(0x8503, struct.pack(">BBHBHIHHB", self._next_seq(dev), dev.endpoint, 0, 0x02,
                                              dev.short, version, itype, manu, dev.end_status))
        elif t == 0x0502 and len(p) >= 7:
            dev = self.ota_devices.get(struct.unpack(">H", p[1:3])[0])
            if dev is not None:
                dev.aborts += 1
        elif t == 0x0504 and len(p) >= 3:
            dev = self.ota_devices.get(struct.unpack(">H", p[1:3])[0])
            if dev is not None:
                with self.ota_cond:
                    dev.done = True
                    if dev.end_status == 0 and dev.offered:
                        dev.version = dev.offered[2]
                    self.ota_cond.notify_all()


def main():
    ap = argparse.ArgumentParser(description="NXP coordinator emulator with OTA devices")
    ap.add_argument("--device", action="append", default=[], help="short:ieee:version (numbers in 0x or decimal)")
    ap.add_argument("--max-data", type=int, default=64)
    ap.add_argument("--silent-notify", action="store_true", help="devices never answer a notify")
    ap.add_argument("--end-status", type=lambda s: int(s, 0), default=0)
    ap.add_argument("--image-out")
    ap.add_argument("--report")
    args = ap.parse_args()
    emu = CoordinatorOtaEmulator()
    devices = []
    for spec in args.device:
        short, ieee, version = (int(x, 0) for x in spec.split(":"))
        dev = emu.add_ota_device(short, ieee, version, max_data=args.max_data)
        dev.answer_notify = not args.silent_notify
        dev.end_status = args.end_status
        devices.append(dev)
    print("ready %s" % emu.path, flush=True)
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass
    emu.close()
    if args.image_out and devices:
        with open(args.image_out, "wb") as f:
            f.write(bytes(devices[0].image))
    if args.report:
        with open(args.report, "w") as f:
            json.dump([{"short": d.short, "notifies": d.notifies, "queries": d.queries, "blocks": d.blocks,
                        "bad_blocks": d.bad_blocks, "aborts": d.aborts, "done": d.done, "version": d.version}
                       for d in devices], f)


if __name__ == "__main__":
    main()
