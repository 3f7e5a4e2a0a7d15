// Door lock value decoders (see lock_decode.h).
#include "handlers/lock_decode.h"

#include <cJSON.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>

#include "tool/byte_buffer.h"
#include "zlog.h"

namespace {

// A bounded view of a received value: each byte read past the end gives 0, so a value cut short
// keeps the bytes that did arrive. Multi-byte values are taken from those bytes through ZBUF.
struct View {
    // May be null or shorter than a decoder expects; at() checks both on each access, so the
    // decoders index fixed offsets without testing the length first.
    const uint8_t *p;
    size_t n;
    uint8_t at(size_t i) const { return (p != nullptr && i < n) ? p[i] : 0; }
    // Bytes i .. i+k-1 (k at most 8), zero past the end.
    void take(size_t i, size_t k, uint8_t *out) const
    {
        // Goes through at() byte by byte, so a field that straddles the end keeps its first bytes
        // and gets zeros for the rest.
        for (size_t j = 0; j < k; j++) out[j] = at(i + j);
    }
    uint16_t le16(size_t i) const
    {
        uint8_t b[2];
        take(i, 2, b);
        return ZBUF_u16Le(b);
    }
    uint32_t le32(size_t i) const
    {
        uint8_t b[4];
        take(i, 4, b);
        return ZBUF_u32Le(b);
    }
    uint64_t le64(size_t i) const
    {
        uint8_t b[8];
        take(i, 8, b);
        return ZBUF_u64Le(b);
    }
    // Takes byte 0 as the most significant, the opposite of the le readers. The cylinder decoder
    // needs this for the number it prints as hexadecimal text.
    uint64_t be48(size_t i) const
    {
        uint8_t b[6];
        take(i, 6, b);
        return ZBUF_u64Be(b, 6);
    }
};

// Masks the value to the range of type 0x20, so callers can pass wider numbers. The braces zero
// the other fields, which leaves bNoAddress false and u16NodeAttr 0, meaning the row's address and
// a value held here.
ZdevLock_tsProp u8p(uint16_t pid, uint64_t v)
{
    ZdevLock_tsProp p{};
    p.u16Pid = pid;
    p.u8Type = 0x20;
    p.u64Value = v & 0xFF;
    return p;
}

ZdevLock_tsProp u32p(uint16_t pid, uint64_t v)
{
    ZdevLock_tsProp p{};
    p.u16Pid = pid;
    p.u8Type = 0x23;
    p.u64Value = v & 0xFFFFFFFFu;
    return p;
}

ZdevLock_tsProp textp(uint16_t pid, std::string s)
{
    ZdevLock_tsProp p{};
    p.u16Pid = pid;
    p.u8Type = 0x42;
    p.sText = std::move(s);
    return p;
}

// Carries no value, only the attribute node whose stored text is to be used. The text stays empty
// here because these decoders have no access to the device.
ZdevLock_tsProp nodep(uint16_t pid, uint16_t attr)
{
    ZdevLock_tsProp p = textp(pid, "");
    p.u16NodeAttr = attr;
    return p;
}

// Drops empty reports, so a decoder can collect properties under its conditions and push the
// result without checking whether anything matched.
void push(ZdevLock_tReports &out, ZdevLock_tReport r)
{
    if (!r.empty()) out.push_back(std::move(r));
}

// Six code digits from bytes 4 to 9, each plus '0'.
std::string code_text(const View &v)
{
    // A digit that did not arrive reads as 0 and becomes '0', so the text has six characters
    // however short the record is.
    std::string s;
    for (size_t i = 4; i <= 9; i++) s += (char)(v.at(i) + '0');
    return s;
}

// Handles one frame of a list that may span several. Frames without the end flag only add to
// psList; the end frame joins what was gathered with its own entries and produces the report, a
// JSON array of pairs in property 0x0008.
void uid_list(const View &v, size_t szReceived, ZdevLock_tsUidList *psList, ZdevLock_tReports &out)
{
    uint8_t u8L = v.at(3);
    // Byte 3 counts byte 4 and four bytes for each entry, so 9 gives (9 - 1) / 4 = 2 entries, at
    // bytes 5 and 9. Zero is handled apart because the subtraction would go negative.
    size_t num = u8L == 0 ? 0 : (size_t)(u8L - 1) / 4;
    // Only entries that arrived are taken.
    size_t have = szReceived > 5 ? (szReceived - 5) / 4 : 0;
    if (num > have) {
        ZLOG_WARN("[LOCK] user-id list frame claims %zu entries, %zu arrived", num, have);
        num = have;
    }
    // Byte 4 holds two things: the top bit marks the last frame, and the low seven bits are zero
    // in the frame that starts a list.
    bool bEnd = (v.at(4) & 0x80) != 0;
    uint8_t u8Start = v.at(4) & 0x7F;
    if (!bEnd) {
        // A start of zero discards whatever an unfinished list left behind. A non-zero start with
        // no list open still opens one, so its entries are kept although the first frame never
        // came.
        if (u8Start == 0) {
            psList->au32Entries.clear();
            psList->bOpen = true;
        } else if (!psList->bOpen) {
            psList->bOpen = true;
        }
        for (size_t k = 0; k < num; k++) {
            // Limits what a lock can make the accumulator hold across frames. The entries beyond
            // the limit are dropped, but the list stays open and the end frame still reports it.
            if (psList->au32Entries.size() >= LOCK_UID_LIST_CAPACITY) {
                ZLOG_WARN("[LOCK] user-id list full at %d entries: %zu entries dropped", LOCK_UID_LIST_CAPACITY,
                          num - k);
                break;
            }
            psList->au32Entries.push_back(v.le32(5 + 4 * k));
        }
        return;
    }
    std::vector<uint32_t> all;
    // An end frame with start 0 is a complete list by itself, so gathered entries are not put in
    // front of it.
    if (u8Start != 0 && psList->bOpen) all = psList->au32Entries;
    if (u8Start != 0) {
        // Emptied before the JSON is built, so the early returns on a failed allocation below
        // cannot leave old entries to leak into the next list.
        psList->au32Entries.clear();
        psList->bOpen = false;
    }
    for (size_t k = 0; k < num; k++) all.push_back(v.le32(5 + 4 * k));
    cJSON *arr = cJSON_CreateArray();
    if (arr == nullptr) return;
    for (uint32_t e : all) {
        cJSON *pair = cJSON_CreateArray();
        if (pair == nullptr) break;
        // An entry has its type in bits 20 to 23 and the user id in the low 20 bits: 0x00100005
        // becomes [1,5]. Each pair is owned by arr once added, so deleting arr frees them all.
        cJSON_AddItemToArray(pair, cJSON_CreateNumber((double)((e >> 20) & 0xF)));
        cJSON_AddItemToArray(pair, cJSON_CreateNumber((double)(e & 0xFFFFF)));
        cJSON_AddItemToArray(arr, pair);
    }
    char *pc = cJSON_PrintUnformatted(arr);
    cJSON_Delete(arr);
    if (pc == nullptr) return;
    // textp copies the characters into a std::string, so the printed buffer can be freed right
    // after. A list without entries is still reported, as "[]".
    push(out, {textp(0x0008, pc)});
    free(pc);
}

}  // namespace

