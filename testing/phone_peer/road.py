#!/usr/bin/python3
"""The phone road's peers for a person at a shell (the README's "Phone road by hand"), inside the
gateway's namespace that testing/nsrun made:

  road.py cloud DIR     the cloud client on 127.0.0.1:54322 (the hub's link and the runtime's
                        one-request queries) with the home account's test CA, which signs the
                        runtime's certificate; the phone's certificate of the same account goes to
                        DIR (ca.pem, cert.pem, key.pem). Prints "cloud client ready" and runs.
  road.py account       tells the runtime the account is logged in, as the device's account
                        service does: the runtime then fetches its certificates from the cloud.
  road.py phone DIR     a second network namespace for the phone across a veth pair (gateway
                        10.231.13.1, phone 10.231.13.2), the test phone in it with DIR's account,
                        answering a runtime that connects to the central data service and the test
                        service, and its DNS-SD side advertising both with this home's primary
                        profile. Prints the phone's own lines ("ready", "app 16382 accepted", ...)
                        and runs until stopped.

The home: account uid 1001, home id 2002; the gateway's did 3003, the phone's 4004.
"""
import os
import signal
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

UID, HOMEID, PHONE_DID = 1001, 2002, 4004
GATEWAY, PHONE = "10.231.13.1", "10.231.13.2"
PHONE_ID = "PH4" + "e" * 61  # the phone's long id hash; the first three characters are its short one
GOVERNOR_PORT = 56666


def wait_for_signal():
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    stop.wait()


def cloud(folder):
    from cryptography.hazmat.primitives import serialization

    from cloud_emulator import CertIssuer, CloudEmulator
    from phone_peer.handshake import DeviceCredentials
    os.makedirs(folder, exist_ok=True)
    ca = CertIssuer(os.path.join(folder, "ca"))
    creds = DeviceCredentials(ca, str(UID), str(PHONE_DID), os.path.join(folder, "phone_key"))
    for name, data in (("ca.pem", creds.ca_pem.encode()), ("cert.pem", creds.cert_pem.encode()),
                       ("key.pem", creds.key.private_bytes(serialization.Encoding.PEM,
                                                           serialization.PrivateFormat.PKCS8,
                                                           serialization.NoEncryption()))):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    emu = CloudEmulator(shared=True).start()
    ca.serve(emu)
    print("cloud client ready", flush=True)
    wait_for_signal()
    emu.stop()


def account():
    import rux_ipc
    c = rux_ipc.IpcClient()
    try:
        c.send(rux_ipc.CLASS_BASIC_INFO, 5, ("rux.runtime.data.AccountStatus", {"uid": str(UID), "status": 0}))
    finally:
        c.close()
    print("account told", flush=True)


def phone(folder):
    from phone_peer import advert, central
    from program import bin_path
    from veth_pair import VethPair
    with VethPair(near=GATEWAY, far=PHONE, name="phr") as pair:
        apps = f"{central.SERVICE_TYPE_ID},{central.TEST_SERVICE_TYPE_ID}"
        phone_proc = subprocess.Popen(pair.run([sys.executable, os.path.join(HERE, "phone.py"), "--gateway", GATEWAY,
                                                "--dtls", "--relay", bin_path("dtls_relay"), "--identity", "phone-road",
                                                "--apps", apps, "--id-hash", PHONE_ID, "--address", PHONE,
                                                "--account", folder, "--uid", str(UID)]),
                                      stdin=subprocess.PIPE, text=True)
        dnssd = subprocess.Popen(pair.run(["/usr/bin/python3", os.path.join(HERE, "dnssd.py"), PHONE]),
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        rec = central.advert_record("phone", PHONE_ID[:3].encode(), did=PHONE_DID,
                                    group=central.group_id(UID, HOMEID), sec=2)
        dnssd.stdin.write(f"advertise phone1 {GOVERNOR_PORT} {advert.txt_encode(rec).hex()}\n")
        dnssd.stdin.flush()
        print(dnssd.stdout.readline().strip(), flush=True)  # "ok advertise ..."
        try:
            wait_for_signal()
        finally:
            dnssd.stdin.write("quit\n")
            for proc in (dnssd, phone_proc):
                proc.stdin.close()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()


def main():
    if len(sys.argv) == 3 and sys.argv[1] in ("cloud", "phone"):
        (cloud if sys.argv[1] == "cloud" else phone)(os.path.abspath(sys.argv[2]))
    elif sys.argv[1:] == ["account"]:
        account()
    else:
        print(__doc__, file=sys.stderr if len(sys.argv) > 1 and sys.argv[1] not in ("-h", "--help") else sys.stdout)
        return 0 if sys.argv[1:] in (["-h"], ["--help"]) else 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
