"""Block fragments as the interconnect client library cuts them: a 16-byte header (version 1,
header length 16, payload length, offset, block id, total length; big-endian) and the payload,
at most 8,192 bytes in all. A fragment travels as the data of a block message (block.py's
RUXBlock). Written from the wire layout alone, apart from the library's own code."""
import struct

VERSION = 1
HEADER = 16
FRAG_SIZE = 8192
PAYLOAD_MAX = FRAG_SIZE - HEADER
_HEAD = struct.Struct(">BBHIII")


def header(payload_len, offset, block_id, total):
    return _HEAD.pack(VERSION, HEADER, payload_len, offset, block_id, total)


def read_header(raw):
    """(version, header length, payload length, offset, block id, total) or None when short."""
    if len(raw) < HEADER:
        return None
    return _HEAD.unpack_from(raw)


def cut(block, block_id, size=FRAG_SIZE):
    """The fragments of one block, in order; an empty block is one fragment of header only."""
    step = size - HEADER
    out = []
    offset = 0
    while True:
        part = block[offset:offset + step]
        out.append(header(len(part), offset, block_id, len(block)) + part)
        offset += len(part)
        if offset >= len(block):
            return out


class Reassembler:
    """Collects fragments per (peer, block id) and gives back whole blocks. A fragment that does
    not cover its header and payload discards the partial block; a repeated offset is ignored."""

    def __init__(self):
        self.partial = {}   # (peer, block id) -> [total, {offset: payload}, received]
        self.rejected = 0

    def add(self, peer, raw):
        """The whole block once its last byte arrives, else None."""
        h = read_header(raw)
        if h is None:
            self.rejected += 1
            return None
        _, head_len, plen, offset, block_id, total = h
        key = (peer, block_id)
        entry = self.partial.setdefault(key, [total, {}, 0])
        if len(raw) < head_len + plen or head_len < HEADER:
            self.partial.pop(key, None)
            self.rejected += 1
            return None
        if offset not in entry[1]:
            entry[1][offset] = raw[head_len:head_len + plen]
            entry[2] += plen
        if entry[2] == entry[0]:
            del self.partial[key]
            return b"".join(entry[1][o] for o in sorted(entry[1]))
        if entry[2] > entry[0]:
            self.partial.pop(key, None)
            self.rejected += 1
        return None
