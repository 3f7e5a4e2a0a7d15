"""Input nested far too deep and a damaged store, against the real engine (and the real hub where
the input comes through it): deep nesting is refused where it enters, through a pushed rule's
frames and through the command socket, and the engine goes on serving; a damaged db.unqlite is
refused at start with exit status 2 and a line naming it, the file left byte for byte as it was;
a store damaged under the running engine fails the write it meets, answered as a failure, and
the engine goes on serving."""
import base64
import hashlib
import json
import os
import sqlite3

import pytest

from awaiting import answer_to
from cli_client import CliClient, display, rule_entries, rule_inject, rule_list, agent_inject
from conftest import engine_bound
from program import wait_for

DEEP = 100_000


def deep_rule(us_id):
    """A rule whose trigger list is DEEP arrays within each other."""
    return ('{"us_id":%d,"timestamp":1700000000,"action_list":[],"trigger":' % us_id + "[" * DEEP + "]" * DEEP +
            "}").encode()


def user_rule(us_id):
    return {"us_id": us_id, "timestamp": 1700000000, "trigger": [{"src": "user", "key": "user.click"}],
            "action_list": [{"id": 1, "type": 65535, "payload": {"value": 0}}]}


def frames(rule_id, text, size=3000):
    data = base64.urlsafe_b64encode(text).decode().rstrip("=")
    pieces = [data[i:i + size] for i in range(0, len(data), size)]
    return [{"field": f"scene.{rule_id}", "ts": 100, "total": len(pieces), "current": i, "data": p}
            for i, p in enumerate(pieces)]


class Cloud:
    def __init__(self, cloud):
        self.cloud = cloud
        self.next_id = 7000

    def request(self, method, params):
        self.next_id += 1
        ident = self.next_id
        self.cloud.send({"id": ident, "method": method, "params": params, "from": "cloud"})
        return answer_to(self.cloud, ident, timeout=20).obj.get("result")


def serving(run):
    """Waits until the engine answers on its command socket; returns the client."""
    c = CliClient()

    def answers():
        try:
            return c.request(rule_list(), timeout=0.2) is not None
        except (ConnectionRefusedError, FileNotFoundError):
            return False
    assert wait_for(answers), run.log()
    return c


def test_a_pushed_rule_nested_too_deep_is_refused_and_the_engine_goes_on(hub, cloud, engine):
    cloud.answer("_sync.local_pull_rule_list", lambda r: {"id": r["id"], "error": {"code": -1}})
    mark = hub.mark()
    run = engine()
    engine_bound(hub, after=mark)
    hub.wait_log(r"register key: hoVO\.send_scene_data_frame", after=mark)
    c = Cloud(cloud)
    pushed = frames(901, deep_rule(901))
    assert 1 < len(pushed) <= 256
    for f in pushed:
        assert c.request("hoVO.send_scene_data_frame", f) == ["OK"]
    run.wait_log(r"FrameReassemble error on rule : json parse: .*nested deeper than 32 levels")
    assert run.running()
    # Still serving the hub: a good rule pushed next is stored.
    for f in frames(902, json.dumps(user_rule(902)).encode()):
        assert c.request("hoVO.send_scene_data_frame", f) == ["OK"]
    run.wait_log(r"The rule 902 has been added/updated\.")
    assert rule_entries(serving(run).request(rule_list())) == [(902, 1)]


@pytest.mark.parametrize("request_", [
    pytest.param(rule_inject(deep_rule(903)), id="rule_inject"),
    # A hub message handed to the hub link, as deep as one hub packet's length allows.
    pytest.param(agent_inject(b'{"method":"x","params":' + b"[" * 2000 + b"]" * 2000 + b"}"), id="agent_inject"),
])
def test_deep_nesting_on_the_command_socket_is_refused_and_the_engine_goes_on(engine, request_):
    run = engine()
    c = serving(run)
    got = c.request(request_)
    assert got is not None, run.log()[-2000:]
    assert display(got).startswith("[json.exception.parse_error.101] parse error at byte ")
    assert display(got).endswith(": nested deeper than 32 levels")
    assert run.running()
    assert display(c.request(rule_inject(json.dumps(user_rule(904)).encode()))) == "OK"
    assert rule_entries(c.request(rule_list())) == [(904, 1)]


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def stored_store(path, rules=40):
    """A sound store of the engine's layout holding a few rules' worth of records."""
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE kv(key BLOB PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID")
    for i in range(rules):
        db.execute("INSERT INTO kv VALUES(?, ?)", (f"rule-{i}".encode(), os.urandom(300)))
    db.commit()
    db.close()


def overwrite(path, at, length):
    with open(path, "r+b") as f:
        f.seek(at)
        f.write(b"\xa5" * length)


@pytest.mark.parametrize("damage", [
    pytest.param(lambda p: overwrite(p, 4096, 4096), id="a page of records"),
    pytest.param(lambda p: overwrite(p, 0, 100), id="the file header"),
])
def test_a_damaged_store_is_refused_at_start_and_left_as_it_is(engine, workdir, damage):
    path = os.path.join(workdir, "db.unqlite")
    stored_store(path)
    damage(path)
    before = digest(path)
    run = engine()
    assert run.wait_exit(timeout=5) == 2, run.log()
    assert f"nubra-automation: {path} is damaged (" in run.log()
    assert digest(path) == before
    assert sorted(os.listdir(workdir)) == ["db.unqlite"]  # no journal left beside it


def test_a_store_damaged_while_running_fails_the_write_and_the_engine_goes_on(engine, workdir):
    run = engine()
    c = serving(run)
    assert display(c.request(rule_inject(json.dumps(user_rule(905)).encode()))) == "OK"
    path = os.path.join(workdir, "db.unqlite")
    overwrite(path, 0, os.path.getsize(path))
    mark = run.mark()
    assert display(c.request(rule_inject(json.dumps(user_rule(906)).encode()))) == (
        "The rule was not added: the store or its activation failed.")
    run.wait_log(r"error db: unqlite_kv_store unexpected error: unqlite error: 26,", after=mark)
    assert run.running()
    # Still serving: the rule held before is listed, and the hub link takes injected messages.
    assert rule_entries(c.request(rule_list())) == [(905, 1)]
    assert display(c.request(agent_inject(b'{"method":"no.such.method","id":5,"params":[]}'))) == "OK"
    # The next start refuses what is left of the file.
    run.stop()
    again = engine()
    assert again.wait_exit(timeout=5) == 2, again.log()
    assert f"{path} is damaged (" in again.log()
