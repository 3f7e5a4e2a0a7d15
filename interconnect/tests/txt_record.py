"""The runtime's DNS-SD TXT record as the Bonjour tests read and write it: a run of length-prefixed
strings, "key=value" each, with the eight keys the runtime advertises in this order."""

EIGHT = [b"version", b"apps", b"flags", b"name", b"idHash", b"dev", b"sec", b"appsData"]


def strings(rdata):
    """The strings of a TXT record's data."""
    out, pos = [], 0
    while pos < len(rdata):
        n = rdata[pos]
        out.append(rdata[pos + 1:pos + 1 + n])
        pos += 1 + n
    return out


def txt(entries):
    """A TXT record's data from its strings, as hex."""
    return b"".join(bytes([len(e)]) + e for e in entries).hex()
