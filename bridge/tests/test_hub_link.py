"""Start-up and the hub link: banner and did line, waiting for a missing hub, the bind and the
three registrations on every connection, and reading what the hub delivers."""
import json
import re
import signal
import time

from conftest import CONNECT_WARNING, REGISTERED

BANNER = (r"^={35}\n== Nubra Pemmis *\n== Revision: 1\.0\.7\n== Branch  : \S+\n"
          r"== Build   : \w{3} [ \d]\d \d{4} \d\d:\d\d:\d\d\n={35}\n")

BIND = b'{"address":32,"method":"bind"}'
REGISTERS = [b'{"method":"register","key":"get_properties"}',
             b'{"method":"register","key":"set_properties"}',
             b'{"method":"register","key":"actions"}']


def connect_sequence(conn):
    """Reads what pemmis sends on a new connection and checks it: the bind, the registries'
    queries, the registrations, and the arming state for the HomeKit server."""
    assert conn.recv_raw() == BIND
    query_dev = json.loads(conn.recv_raw())
    query_pid = json.loads(conn.recv_raw())
    assert query_dev == {"_to": 16, "id": query_dev["id"], "method": "local.query_dev", "params": {}}
    assert query_pid == {"_to": 8, "id": query_dev["id"] + 1, "method": "local.query_pid", "params": {}}
    assert [conn.recv_raw() for _ in REGISTERS] == REGISTERS
    reports = [json.loads(conn.recv_raw()) for _ in range(2)]
    assert [(r["_to"], r["method"], r["params"][0]["siid"], r["params"][0]["piid"]) for r in reports] == \
        [(8, "properties_changed", 3, 1), (8, "properties_changed", 3, 21)]
    assert conn.nothing()
    return query_dev["id"]


def test_banner_and_did_line_with_and_without_a_did(start_pemmis):
    with_did = start_pemmis("123456", "ignored", "too")
    with_did.wait_log(r"=============did=123456=============\n")
    # The gateway device is made (and its defaults noted) before the did line.
    assert re.match(BANNER + r"[^\n]* INFO  pemmis Device_Gateway\(\) device gateway load conf  -- device_gateway:\d+\n"
                    r"=============did=123456=============\n", with_did.log()), with_did.log()
    with_did.wait_log(r"WARN  pemmis main\(\) extra arguments ignored: 'ignored' 'too' \(the did is the first\)")
    with_did.stop(signal.SIGTERM)  # one copy at a time
    without = start_pemmis()
    without.wait_log(r"=============did==============\n")
    assert re.match(BANNER, without.log())


def test_without_a_hub_it_warns_every_two_seconds_and_keeps_running(start_pemmis):
    p = start_pemmis("1")
    p.wait_log(CONNECT_WARNING)
    first = time.monotonic()
    p.wait_log(CONNECT_WARNING, count=2, timeout=4)
    assert 1.5 <= time.monotonic() - first <= 3.5
    assert p.running()


def test_bind_and_registrations_are_sent_in_order_on_every_connection(stub, start_pemmis):
    p = start_pemmis("1")
    ids = []
    for _ in range(2):
        conn = stub.next_connection()
        ids.append(connect_sequence(conn))
        mark = p.mark()
        conn.close()  # the hub goes away: pemmis logs it, waits and connects again
        p.wait_log(r"ERROR pemmis handle_ot_event\(\) recv\(\) ret:0", after=mark)
    assert ids[1] == ids[0] + 2  # fresh ids for the queries on every connection
    assert p.running()


def test_the_real_hub_takes_the_bind_and_registrations_again_after_a_restart(cloud, start_hub, start_pemmis):
    p = start_pemmis("1")
    p.wait_log(CONNECT_WARNING)
    for _ in range(2):
        hub = start_hub("-l", "3")
        match = hub.wait_log(r"bind addr: 00000020, fd: (\d+)\n", timeout=4)
        fd = match.group(1)
        hub.wait_log(REGISTERED)
        keys = re.findall(rf"register key: (\S+), fd: {fd}\n", hub.log())
        assert keys == ["get_properties", "set_properties", "actions"]
        assert hub.log().index("bind addr: 00000020") < hub.log().index("register key: get_properties")
        hub.stop()
    assert p.running()


def test_packets_the_hub_never_passes_on_are_logged_and_dropped(stub, start_pemmis):
    """The real hub sends one well-formed object per packet, so these come from the stand-in."""
    p = start_pemmis("1")
    conn = stub.next_connection()
    connect_sequence(conn)

    def answered(id):
        return conn.recv_raw() == b'{"error":{"code":0,"message":"ok"},"id":%d}' % id

    # Two objects in one packet: one error for the whole packet, then both in order.
    mark = p.mark()
    conn.send_raw(b'{"id":1,"method":"a"}{"id":2,"method":"b"}')
    assert answered(1) and answered(2)
    assert p.count(r"ERROR pemmis method_json_parse\(\) Exception: ", after=mark) == 1
    cases = [
        (b'}{"id":3,"method":"a"}', r"Exception: "),  # a stray "}" first: nothing of it
        (b"this is no json", r"ERROR pemmis method_json_parse\(\) Exception: "),
        (b"null", r"ERROR pemmis method_json_parse\(\) Json is NULL"),
        (b'{"id":4,"method":"long","params":"' + b"x" * 1500 + b'"}', r"Exception: "),
    ]
    next_id = 10
    for packet, logged in cases:
        mark = p.mark()
        conn.send_raw(packet)
        conn.send_raw(b'{"id":%d,"method":"next"}' % next_id)
        assert answered(next_id), packet  # nothing came before it
        assert p.count(logged, after=mark) >= 1, packet
        next_id += 1
    assert p.running()


def test_a_packet_over_1499_bytes_from_the_cloud_is_dropped(bridge, cloud):
    mark = bridge.mark()
    cloud.send({"id": 9030, "method": "get_properties", "params": [{"did": "x" * 1600}]})
    cloud.send({"id": 9031, "method": "get_properties", "params": []})
    assert cloud.next().obj == {"id": 9031, "result": []}
    assert bridge.count(r"ERROR pemmis method_json_parse\(\) Exception: ", after=mark) == 1
