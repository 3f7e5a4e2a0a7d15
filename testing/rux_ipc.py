"""The interconnect runtime's IPC pipe as an application sees it, written from the message tables
alone (no generated code): the frame, the envelope rux.runtime.ipc.Message, the IPC parameter,
app-protocol, service and service-manager messages as proto3 binary, and a pipe client.

Messages are dicts keyed by field name. decode() gives every field, defaults included; a nested
message that is absent is None, one that is present a dict. Fields the schema does not know (or
known numbers with another wire type) are kept under "_unknown" as raw bytes, in the order met,
and encode() writes them back after the known fields, as the runtime's protobuf does.
"""
import select
import socket
import struct
import time

from phone_peer.protowire import key as _key, raw_fields, read_varint, varint as _varint
from time_scale import TIME_SCALE

PIPE_PATH = "/tmp/ADF09CB1-7CE4-470A-9C40-7EC6864F6A0F"
MAGIC = b"\x91\x91"
HEADER_SIZE = 6
MAX_BODY = 4 << 20  # the runtime refuses longer bodies (and empty ones) as framing errors

# Message classes and modes of the envelope.
CLASS_CLIENT, CLASS_SERVER, CLASS_UNUSED, CLASS_BASIC_INFO, CLASS_ZEBAPP = 1, 2, 3, 4, 5
MODE_NO_ANSWER, MODE_REQUEST, MODE_RESPONSE = 0, 1, 2


class FramingError(Exception):
    pass


class DecodeError(Exception):
    pass


# ---------------------------------------------------------------------------------------------
# Schemas: type name -> [(number, name, kind)]. Kinds: int32, uint32, bool, float, string, bytes,
# "rep string" (one key per element), "packed uint32", or the full type name of a nested message.

