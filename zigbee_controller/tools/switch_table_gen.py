#!/usr/bin/python3
"""Writes the switch handler's describe rows (src/handlers/switch_rows.cpp) from the text
description of the rows.

The text lists the rows after a line ending "Rows in table order:", one "- key <keys>: <rows>" line
per model key, up to the first line that does not begin with "- ". A row reads
"PPPP=CCCC/AAAA epE F" (property, cluster, attribute, endpoint, flags of R, W, P, "-" for none and
"+0x100" for the write-at-initialisation flag). The shorthand forms the description uses:
  * "PPPP to QQQQ=CCCC/AAAA ep1 to ep6 F": consecutive properties on consecutive endpoints (or one
    endpoint when no endpoint range is given);
  * "A, B, C (CCCC/AAAA ep1 to ep3 F)": a group of properties sharing one attribute;
  * "PPPP=epE F": the attribute of the row before;
  * "PPPP to QQQQ as in key K": the rows of key K with those properties, in K's order;
  * "the first N rows of key K (up to PPPP=...)": K's rows up to and including row PPPP;
  * "the rows of key K with these differences: ...": the differences of the button rows, of
    property 0003 and of a row left out are read from the sentence.
A stated count "(N rows)" or "(N rows each)" is checked; so is the total of "NNN rows of" in the
text. A mismatch stops the script.

    tools/switch_table_gen.py <description.md> [output.cpp]
"""
import re
import sys

HEX = r"[0-9A-F]{4}"


def flags_of(text):
    v = 0
    text = text.strip()
    if "+0x100" in text:
        v |= 0x100
        text = text.replace("+0x100", "")
    for ch, bit in (("R", 1), ("W", 2), ("P", 4)):
        if ch in text:
            v |= bit
    return v


def expand_groups(body):
    # "A, B, C (CCCC/AAAA epX to epY F)" -> explicit rows
    grp = re.compile(r"((?:%s, )+%s) \((%s)/(%s) ep(\d+)(?: to ep(\d+))? ([RWP+x0-9-]+)\)" % (HEX, HEX, HEX, HEX))

    def repl(m):
        props = m.group(1).split(", ")
        lo = int(m.group(4))
        hi = int(m.group(5)) if m.group(5) else lo
        if hi != lo and hi - lo + 1 != len(props):
            sys.exit("group %r: endpoint range does not match" % m.group(0))
        out = []
        for i, p in enumerate(props):
            ep = lo + i if hi != lo else lo
            out.append("%s=%s/%s ep%d %s" % (p, m.group(2), m.group(3), ep, m.group(6)))
        return ", ".join(out)

    return grp.sub(repl, body)


def parse_rows(body, known):
    rows = []
    body = expand_groups(body)
    prev = None
    for tok in [t.strip() for t in body.split(", ")]:
        tok = re.sub(r"^then ", "", tok)
        if not tok:
            continue
        m = re.match(r"(%s) to (%s) as in key (\d+)$" % (HEX, HEX), tok)
        if m:
            lo, hi, src = int(m.group(1), 16), int(m.group(2), 16), int(m.group(3))
            rows += [r for r in known[src] if lo <= r[3] <= hi]
            continue
        m = re.match(r"(%s) to (%s)=(%s)/(%s) ep(\d+)(?: to ep(\d+))? (.+)$" % (HEX, HEX, HEX, HEX), tok)
        if m:
            lo, hi = int(m.group(1), 16), int(m.group(2), 16)
            e0 = int(m.group(5))
            e1 = int(m.group(6)) if m.group(6) else None
            if e1 is not None and e1 - e0 != hi - lo:
                sys.exit("range %r: endpoint range does not match" % tok)
            for i in range(hi - lo + 1):
                rows.append((int(m.group(3), 16), int(m.group(4), 16), e0 + i if e1 else e0, lo + i,
                             flags_of(m.group(7))))
            prev = rows[-1]
            continue
        m = re.match(r"(%s)=(%s)/(%s) ep(\d+) (.+)$" % (HEX, HEX, HEX), tok)
        if m:
            prev = (int(m.group(2), 16), int(m.group(3), 16), int(m.group(4)), int(m.group(1), 16),
                    flags_of(m.group(5)))
            rows.append(prev)
            continue
        m = re.match(r"(%s)=ep(\d+) (.+)$" % HEX, tok)
        if m and prev is not None:
            prev = (prev[0], prev[1], int(m.group(2)), int(m.group(1), 16), flags_of(m.group(3)))
            rows.append(prev)
            continue
        sys.exit("cannot read row %r" % tok)
    return rows


