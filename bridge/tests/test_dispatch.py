"""Dispatching through the real hub: requests of the cloud side and of local programs, their
answers, repeated ids per sender, and method-less messages that are taken as replies."""
from conftest import bound, ok_answer


def answer_of(message):
    """The answer as its asker gets it, without the hub's routing members."""
    return {k: v for k, v in message.items() if not k.startswith("_")}


def test_methods_without_handler_and_local_bind_get_the_ok_answer(bridge, cloud, online, clients):
    automation = bound(online, clients, 16)
    # A local program's request is answered to that program, never to the cloud, which did not ask.
    automation.send({"_to": 32, "id": 7, "method": "no.such.method", "params": []})
    assert answer_of(automation.recv()) == ok_answer(7)
    automation.send({"_to": 32, "id": 8, "method": "local.bind", "result": {"code": 0}})
    assert answer_of(automation.recv()) == ok_answer(8)
    cloud.send({"id": 9009, "method": "get_properties", "params": [{"did": "123456", "siid": 2, "piid": 1}]})
    assert cloud.next().obj == {"id": 9009, "result": [{"code": 0, "did": "123456", "piid": 1, "siid": 2, "value": 0}]}
    bridge.wait_log(r"WARN  pemmis parse_msg\(\) parse_msg get_properties, "
                    r'\[\{"did":"123456","piid":1,"siid":2\}\] -- CloudInterface_Korvex:')
    assert automation.nothing()


def test_an_id_repeated_by_one_sender_is_answered_once(bridge, cloud, online, clients):
    homekit = bound(online, clients, 8)
    automation = bound(online, clients, 16)
    cloud.send({"id": 9012, "method": "get_properties", "params": []})
    assert cloud.next().obj == {"id": 9012, "result": []}
    mark = bridge.mark()
    cloud.send({"id": 9012, "method": "get_properties", "params": []})  # repeated: no answer
    automation.send({"_to": 32, "id": 12, "method": "local.query"})  # same id, other sender
    assert answer_of(automation.recv()) == ok_answer(12)
    homekit.send({"_to": 32, "id": 12, "method": "local.query"})
    assert answer_of(homekit.recv()) == ok_answer(12)
    assert bridge.count(r"DEBUG pemmis parse_msg\(\) resend message, ignore", after=mark) == 1
    for _ in range(2):  # id 0 always
        cloud.send({"id": 0, "method": "set_properties", "params": []})
        assert cloud.next().obj == {"id": 0, "result": []}
    automation.send({"_to": 32, "id": 12, "method": "local.query"})  # still its last id
    cloud.send({"id": 9013, "method": "get_properties", "params": []})
    assert cloud.next().obj == {"id": 9013, "result": []}
    assert cloud.nothing()


def test_registration_answers_of_both_peers_are_both_handled(bridge, cloud, online, clients):
    indicator = bound(online, clients, 1)
    homekit = bound(online, clients, 8)
    automation = bound(online, clients, 16)
    homekit.send({"_to": 32, "id": 3, "result": {"pid": [1]}})
    automation.send({"_to": 32, "id": 3, "result": {"did": ["123456"]}})
    # Both arrive as id -1; neither is dropped as a repeat of the other. The engine's answer
    # shows the light again; neither is answered.
    bridge.wait_log(r"parse_msg local\.reg_pid, \{\"pid\":\[1\]\}")
    bridge.wait_log(r"parse_msg local\.reg_dev, \{\"did\":\[\"123456\"\]\}")
    assert indicator.recv()["params"] == "reopen_led"
    assert bridge.count(r"resend message, ignore") == 0
    stray = {name: peer.recv() for name, peer in (("homekit", homekit), ("automation", automation))
             if not peer.nothing()}
    assert not stray, stray  # shows what a peer got, should this ever fail again
    assert cloud.nothing()


def test_a_method_less_message_from_another_peer_goes_to_the_reply_matcher(bridge, cloud, online, clients):
    gateway = bound(online, clients, 4)
    mark = bridge.mark()
    gateway.send({"_to": 32, "id": 41, "result": {"code": 0}})
    bridge.wait_log(r"DEBUG pemmis handle_ot_event\(\) session_id=41 -- message_handler:", after=mark)
    cloud.send({"id": 9042, "method": "get_properties", "params": []})
    assert cloud.next().obj == {"id": 9042, "result": []}  # nothing was sent for the reply
    assert gateway.nothing()