R = "RUXServiceProto."
S = "SMGRParamProto."
SCHEMAS = {
    "rux.runtime.ipc.Message": [
        (1, "msg_id", "int32"), (2, "client_id", "string"), (3, "msg_type", "int32"),
        (4, "msg_class", "int32"), (5, "msg_mode", "int32"), (6, "sync_id", "int32"),
        (7, "app_id", "int32"), (15, "packed_para", "bytes")],
    "rux.runtime.ipc.IntValue": [(1, "value", "int32")],
    "rux.runtime.ipc.StringValue": [(1, "value", "string")],
    "rux.runtime.data.AccountStatus": [(1, "uid", "string"), (2, "status", "int32")],
    "rux.runtime.data.ConnectionQRCode": [
        (1, "id_hash", "string"), (2, "ssid", "string"), (3, "pwd", "string"), (4, "mac_addr", "string")],
    "rux.runtime.data.FilterServiceConfig": [(1, "type", "string"), (2, "uuid", "string")],
    "rux.runtime.data.WifiSettingResult": [],
    "rux.runtime.data.WifiConnectionSetting": [],
    "rux.runtime.data.ServerKey": [],

    R + "RUXService": [
        (1, "serviceId", "string"), (2, "type", "string"), (3, "name", "string"),
        (4, "endpoint", R + "Endpoint"), (5, "originalUuid", "string"), (6, "superType", "string"),
        (7, "appData", "bytes")],
    R + "ServiceInfo": [(1, "serviceType", "string"), (2, "serviceTypeId", "int32")],
    R + "Endpoint": [
        (1, "idhash", "string"), (2, "name", "string"), (3, "mac", "string"), (4, "ip", "string"),
        (5, "bdAddr", "string"), (6, "quvVersion", "int32"), (7, "verifyStatus", "int32"),
        (8, "sdkVersion", "int32"), (9, "compareNum", "string"), (10, "deviceType", "int32"),
        (11, "rssi", "int32"), (12, "distance", "int32"), (13, "altitude", "float"),
        (14, "azimuth", "float"), (15, "certCommonName", "string"), (16, "certExpiryTime", "string")],
    R + "RUXAdvertisingResult": [(1, "code", "int32"), (2, "serviceId", "string")],
    R + "RUXRequest": [
        (1, "serviceId", "string"), (2, "aid", "int32"), (3, "requestId", "string"),
        (4, "clientId", "string"), (5, "ip", "string"), (6, "port", "int32"), (15, "request", "bytes")],
    R + "RUXResponse": [
        (1, "code", "int32"), (2, "msg", "string"), (3, "requestId", "string"), (4, "serviceId", "string"),
        (5, "clientId", "string"), (6, "ip", "string"), (7, "port", "int32"), (15, "response", "bytes")],
    R + "RUXBlockSendResult": [
        (1, "serviceId", "string"), (2, "clientId", "string"), (3, "sn", "int32"), (4, "code", "int32")],
    R + "RUXEvent": [
        (1, "serviceId", "string"), (2, "eid", "int32"), (3, "enable", "bool"), (4, "clientId", "string"),
        (5, "requestId", "string"), (6, "clientIdForEncrypt", "string"), (15, "event", "bytes")],
    R + "RUXEventResult": [
        (1, "code", "int32"), (2, "eid", "int32"), (3, "serviceId", "string"), (4, "clientId", "string")],
    R + "RUXEventResponse": [
        (1, "code", "int32"), (2, "msg", "string"), (3, "requestId", "string"), (4, "serviceId", "string"),
        (5, "clientId", "string"), (15, "response", "bytes")],
    R + "ConnParam": [
        (1, "connType", "int32"), (2, "errCode", "int32"), (3, "errMsg", "string"), (4, "idHash", "string"),
        (5, "connLevel", "int32"), (6, "privateData", "bytes"), (7, "linkRole", "int32"),
        (15, "config", "bytes")],
    R + "WifiConfig": [
        (1, "ssid", "string"), (2, "pwd", "string"), (3, "use5GBand", "bool"), (4, "channel", "int32"),
        (5, "macAddr", "string"), (6, "remoteIp", "string"), (7, "localIp", "string")],
    R + "BTConfig": [(1, "staticBTAddress", "string"), (2, "rssi", "int32")],
    R + "BLEConfig": [(1, "bleRole", "int32"), (2, "bleAddress", "string"), (3, "rssi", "int32")],
    R + "CommunicationData": [(1, "clientId", "string"), (2, "privateData", "bytes")],
    R + "OnAccountChangeResult": [
        (1, "subChangeType", "int32"), (2, "idHash", "bytes"), (3, "oldAccount", "string"),
        (4, "newAccount", "string")],
    R + "OnServiceChangeResult": [
        (1, "oldServiceId", "string"), (2, "newServiceId", "string"), (3, "idHash", "bytes"),
        (4, "subChangeType", "int32")],
    R + "InviteParam": [(1, "inviteType", "int32"), (2, "connectType", "int32"), (3, "discType", "int32")],
    R + "ServerUpdateService": [
        (1, "discType", "int32"), (2, "advMode", "int32"), (3, "updateAppData", "bool"),
        (4, "appData", "bytes"), (5, "notifyValue", "int32"), (6, "param6", "int32"), (7, "param7", "int32")],
    R + "RUXBlock": [
        (1, "clientId", "string"), (2, "serviceId", "string"), (3, "sn", "int32"), (15, "data", "bytes")],

    S + "TransHead": [(1, "seq", "string"), (2, "ack", "string")],
    S + "OnOobInfoCreatedResult": [(1, "head", S + "TransHead"), (2, "code", "int32"), (3, "oobInfo", "string")],

    "IPCParam.IdentifyParam": [
        (1, "userId", "string"), (2, "sid", "string"), (3, "cUserId", "string"), (4, "serviceToken", "string"),
        (5, "ssecurity", "string"), (6, "timeDiff", "string"), (7, "domain", "string"), (8, "appId", "string")],
    "IPCParam.RegisterRUXClient": [(1, "identifyParam", "IPCParam.IdentifyParam"), (15, "sdkVersion", "int32")],
    "IPCParam.RegisterProc": [(15, "sdkVersion", "int32")],
    "IPCParam.StartDiscovery": [
        (1, "serviceTypes", "rep string"), (2, "serviceUuids", "rep string"), (3, "discType", "int32"),
        (4, "serviceSecurityType", "int32")],
    "IPCParam.ConnectService": [
        (1, "ruxService", R + "RUXService"), (2, "commType", "int32"), (3, "commDataType", "int32"),
        (4, "connLevel", "int32"), (5, "isSameAccount", "bool"), (6, "privateData", "bytes"),
        (7, "linkRole", "int32"), (8, "serviceSecurityType", "int32")],
    "IPCParam.DisconnectService": [(1, "serviceId", "string"), (2, "connLevel", "int32"), (3, "reason", "int32")],
    "IPCParam.ClientAcceptConnection": [
        (1, "serviceId", "string"), (2, "hasConnLevel", "int32"), (3, "connLevel", "int32")],
    "IPCParam.ServerAcceptConnection": [
        (1, "serviceId", "string"), (2, "clientId", "string"), (3, "hasConnLevel", "int32"),
        (4, "connLevel", "int32")],
    "IPCParam.ServerDisconnectClient": [
        (1, "serviceId", "string"), (2, "clientId", "string"), (3, "connLevel", "int32")],
    "IPCParam.InviteConnection": [
        (1, "serviceType", "string"), (2, "inviteType", "int32"), (3, "connectType", "int32"),
        (4, "discType", "int32")],
    "IPCParam.AcceptInvitation": [(1, "serviceId", "string"), (2, "inviteStr", "string")],
    "IPCParam.StartAdvertisingRUX": [
        (1, "ruxService", R + "RUXService"), (2, "intentStr", "string"), (3, "intentType", "string"),
        (4, "discType", "int32"), (5, "commType", "int32"), (6, "serviceSecurityType", "int32")],
    "IPCParam.ServerUpdateService": [
        (1, "ruxService", R + "RUXService"), (2, "discType", "int32"), (3, "advMode", "int32"),
        (4, "updateAppData", "bool"), (5, "appData", "bytes"), (6, "hotUpdate", "int32")],
    "IPCParam.Event": [(1, "ruxService", R + "RUXService"), (2, "ruxEvent", R + "RUXEvent")],
    "IPCParam.OnServiceLost": [(1, "ruxService", R + "RUXService"), (2, "serviceId", "string")],
    "IPCParam.OnInviteConnection": [(1, "invitationCode", "int32"), (2, "inviteStr", "string")],
    "IPCParam.OnAdvertisingResult": [(1, "advertisingCode", "int32"), (2, "serviceId", "string")],
    "IPCParam.OnDiscoveryResult": [(1, "discoveryCode", "int32")],
}
SCHEMAS["IPCParam.ClientRejectConnection"] = SCHEMAS["IPCParam.ClientAcceptConnection"]
SCHEMAS["IPCParam.ServerRejectConnection"] = SCHEMAS["IPCParam.ServerAcceptConnection"]
SCHEMAS["IPCParam.AbortInvitation"] = SCHEMAS["IPCParam.InviteConnection"]
# The IPC messages that wrap one service message in field 1.
for _names, _field, _type in [
        (("Request", "OnRequest"), "ruxRequest", "RUXRequest"),
        (("Response", "OnResponse"), "ruxResponse", "RUXResponse"),
        (("Block",), "ruxBlock", "RUXBlock"),
        (("SetEventCallback", "OnEvent", "OnSetEventCallback", "OnSubscribeEventStatus"), "ruxEvent", "RUXEvent"),
        (("SubscribeEventResult", "OnSubscribeEventResult"), "eventResult", "RUXEventResult"),
        (("EventResponse", "OnEventResponse"), "eventResponse", "RUXEventResponse"),
        (("OnBlockSendResult",), "ruxBlockSendResult", "RUXBlockSendResult"),
        (("OnConnectServiceResponse",), "ruxConnectServiceResponse", "RUXConnectServiceResponse"),
        (("OnConnectServiceRequest",), "ruxConnectServiceRequest", "RUXConnectServiceRequest"),
        (("OnAccountChanged",), "onAccountChangeResult", "OnAccountChangeResult"),
        (("StopAdvertisingRUX", "OnServiceFound", "OnInvitationAccepted"), "ruxService", "RUXService")]:
    for _n in _names:
        SCHEMAS["IPCParam." + _n] = [(1, _field, R + _type)]