def first_rows(body, known):
    m = re.match(r"the first (\d+) rows of key (\d+) \(up to (%s)=[^)]*\)(.*)$" % HEX, body)
    src = known[int(m.group(2))]
    upto = int(m.group(3), 16)
    idx = next(i for i, r in enumerate(src) if r[3] == upto)
    return src[: idx + 1] + parse_rows(m.group(4).lstrip(", "), known)


def with_differences(body, known):
    m = re.match(r"the rows of key (\d+) with these differences: (.*)$", body)
    src, diff = known[int(m.group(1))], m.group(2)
    out = []
    bm = re.search(r"the button rows are ((?:%s, )*%s) on (%s)/(%s) ep(\d+), ep(\d+), ep(\d+) and "
                   r"((?:%s, )*%s) all on (%s)/(%s) ep(\d+)" % ((HEX,) * 4 + (HEX,) * 4), diff)
    moved = {}
    if bm:
        for p, ep in zip(bm.group(1).replace(" ", "").split(","), (bm.group(4), bm.group(5), bm.group(6))):
            moved[int(p, 16)] = (int(bm.group(2), 16), int(bm.group(3), 16), int(ep))
        for p in bm.group(7).replace(" ", "").split(","):
            moved[int(p, 16)] = (int(bm.group(8), 16), int(bm.group(9), 16), int(bm.group(10)))
    pm = re.search(r"property (%s) is (%s)/(%s) ep(\d+) (\w+)" % (HEX, HEX, HEX), diff)
    replaced = {}
    if pm:
        replaced[int(pm.group(1), 16)] = (int(pm.group(2), 16), int(pm.group(3), 16), int(pm.group(4)),
                                          flags_of(pm.group(5)))
    gone = {int(x, 16) for x in re.findall(r"there is no row for (%s)" % HEX, diff)}
    for c, a, e, p, f in src:
        if p in gone:
            continue
        if p in moved:
            c, a, e = moved[p]
        if p in replaced:
            c, a, e, f = replaced[p]
        out.append((c, a, e, p, f))
    return out


def parse(lines):
    known, order = {}, []
    total = None
    in_rows = False
    for line in lines:
        t = re.search(r"(\d+) rows of the shared 16-byte describe row", line)
        if t and total is None:
            total = int(t.group(1))
        if line.rstrip().endswith("Rows in table order:"):
            in_rows = True
            continue
        # the first line of the list's description states the total
        if not in_rows:
            continue
        if not line.strip():
            continue
        m = re.match(r"- key ([\d]+(?: and key \d+)*)(?: \((\d+) rows(?: each)?[^)]*\))?: (.*)$", line)
        if not m:
            if known:
                break
            continue
        keys = [int(k) for k in re.findall(r"\d+", m.group(1))]
        body = m.group(3)
        if body.startswith("the first "):
            rows = first_rows(body, known)
        elif body.startswith("the rows of key "):
            rows = with_differences(body, known)
        else:
            rows = parse_rows(body, known)
        if m.group(2) and int(m.group(2)) != len(rows):
            sys.exit("key %s: %s rows stated, %d found" % (keys, m.group(2), len(rows)))
        for k in keys:
            known[k] = rows
            order.append(k)
    if not order:
        sys.exit("no rows found")
    count = sum(len(known[k]) for k in order)
    if total is not None and total != count:
        sys.exit("%d rows stated, %d found" % (total, count))
    return [(k, known[k]) for k in order]


def emit(table):
    out = ["// Generated by tools/switch_table_gen.py: do not edit by hand.",
           "// The switch handler's describe rows in table order: model key, cluster, attribute, endpoint,",
           "// property id and access flags (R 1, W 2, P 4, write at initialisation 0x100).",
           '#include "handlers/switch.h"', "",
           "const ZDEV_tsDevAttributeDescribe ZdevSwitch_asDescribe[] = {"]
    for key, rows in table:
        for c, a, e, p, f in rows:
            out.append("    {%d, 0x%04X, 0x%04X, %d, 0x%04X, 0x%03X}," % (key, c, a, e, p, f))
    out.append("};")
    out.append("const int ZdevSwitch_iDescribeRows = (int)(sizeof(ZdevSwitch_asDescribe) / "
               "sizeof(ZdevSwitch_asDescribe[0]));")
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        lines = f.read().splitlines()
    # only the switch's own list: from its "N rows of the shared" line on
    start = next((i for i, l in enumerate(lines)
                  if re.search(r"\d+ rows of the shared 16-byte describe row", l) and "Rows in table order:" in l), 0)
    table = parse(lines[start:])
    text = emit(table)
    if len(sys.argv) > 2:
        with open(sys.argv[2], "w", encoding="utf-8") as f:
            f.write(text)
    else:
        sys.stdout.write(text)
    print("%d rows, %d model keys" % (sum(len(r) for _, r in table), len(table)), file=sys.stderr)


if __name__ == "__main__":
    main()
