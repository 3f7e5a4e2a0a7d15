#!/usr/bin/python3
"""Wi-Fi devices on UDP port 54321 speaking the sealed LAN packet format, for black-box tests.

Packet: 32-byte header, big-endian: 0x21 0x31, msglen (whole packet), did (8 bytes), device clock
(4 bytes), 16-byte field; a sealed packet's field is the MD5 of the packet taken with the token in
the field, its payload the AES-128-CBC ciphertext of the PKCS#7-padded JSON text, key = MD5(token),
iv = MD5(key + token). A probe is 32 bytes with did and clock all 0xFF.

    lan_device_emulator.py DID:TOKENHEX [DID:TOKENHEX ...]

Every device shares the one socket; packets are told apart by their did. Commands, one JSON object
per line on standard input:
    {"op":"mode","did":D,"mode":M[,"delay":S][,"result":R]}  how D answers calls:
        answer (default), silent, late (after delay s), wrong_token, bad_padding, skew (clock 120 s
        off), msglen_above, msglen_below; "result" is the reply's result (or "error" object)
    {"op":"probes","did":D,"answer":false}       D stops (or starts) answering probes; "unicast"
        answers only probes sent to the emulator's own address (no broadcast)
    {"op":"send","to":"IP:PORT","hex":H}          send raw bytes from 54321
    {"op":"seal","did":D,"to":"IP:PORT","payload":P[,"token":HEX][,"clock":N]}  send a sealed packet
    {"op":"probe_ack","did":D,"kind":K[,"sub_type":N][,"stamp":T]}  how D answers a publish/subscribe
        probe (tag "MDID"): otu (sixteen 0xFF, the default), msub (MSUB, stamp, PUB, sub-type; the
        stamp is the "update_ts" of the last accepted request unless given),
        mdid_self (MDID and D's own did), mdid_gateway (MDID and the did the probe carried)
    {"op":"pubsub","did":D,"answer":A}  how D answers "hoVO.sub" / "hoVO.unsub": ack (code 0, the
        default), refuse (code -1), error (an "error" object), ignore (no answer)
Lines written: "emu: ready", "emu: probe from IP:PORT", "emu: call did=D id=I method=M params=P
sid=S from IP:PORT", "emu: reply did=D id=I result=R from IP:PORT" (a message without "method"),
"emu: packet dropped did=D reason", "emu: done OP".
"""
import hashlib
import json
import os
import socket
import struct
import sys
import threading
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

PORT = 54321
PROBE_DID = b"\xff" * 8
IP_PKTINFO = 8  # Linux; struct in_pktinfo {int ifindex; in_addr spec_dst; in_addr addr}


def is_broadcast(ancillary):
    """Whether the packet's destination (from IP_PKTINFO) was a broadcast address."""
    for level, kind, data in ancillary:
        if level == socket.IPPROTO_IP and kind == IP_PKTINFO and len(data) >= 12:
            dst = socket.inet_ntoa(data[8:12])
            return dst == "255.255.255.255" or dst.endswith(".255")
    return False


def say(text):
    sys.stdout.write("emu: " + text + "\n")
    sys.stdout.flush()


def keys(token):
    key = hashlib.md5(token).digest()
    return key, hashlib.md5(key + token).digest()


def pad(data):
    n = 16 - len(data) % 16
    return data + bytes([n]) * n


def seal(did, token, clock, text, *, wrong_padding=False, msglen_delta=0):
    key, iv = keys(token)
    padded = pad(text)
    if wrong_padding:
        padded = padded[:-2] + b"\x07\x03"
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    body = enc.update(padded) + enc.finalize()
    msglen = 32 + len(body) + msglen_delta
    head = b"\x21\x31" + struct.pack(">HQI", msglen & 0xFFFF, did, clock & 0xFFFFFFFF)
    digest = hashlib.md5(head + token + body).digest()
    return head + digest + body


def unseal(packet, token):
    """The JSON text of a sealed packet, or raises ValueError with the reason."""
    if len(packet) < 32 or packet[:2] != b"\x21\x31":
        raise ValueError("not a packet")
    msglen = struct.unpack(">H", packet[2:4])[0]
    if msglen != len(packet):
        raise ValueError(f"msglen {msglen} for {len(packet)} bytes")
    if hashlib.md5(packet[:16] + token + packet[32:]).digest() != packet[16:32]:
        raise ValueError("checksum")
    key, iv = keys(token)
    dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    plain = dec.update(packet[32:]) + dec.finalize()
    n = plain[-1]
    if not 1 <= n <= 16 or plain[-n:] != bytes([n]) * n:
        raise ValueError("padding")
    return plain[:-n]


class Device:
    def __init__(self, did, token):
        self.did = did
        self.token = token
        self.base = time.time() - 1000  # the device's clock counts from its own start
        self.mode = "answer"
        self.delay = 0.0
        self.result = ["ok"]
        self.answer_probes = True
        self.pubsub_ack = {"kind": "otu"}
        self.pubsub_answer = "ack"
        self.update_ts = 0  # of the last request it accepted

    def clock(self):
        return int(time.time() - self.base)