for _n in ("RUXConnectServiceRequest", "RUXConnectServiceResponse"):
    SCHEMAS[R + _n] = [(1, "connResult", "int32"), (2, "serviceId", "string"), (3, "endpoint", R + "Endpoint"),
                       (4, "connParam", R + "ConnParam"), (5, "clientId", "string")]

Z = "ZebAppProto."
SCHEMAS.update({
    Z + "ZebAppRegisterAppRequest": [(1, "app_id", "uint32"), (2, "app_role", "uint32")],
    Z + "ZebAppStartDiscoveryRequest": [
        (1, "app_id", "uint32"), (2, "app_comm_data", "packed uint32"), (3, "app_disc_type", "uint32"),
        (4, "app_comm_type", "uint32"), (5, "app_comm_data_type", "uint32")],
    Z + "ZebAppStopDiscoveryRequest": [(1, "app_id", "uint32")],
    Z + "ZebAppRequestConnectionRequest": [
        (1, "app_id", "uint32"), (2, "app_end_point_id", "uint32"), (3, "app_comm_data", "packed uint32")],
    Z + "ZebAppAcceptConnectionRequest": [
        (1, "app_id", "uint32"), (2, "app_role", "uint32"), (3, "app_end_point_id", "uint32"),
        (4, "app_trusted", "bool")],
    Z + "ZebAppDisconnectFromEndPointRequest": [
        (1, "app_id", "uint32"), (2, "app_role", "uint32"), (3, "app_end_point_id", "uint32")],
    Z + "ZebAppSendPayloadRequest": [
        (1, "app_id", "uint32"), (2, "app_role", "uint32"), (3, "app_end_point_id", "uint32"),
        (4, "app_payload", "packed uint32")],
    Z + "ZebAppDestroyRequest": [(1, "app_id", "uint32"), (2, "app_role", "uint32")],
    Z + "OnAdvertisingResultResponse": [(1, "app_id", "uint32"), (2, "app_result", "int32")],
    Z + "OnDiscoveryResultResponse": [(1, "app_id", "uint32"), (2, "app_result", "int32")],
    Z + "OnEndpointFoundResponse": [
        (1, "app_id", "uint32"), (2, "app_end_point_id", "uint32"), (3, "app_end_point_info", "string"),
        (4, "app_adv_data", "packed uint32")],
    Z + "OnConnectionInitiatedResponse": [
        (1, "app_id", "uint32"), (2, "app_end_point_id", "uint32"), (3, "app_end_point_info", "string"),
        (4, "app_comp_num", "string"), (5, "app_comm_data", "string"), (6, "app_conn_info", "string")],
    Z + "OnConnectionResultResponse": [
        (1, "app_id", "uint32"), (2, "app_end_point_id", "uint32"), (3, "app_end_point_info", "string"),
        (4, "app_result", "int32")],
    Z + "OnDisconnectionResponse": [(1, "app_id", "uint32"), (2, "app_end_point_id", "uint32")],
    Z + "OnPayloadSentResultResponse": [
        (1, "app_id", "uint32"), (2, "app_end_point_id", "uint32"), (3, "app_result", "int32")],
    Z + "OnPayloadReceivedResponse": [
        (1, "app_id", "uint32"), (2, "app_end_point_id", "uint32"), (3, "app_payload", "packed uint32")],
    Z + "OnEndpointLostResponse": [
        (1, "app_id", "uint32"), (2, "app_end_point_id", "uint32"), (3, "app_end_point_info", "string")],
})

