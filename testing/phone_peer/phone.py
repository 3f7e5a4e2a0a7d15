"""The test phone as one process, steered by lines on standard input and telling what happens in
lines on standard output (testing/line_driver.py drives it). It serves the asynchronous RPC port
and posts to the gateway's, plain or, with --dtls, through dtls_relay (started here; keys go to
the relay's standard input and nowhere else).

With --apps, the phone also answers a runtime that connects to those apps (phone_peer.app_server
on the governor port): pairing, authentication, with --ca-dir the account handshake under that
account's CA (--account: its certificate files), and the connection messages; it accepts
every connection request and reports what it sees.

Commands:
  key IDENTITY HEXKEY              the link's DTLS identity and key ("- IDENTITY" form removes)
  post ID CMD LEN                  an RMI message of LEN pattern bytes: "posted ID STATUS"
  block ID CMD CLIENT SERVICE LEN  a block of LEN pattern bytes cut into fragments, each in a
                                   block message: "sent ID STATUS FRAGMENTS"
  publish ID CMD CLIENT SERVICE MSGID TOPIC RET PAYLOAD
                                   a link frame carrying one publication ("-" for an empty
                                   return topic), sent as a block: "sent ID STATUS FRAGMENTS"
  fragment ID CMD CLIENT SERVICE HEX
                                   one block message carrying HEX as its fragment, as it stands:
                                   "sent ID STATUS 1"
  devlist N CLIENT SERVICE         N device-list requests to brivel_lite, one after the other, each
                                   waiting for its answer: "devlist p50_us=P p99_us=Q"
  forget                           the phone drops its key: the next connection pairs again
  secrets                          for the test's eyes only: "secrets HEX..." of every key and nonce
                                   the phone has held (link keys, long-term keys, pairing nonces)
  fault NAME                       the account handshake's fault (app_server's hs_fault; "none")
  disconnect APP                   the phone ends the app's connection
Reports:
  "ready"; "app APP msg NAME" for every connection message from the runtime, "app APP accepted"
  once the phone answered an accept, "app APP link IDENTITY key N" once the link's DTLS key went to
  the relay, N counting the different keys given so far (the key itself is never printed); "app APP handshake failed" for a refused handshake; "got cmd=C len=L intact=0|1" for every message; for block commands also
  "block from=PEER len=L sha256=HEX" once a block is whole, then for a block that is a link frame
  "link pub id=N topic=T ret=R payload=TEXT" or "link kind=K len=L" (another kind), and
  "refused fragment" for a fragment that does not hold its header and payload."""
import argparse
import hashlib
import os
import json
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from phone_peer import app_server, central, fragments, rmi  # noqa: E402
from phone_peer import app_conn, handshake  # noqa: E402

RELAY_LOCAL = 15683  # the relay's plain side for what the phone posts
GOVERNOR_PORT = 56666
COMMUNICATION_DATA = {1: ("clientId", "s"), 2: ("privateData", "b")}
IDENTITY_KEEP, IDENTITY_CUT_AT, IDENTITY_CUT, KEY_SIZE = 16, 3, 4, 16


def account_side(folder, uid):
    """A maker of the handshake's accepting side from the files of the phone's account: the CA's
    certificate (ca.pem), the phone's certificate (cert.pem) and its key (key.pem)."""
    from cryptography.hazmat.primitives import serialization
    read = lambda name: open(os.path.join(folder, name)).read()
    key = serialization.load_pem_private_key(read("key.pem").encode(), None)
    return lambda: handshake.Side(read("ca.pem"), read("cert.pem"), key, uid)


def link_identity(communication_id):
    """The DTLS identity both ends use for a link: long ids lose four characters from the fourth."""
    if len(communication_id) <= IDENTITY_KEEP:
        return communication_id
    return communication_id[:IDENTITY_CUT_AT] + communication_id[IDENTITY_CUT_AT + IDENTITY_CUT:]


def pattern(n):
    return bytes(ord("a") + i % 26 for i in range(n))


