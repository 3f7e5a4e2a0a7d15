"""Device files through the real ostrel: first start, restart with stored devices, damaged files.

No coordinator chip is configured, so start-up reaches the device registry without a serial link.
"""
import json
import os
import shutil
import stat

import pytest

from conftest import Ostrel

DATA = "/data/zigbee"


@pytest.fixture(autouse=True)
def clean_data_dir():
    shutil.rmtree(DATA, ignore_errors=True)
    yield
    shutil.rmtree(DATA, ignore_errors=True)


def start(data_path=DATA, args=("-d",)):
    p = Ostrel(conf_text=f"dataPath:{data_path}\nlogLevel:debug\n", args=args)
    p.wait_for(r"device loading success\.\.\.")
    return p


def read(name):
    with open(os.path.join(DATA, name), "rb") as f:
        return f.read()


def write(name, data):
    os.makedirs(DATA, exist_ok=True)
    with open(os.path.join(DATA, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def entry(mac, short, model, did, **extra):
    e = {"mac": mac, "shortId": short, "manuCode": "0x115f", "model": model, "did": did, "devType": 0,
         "appVer": 3, "hardVer": 1, "devID": 0, "status": 0, "model_ver": 3, "preLeave": 0,
         "preLevSiid": 0, "preLevPiid": 0}
    e.update(extra)
    return e


def compact(doc):
    return json.dumps(doc, separators=(",", ":")).encode()


def test_first_start_writes_exactly_the_empty_documents():
    p = start(data_path="/data/zigbee")  # no trailing "/": the file store adds it
    try:
        assert read("device.info") == b'{"devInfo":[]}'
        assert read("deviceObject.info") == b'{"deviceObjectInfo":[]}'
        assert "device zero, creat file" in p.stderr()
        assert "device object zero, creat file" in p.stderr()
        assert "/*                  velk.gateway.tqn07" in p.stderr()  # the model table's row 0
        assert sorted(os.listdir(DATA)) == ["device.info", "deviceObject.info"]
        mode = stat.S_IMODE(os.stat(os.path.join(DATA, "device.info")).st_mode)
        assert mode == 0o644
        assert p.alive()
    finally:
        p.stop()


def test_devices_survive_a_restart():
    devices = {"devInfo": [
        entry("0x158d0001a2b3c4", "0x1a2b", "velk.kind", "velk.158d0001a2b3c4"),
        entry("0xabcdef", "0x0c0d", "velk.sensor_magnet", "velk.abcdef", status=1),
    ]}
    write("device.info", compact(devices))
    write("158d0001a2b3c4.data", '{"attributeValue":[]}')
    write("deviceObject.info", '{"deviceObjectInfo":[{"mac":"0x0000000000abcdef","shortId":"0x0c0d",'
                               '"onepacketLen":"0x0006","ItemNum":[{"objType":8,"objID":1,"dataType":33,'
                               '"bitSize":16,"bacnetPropertyId":85,"devPropertyId":257}]}]}')
    write("fastJoindev.info", '{"fastJoindev":[{"mac":"0x00124b0000000001","shortId":4660}]}')
    before = {n: read(n) for n in ("device.info", "deviceObject.info", "fastJoindev.info")}
    for _ in range(2):
        p = start()
        try:
            log = p.stderr()
            assert "iDevNum:2" in log
            assert "did:velk.158d0001a2b3c4" in log and "did:velk.abcdef" in log
            assert "invalid data" not in log
        finally:
            p.stop()
        # Loading rewrites none of the documents; the device without an attribute file gets one.
        for name, text in before.items():
            assert read(name) == text, name
        assert read("abcdef.data") == b'{"attributeValue":[]}'
        assert stat.S_IMODE(os.stat(os.path.join(DATA, "abcdef.data")).st_mode) == 0o600


def test_damaged_device_file_is_left_alone_and_start_up_goes_on():
    damaged = b'{"devInfo":[{"mac":"0x1","shortId":'
    write("device.info", damaged)
    write("deviceObject.info", b"\x00\xff garbage")
    p = start()
    try:
        # Each damaged file is named in its line.
        assert "/device.info: Error before: [" in p.stderr()
        assert "/deviceObject.info: Error before: [" in p.stderr()
        assert read("device.info") == damaged
        assert read("deviceObject.info") == b"\x00\xff garbage"
        assert p.alive()
    finally:
        p.stop()


def test_empty_device_file_is_recreated_without_losing_valid_entries():
    # An entry without "did" is skipped; the valid one loads. An empty file starts empty.
    write("device.info", compact({"devInfo": [
        {"mac": "0x5", "model": "velk.kind"},
        entry("0x6", "0x0006", "velk.kind", "velk.6"),
    ]}))
    p = start()
    try:
        assert "invalid data!" in p.stderr()
        assert "iDevNum:2" in p.stderr()
        assert "did:velk.6" in p.stderr()
    finally:
        p.stop()
    assert os.path.exists(os.path.join(DATA, "6.data"))
    write("device.info", b"")
    p = start()
    try:
        assert read("device.info") == b'{"devInfo":[]}'
    finally:
        p.stop()


def test_damaged_attribute_file_is_kept_and_its_content_not_logged():
    write("device.info", compact({"devInfo": [entry("0xa1", "0x00a1", "velk.lock.qx12", "velk.a1")]}))
    key = "00112233445566778899aabbccddeeff"
    damaged = ('{"attributeValue":[{"cluster":"0xfcc0","attribute":"0xcda0","ep":1,"dataType":"0x41",'
               f'"value":"0x10{key}"}},')
    write("a1.data", damaged)
    p = start()
    try:
        log = p.stderr()
        assert "Error before: [******" in log
        assert key not in log and key[:12] not in log
    finally:
        p.stop()
    assert read("a1.data") == damaged.encode()
