"""The advertising phone's Wi-Fi settings: what a phone offers that leads the connecting device to
each kind of Wi-Fi link, as ConnectionProto records written here from the message definitions
alone (proto3 wire format by hand; no code shared with the runtime).

    group_owner   the phone runs a Wi-Fi Direct group: its supported setting carries the group's
                  name, passphrase and channel; the connecting device joins it as group client
    soft_ap       the phone runs an access point: its current setting carries it; the connecting
                  device joins it as station
    group_wanted  the phone wants the connecting device to run the group: its supported setting
                  gives its own address and whether it can use 5 GHz

Run as `python3 -m phone_peer.wifi_settings KIND [name=value]...`; prints the record as hex."""
import sys

from phone_peer.protowire import bytes_field as _bytes, int_field as _int, varint as _varint

COMM_P2P, COMM_SOFTAP = 3, 4  # CommType enumerators


def _packed(number, values):
    body = b"".join(_varint(v) for v in values)
    return _bytes(number, body)


def _conn_setting(comm_type, sub_number, sub):
    # AppConnSetting: commType = 1, the oneof sub: p2p = 4, softap = 5.
    return _int(1, comm_type) + _bytes(sub_number, sub)


def group_owner(ssid, pwd, channel, go_mac="02:11:22:33:44:55", is5g=False):
    # AppCommSubTypeP2p: channel 4, is5g 5, goMacAddr 7, ssid 8, pwd 9, isGo 10.
    p2p = _int(4, channel) + _int(5, int(is5g)) + _bytes(7, go_mac) + _bytes(8, ssid) + _bytes(9, pwd) + _int(10, 1)
    # AppSuppSetting: connSettings 2 (AppConnSettings: settings 1, repeated).
    return _bytes(2, _bytes(1, _conn_setting(COMM_P2P, 4, p2p)))


def soft_ap(ssid, pwd, channel, mac="02:11:22:33:44:66"):
    # AppCommSubTypeSoftap: macAddr 1, channels 4 (packed), ssid 7, pwd 8, isAp 9.
    ap = _bytes(1, mac) + _packed(4, [channel]) + _bytes(7, ssid) + _bytes(8, pwd) + _int(9, 1)
    # AppCurrSetting: connSetting 2.
    return _bytes(2, _conn_setting(COMM_SOFTAP, 5, ap))


def group_wanted(is5g, gc_mac="02:11:22:33:44:77"):
    # AppCommSubTypeP2p: gcMacAddr 1, is5g 5.
    return _bytes(2, _bytes(1, _conn_setting(COMM_P2P, 4, _bytes(1, gc_mac) + _int(5, int(is5g)))))


def main():
    kind, args = sys.argv[1], dict(a.split("=", 1) for a in sys.argv[2:])
    for key in ("channel",):
        if key in args:
            args[key] = int(args[key])
    if "is5g" in args:
        args["is5g"] = args["is5g"] == "1"
    print({"group_owner": group_owner, "soft_ap": soft_ap, "group_wanted": group_wanted}[kind](**args).hex())


if __name__ == "__main__":
    main()