// Key 379 behaves as family 163 in the decoders that ask for the family. The alarm decoder
// compares the model key itself, because there the two differ.
uint32_t ZdevLock_u32Family(uint32_t u32ModelKey)
{
    switch (u32ModelKey) {
    case 59: case 70: case 81: case 163:
        return u32ModelKey;
    case LOCK_MODEL_KEY_DEFAULT_KEY:
        return 163;
    default:
        return 0;
    }
}

void ZdevLock_vAlarmDecode(const uint8_t *pu8Value, size_t szLen, uint32_t u32ModelKey, ZdevLock_tReports &out)
{
    View v{pu8Value, szLen};
    uint32_t w = v.le32(0);
    uint8_t u8Fail = (uint8_t)(w >> 24);
    uint32_t u32Alarm = w & 0xFFFFFF;
    // With no alarm bit set, a single 0x0018 of zero goes out and the fail count in the top byte
    // is not reported.
    if (u32Alarm == 0) {
        push(out, {u32p(0x0018, 0)});
        return;
    }
    // Each set bit becomes a report of its own, lowest bit first. Bits 1, 6 and 7 have their own
    // properties and carry the fail count; the others send their mask in 0x0018, so bit 4 sends
    // 16.
    for (int bit = 0; bit < 24; bit++) {
        uint32_t m = 1u << bit;
        if (!(u32Alarm & m)) continue;
        if (bit == 1) {
            push(out, {u8p(0x0016, u8Fail)});
        } else if (bit == 6) {
            push(out, {u8p(0x0017, u8Fail)});
        } else if (bit == 7) {
            push(out, {u8p(0x0011, u8Fail)});
        } else {
            push(out, {u32p(0x0018, m)});
        }
    }
    // A count of 5 or more is reported for every model, 3 and 4 for all but key 379. The word
    // 0x03000002 thus gives 0x0016 = 3 and, on other models, 0x0019 = 3 as well.
    if (u8Fail >= 5 || ((u8Fail == 3 || u8Fail == 4) && u32ModelKey != LOCK_MODEL_KEY_DEFAULT_KEY)) {
        push(out, {u8p(0x0019, u8Fail)});
    }
    // Bit 2 has already sent its mask through 0x0018 in the loop; this second report carries two
    // state properties together.
    if (u32Alarm & 0x4) push(out, {u8p(0x0032, 2), u8p(0x0036, 1)});
}

