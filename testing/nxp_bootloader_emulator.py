#!/usr/bin/python3
"""Emulator of the ROM bootloaders of the NXP coordinator chips, on a pty pair, written from the
byte layouts of the two serial protocols alone (it shares nothing with the controller's code).

JN516x serial bootloader (family "jn516x"):
    request  = L | type | payload | XOR of all preceding bytes      (L counts the bytes after it)
    response = L | type + 1 | status | data | XOR
JN518x ISP (family "jn518x"):
    frame = flags 0 | total length (2, big-endian) | type | payload | CRC-32 (big-endian)
    responses carry type + 1 and the status as the first payload byte.

The emulated flash starts erased (0xFF); programming clears bits only (new = old AND data), as NOR
flash does, so an image written without an erase comes out wrong. `image()` gives the flash up to
the highest byte programmed, for comparison with the image file.

The JN516x side also checks what it is sent where the protocol fixes it, and answers a failing status
to a request that breaks it (each break is kept in `errors`): the flash type selected (0x2C) must be
the one that the flash device table gives for the emulated flash id, at address 0; the flash status
register (0x0F) is written with 0 after the selection, for every flash but the internal one (0xCCEE),
and never for that one; the erase (0x07) comes only after both.

Faults: `fail` holds step names that answer with a failing status ("chipid", "erase", "program",
"blank", "baud", "unlock"); `fail_writes` fails that many program requests and then succeeds;
`fail_each_block` fails that many program requests at every address before one succeeds;
`silent` answers nothing; `silent_after_writes` falls silent after that many program requests;
`chip_id_bytes` cuts the JN518x chip-id answer to that many data bytes.

Used by the controller's C++ tests as a child process:
    nxp_bootloader_emulator.py --family jn518x [--fail erase] [--silent] --flash-out F --report R
prints "ready <pty path>" and serves until its standard input closes; it then writes the flash
image to F and a JSON summary (request types seen, unlock key, erase count) to R and exits.
"""

import argparse
import json
import os
import select
import struct
import sys
import threading
import tty
import zlib

# JN516x flash device table: flash id (manufacturer id << 8 | device id) -> type to select.
JN516X_FLASH_TYPES = {0x0505: 4, 0x1010: 0, 0x1111: 5, 0x1212: 3, 0xBF49: 1, 0x1F60: 2, 0xCCEE: 8}
JN516X_INTERNAL_FLASH = 0xCCEE


