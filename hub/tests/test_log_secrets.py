"""Secrets never reach the hub's log, at any level: every path that logs a message (forwards,
requests, answers, notifications nobody registered for, dropped and unparseable messages from
either side) masks the values of secret-bearing members and keeps their names."""
import re

from conftest import bound

SECRETS = ["TOKEN-11", "KEY-22", "PASS-33", "INSTALL-44", "SETUP-55", "NETKEY-66", "RAW-77"]


def test_known_secrets_never_appear_in_the_log_at_any_level(cloud, start_hub, clients):
    hub = start_hub("-l", "4")
    cloud.wait_connected()
    a = bound(hub, clients, 1, keys=["ev"])
    b = bound(hub, clients, 2)
    # Local forward, with secrets nested in objects and arrays.
    a.send({"_to": 2, "params": [{"token": "TOKEN-11", "cfg": {"network_key": "KEY-22"}}]})
    assert b.recv()["params"][0]["token"] == "TOKEN-11"  # the message itself is untouched
    # A request to the cloud, and its answer routed back.
    cloud.answer("login", lambda req: {"id": req["id"], "result": {"pswd": "PASS-33"}})
    a.request("login", 5, params={"password": "PASS-33"})
    assert a.recv() == {"result": {"pswd": "PASS-33"}, "id": 5}
    # Cloud messages nobody takes, and ones that are dropped as invalid.
    mark = hub.mark()
    cloud.send({"method": "nobody", "params": {"install_code": "INSTALL-44"}})
    cloud.send({"result": {"setupcode": "SETUP-55"}})
    cloud.send({"method": "nobody", "params": [{"res_name": "8.0.2194", "value": "NETKEY-66"}]})
    hub.wait_log(r"no sockfd is registered", after=mark, count=2)
    hub.wait_log(r"invaild msg, drop", after=mark)
    # Bytes that do not parse, from a client and from the cloud.
    a.send_raw(b'{"token":"RAW-77"')
    cloud.send_raw(b'{"TokenKey":"RAW-77" ')
    cloud.send({"method": "ev", "n": 1})
    assert a.recv() == {"method": "ev", "n": 1}
    hub.wait_log(r"local_message_consume: Not json object: <\d+ bytes, not shown>", after=mark)
    hub.wait_log(r"ot_message_consume: Not json object: <\d+ bytes, not shown>", after=mark)

    log = hub.log()
    for secret in SECRETS:
        assert secret not in log, secret
    # The names stay; only the values are masked.
    for shown in ('"token":"***"', '"network_key":"***"', '"password":"***"', '"install_code":"***"',
                  '"setupcode":"***"', '"res_name":"8.0.2194","value":"***"'):
        assert shown in log, shown


def test_text_from_peers_is_escaped_and_cut_in_the_log(cloud, start_hub, clients):
    hub = start_hub("-l", "4")
    cloud.wait_connected()
    a = clients()
    mark = hub.mark()
    a.register("k\n[20261216] [ERROR] f\x1b[2K")  # the 31 bytes a key may have
    a.unregister("u" * 400)
    cloud.send({"method": "nobody", "params": "p" * 3000})
    hub.wait_log(r"register key: k\\n\[20261216\] \[ERROR\] f\\x1b\[2K, fd: \d+\n", after=mark)
    hub.wait_log(r"unregister key: u{256}\.\.\. \(400 bytes\), fd: \d+\n", after=mark)
    hub.wait_log(r"Key not found: u{256}\.\.\. \(400 bytes\)\n", after=mark)
    hub.wait_log(r'no sockfd is registered, msg is \{"method":"nobody","params":"p{995}\.\.\. \(3031 bytes\)\n',
                 after=mark)
    log = hub.log()[mark:]
    assert "\x1b" not in log
    assert not re.search(r"^\[20261216", log, re.M)
    assert "\n\n" not in hub.log()  # one line per message, at the most verbose level too