# msg_type -> parameter message, per message class (requests and callbacks).
CLIENT_TYPES = {
    1: "RegisterRUXClient", 3: "StartDiscovery", 5: "Request", 6: "ConnectService", 7: "SetEventCallback",
    8: "OnServiceFound", 9: "OnServiceLost", 10: "OnResponse", 11: "OnEvent", 12: "OnConnectServiceResponse",
    13: "OnInviteConnection", 14: "OnInvitationAccepted", 15: "InviteConnection", 16: "AbortInvitation",
    17: "DisconnectService", 18: "ClientAcceptConnection", 20: "OnDiscoveryResult",
    21: "OnSubscribeEventResult", 22: "EventResponse", 23: "OnAccountChanged", 24: "Block", 25: "Block",
    26: "OnBlockSendResult", 29: "ClientRejectConnection"}
SERVER_TYPES = {
    1: "RegisterProc", 3: "StartAdvertisingRUX", 4: "StopAdvertisingRUX", 6: "Response", 7: "Event",
    8: "OnRequest", 9: "OnSetEventCallback", 10: "OnConnectServiceRequest", 11: "AcceptInvitation",
    12: "ServerAcceptConnection", 13: "ServerRejectConnection", 14: "ServerDisconnectClient",
    15: "OnAdvertisingResult", 16: "OnSubscribeEventStatus", 17: "SubscribeEventResult",
    18: "OnEventResponse", 19: "ServerUpdateService", 20: "Block", 21: "Block", 22: "OnBlockSendResult"}