class BootloaderEmulator:
    def __init__(self, family="jn516x", flash_size=1024 * 1024, link=None):
        self.family = family
        self.master, self.slave = os.openpty()
        tty.setraw(self.master)
        self.path = os.ttyname(self.slave)
        self.link = link
        if link:
            if os.path.lexists(link):
                os.unlink(link)
            os.symlink(self.path, link)
        self.flash = bytearray(b"\xff" * flash_size)
        self.top = 0
        self.fail = set()
        self.fail_writes = 0
        self.fail_each_block = 0  # program requests failed at every address before one succeeds
        self.block_failures = {}
        self.silent = False
        self.silent_after_writes = None
        self.writes = 0
        self.erases = 0
        self.rx_bytes = 0  # bytes the controller sent
        self.tx_bytes = 0  # bytes sent to the controller
        self.requests = []       # (type, payload)
        self.unlock_key = None   # key of the last mode-1 unlock
        self.chip_id = 0x1000B686 if family == "jn516x" else 0x88888889
        self.chip_id_bytes = 8  # JN518x: data bytes of the chip-id answer (id, bootloader version)
        self.bootloader_version = 0x00080006
        self.customer_mac = b"\xff" * 8
        self.factory_mac = bytes.fromhex("00158d0000aabbcc")
        self.config_word = bytes((0, 0, 0, 0x23))
        self.flash_id = b"\xcc\xee"
        self.errors = []           # requests that broke the protocol, as text
        self.selected_type = None  # flash type the last 0x2C selected
        self.status_written = False
        self.open_memory = None
        self.buf = bytearray()
        self.cond = threading.Condition()
        self._stop = False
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

    def image(self):
        return bytes(self.flash[:self.top])

    def _run(self):
        while not self._stop:
            r, _, _ = select.select([self.master], [], [], 0.05)
            if not r:
                continue
            try:
                data = os.read(self.master, 4096)
            except OSError:
                continue
            self.rx_bytes += len(data)
            self.buf += data
            while True:
                req = self._take()
                if req is None:
                    break
                with self.cond:
                    self.requests.append(req)
                    self.cond.notify_all()
                self._answer(*req)

    # ---- framing ----
    def _take(self):
        if self.family == "jn516x":
            if not self.buf:
                return None
            need = self.buf[0] + 1
            if len(self.buf) < need:
                return None
            msg, self.buf = bytes(self.buf[:need]), self.buf[need:]
            x = 0
            for b in msg:
                x ^= b
            if need < 3 or x != 0:
                self.buf.clear()  # out of step: drop what is there
                return None
            return msg[1], msg[2:-1]
        if len(self.buf) < 3:
            return None
        need = struct.unpack(">H", bytes(self.buf[1:3]))[0]
        if need < 8 or need > 4096:
            self.buf.clear()
            return None
        if len(self.buf) < need:
            return None
        msg, self.buf = bytes(self.buf[:need]), self.buf[need:]
        if zlib.crc32(msg[:-4]) != struct.unpack(">I", msg[-4:])[0]:
            return None
        return msg[3], msg[4:-4]

    def _reply(self, rtype, status, data=b""):
        if self.silent:
            return
        if self.family == "jn516x":
            body = bytes((len(data) + 3, rtype, status)) + data
            x = 0
            for b in body:
                x ^= b
            out = body + bytes((x,))
        else:
            head = struct.pack(">BHBB", 0, 4 + 1 + len(data) + 4, rtype, status) + data
            out = head + struct.pack(">I", zlib.crc32(head))
        self.tx_bytes += len(out)
        os.write(self.master, out)

    def _error(self, rtype, text):
        self.errors.append(text)
        self._reply(rtype, 0xFF)

    def _program(self, addr, data):
        self.writes += 1
        if self.silent_after_writes is not None and self.writes > self.silent_after_writes:
            self.silent = True
            return None
        if self.fail_writes > 0:
            self.fail_writes -= 1
            return 0xFF
        if self.block_failures.get(addr, 0) < self.fail_each_block:
            self.block_failures[addr] = self.block_failures.get(addr, 0) + 1
            return 0xFF
        if "program" in self.fail:
            return 0xFF
        for i, b in enumerate(data):
            self.flash[addr + i] &= b
        self.top = max(self.top, addr + len(data))
        return 0

    def _erase(self, start, length):
        self.erases += 1
        self.flash[start:start + length] = b"\xff" * length

    # ---- answers ----
    def _answer(self, t, p):
        if self.family == "jn516x":
            self._answer_516x(t, p)
        else:
            self._answer_518x(t, p)

    def _answer_516x(self, t, p):
        if t == 0x32:
            if "chipid" in self.fail:
                return self._reply(0x33, 0xFF)
            self._reply(0x33, 0, struct.pack(">I", self.chip_id))
        elif t == 0x1F and len(p) >= 6:
            addr, n = struct.unpack("<IH", p[:6])
            mem = {0x62: struct.pack(">I", self.bootloader_version), 0x01001500: self.config_word,
                   0x01001570: self.customer_mac, 0x01001580: self.factory_mac}
            data = mem.get(addr, b"\x00" * n)[:n]
            self._reply(0x20, 0, data)
        elif t == 0x25:
            self._reply(0x26, 0, self.flash_id)
        elif t == 0x2C:
            fid = struct.unpack(">H", self.flash_id)[0]
            want = JN516X_FLASH_TYPES.get(fid)
            if len(p) != 5 or p[1:] != b"\x00\x00\x00\x00" or want is None or p[0] != want:
                self.selected_type = None
                return self._error(0x2D, "select flash type %s for flash id %04x (type %s expected)"
                                   % (p.hex(), fid, want))
            self.selected_type = p[0]
            self._reply(0x2D, 0)
        elif t == 0x0F:
            fid = struct.unpack(">H", self.flash_id)[0]
            if fid == JN516X_INTERNAL_FLASH:
                return self._error(0x10, "status register written for the internal flash")
            if self.selected_type is None:
                return self._error(0x10, "status register written before a flash type was selected")
            if p != b"\x00":
                return self._error(0x10, "status register written with %s" % p.hex())
            self.status_written = True
            self._reply(0x10, 0)
        elif t == 0x07:
            fid = struct.unpack(">H", self.flash_id)[0]
            if self.selected_type is None:
                return self._error(0x08, "erase before the flash type was selected")
            if fid != JN516X_INTERNAL_FLASH and not self.status_written:
                return self._error(0x08, "erase before the flash status register was written")
            if "erase" in self.fail:
                return self._reply(0x08, 0xFF)
            self._erase(0, len(self.flash))
            self._reply(0x08, 0)
        elif t == 0x09 and len(p) >= 4:
            status = self._program(struct.unpack("<I", p[:4])[0], p[4:])
            if status is not None:
                self._reply(0x0A, status)
        elif t == 0x0B and len(p) >= 6:
            addr, n = struct.unpack("<IH", p[:6])
            self._reply(0x0C, 0, bytes(self.flash[addr:addr + n]))
        else:
            self._reply(t + 1, 0xFF)

    def _answer_518x(self, t, p):
        if t == 0x4E:
            if p[:1] == b"\x01":
                self.unlock_key = bytes(p[1:17])
            self._reply(0x4F, 0xFF if "unlock" in self.fail else 0)
        elif t == 0x32:
            if "chipid" in self.fail:
                return self._reply(0x33, 0xFF)
            data = struct.pack(">II", self.chip_id, self.bootloader_version)
            self._reply(0x33, 0, data[:self.chip_id_bytes])
        elif t == 0x27:
            self._reply(0x28, 0xFF if "baud" in self.fail else 0)
        elif t == 0x40 and len(p) >= 2:
            self.open_memory = p[0]
            self._reply(0x41, 0, b"\x00")
        elif t == 0x4A:
            self.open_memory = None
            self._reply(0x4B, 0)
        elif t in (0x42, 0x44, 0x46, 0x48) and len(p) >= 10:
            addr, n = struct.unpack("<II", p[2:10])
            if t == 0x42:
                if "erase" in self.fail:
                    return self._reply(0x43, 0xFF)
                self._erase(addr, n)
                self._reply(0x43, 0)
            elif t == 0x44:
                blank = "blank" not in self.fail and self.flash[addr:addr + n] == b"\xff" * n
                self._reply(0x45, 0 if blank else 0xFF)
            elif t == 0x46:
                if self.open_memory == 3:
                    self._reply(0x47, 0, self.factory_mac[:n])
                else:
                    self._reply(0x47, 0, bytes(self.flash[addr:addr + n]))
            else:
                status = self._program(addr, p[10:10 + n])
                if status is not None:
                    self._reply(0x49, status)
        else:
            self._reply(t + 1, 0xFF)