void ZdevLock_vUserEventDecode(const uint8_t *pu8Value, size_t szLen, ZdevLock_tReports &out)
{
    View v{pu8Value, szLen};
    // The user number is the low 20 bits, and the quotient tells its kind. Values 458682 to 524207
    // give 7 and are sent as the event 0x0026 without a user; 65527 gives 1 and is sent as user
    // 65527 with 0x000D = 1.
    uint32_t u = v.le32(0) & 0xFFFFF;
    uint32_t q = u / 65526;  // the locks divide by 65526, not 65536
    if (q == 7) {
        push(out, {u8p(0x0026, 1)});
    } else {
        push(out, {u32p(0x0007, u), u8p(0x000D, q)});
    }
}

void ZdevLock_vTongueDecode(const uint8_t *pu8Value, size_t szLen, uint32_t u32ModelKey, ZdevLock_tReports &out)
{
    View v{pu8Value, szLen};
    uint8_t st = v.at(0), ev = v.at(1);
    // The state byte packs three two-bit fields above its low two bits. For 0x50 they are rev 0,
    // sq 1 and angle 1, which family 163 turns into 0x0036 = 3 below.
    uint8_t rev = (st >> 2) & 3, sq = (st >> 4) & 3, angle = (st >> 6) & 3;
    ZdevLock_tReport r;
    uint32_t fam = ZdevLock_u32Family(u32ModelKey);
    // Only families 70 and 163 are decoded. For any other model r stays empty, and push drops it.
    if (fam == 70) {
        r.push_back(u8p(0x000E, st));
        r.push_back(u8p(0x0010, ev));
        r.push_back(u8p(0x0012, (rev == 1 || sq == 1) ? 1 : 0));
        if (ev == 1 || ev == 11) {
            r.push_back(u8p(0x0013, sq));
        } else if (ev == 12) {
            r.push_back(u8p(0x0013, sq));
            r.push_back(u8p(0x0025, rev));
        } else if (ev == 2 || ev == 3 || ev == 18) {
            r.push_back(u8p(0x0025, rev));
        }
    } else if (fam == 163) {
        r.push_back(u8p(0x000E, st));
        // This switch picks which bolt fields the event makes meaningful; the next one adds 0x0031
        // from the same event. Several events are in both: 0x23 sends 0x0013 here, then 0x0031 =
        // 0, and then 0x0032 = 0.
        switch (ev) {
        case 5: case 7: case 12: case 0x26: case 0x27:
            r.push_back(u8p(0x0025, rev));
            r.push_back(u8p(0x0013, sq));
            break;
        case 1: case 11: case 0x11: case 0x13: case 0x14: case 0x15: case 0x23: case 0x24: case 0x25:
            r.push_back(u8p(0x0013, sq));
            break;
        case 2: case 3: case 0x12:
            r.push_back(u8p(0x0025, rev));
            break;
        default:
            break;
        }
        switch (ev) {
        case 4: case 5: case 0x23: case 0x26: r.push_back(u8p(0x0031, 0)); break;
        case 6: case 7: case 0x24: case 0x27: r.push_back(u8p(0x0031, 1)); break;
        case 0x13: r.push_back(u8p(0x0031, 2)); break;
        case 0x14: r.push_back(u8p(0x0031, 3)); break;
        default: break;
        }
        if (ev == 0x22) {
            r.push_back(u8p(0x0032, 1));
        } else if (ev == 0x21 || (ev >= 0x23 && ev <= 0x27)) {
            r.push_back(u8p(0x0032, 0));
        }
        // Angle 0 decides alone, while angle 1 also needs the two bolt fields. Combinations not
        // listed, and angles 2 and 3, send no 0x0036 rather than a doubtful state.
        if (angle == 0) {
            r.push_back(u8p(0x0036, 1));
        } else if (angle == 1) {
            if (rev == 1) {
                r.push_back(u8p(0x0036, 4));
            } else if (rev == 0 && sq == 0) {
                r.push_back(u8p(0x0036, 2));
            } else if (rev == 0 && sq == 1) {
                r.push_back(u8p(0x0036, 3));
            }
        }
        if (ev == 8 || ev == 0x25) r.push_back(u8p(0x000D, 4));
    }
    push(out, std::move(r));
}

