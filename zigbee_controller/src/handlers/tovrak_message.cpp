// Private messages of the encrypted device family (see tovrak_message.h).
#include "handlers/tovrak_message.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <list>

#include "tool/byte_buffer.h"
#include "zlog.h"

namespace {

// Converts this device family's messages between raw bytes and structures, in both directions. A
// received value goes through the header decoder; the body of a whole value then suits the entry
// decoder, while fragment bodies are gathered in one list, one record per short address, until the
// last index arrives. The read and write builders share one head writer, and the write builder
// picks its value encoding from the same type table the entry decoder uses. A finished body is
// then cut into values of limited size. The sequence counter and the record list live at file
// level and are shared by all callers.
struct TypeRow {
    uint8_t u8Object;
    uint16_t u16Property;
    uint8_t u8Type;
};

// Decoding and writing both depend on these types, so changing one alters how a value is parsed as
// well as how it is sent. The first matching row wins, so a second row for the same pair would
// have no effect.
const TypeRow s_asTypes[] = {
    {0, 28, 0x42}, {0, 65, 0x39}, {0, 69, 0x39}, {0, 81, 0x10}, {0, 85, 0x39}, {0, 103, 0x30}, {0, 106, 0x39},
    {0, 111, 0x18}, {0, 117, 0x31}, {0, 256, 0x23},
    {1, 28, 0x42}, {1, 65, 0x39}, {1, 69, 0x39}, {1, 81, 0x10}, {1, 85, 0x39}, {1, 87, 0x48}, {1, 103, 0x30},
    {1, 104, 0x39}, {1, 106, 0x39}, {1, 111, 0x18}, {1, 117, 0x31}, {1, 256, 0x23},
    {2, 85, 0x39},
    {3, 4, 0x42}, {3, 28, 0x42}, {3, 46, 0x42}, {3, 81, 0x10}, {3, 84, 0x30}, {3, 85, 0x10}, {3, 103, 0x30},
    {3, 111, 0x18}, {3, 256, 0x23},
    {4, 4, 0x42}, {4, 28, 0x42}, {4, 46, 0x42}, {4, 66, 0x23}, {4, 67, 0x23}, {4, 81, 0x10}, {4, 84, 0x30},
    {4, 85, 0x10}, {4, 87, 0x48}, {4, 103, 0x30}, {4, 104, 0x10}, {4, 111, 0x18}, {4, 256, 0x23},
    {5, 85, 0x10},
    {8, 2001, 0x20}, {8, 2002, 0x23}, {8, 2003, 0x23}, {8, 2004, 0x23}, {8, 2005, 0x23}, {8, 2006, 0x23},
    {8, 2007, 0x20}, {8, 2008, 0x23}, {8, 2022, 0x42}, {8, 2023, 0x42}, {8, 2223, 0x42}, {8, 2041, 0x42},
    {8, 2045, 0x23}, {8, 2147, 0x41}, {8, 9001, 0x20}, {8, 9002, 0x20}, {8, 2199, 0x41}, {8, 2200, 0x41},
    {8, 2201, 0x41}, {8, 2202, 0x41}, {8, 2203, 0x41}, {8, 2204, 0x41}, {8, 2205, 0x41}, {8, 2248, 0x42},
    {13, 14, 0x48}, {13, 28, 0x42}, {13, 74, 0x21}, {13, 81, 0x10}, {13, 85, 0x21}, {13, 103, 0x30},
    {13, 111, 0x18}, {13, 256, 0x23},
    {14, 85, 0x23},
};

uint8_t s_u8Seq = 0;
std::list<ZdevTovrak_tsRpPacketData> s_rp;  // new at the front; lookups from the back (oldest)

// Writes the part that reads and writes have in common. A sub-device address goes out as a
// complete 7-byte entry in front of the addressed resource, so a read body is 6 bytes without one
// and 13 with one. Space is not checked here; each builder asks the writer once, after its last
// write.
void head(ZBUF_tsWriter &w, uint8_t fun, uint8_t seq, int iSubDev, uint8_t t, uint8_t id, uint16_t prop)
{
    w.u8(fun);
    w.u8(seq);
    // Address 0 still counts as a sub-device; a negative value means none.
    if (iSubDev >= 0) {
        w.u8(TOVRAK_SUBDEV_TYPE);
        w.u8(TOVRAK_SUBDEV_ID);
        w.be16(TOVRAK_SUBDEV_PROP);
        w.u8(2);
        w.be16((uint16_t)iSubDev);
    }
    w.u8(t);
    w.u8(id);
    w.be16(prop);
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// An unlisted pair is no error for the entry decoder: it then goes by the length byte alone.
uint8_t ZdevTovrak_u8ObjectDataType(uint8_t u8ObjectType, uint16_t u16Property)
{
    for (const TypeRow &r : s_asTypes) {
        if (r.u8Object == u8ObjectType && r.u16Property == u16Property) return r.u8Type;
    }
    return 0;
}

// The result is zeroed first, so after an error the body pointer is null, though fields read
// before the error may be set. On success the body points into v, which must stay alive while it
// is used. A status value with L = 9 has its body at offset 5, with 9 + 1 - 5 = 5 bytes.
ZdevTovrak_teMsgResult ZdevTovrak_eHeaderDecode(const uint8_t *v, size_t szLen, ZdevTovrak_tsHeader *o)
{
    memset(o, 0, sizeof *o);
    if (v == nullptr || szLen < 2) return TOVRAK_MSG_SHORT;
    size_t L = v[0];
    // L counts the bytes after itself, so the value spans L + 1 bytes and anything behind it is
    // ignored. The later checks compare with L, not szLen, because an index up to L lies inside
    // the value.
    if (L + 1 > szLen || L < 1) return TOVRAK_MSG_SHORT;
    size_t start;
    if (!(v[1] & 0x80)) {
        if (L < 3) return TOVRAK_MSG_SHORT;
        o->u8Fun = v[2];
        o->u8Seq = v[3];
        start = 4;
        if (o->u8Fun == TOVRAK_FUN_STATUS || o->u8Fun == TOVRAK_FUN_WRITE_ANSWER) {
            if (L < 4) return TOVRAK_MSG_SHORT;
            o->bStatus = true;
            o->u8Status = v[4];
            start = 5;
        }
    } else {
        if (L < 3) return TOVRAK_MSG_SHORT;
        o->bFragment = true;
        o->u8Count = v[2];
        o->u8Index = v[3];
        if (o->u8Count == 0 || o->u8Index == 0 || o->u8Index > o->u8Count) return TOVRAK_MSG_BAD_FRAGMENT;
        start = 4;
        // Function, sequence number and status travel in the first fragment alone; in later ones
        // the share begins right after the index.
        if (o->u8Index == 1) {
            if (L < 5) return TOVRAK_MSG_SHORT;
            o->u8Fun = v[4];
            o->u8Seq = v[5];
            start = 6;
            if (o->u8Fun == TOVRAK_FUN_STATUS || o->u8Fun == TOVRAK_FUN_WRITE_ANSWER) {
                if (L < 6) return TOVRAK_MSG_SHORT;
                o->bStatus = true;
                o->u8Status = v[6];
                start = 7;
            }
        }
    }
    o->pu8Body = v + start;
    o->szBody = L + 1 - start;
    return TOVRAK_MSG_OK;
}

// Appends to out without clearing it. An entry is a 5-byte head (type, id, two property bytes,
// length) and a value whose form comes from the type table. Each pass moves on by at least 5
// bytes, so the loop ends on any input.
void ZdevTovrak_vEntriesDecode(const uint8_t *p, size_t n, std::vector<ZdevTovrak_tsEntry> &out)
{
    static const char d[] = "0123456789abcdef";
    size_t i = 0;
    while (p != nullptr && i + 5 <= n) {
        ZdevTovrak_tsEntry e{};
        e.u8ObjectType = p[i];
        e.u8ObjectId = p[i + 1];
        e.u16Property = ZBUF_u16Be(p + i + 2);
        size_t len = p[i + 4];
        uint8_t type = ZdevTovrak_u8ObjectDataType(e.u8ObjectType, e.u16Property);
        const uint8_t *val = p + i + 5;
        size_t next;
        if (type == 0x41 || type == 0x42) {
            if (i + 5 + len > n) break;
            e.u8ValueClass = 3;
            for (size_t k = 0; k < len; k++) {
                if (type == 0x41) {
                    e.sText += d[val[k] >> 4];
                    e.sText += d[val[k] & 15];
                } else if (val[k] == 0) {
                    // The text stops at the first zero byte, but next still skips all len bytes,
                    // so padding is not read as another entry.
                    break;
                } else {
                    e.sText += (char)val[k];
                }
            }
            next = i + 5 + len;
        } else if (type == 0x39) {
            // A float takes 4 bytes whatever len says, hence 5 + 4 = 9. The bytes 41 C8 00 00 give
            // 25.0.
            if (i + 9 > n) break;
            uint32_t bits = ZBUF_u32Be(val);
            float f;
            memcpy(&f, &bits, sizeof f);
            e.u8ValueClass = 2;
            e.dValue = (double)f;
            next = i + 9;
        } else if (len >= 1 && len <= 4) {
            if (i + 5 + len > n) break;
            e.u32Value = (uint32_t)ZBUF_u64Be(val, len);
            next = i + 5 + len;
        } else {
            if (i + 5 + len > n) break;
            next = i + 5;
        }
        out.push_back(std::move(e));
        i = next;
    }
}

uint8_t ZdevTovrak_u8NextSeq(void)
{
    // The number after 255 is 1, so 0 does not come up. From the initial 0 the first number handed
    // out is 1.
    s_u8Seq = s_u8Seq == 255 ? 1 : (uint8_t)(s_u8Seq + 1);
    return s_u8Seq;
}

void ZdevTovrak_vSeqSet(uint8_t u8Last) { s_u8Seq = u8Last; }

// The text need not be terminated within szMax, since the length is bounded first. It must hold
// exactly one underscore, and not as its first character. The low 16 bits of the hex number are
// kept: abc_1A2B gives 0x1A2B.
int ZdevTovrak_iSubDevShortIdGet(const char *pcDid, size_t szMax)
{
    if (pcDid == nullptr) return -1;
    size_t n = strnlen(pcDid, szMax);
    std::string s(pcDid, n);
    size_t u = s.find('_');
    if (u == std::string::npos || s.find('_', u + 1) != std::string::npos || u == 0) return -1;
    long v = strtol(s.c_str() + u + 1, nullptr, 16);
    return (int)(v & 0xFFFF);
}

int ZdevTovrak_iReadBodyBuild(uint8_t u8Seq, int iSubDev, uint8_t t, uint8_t id, uint16_t prop, uint8_t *pu8Out,
                              size_t szCap)
{
    ZBUF_tsWriter w(pu8Out, szCap);
    head(w, TOVRAK_FUN_READ, u8Seq, iSubDev, t, id, prop);
    return w.ok() ? (int)w.len : -1;
}

int ZdevTovrak_iWriteBodyBuild(uint8_t u8Seq, int iSubDev, uint8_t t, uint8_t id, uint16_t prop, uint8_t u8Class,
                               double dNumber, const char *pcText, uint8_t *pu8Out, size_t szCap)
{
    ZBUF_tsWriter w(pu8Out, szCap);
    head(w, TOVRAK_FUN_WRITE, u8Seq, iSubDev, t, id, prop);
    uint8_t type = ZdevTovrak_u8ObjectDataType(t, prop);
    const char *text = u8Class == 3 ? pcText : nullptr;
    uint32_t u = 0;
    if (u8Class == 2) {
        // The negated test also catches NaN, for which every ordered comparison is false. Casting
        // a value outside the range of uint32_t would be undefined, so -5 becomes 0 and 5e9
        // becomes 0xFFFFFFFF.
        u = !(dNumber > 0) ? 0 : dNumber >= 4294967295.0 ? 0xFFFFFFFFu : (uint32_t)dNumber;
    } else if (text != nullptr) {
        u = (uint32_t)atoi(text);
    }
    switch (type) {
    case 0x10: case 0x20:
        w.u8(1);
        w.u8((uint8_t)u);
        break;
    case 0x21:
        w.u8(2);
        w.be16((uint16_t)u);
        break;
    case 0x23:
        w.u8(4);
        w.be32(u);
        break;
    case 0x39: {
        // Taken from the number itself, because u has already lost sign and fraction: -1.5 is 0
        // there.
        float f = u8Class == 2 ? (float)dNumber : text != nullptr ? (float)atof(text) : 0.0f;
        uint32_t bits;
        memcpy(&bits, &f, sizeof bits);
        w.u8(4);
        w.be32(bits);
        break;
    }
    case 0x41: {
        if (text == nullptr) break;
        const char *s = text;
        // The prefix is optional, and the digits end at the first other character. The text 0x1FF
        // leaves three digits and gives the bytes 01 FF behind a length of 2.
        if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
        std::vector<uint8_t> bytes;
        size_t digits = 0;
        while (hex_digit(s[digits]) >= 0) digits++;
        // An odd count puts the first digit alone in the first byte.
        size_t k = 0;
        if (digits & 1) bytes.push_back((uint8_t)hex_digit(s[k++]));
        for (; k < digits; k += 2)
            bytes.push_back((uint8_t)(hex_digit(s[k]) << 4 | hex_digit(s[k + 1])));
        if (bytes.size() > 255) return -1;
        w.u8((uint8_t)bytes.size());
        w.bytes(bytes.data(), bytes.size());
        break;
    }
    case 0x42: {
        if (text == nullptr) break;
        size_t len = strlen(text);
        // The terminating zero is sent and counted, so the text "on" has length 3 and the longest
        // text is 254 characters.
        if (len + 1 > 255) return -1;
        w.u8((uint8_t)(len + 1));
        w.bytes((const uint8_t *)text, len + 1);
        break;
    }
    default:
        break;
    }
    return w.ok() ? (int)w.len : -1;
}

// A body of 130 bytes gives 3 fragments with shares of 60, 60 and 10 and length bytes 63, 63 and
// 13. Built bodies start with function and sequence number, so these land in fragment 1, where the
// header decoder looks for them.
std::vector<std::vector<uint8_t>> ZdevTovrak_vFragments(const uint8_t *pu8Body, size_t szLen)
{
    std::vector<std::vector<uint8_t>> out;
    if (szLen <= TOVRAK_SHARE) {
        std::vector<uint8_t> v = {(uint8_t)(szLen + 1), 0x00};
        v.insert(v.end(), pu8Body, pu8Body + szLen);
        out.push_back(v);
        return out;
    }
    size_t count = (szLen + TOVRAK_SHARE - 1) / TOVRAK_SHARE;
    for (size_t i = 0; i < count; i++) {
        size_t off = i * TOVRAK_SHARE;
        size_t share = szLen - off < TOVRAK_SHARE ? szLen - off : TOVRAK_SHARE;
        std::vector<uint8_t> v = {(uint8_t)(share + 3), 0x80, (uint8_t)count, (uint8_t)(i + 1)};
        v.insert(v.end(), pu8Body + off, pu8Body + off + share);
        out.push_back(v);
    }
    return out;
}

static std::list<ZdevTovrak_tsRpPacketData>::iterator rp_find(uint16_t u16ShortId)
{
    for (auto it = s_rp.end(); it != s_rp.begin();) {
        --it;
        if (it->u16ShortId == u16ShortId) return it;
    }
    return s_rp.end();
}

// Later fragments carry no sequence number, so they are matched by short address alone, and a
// record is created just when the address has none. A complete record stays in the list until it
// is deleted, cleared or expired; until then the device's next fragment is matched against it. The
// returned pointer is valid as long as the record is listed.
ZdevTovrak_tsRpPacketData *ZdevTovrak_psRecvRpPacketData(uint16_t u16ShortId, const ZdevTovrak_tsHeader *h,
                                                         uint64_t u64Now)
{
    if (h == nullptr || !h->bFragment) return nullptr;
    auto it = rp_find(u16ShortId);
    if (it == s_rp.end()) {
        if (h->u8Index != 1) {
            ZLOG_WARN("[TOVRAK] fragment %u/%u of 0x%04x without its first: dropped", h->u8Index, h->u8Count,
                      u16ShortId);
            return nullptr;
        }
        ZdevTovrak_tsRpPacketData r;
        r.u16ShortId = u16ShortId;
        r.u8Seq = h->u8Seq;
        r.u8Fun = h->u8Fun;
        r.bStatus = h->bStatus;
        r.u8Status = h->u8Status;
        r.u8Count = h->u8Count;
        r.bComplete = false;
        // Set once and not renewed by later fragments, so the time limit covers the gathering of
        // the whole message.
        r.u64Time = u64Now;
        if (h->szBody > (size_t)h->u8Count * TOVRAK_SHARE) {
            ZLOG_WARN("[TOVRAK] fragment of 0x%04x larger than its message: dropped", u16ShortId);
            return nullptr;
        }
        // The size checks keep the gathered bytes within this reservation: a count of 2 allows 120
        // bytes.
        r.au8Buf.reserve((size_t)h->u8Count * TOVRAK_SHARE);
        r.au8Buf.assign(h->pu8Body, h->pu8Body + h->szBody);
        r.bComplete = h->u8Index == h->u8Count;
        s_rp.push_front(std::move(r));
        ZdevTovrak_vHousekeepingWake();
        return &s_rp.front();
    }
    ZLOG_DEBUG("[TOVRAK] packet compair shortid:%04x seq:%02x allframe:%d curframe:%d", u16ShortId, it->u8Seq,
               h->u8Count, h->u8Index);
    // A fragment that does not belong to the open message drops both: nothing is stored past the
    // message's own size.
    if (h->u8Count != it->u8Count || it->au8Buf.size() + h->szBody > (size_t)it->u8Count * TOVRAK_SHARE) {
        ZLOG_WARN("[TOVRAK] fragment %u/%u of 0x%04x does not fit its message: both dropped", h->u8Index,
                  h->u8Count, u16ShortId);
        s_rp.erase(it);
        return nullptr;
    }
    it->au8Buf.insert(it->au8Buf.end(), h->pu8Body, h->pu8Body + h->szBody);
    if (h->u8Index == h->u8Count) it->bComplete = true;
    return &*it;
}

// Address and sequence number must both match, so a late call for an old message leaves a newer
// record alone.
void ZdevTovrak_vDelRpPacketData(uint16_t u16ShortId, uint8_t u8Seq)
{
    for (auto it = s_rp.end(); it != s_rp.begin();) {
        --it;
        if (it->u16ShortId == u16ShortId && it->u8Seq == u8Seq) {
            s_rp.erase(it);
            return;
        }
    }
}

void ZdevTovrak_vTvkRpPacketTask(uint32_t u32Ms, uint64_t u64Now)
{
    for (auto it = s_rp.begin(); it != s_rp.end();) {
        // The difference is unsigned, so u64Now must not lie before the record's time. With a
        // limit of 15000, a record aged exactly 15000 stays and one aged 15001 goes.
        if (u64Now - it->u64Time > u32Ms) {
            ZLOG_INFO("del tovrak packet shortid:0x%04x,u8Seqnumber:%d", it->u16ShortId, it->u8Seq);
            it = s_rp.erase(it);
        } else {
            ++it;
        }
    }
}

size_t ZdevTovrak_uRpPacketCount(void) { return s_rp.size(); }
void ZdevTovrak_vRpPacketClear(void) { s_rp.clear(); }