ZEBAPP_TYPES = {
    1: "ZebAppRegisterAppRequest", 2: "ZebAppStartDiscoveryRequest", 3: "ZebAppStopDiscoveryRequest",
    4: "ZebAppRequestConnectionRequest", 5: "ZebAppAcceptConnectionRequest",
    6: "ZebAppDisconnectFromEndPointRequest", 7: "ZebAppSendPayloadRequest", 8: "ZebAppDestroyRequest",
    9: "OnAdvertisingResultResponse", 10: "OnDiscoveryResultResponse", 11: "OnEndpointFoundResponse",
    12: "OnConnectionInitiatedResponse", 13: "OnConnectionResultResponse", 14: "OnDisconnectionResponse",
    15: "OnPayloadSentResultResponse", 16: "OnPayloadReceivedResponse", 17: "OnEndpointLostResponse"}


def param_type(msg_class, msg_type):
    """Full type name of the parameters of an envelope, or None when it carries none."""
    table = {CLASS_CLIENT: ("IPCParam.", CLIENT_TYPES), CLASS_SERVER: ("IPCParam.", SERVER_TYPES),
             CLASS_ZEBAPP: (Z, ZEBAPP_TYPES)}.get(msg_class)
    if table and msg_type in table[1]:
        return table[0] + table[1][msg_type]
    return None


# ---------------------------------------------------------------------------------------------
# proto3 binary

def _fields(data):
    """protowire's raw_fields, a broken message as DecodeError (with protowire's text)."""
    try:
        yield from raw_fields(data)
    except ValueError as e:
        raise DecodeError(str(e)) from None


def _read_varint(data, pos):
    try:
        return read_varint(data, pos)
    except ValueError as e:
        raise DecodeError(str(e)) from None


def _default(kind):
    if kind in ("int32", "uint32"):
        return 0
    if kind == "bool":
        return False
    if kind == "float":
        return 0.0
    if kind == "string":
        return ""
    if kind == "bytes":
        return b""
    if kind in ("rep string", "packed uint32"):
        return []
    return None


def new(type_name, **fields):
    """A message of type_name with every field at its default, then the given ones."""
    msg = {name: _default(kind) for _, name, kind in SCHEMAS[type_name]}
    for k, v in fields.items():
        if k not in msg:
            raise KeyError("%s has no field %s" % (type_name, k))
        msg[k] = v
    return msg