class Emulator:
    def __init__(self, devices):
        self.devices = {d.did: d for d in devices}
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
        self.sock.bind(("0.0.0.0", PORT))
        self.lock = threading.Lock()

    def sendto(self, data, addr):
        with self.lock:
            self.sock.sendto(data, addr)

    def serve(self):
        while True:
            data, ancillary, _, addr = self.sock.recvmsg(65536, socket.CMSG_SPACE(12))
            where = f"{addr[0]}:{addr[1]}"
            if len(data) == 32 and data[:2] == b"\x21\x31" and data[4:12] == PROBE_DID:
                broadcast = is_broadcast(ancillary)
                say(f"probe from {where} tag={data[16:32].hex()}" + (" broadcast" if broadcast else ""))
                for d in self.devices.values():
                    if d.answer_probes is True or (d.answer_probes == "unicast" and not broadcast):
                        tag = b"\xff" * 16
                        if data[16:20] == b"MDID":
                            tag = self.pubsub_tag(d, data[20:28])
                        ack = b"\x21\x31" + struct.pack(">HQI", 32, d.did, d.clock()) + tag
                        self.sendto(ack, addr)
                continue
            if len(data) < 32:
                say(f"packet dropped short {len(data)} from {where}")
                continue
            did = struct.unpack(">Q", data[4:12])[0]
            dev = self.devices.get(did)
            if dev is None:
                say(f"packet dropped did={did} unknown device")
                continue
            try:
                text = unseal(data, dev.token)
                request = json.loads(text)
            except (ValueError, UnicodeDecodeError) as e:
                say(f"packet dropped did={did} {e}")
                continue
            if isinstance(request, dict) and "method" not in request:
                say(f"reply did={did} id={json.dumps(request.get('id'))} "
                    f"result={json.dumps(request.get('result'), separators=(',', ':'))} from {where}")
                continue
            say(f"call did={did} id={request.get('id')} method={request.get('method')} "
                f"params={json.dumps(request.get('params'), sort_keys=True)} sid={request.get('sid')} "
                f"from {where} clock={struct.unpack('>I', data[12:16])[0]}")
            self.answer(dev, request, addr)

    @staticmethod
    def pubsub_tag(dev, probe_did):
        kind = dev.pubsub_ack["kind"]
        if kind == "msub":
            return (b"MSUB" + struct.pack(">I", dev.pubsub_ack.get("stamp", dev.update_ts) & 0xFFFFFFFF) + b"PUB"
                    + bytes([dev.pubsub_ack.get("sub_type", 0)]) + bytes(4))
        if kind == "mdid_self":
            return b"MDID" + struct.pack(">Q", dev.did) + bytes(4)
        if kind == "mdid_gateway":
            return b"MDID" + probe_did + bytes(4)
        return b"\xff" * 16

    def answer(self, dev, request, addr):
        if dev.mode == "silent" or "id" not in request:
            return
        reply = {"id": request["id"]}
        if request.get("method") in ("hoVO.sub", "hoVO.unsub"):
            if dev.pubsub_answer == "ignore":
                return
            if dev.pubsub_answer == "error":
                reply["error"] = {"code": -1, "message": "refused"}
            else:
                reply["result"] = [{"code": 0 if dev.pubsub_answer == "ack" else -1}]
                if dev.pubsub_answer == "ack":
                    dev.update_ts = request.get("params", {}).get("update_ts", dev.update_ts)
            text = json.dumps(reply, separators=(",", ":")).encode()
            self.sendto(seal(dev.did, dev.token, dev.clock(), text), addr)
            return
        if isinstance(dev.result, dict) and "error" in dev.result:
            reply.update(dev.result)
        else:
            reply["result"] = dev.result
        text = json.dumps(reply, separators=(",", ":")).encode()
        token, clock = dev.token, dev.clock()
        kw = {}
        if dev.mode == "wrong_token":
            token = bytes(16)
        elif dev.mode == "skew":
            clock += 120
        elif dev.mode == "bad_padding":
            kw["wrong_padding"] = True
        elif dev.mode == "msglen_above":
            kw["msglen_delta"] = 16
        elif dev.mode == "msglen_below":
            kw["msglen_delta"] = -16
        packet = seal(dev.did, token, clock, text, **kw)
        if dev.mode == "late":
            threading.Timer(dev.delay, self.sendto, (packet, addr)).start()
        else:
            self.sendto(packet, addr)

    def command(self, c):
        op = c["op"]
        if op == "mode":
            dev = self.devices[c["did"]]
            dev.mode = c["mode"]
            dev.delay = c.get("delay", 0.0)
            if "result" in c:
                dev.result = c["result"]
        elif op == "probes":
            self.devices[c["did"]].answer_probes = c.get("answer", True)
        elif op == "probe_ack":
            self.devices[c["did"]].pubsub_ack = {k: v for k, v in c.items() if k not in ("op", "did")}
        elif op == "pubsub":
            self.devices[c["did"]].pubsub_answer = c["answer"]
        elif op == "send":
            ip, port = c["to"].rsplit(":", 1)
            self.sendto(bytes.fromhex(c["hex"]), (ip, int(port)))
        elif op == "seal":
            dev = self.devices.get(c["did"])
            token = bytes.fromhex(c["token"]) if "token" in c else dev.token
            clock = c.get("clock", dev.clock() if dev else 0)
            ip, port = c["to"].rsplit(":", 1)
            text = json.dumps(c["payload"], separators=(",", ":")).encode()
            self.sendto(seal(c["did"], token, clock, text), (ip, int(port)))
        say("done " + op)


def main():
    devices = []
    for arg in sys.argv[1:]:
        did, token = arg.split(":")
        devices.append(Device(int(did), bytes.fromhex(token)))
    emu = Emulator(devices)
    threading.Thread(target=emu.serve, daemon=True).start()
    say("ready")
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            emu.command(json.loads(line))
        except Exception as e:  # a bad command is reported, the devices keep serving
            say(f"error {e!r}")
    os._exit(0)


if __name__ == "__main__":
    main()