void ZdevLock_vPassthroughDecode(const uint8_t *pu8Value, size_t szLen, ZdevLock_tsUidList *psList,
                                 ZdevLock_tReports &out)
{
    if (pu8Value == nullptr || szLen == 0) return;
    // What arrived: the count byte and the bytes it counts, within what was received.
    size_t szReceived = (size_t)pu8Value[0] + 1;
    // The count byte comes from the lock, so it may shorten the view but never extend it past the
    // bytes handed in. It is widened before the addition, so 255 gives 256 and does not wrap.
    if (szReceived > szLen) szReceived = szLen;
    View v{pu8Value, szReceived};
    switch (v.at(1)) {
    case 0x01: {
        // One 32-bit word holds the operation in bits 24 to 31, the type in bits 20 to 23 and the
        // user id below. Bytes 01 00 10 02 read as 0x02100001: operation 2, type 1, user 1, sent
        // as "[1,1]" in 0x001A.
        uint32_t id = v.le32(3);
        uint32_t op = id >> 24, type = (id >> 20) & 0xF, uid = id & 0xFFFFF;
        char text[32];
        snprintf(text, sizeof text, "[%u,%u]", type, uid);
        if (op == 1) {
            push(out, {textp(0x001C, text)});
        } else if (op == 2) {
            push(out, {textp(0x001A, text)});
        } else if (op == 3) {
            push(out, {textp(0x001B, text)});
        } else if (op == 4) {
            push(out, {u32p(0x0014, 0)});
        } else if (op == 5) {
            push(out, {u32p(0x0015, 0)});
        }
        break;
    }
    case 0x0A:
        if (psList != nullptr) uid_list(v, szReceived, psList, out);
        break;
    case 0x11:
        if (v.at(3) == 0) push(out, {nodep(0x0021, 0xFFAB)});
        break;
    case 0x12:
        push(out, {textp(0x0021, code_text(v))});
        break;
    case 0x1A: case 0x1B:
        if (v.at(3) == 0) push(out, {nodep(0x004A, 0xFFAA)});
        break;
    case 0x1C:
        push(out, {textp(0x004A, code_text(v))});
        break;
    case 0x21:
        push(out, {u32p(0x0020, v.at(3))});
        break;
    case 0x22: case 0x23:
        push(out, {u32p(0x0024, v.at(3))});
        break;
    default:
        break;
    }
}

void ZdevLock_vCylinderDecode(const uint8_t *pu8Value, size_t szLen, uint8_t u8LastParam, ZdevLock_tReports &out)
{
    // The value is 64 bits in little-endian order, so byte 7 is its top byte. That byte selects
    // the group, byte 6 the item and byte 5 usually the parameter: 0x1201050000000000 sends 0x0035
    // = 5.
    View v{pu8Value, szLen < 8 ? szLen : 8};
    uint8_t c1 = v.at(7), c2 = v.at(6), par = v.at(5);
    ZdevLock_tReport r;
    switch (c1) {
    case 0x11:
        if (c2 == 1) r.push_back(u8p(0x0038, 0));
        if (c2 == 7) r.push_back(u8p(0x003F, 0));
        if (c2 == 8) r.push_back(u8p(0x0040, 0));
        break;
    case 0x12:
        if (c2 == 1) r.push_back(u8p(0x0035, par));
        if (c2 == 0x11) r.push_back(u8p(0x003A, par));
        break;
    case 0x13:
        if (c2 == 1) {
            // Here the lower six bytes form one number, so byte 5 is its last byte and not a
            // parameter. It prints without leading zeros: 00 00 00 00 12 34 gives "1234".
            uint64_t n = v.be48(0);
            char text[20];
            snprintf(text, sizeof text, "%" PRIX64, n);
            r.push_back(textp(0x003D, text));
        } else if (c2 == 0x11) {
            r.push_back(u8p(0x003C, par));
        }
        break;
    case 0x85:
        if (c2 == 1) r.push_back(u8p(0x0037, par));
        if (c2 == 0x11) r.push_back(u8p(0x0041, par));
        break;
    case 0x87:
        if (c2 == 1) r.push_back(u8p(0x003E, par));
        break;
    case 0x88:
        if (c2 == 2) {
            // The characters from byte 6 on, up to a zero byte, within the 64-bit value.
            std::string s;
            for (size_t i = 6; i < 8 && v.at(i) != 0; i++) s += (char)v.at(i);
            r.push_back(textp(0x003E, s));
        }
        break;
    case 0x89:
        // Byte 5 is only tested for zero, so the reported value has to come from the caller's
        // record of the last write.
        if (c2 == 1 && par == 0) r.push_back(u8p(0x0043, u8LastParam));
        break;
    case 0xFE:
        r.push_back(u8p(0x0039, c2));
        break;
    default:
        break;
    }
    push(out, std::move(r));
}