def encode(type_name, msg):
    fields = {name: (number, kind) for number, name, kind in SCHEMAS[type_name]}
    for k in msg:
        if k != "_unknown" and k not in fields:
            raise KeyError("%s has no field %s" % (type_name, k))
    out = bytearray()
    for number, name, kind in SCHEMAS[type_name]:
        v = msg.get(name, _default(kind))
        if kind == "int32":
            if v:
                if not -2**31 <= v < 2**31:
                    raise ValueError("%s out of int32 range" % name)
                out += _key(number, 0) + _varint(v)
        elif kind == "uint32":
            if v:
                if not 0 <= v < 2**32:
                    raise ValueError("%s out of uint32 range" % name)
                out += _key(number, 0) + _varint(v)
        elif kind == "bool":
            if v:
                out += _key(number, 0) + b"\x01"
        elif kind == "float":
            raw = struct.pack("<f", v)
            if raw != b"\0\0\0\0":
                out += _key(number, 5) + raw
        elif kind in ("string", "bytes"):
            b = v.encode() if isinstance(v, str) else bytes(v)
            if b:
                out += _key(number, 2) + _varint(len(b)) + b
        elif kind == "rep string":
            for s in v:
                b = s.encode() if isinstance(s, str) else bytes(s)
                out += _key(number, 2) + _varint(len(b)) + b
        elif kind == "packed uint32":
            if v:
                body = b"".join(_varint(x) for x in v)
                out += _key(number, 2) + _varint(len(body)) + body
        else:
            if v is not None:
                body = encode(kind, v)
                out += _key(number, 2) + _varint(len(body)) + body
    for raw in msg.get("_unknown", []):
        out += raw
    return bytes(out)


def _utf8(b, name):
    try:
        return b.decode("utf-8")
    except UnicodeDecodeError:
        raise DecodeError("invalid UTF-8 in %s" % name)


def _int32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


def decode(type_name, data, depth=0):
    if depth > 100:
        raise DecodeError("nested too deep")
    data = bytes(data)
    by_number = {number: (name, kind) for number, name, kind in SCHEMAS[type_name]}
    msg = new(type_name)
    unknown = []
    for number, wire, value, raw in _fields(data):
        name, kind = by_number.get(number, (None, None))
        taken = True
        if kind == "int32" and wire == 0:
            msg[name] = _int32(value)
        elif kind == "uint32" and wire == 0:
            msg[name] = value & 0xFFFFFFFF
        elif kind == "bool" and wire == 0:
            msg[name] = value != 0
        elif kind == "float" and wire == 5:
            msg[name] = struct.unpack("<f", value)[0]
        elif kind == "string" and wire == 2:
            msg[name] = _utf8(value, name)
        elif kind == "bytes" and wire == 2:
            msg[name] = bytes(value)
        elif kind == "rep string" and wire == 2:
            msg[name].append(_utf8(value, name))
        elif kind == "packed uint32" and wire == 0:
            msg[name].append(value & 0xFFFFFFFF)
        elif kind == "packed uint32" and wire == 2:
            p = 0
            while p < len(value):
                x, p = _read_varint(value, p)
                msg[name].append(x & 0xFFFFFFFF)
        elif kind in SCHEMAS and wire == 2:
            inner = decode(kind, value, depth + 1)
            msg[name] = inner if msg[name] is None else _merge(kind, msg[name], inner)
        else:
            taken = False
        if not taken:
            unknown.append(raw)
    if unknown:
        msg["_unknown"] = unknown
    return msg


def _merge(type_name, into, src):
    for _, name, kind in SCHEMAS[type_name]:
        v = src[name]
        if kind in ("rep string", "packed uint32"):
            into[name] = into[name] + v
        elif kind in SCHEMAS:
            if v is not None:
                into[name] = v if into[name] is None else _merge(kind, into[name], v)
        elif v != _default(kind) or (kind == "float" and struct.pack("<f", v) != b"\0\0\0\0"):
            into[name] = v
    if src.get("_unknown"):
        into["_unknown"] = into.get("_unknown", []) + src["_unknown"]
    return into