def main():
    ap = argparse.ArgumentParser(description="NXP ROM bootloader emulator on a pty")
    ap.add_argument("--family", choices=("jn516x", "jn518x"), default="jn516x")
    ap.add_argument("--link", help="symbolic link to create for the pty")
    ap.add_argument("--fail", action="append", default=[], help="step that answers with a failure")
    ap.add_argument("--fail-writes", type=int, default=0)
    ap.add_argument("--fail-each-block", type=int, default=0, help="failed program requests at every address")
    ap.add_argument("--silent", action="store_true")
    ap.add_argument("--silent-after-writes", type=int)
    ap.add_argument("--customer-mac", help="8 bytes in hex (default: unset, all 0xff)")
    ap.add_argument("--chip-id-bytes", type=int, default=8, help="JN518x: data bytes of the chip-id answer")
    ap.add_argument("--flash-id", help="JN516x flash id, 2 bytes in hex (default: ccee, the internal flash)")
    ap.add_argument("--flash-out")
    ap.add_argument("--report")
    args = ap.parse_args()
    emu = BootloaderEmulator(args.family, link=args.link)
    emu.fail = set(args.fail)
    emu.fail_writes = args.fail_writes
    emu.fail_each_block = args.fail_each_block
    emu.silent = args.silent
    emu.silent_after_writes = args.silent_after_writes
    if args.customer_mac:
        emu.customer_mac = bytes.fromhex(args.customer_mac)
    emu.chip_id_bytes = args.chip_id_bytes
    if args.flash_id:
        emu.flash_id = bytes.fromhex(args.flash_id)
    print("ready %s" % emu.path, flush=True)
    try:
        sys.stdin.read()  # serve until the parent closes our standard input
    except KeyboardInterrupt:
        pass
    emu.close()
    if args.flash_out:
        with open(args.flash_out, "wb") as f:
            f.write(emu.image())
    if args.report:
        with open(args.report, "w") as f:
            json.dump({"types": [t for t, _ in emu.requests], "erases": emu.erases, "writes": emu.writes,
                       "rx_bytes": emu.rx_bytes, "tx_bytes": emu.tx_bytes, "errors": emu.errors,
                       "unlock_key": emu.unlock_key.hex() if emu.unlock_key is not None else None}, f)


if __name__ == "__main__":
    main()