void ZdevLock_vBasicInfoDecode(const uint8_t *pu8Value, size_t szLen, ZdevLock_tReports &out)
{
    View v{pu8Value, szLen < 8 ? szLen : 8};
    // The top 16 bits select the form. 0x0101 reports nothing, and an empty value reads as 0 and
    // takes the last branch.
    uint16_t w = v.le16(6);
    char text[16];
    if (w == 0x0101) return;
    if (w >= 0x8081) {
        // For bytes 5, 6 and 7 of 03 81 80 the selector is 0x8081 and the text "808103", top byte
        // first.
        snprintf(text, sizeof text, "%02x%02x%02x", v.at(7), v.at(6), v.at(5));
        push(out, {textp(0x0055, text)});
    } else if (w == 0x1401 || w == 0x1402) {
        push(out, {u8p(0x0054, v.at(5))});
    } else {
        snprintf(text, sizeof text, "%04x", w);
        ZdevLock_tsProp whole{};
        whole.u16Pid = 0x0051;
        whole.u8Type = 0x27;
        whole.u64Value = v.le64(0);
        push(out, {textp(0x0053, text), whole});
    }
}

void ZdevLock_vVersionDecode(const uint8_t *pu8Value, size_t szLen, ZdevLock_tReports &out)
{
    View v{pu8Value, szLen};
    size_t n = v.at(0);
    // Keeps a count larger than the value from adding zeros that were never sent. 03 01 02 0A
    // gives "1.2.10", and the same count with only two numbers present gives "1.2".
    if (n + 1 > szLen) n = szLen > 0 ? szLen - 1 : 0;
    std::string s;
    for (size_t i = 1; i <= n; i++) {
        std::string part = (i > 1 ? "." : "") + std::to_string(v.at(i));
        // Stops before a number that would take the text past 31 characters, so a number is never
        // cut in half.
        if (s.size() + part.size() > 31) break;
        s += part;
    }
    push(out, {textp(0x0050, s)});
}

void ZdevLock_vSmallDecode(uint16_t u16Pid, const uint8_t *pu8Value, size_t szLen, ZdevLock_tReports &out)
{
    View v{pu8Value, szLen};
    switch (u16Pid) {
    case 0x002A:
        // 500 is not a single bit, so it cannot be confused with the alarm masks that
        // ZdevLock_vAlarmDecode sends in the same property.
        if (v.at(0) == 1) push(out, {u32p(0x0018, 500)});
        break;
    case 0x0045:
        push(out, {u8p(0x0048, v.at(0)), u8p(0x0047, v.at(1)), u8p(0x0046, v.at(2))});
        break;
    case 0x004B: {
        uint16_t w = v.le16(2);
        // Joins bits 12 and 13 of the word, moved up to bits 16 and 17, with its low nine bits:
        // 0x1005 gives 65536 + 5 = 65541. The hexadecimal text after the comma starts at byte 2,
        // so it repeats this word.
        uint32_t num = (uint32_t)((w >> 12) & 3) << 16 | (w & 0x1FF);
        std::string s = std::to_string(num) + ",";
        static const char d[] = "0123456789abcdef";
        for (size_t i = 2; i <= 28; i++) {
            s += d[v.at(i) >> 4];
            s += d[v.at(i) & 15];
        }
        ZdevLock_tsProp a = u8p(0x004E, v.at(1));
        a.bNoAddress = true;
        ZdevLock_tsProp b = textp(0x004B, s);
        b.bNoAddress = true;
        push(out, {a, b});
        break;
    }
    case 0x004C: {
        char text[9];
        snprintf(text, sizeof text, "%02x%02x%02x%02x", v.at(0), v.at(1), v.at(2), v.at(3));
        push(out, {textp(0x004C, text)});
        break;
    }
    case 0x004F:
        push(out, {u32p(0x004F, v.le32(0) & 0xFFFFF)});
        break;
    default:
        break;
    }
}