# ---------------------------------------------------------------------------------------------
# Frame and envelope

def frame(body):
    return MAGIC + struct.pack("<I", len(body)) + bytes(body)


class FrameReader:
    """Collects frames from a byte stream fed in any pieces."""

    def __init__(self):
        self.buf = bytearray()

    def feed(self, data):
        self.buf += data
        bodies = []
        while len(self.buf) >= HEADER_SIZE:
            if self.buf[:2] != MAGIC:
                raise FramingError("bad magic %s" % self.buf[:2].hex())
            n = struct.unpack_from("<I", self.buf, 2)[0]
            if n == 0 or n > MAX_BODY:
                raise FramingError("body length %d" % n)
            if len(self.buf) < HEADER_SIZE + n:
                break
            bodies.append(bytes(self.buf[HEADER_SIZE:HEADER_SIZE + n]))
            del self.buf[:HEADER_SIZE + n]
        return bodies


def envelope(msg_id, msg_class, msg_type, client_id="", msg_mode=MODE_REQUEST, sync_id=0, app_id=0,
             packed_para=b""):
    return encode("rux.runtime.ipc.Message", new(
        "rux.runtime.ipc.Message", msg_id=msg_id, client_id=client_id, msg_type=msg_type,
        msg_class=msg_class, msg_mode=msg_mode, sync_id=sync_id, app_id=app_id, packed_para=packed_para))


def parse_envelope(body):
    return decode("rux.runtime.ipc.Message", body)


def result_value(env):
    """The IntValue or StringValue of a response envelope, whichever its parameters hold."""
    para = env["packed_para"]
    try:
        return decode("rux.runtime.ipc.StringValue", para)["value"]
    except DecodeError:
        return decode("rux.runtime.ipc.IntValue", para)["value"]


class IpcClient:
    """An application's connection to the runtime's pipe: requests, responses and callbacks."""

    def __init__(self, path=PIPE_PATH, client_id=""):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.reader = FrameReader()
        self.pending = []
        self.next_id = 1
        self.client_id = client_id

    def close(self):
        self.sock.close()

    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, msg_class, msg_type, params=None, msg_mode=MODE_REQUEST, client_id=None):
        """Sends one envelope; params is (type name, dict) or raw bytes. Returns its msg_id."""
        if isinstance(params, tuple):
            params = encode(params[0], params[1])
        msg_id = self.next_id
        self.next_id += 1
        self.send_raw(frame(envelope(msg_id, msg_class, msg_type,
                                     self.client_id if client_id is None else client_id,
                                     msg_mode, packed_para=params or b"")))
        return msg_id

    def recv(self, timeout=5.0):
        """The next envelope (decoded), or None when none came in time or the pipe closed."""
        deadline = timeout * TIME_SCALE
        while not self.pending:
            r, _, _ = select.select([self.sock], [], [], deadline)
            if not r:
                return None
            data = self.sock.recv(65536)
            if not data:
                return None
            self.pending += [parse_envelope(b) for b in self.reader.feed(data)]
        return self.pending.pop(0)

    def request(self, msg_class, msg_type, params=None, timeout=5.0):
        """Sends a request and waits for its response; callbacks met meanwhile stay queued."""
        msg_id = self.send(msg_class, msg_type, params)
        skipped = []
        # Callbacks that keep coming never hold the wait past this.
        end = time.monotonic() + max(60, 2 * timeout) * TIME_SCALE
        try:
            while True:
                if time.monotonic() > end:
                    raise AssertionError("no response to request %d (class %d, type %d) among %d messages: %r"
                                         % (msg_id, msg_class, msg_type, len(skipped), skipped[-5:]))
                env = self.recv(timeout)
                if env is None:
                    return None
                if env["msg_mode"] == MODE_RESPONSE and env["sync_id"] == msg_id:
                    return env
                skipped.append(env)
        finally:
            self.pending = skipped + self.pending