class Phone:
    awaited = None  # the id of the device-list request being timed
    def __init__(self, args):
        self.lock = threading.Lock()
        self.reassembler = fragments.Reassembler()
        self.relay = None
        if args.dtls:
            self.relay = subprocess.Popen(
                [args.relay, "--serve", str(rmi.DTLS_PORT), f"127.0.0.1:{rmi.PLAIN_PORT}",
                 "--connect", str(RELAY_LOCAL), f"{args.gateway}:{rmi.DTLS_PORT}",
                 "--identity", args.identity],
                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            # The relay's log lines are echoed as "relay ..." lines; start once it is listening.
            for line in self.relay.stderr:
                self.say("relay " + line.rstrip())
                if line.startswith("dtls_relay: ready"):
                    break
            threading.Thread(target=self._echo_relay, daemon=True).start()
            self.server = rmi.Server(self.on_message, "127.0.0.1", rmi.PLAIN_PORT)
            self.client = rmi.Client(("127.0.0.1", RELAY_LOCAL))
        else:
            self.server = rmi.Server(self.on_message, "0.0.0.0", rmi.PLAIN_PORT)
            self.client = rmi.Client((args.gateway, rmi.PLAIN_PORT))
        self.block_ids = 0
        self.sn = 0
        self.answered = threading.Event()
        self.apps = None
        if args.apps:
            account = None
            if args.account:
                account = account_side(args.account, args.uid)
            self.apps = app_server.AdvertisingPeer([int(a) for a in args.apps.split(",")], args.id_hash,
                                                   "0.0.0.0", GOVERNOR_PORT, (args.gateway, GOVERNOR_PORT),
                                                   ipv4=args.address, account=account)
            self.keys = []  # the different link keys given to the relay, in order
            self.secrets = set()
            threading.Thread(target=self._serve_apps, daemon=True).start()

    def _serve_apps(self):
        """Connection messages from the runtime: every request is accepted once the runtime's
        side accepts; the link's key then goes to the relay."""
        peer = self.apps
        failures = 0
        while True:
            with peer.cond:
                peer.cond.wait_for(lambda: any(e[0] == "msg" for e in peer.inbox)
                                   or peer.handshake_failures != failures)
                events = [e for e in peer.inbox if e[0] == "msg"]
                peer.inbox = [e for e in peer.inbox if e[0] != "msg"]
                app = peer.app
                if peer.handshake_failures != failures:
                    failures = peer.handshake_failures
                    self.say(f"app {app} handshake failed")
            for _, name, payload in events:
                self.say(f"app {app} msg {name}")
                if name == "MSG_CON_REQUEST_CONNECTION":
                    self.request = payload
                elif name == "MSG_CON_REMOTE_ACCEPT_CONNECTION":
                    status = peer.send_msg("MSG_CON_REMOTE_ACCEPT_CONNECTION")
                    self.say(f"app {app} accepted {status}")
                    self.give_link_key(app)

    def remember(self):
        p = self.apps.proto
        self.secrets.update(x for x in (p.ltk, p.ltk[:KEY_SIZE], p.na, p.nb) if x)

    def give_link_key(self, app):
        """The runtime names the link by its short id, the connecting client's id (in the private
        setting of the request, sealed under the channel key) and the service's id: the phone's
        short id hash and the app."""
        try:
            req = json.loads(self.request)
            curr = app_conn.unb64(req.get("currSetting", ""))
            if self.apps.proto.tes:
                curr = app_conn.aes_decrypt(self.apps.proto.ltk, curr)
            priv = app_conn.decode(app_conn.CURR_SETTING, curr).get("appPrivSetting", b"")
            client = app_conn.decode(COMMUNICATION_DATA, priv).get("clientId", "")
        except (ValueError, TypeError, AttributeError):
            self.say(f"app {app} link unknown")
            return
        identity = link_identity(f"{req.get('idHash', '')[:3]}:{client}{self.apps.id_hash[:3]}{app}")
        key = self.apps.proto.ltk[:KEY_SIZE]
        if key not in self.keys:
            self.keys.append(key)
        if self.relay:
            # The same identity and key both ways: what the phone posts goes out under them too.
            self.relay.stdin.write(f"{identity} {key.hex()}\n= {identity}\n")
            self.relay.stdin.flush()
        self.say(f"app {app} link {identity} key {self.keys.index(key) + 1}")

    def _echo_relay(self):
        for line in self.relay.stderr:
            self.say("relay " + line.rstrip())

    def say(self, line):
        with self.lock:
            print(line, flush=True)

    def on_message(self, peer, cmd, data):
        self.say(f"got cmd={cmd} len={len(data)} intact={int(data == pattern(len(data)))}")
        if cmd not in (rmi.SEND_BLOCK_FROM_CLIENT, rmi.SEND_BLOCK_FROM_SERVER):
            return
        try:
            b = rmi.read_block(data)
        except ValueError:
            self.say("refused block message")
            return
        rejected = self.reassembler.rejected
        whole = self.reassembler.add((b["clientId"], b["serviceId"]), b["data"])
        if self.reassembler.rejected != rejected:
            self.say("refused fragment")
        if whole is not None:
            self.say(f"block from={b['clientId']}/{b['serviceId']} len={len(whole)} "
                     f"sha256={hashlib.sha256(whole).hexdigest()}")
            self.on_link_frame(whole)

    def on_link_frame(self, raw):
        """A whole block read as a link frame; what is not one is left at the block line."""
        try:
            kind, data = central.read_link_data(raw)
            if kind != central.MIPS_PUB:
                self.say(f"link kind={kind} len={len(data)}")
                return
            pub = central.read_mips_pub(data)
        except ValueError:
            return
        if pub["id"] == self.awaited:
            self.answered.set()
            return
        self.say(f"link pub id={pub['id']} topic={pub['topic']} ret={pub['ret_topic'] or '-'} "
                 f"payload={pub['payload'].decode('utf-8', 'replace')}")

    def command(self, words):
        if words[0] == "key" and self.relay:
            self.relay.stdin.write(" ".join(words[1:]) + "\n")
            self.relay.stdin.flush()
        elif words[0] == "post":
            i, cmd, n = words[1], int(words[2]), int(words[3])
            self.say(f"posted {i} {self.client.post(cmd, pattern(n))}")
        elif words[0] == "block":
            i, cmd, client_id, service_id, n = words[1], int(words[2]), words[3], words[4], int(words[5])
            self.send_block(i, cmd, client_id, service_id, pattern(n))
        elif words[0] == "publish" and len(words) >= 9:
            i, cmd, client_id, service_id = words[1], int(words[2]), words[3], words[4]
            msg_id, topic, ret = int(words[5]), words[6], "" if words[7] == "-" else words[7]
            payload = " ".join(words[8:]).encode()
            self.send_block(i, cmd, client_id, service_id, central.publication(msg_id, topic, ret, payload))
        elif words[0] == "fragment" and len(words) == 6:
            i, cmd, client_id, service_id = words[1], int(words[2]), words[3], words[4]
            status = self.client.post(cmd, rmi.block(client_id, service_id, self.sn, bytes.fromhex(words[5])))
            self.sn += 1
            self.say(f"sent {i} {status} 1")
        elif words[0] == "devlist" and len(words) == 4:
            self.time_device_list(int(words[1]), words[2], words[3])
        elif words[0] == "secrets" and self.apps:
            self.remember()
            self.say("secrets " + " ".join(sorted(x.hex() for x in self.secrets)))
        elif words[0] == "fault" and self.apps and len(words) == 2:
            self.apps.hs_fault = None if words[1] == "none" else words[1]
            self.say(f"fault {words[1]}")
        elif words[0] == "forget" and self.apps:
            self.remember()
            self.apps.proto = app_conn.Advertiser(self.apps.id_hash[:3].encode())
            self.say("forgot")
        elif words[0] == "disconnect" and self.apps:
            self.say(f"disconnect {words[1]} {self.apps.send_msg('MSG_CON_REMOTE_DISCONNECT')}")
        else:
            self.say(f"unknown command {words[0]}")

    def time_device_list(self, rounds, client_id, service_id):
        rtts = []
        for n in range(rounds):
            self.answered.clear()
            self.awaited = 100000 + n
            t = time.perf_counter_ns()
            self.send_block("-", rmi.SEND_BLOCK_FROM_SERVER, client_id, service_id,
                            central.publication(self.awaited, "bridge/getDevList", "bridge/devList", b"{}"),
                            quiet=True)
            if not self.answered.wait(10):
                self.say(f"devlist no answer to {self.awaited}")
                return
            rtts.append((time.perf_counter_ns() - t) / 1000)
        self.awaited = None
        rtts.sort()
        pick = lambda p: rtts[min(len(rtts) - 1, len(rtts) * p // 100)]
        self.say(f"devlist p50_us={pick(50):.0f} p99_us={pick(99):.0f}")

    def send_block(self, i, cmd, client_id, service_id, data, quiet=False):
        parts = fragments.cut(data, self.block_ids)
        self.block_ids += 1
        status = 0
        for part in parts:
            status = self.client.post(cmd, rmi.block(client_id, service_id, self.sn, part))
            self.sn += 1
            if status != 204:
                break
        if not quiet or status != 204:
            self.say(f"sent {i} {status} {len(parts)}")

    def close(self):
        if self.apps:
            self.apps.close()
        self.server.stop()
        self.client.close()
        if self.relay:
            self.relay.stdin.close()
            self.relay.terminate()
            self.relay.wait()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--gateway", required=True, help="the gateway's address")
    p.add_argument("--dtls", action="store_true", help="DTLS-PSK through dtls_relay")
    p.add_argument("--relay", default="dtls_relay", help="path of dtls_relay")
    p.add_argument("--identity", default="", help="the link's DTLS identity (with --dtls)")
    p.add_argument("--apps", default="", help="apps a runtime may connect to, comma separated")
    p.add_argument("--id-hash", default="PHN" + "0" * 61, help="the phone's long id hash")
    p.add_argument("--address", default="", help="the phone's own address, for its settings")
    p.add_argument("--account", default="", help="folder of ca.pem, cert.pem and key.pem: the account handshake")
    p.add_argument("--uid", default="", help="the account the handshake's peer must belong to")
    args = p.parse_args()
    phone = Phone(args)
    phone.say("ready")
    try:
        for line in sys.stdin:
            words = line.split()
            if words:
                phone.command(words)
    finally:
        phone.close()


if __name__ == "__main__":
    main()
