// The switch handler. Attribute reports become numbered button events and property reports;
// northbound reads and writes become Read Attributes, Write Attributes, On/Off commands or private
// transport frames; lists of bound devices go out in frames of eight addresses and are confirmed
// north once every frame is written. Stateless: multi-frame writes are kept by the packet records.
// Received values are copied at most as far as their type, the bytes the stack holds and the
// destination allow.
#include "handlers/switch.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "handlers/device_services.h"
#include "private/velk_transport.h"
#include "tool/byte_buffer.h"
#include "zcl/packet_record.h"
#include "zlog.h"

// The describe rows tie this code together: a model key is folded into a family, and the matching
// row gives the property, its cluster, attribute and endpoint, and its permission bits. A report
// is copied, offered to special_property, mapped and sent north as one item. switch_read and
// switch_write send a request out for kind 1 and turn the device's answer into a northbound item
// for kind 2. Transport answers enter through ZdevSwitch_iVelkTransportPayloadHandle instead. The
// request tag links the two halves of a write: it carries the property id, or frame count and
// index for bound lists.
#define R 0x0001
#define W 0x0002
#define P 0x0004
#define VALUE_IN 264     // the stack's received-value buffer: a string's length byte and 255 bytes
#define VALUE_BUF 512    // the zeroed copy a report works on
#define TRANSPORT_TYPE 0x80
#define TRANSPORT_OP_WRITE 1
#define TRANSPORT_OP_READ 2

// ---------------------------------------------------------------- families and rows

typedef struct {
    // The key under which describe rows are written for all models of the group.
    uint32_t u32Family;
    uint32_t u32First, u32Last;  // model keys folded into it
} tsFold;

// Both ends of a range are inclusive and the ranges do not overlap, so their order has no effect.
// A family may need several entries: 372 collects 372, 421 to 422, 447 to 448, 1030 and 1039 to
// 1040. A new range must not overlap an existing one, as the first hit wins.
static const tsFold s_asFold[] = {
    {1, 1, 1},       {51, 27, 27},     {51, 51, 51},     {62, 48, 48},     {62, 62, 62},     {133, 133, 133},
    {368, 368, 368}, {368, 1027, 1027}, {8, 8, 8},       {8, 31, 31},      {8, 68, 68},      {390, 390, 390},
    {390, 1028, 1028}, {390, 1047, 1047}, {20, 20, 20},  {20, 37, 37},     {20, 63, 63},     {20, 169, 169},
    {21, 21, 21},    {21, 30, 30},     {21, 64, 64},     {21, 170, 170},   {9, 9, 9},        {9, 43, 43},
    {9, 167, 167},   {7, 7, 7},        {7, 44, 44},      {7, 168, 168},    {14, 14, 14},     {14, 46, 46},
    {12, 12, 12},    {12, 47, 47},     {134, 134, 134},  {134, 171, 171},  {135, 135, 135},  {135, 172, 172},
    {371, 371, 371}, {371, 1029, 1029}, {372, 372, 372}, {372, 421, 422},  {372, 447, 448},  {372, 1030, 1030},
    {372, 1039, 1040}, {373, 373, 374}, {373, 378, 378}, {449, 449, 449},  {35, 35, 35},     {35, 54, 54},
    {35, 69, 69},    {176, 176, 176},  {177, 177, 177},  {178, 178, 178},  {355, 355, 362},  {355, 387, 388},
    {355, 398, 400}, {355, 403, 404},  {355, 414, 416},  {355, 424, 424},  {355, 429, 436},  {355, 1024, 1026},
    {355, 1033, 1035}, {219, 217, 219}, {225, 223, 225}, {220, 220, 222},  {393, 393, 394},  {393, 401, 401},
    {393, 426, 427}, {393, 1018, 1019}, {1000, 1000, 1009}, {428, 428, 428}, {56, 56, 56},   {413, 413, 413},
    {413, 1021, 1021}, {413, 1044, 1044}, {211, 211, 211}, {418, 418, 418},
};

// Linear search for the range holding the key: 421 lies in {372, 421, 422} and gives 372, while
// 500 lies in none and gives 0xFFFFFFFF.
uint32_t ZdevSwitch_u32Family(uint32_t u32ModelKey)
{
    for (const auto &f : s_asFold) {
        if (u32ModelKey >= f.u32First && u32ModelKey <= f.u32Last) return f.u32Family;
    }
    return 0xFFFFFFFFu;
}

// A row serves its exact model or, when keyed by a family, all models folded into it. A row keyed
// 355 serves model 430, but a row keyed 430 serves 430 alone.
bool ZdevSwitch_bModelKeyMatch(uint32_t u32RowKey, uint32_t u32ModelKey)
{
    return u32RowKey == u32ModelKey || ZdevSwitch_u32Family(u32ModelKey) == u32RowKey;
}

int ZdevSwitch_iDescribeCount(void) { return ZdevSwitch_iDescribeRows; }

// Models whose properties 0x0006, 0x0021 and 0x002B go through the transport row. Keys 167 and 168
// are named singly because the rest of their families, 9 and 7, does not do this.
bool ZdevSwitch_bTransportDevice(uint32_t u32ModelKey)
{
    uint32_t f = ZdevSwitch_u32Family(u32ModelKey);
    return f == 20 || f == 21 || f == 35 || u32ModelKey == 167 || u32ModelKey == 168;
}

// Wider than ZdevSwitch_bTransportDevice: it takes families 9 and 7 whole and adds 211. Model 43,
// of family 9, is a receiver here but not a transport device there.
bool ZdevSwitch_bTransportReceiver(uint32_t u32ModelKey)
{
    uint32_t f = ZdevSwitch_u32Family(u32ModelKey);
    return f == 20 || f == 21 || f == 9 || f == 7 || f == 35 || f == 211;
}

// A model outside every family folds to 0xFFFFFFFF, which none of the lists in this code contain,
// so it is in no family.
static bool in_family(uint32_t u32ModelKey, std::initializer_list<uint32_t> families)
{
    uint32_t f = ZdevSwitch_u32Family(u32ModelKey);
    for (uint32_t x : families) {
        if (x == f) return true;
    }
    return false;
}

// Properties 0x0006, 0x0021 and 0x002B of the wired switches travel inside their transport row.
static uint16_t switch_property_alias(uint32_t u32ModelKey, uint16_t u16PropertyId)
{
    // Three properties collapse into one row here, so code that works on the row must keep the
    // requested id as well: only that id, through switch_sub_type_of, still tells which of the
    // three was meant.
    if (ZdevSwitch_bTransportDevice(u32ModelKey) &&
        (u16PropertyId == 0x0006 || u16PropertyId == 0x0021 || u16PropertyId == 0x002B)) {
        return 0x4002;
    }
    return u16PropertyId;
}

static const ZDEV_tsDescribeTable *switch_table(void)
{
    static const ZDEV_tsDescribeTable t = {ZdevSwitch_asDescribe, (size_t)ZdevSwitch_iDescribeRows,
                                           ZdevSwitch_bModelKeyMatch, switch_property_alias};
    return &t;
}

const ZDEV_tsDevAttributeDescribe *ZdevSwitch_psDescribeFindByAttribute(uint32_t u32ModelKey, uint16_t u16Cluster,
                                                                       uint16_t u16Attribute, uint8_t u8EndPoint)
{
    return ZDEV_psDescribeFindByAttribute(switch_table(), u32ModelKey, u16Cluster, u16Attribute, u8EndPoint);
}

const ZDEV_tsDevAttributeDescribe *ZdevSwitch_psDescribeFindByProperty(uint32_t u32ModelKey, uint16_t u16PropertyId)
{
    return ZDEV_psDescribeFindByProperty(switch_table(), u32ModelKey, u16PropertyId);
}

// The first byte of a transport payload for the aliased properties;
// ZdevSwitch_iVelkTransportPayloadHandle maps it back, so both must change together. Any other id,
// 0x4002 itself included, gives 0, on which the callers send nothing.
static uint8_t switch_sub_type_of(uint16_t u16Pid)
{
    return u16Pid == 0x0006 ? 1 : u16Pid == 0x002B ? 2 : u16Pid == 0x0021 ? 3 : 0;
}

// ---------------------------------------------------------------- text helpers

void ZdevSwitch_vHexStringToBytes(const char *pcText, size_t uTextLen, uint8_t *pu8Out, size_t uCapacity)
{
    if (pcText == nullptr || pu8Out == nullptr) return;
    // A character that is no hex digit counts as 0 instead of ending the conversion, so "1g"
    // becomes 0x10.
    auto nib = [](char c) -> uint8_t {
        if (c >= '0' && c <= '9') return (uint8_t)(c - '0');
        if (c >= 'a' && c <= 'f') return (uint8_t)(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return (uint8_t)(c - 'A' + 10);
        return 0;
    };
    // An odd last digit becomes the high half of its byte: "abc" gives 0xAB 0xC0. Bytes of the
    // output beyond the text are left as they were.
    for (size_t i = 0; 2 * i < uTextLen && i < uCapacity; i++) {
        uint8_t hi = nib(pcText[2 * i]);
        uint8_t lo = 2 * i + 1 < uTextLen ? nib(pcText[2 * i + 1]) : 0;
        pu8Out[i] = (uint8_t)(hi << 4 | lo);
    }
}

// Turns a comma-separated list of device ids into 8-byte addresses and returns the number of bytes
// written. Empty, overlong and unknown ids are skipped without leaving a gap, so the result can be
// shorter than 8 bytes per listed id.
int didListToHexMac(const char *pcList, size_t uListLen, uint8_t *pu8Out, size_t uCapacity)
{
    if (pcList == nullptr || pu8Out == nullptr) return 0;
    size_t out = 0;
    size_t start = 0;
    // Runs one step past the end so that the last id, which no comma follows, is handled like the
    // others.
    for (size_t i = 0; i <= uListLen; i++) {
        if (i < uListLen && pcList[i] != ',' && pcList[i] != '\0') continue;
        size_t n = i - start;
        if (n > 0) {
            char id[64];
            if (n > sizeof id - 1) {
                ZLOG_WARN("[SWITCH] device id of %u characters left out", (unsigned)n);
            } else {
                memcpy(id, pcList + start, n);
                id[n] = '\0';
                ZLOG_DEBUG("[%s]: %d mac: %s", __func__, __LINE__, id);
                ZDEV_tsDevObject *d = ZDEV_psDeviceFindByDid(id);
                // The found record must carry exactly the requested id, compared over the full id
                // size; otherwise the id counts as unknown.
                if (d == nullptr || strncmp(d->au8DevDid, id, ZDEV_DID_SIZE) != 0) {
                    ZLOG_WARN("[SWITCH] DID IS NULL");
                } else {
                    // Once full, the rest of the list is ignored. The capacity is expected to be a
                    // multiple of 8, as the 64 bytes of write_bound_list are, so that it equals
                    // the bytes written.
                    if (out + 8 > uCapacity) return (int)uCapacity;
                    // The highest address byte goes first, matching the big-endian read in
                    // ZdevSwitch_iBoundListText.
                    for (int b = 7; b >= 0; b--) pu8Out[out++] = (uint8_t)(d->u64MacAddr >> (8 * b));
                }
            }
        }
        if (i >= uListLen || pcList[i] == '\0') break;
        start = i + 1;
    }
    return (int)out;
}

// Writes the word as text, its low half first. 0x12000800 has the bytes 0x08 and 0x00 in the low
// half and 0x12 and 0x00 in the high half, giving "1 - 8 0 * * * - 18 0 * * *". A text cut short
// by the buffer counts as a failure, -1.
int ZdevSwitch_iTimeWindowText(uint32_t u32Value, char *pcOut, size_t uSize)
{
    if (pcOut == nullptr || uSize == 0) return -1;
    int n = snprintf(pcOut, uSize, "1 - %d %d * * * - %d %d * * *", (int)((u32Value >> 8) & 0xFF),
                     (int)(u32Value & 0xFF), (int)((u32Value >> 24) & 0xFF), (int)((u32Value >> 16) & 0xFF));
    return n < 0 || (size_t)n >= uSize ? -1 : 0;
}

// Up to five fields after pcFrom, up to the next "-" or the end; "*" counts as 255.
static void window_fields(const char *pcFrom, uint32_t *pu32A, uint32_t *pu32B)
{
    // Missing fields keep the value 0. Of the five, only the first two are handed back; the rest
    // are read over.
    uint32_t v[5] = {0, 0, 0, 0, 0};
    int n = 0;
    const char *p = pcFrom;
    while (*p != '\0' && *p != '-' && n < 5) {
        if (*p == '*') {
            v[n++] = 255;
            p++;
        } else if (*p >= '0' && *p <= '9') {
            uint32_t x = 0;
            while (*p >= '0' && *p <= '9') {
                // Further digits of a long number are consumed but no longer added, which keeps x
                // below 1000000 and so clear of overflow.
                if (x < 100000) x = x * 10 + (uint32_t)(*p - '0');
                p++;
            }
            v[n++] = x;
        } else {
            p++;
        }
    }
    *pu32A = v[0];
    *pu32B = v[1];
}

// The reverse of ZdevSwitch_iTimeWindowText. What stands before the first "-" is ignored: "1 - 8 0
// * * * - 18 0 * * *" gives a = 8, 0 and b = 18, 0, hence 0x12000800. Numbers are not
// range-checked but cut to their low byte, and a "*" in one of the first two fields becomes 255.
int ZdevSwitch_iTimeWindowParse(const char *pcText, uint32_t *pu32Value)
{
    if (pcText == nullptr || pu32Value == nullptr) return -1;
    const char *d1 = strchr(pcText, '-');
    const char *d2 = d1 ? strchr(d1 + 1, '-') : nullptr;
    if (d2 == nullptr) return -1;
    uint32_t a1, a2, b1, b2;
    // The scan stops at the second "-", so fields of the second half cannot slip into the first.
    window_fields(d1 + 1, &a1, &a2);
    window_fields(d2 + 1, &b1, &b2);
    *pu32Value = (b1 & 0xFF) << 24 | (b2 & 0xFF) << 16 | (a1 & 0xFF) << 8 | (a2 & 0xFF);
    return 0;
}

// Turns a received address list into device ids joined by commas. The octets are a length byte,
// one further byte that is skipped, then 8 bytes per address. A list the buffer has no room for is
// shortened by whole ids, still with result 0.
int ZdevSwitch_iBoundListText(const uint8_t *pu8Octets, size_t uLen, char *pcOut, size_t uSize)
{
    if (pu8Octets == nullptr || pcOut == nullptr || uSize == 0 || uLen < 1) return -1;
    uint8_t len = pu8Octets[0];
    // The length counts the skipped byte plus whole addresses: 17 means two of them, at offsets 2
    // and 10. Any other remainder, or a length beyond the bytes held, is refused.
    if (len < 1 || (len - 1) % 8 != 0 || (size_t)len + 1 > uLen) return -1;
    memset(pcOut, 0, uSize);
    size_t used = 0;
    size_t n = (size_t)(len - 1) / 8;
    for (size_t i = 0; i < n; i++) {
        const uint8_t *a = pu8Octets + 2 + 8 * i;
        uint64_t mac = ZBUF_u64Be(a);
        ZDEV_tsDevObject *d = ZDEV_psDeviceFindByMac(mac);
        // An address that belongs to no known device is left out of the text without failing the
        // list.
        if (d != nullptr) {
            size_t idLen = strnlen(d->au8DevDid, ZDEV_DID_SIZE);
            // Room is kept for a following comma and the terminator.
            if (used + idLen + 1 > uSize - 1) {
                ZLOG_WARN("[SWITCH] bound device %.*s does not fit the list text: left out", (int)idLen, d->au8DevDid);
            } else {
                memcpy(pcOut + used, d->au8DevDid, idLen);
                used += idLen;
            }
        }
        // The test for text already present and for a comma at its end keeps skipped devices from
        // producing a leading or a doubled comma.
        if (i + 1 < n && used > 0 && used + 1 < uSize && pcOut[used - 1] != ',') pcOut[used++] = ',';
    }
    pcOut[used] = '\0';
    return 0;
}

// ---------------------------------------------------------------- reports

// A received value into a zeroed buffer, as far as its type, the bytes held and the buffer allow.
// A string keeps its length byte. The number of bytes copied; 0 when the type has no length or a
// string claims more than the stack holds.
static size_t switch_copy_raw(uint8_t u8Type, const uint8_t *pu8Value, uint8_t *pu8Buf, size_t uSize)
{
    // The zeroed rest matters to the callers: they read two or four bytes with u16_of and
    // ZBUF_u32Le even when the type delivered a single one.
    memset(pu8Buf, 0, uSize);
    uint8_t n = ZCL_u8GetDataTypeLength(u8Type, pu8Value, VALUE_IN);
    if (n == 0) return 0;
    size_t c = n < uSize ? n : uSize;
    // Types of fixed size are cut to eight bytes; only strings may fill more of the buffer.
    if (!ZCL_bIsStringType(u8Type) && c > 8) c = 8;
    memcpy(pu8Buf, pu8Value, c);
    return c;
}

static uint16_t u16_of(const uint8_t *b) { return ZBUF_u16Le(b); }
static void set_u16(uint8_t *b, uint16_t v) { b[0] = (uint8_t)v, b[1] = (uint8_t)(v >> 8); }

// Builds and reports one item; the text of a string type is taken from pcText.
static void switch_report_one(ZDEV_tsDevObject *o, uint8_t u8Type, uint8_t u8EndPoint, uint16_t u16Cluster,
                       uint16_t u16Attribute, uint16_t u16Pid, const void *pvValue)
{
    ZAPI_tsPropertyItem *item = nullptr;
    // When no item can be made, the report is dropped silently. Otherwise the item belongs to this
    // function, which frees it after the report.
    if (ZAPI_iPropertyItemCreat(&item, u8Type, u8EndPoint, u16Cluster, u16Attribute, u16Pid, pvValue) != 0) return;
    ZAPI_iReport(o, item, 0);
    ZAPI_vPropertyItemFree(item);
}

// The button-event mappings: false when nothing is reported.
bool ZdevSwitch_bButtonEventMap(uint32_t key, uint16_t *pu16Pid, uint8_t u8Type, uint8_t *v)
{
    uint16_t pid = *pu16Pid;
    // The original value is read once, so the comparisons below are not affected by what is
    // written back into v. The buffer must hold at least two bytes, even for a one-byte type.
    uint16_t w = u16_of(v);
    if (pid == 0x0001) {
        if (in_family(key, {51})) {
            if (v[0] == 0) v[0] = 1;
        } else if (in_family(key, {133, 368})) {
            // Values 0 and 255 become 16 and 17; others pass unchanged.
            if (w == 0) set_u16(v, 16);
            else if (w == 255) set_u16(v, 17);
        }
    } else if (pid >= 0x000B && pid <= 0x0010) {
        if (in_family(key, {14, 12, 9, 7})) {
            if (v[0] == 0) v[0] = 1;
        } else if (in_family(key, {178, 219, 225, 220})) {
            // For these families a two-byte value can name a different button event. 0x11 and 0x12
            // stay on their property as 1 and 2, while 0x21, 0x22 and 0x23 move to properties
            // 0x0011, 0x0012 and 0x0015 with value 4. So 0x22 received on 0x000B is reported as
            // 0x0012 = 4, and the caller must go on with the changed id.
            if (u8Type == 0x21) {
                if (w == 0x11) set_u16(v, 1);
                else if (w == 0x12) set_u16(v, 2);
                else if (w == 0x21) *pu16Pid = 0x0011, set_u16(v, 4);
                else if (w == 0x22) *pu16Pid = 0x0012, set_u16(v, 4);
                else if (w == 0x23) *pu16Pid = 0x0015, set_u16(v, 4);
            }
        } else {
            if (w == 0) set_u16(v, 16);
            else if (w == 255) set_u16(v, 17);
        }
    } else if (pid == 0x0011 || pid == 0x0012 || pid == 0x0015) {
        if (in_family(key, {12, 7})) {
            // 0 and 1 become 4 and 2 becomes 5; any other value is no event here and the report is
            // dropped.
            if (v[0] == 0 || v[0] == 1) v[0] = 4;
            else if (v[0] == 2) v[0] = 5;
            else return false;
        } else if (in_family(key, {21, 176, 177, 355})) {
            // The received value is ignored: its arrival alone is the event, reported as 4.
            set_u16(v, 4);
        } else if (in_family(key, {135, 372})) {
            // 0, 1, 2 and 255 become 16, 4, 5 and 17; anything else is dropped.
            if (w == 0) set_u16(v, 16);
            else if (w == 1) set_u16(v, 4);
            else if (w == 2) set_u16(v, 5);
            else if (w == 255) set_u16(v, 17);
            else return false;
        }
    }
    return true;
}

// Operating mode and inverted switch values from the device.
void ZdevSwitch_vModeFromDevice(uint32_t key, uint16_t pid, uint8_t *v)
{
    if (pid >= 0x001B && pid <= 0x001D) {
        // Undoes the coding of switch_write_request. For the listed families 0xFE means 1 and
        // everything else 0; for the others the value is inverted, 1 to 0 and the rest to 1. A
        // northbound 1 sent as 0xFE or 0x00 thus comes back as 1.
        v[0] = in_family(key, {20, 21, 9, 7}) ? (v[0] == 0xFE ? 1 : 0) : (v[0] == 1 ? 0 : 1);
    } else if (pid == 0x0021) {
        // Inverted on the way in just as switch_write_request inverts it on the way out.
        v[0] = v[0] == 0 ? 1 : 0;
    }
}

// The properties that are not reported as one item: the cube's status and rotation, the knob's
// events, the exception event and frames of the second-generation transport. False for the others.
static bool special_property(ZDEV_tsDevListItem *psDev, const ZDEV_tsDevAttributeDescribe *row, uint8_t type,
                             uint8_t *raw, size_t got, uint8_t u8EndPoint, int *piRc)
{
    ZDEV_tsDevObject *o = psDev->psDevObject;
    uint32_t key = o->u32ModelKey;
    uint16_t pid = row->u16DevPropertyId;
    uint32_t family = ZdevSwitch_u32Family(key);
    *piRc = 0;
    // The return value says whether the report has been dealt with here; the result code goes out
    // separately through piRc, already set to 0, so that only the branches with a result of their
    // own set it.
    if ((pid == 0x0100 || pid == 0x0102) && (family == 8 || family == 390)) {
        if (pid == 0x0100) {
            *piRc = ZdevSwitch_iVelkCubeStatusReport(psDev, u16_of(raw));
            return true;
        }
        // The rotation report needs the row of property 0x0101 as a partner. A model without that
        // row cannot report rotation and gets -1.
        const ZDEV_tsDevAttributeDescribe *companion = ZdevSwitch_psDescribeFindByProperty(key, 0x0101);
        if (companion == nullptr) {
            *piRc = -1;
            return true;
        }
        float f;
        // Copied bytewise because raw is a plain byte buffer without a float's alignment.
        memcpy(&f, raw, sizeof f);
        *piRc = ZdevSwitch_iVelkCubeRotateReport(psDev, (double)f, companion);
        return true;
    }
    if (pid == 0x0048 || pid == 0x0049) {
        *piRc = ZdevSwitch_iKnobEventReport(psDev, row->u8EndPoint, type, raw[0]);
        return true;
    }
    if (pid == 0x004A) {
        ZLOG_PRINT_AS("switch_report", ZLOG_LEVEL_WARN, "[SWITCH] exception event of 0x%llx: 0x%02x",
                      (unsigned long long)o->u64MacAddr, raw[0]);
        return true;
    }
    if (pid == 0x300A) {
        // A frame of the second-generation transport: the octet string with its length byte, as far
        // as it arrived; the transport checks every field against that length.
        if (!ZCL_bIsStringType(type)) {
            ZLOG_PRINT_AS("switch_report", ZLOG_LEVEL_WARN,
                          "[SWITCH] transport frame of type 0x%02x is no octet string: dropped", type);
            return true;
        }
        ZSDEV_vVelkTransportV2RecvComm(psDev, raw, got, u8EndPoint);
        return true;
    }
    return false;
}

// Turns one attribute report into at most one property report. The order counts: special
// properties see the raw bytes, then the event mapping may change the property id, and the
// conversions after it use the changed id.
static int switch_report(ZDEV_tsDevListItem *psDev, uint16_t u16Cluster, const ZCL_tsAttributeDataInfo *psInfo,
                         uint8_t u8EndPoint, const uint8_t *pu8Value)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || psInfo == nullptr || pu8Value == nullptr) {
        ZLOG_WARN("[SWITCH] DEVICE OR VALUE OR ATTRIBUTE INFO IS NULL");
        return -1;
    }
    ZDEV_tsDevObject *o = psDev->psDevObject;
    uint32_t key = o->u32ModelKey;
    const ZDEV_tsDevAttributeDescribe *row =
        ZdevSwitch_psDescribeFindByAttribute(key, u16Cluster, psInfo->u16AttributeId, u8EndPoint);
    // A row without the P bit is treated as if there were none, so its reports are refused with
    // -1.
    if (row == nullptr || !(row->u16Permission & P)) {
        ZLOG_WARN("[SWITCH] FUNCTION NOT REGISTER! modelkey:%d, clusterid:%d, attributeid:%d, endpoint:%d", (int)key,
                  u16Cluster, psInfo->u16AttributeId, u8EndPoint);
        return -1;
    }
    uint8_t type = psInfo->u8DataType;
    uint8_t raw[VALUE_BUF];
    size_t got = switch_copy_raw(type, pu8Value, raw, sizeof raw);
    if (got == 0) {
        ZLOG_WARN("[SWITCH] value of type 0x%02x without a length that fits: dropped", type);
        return -1;
    }
    uint16_t pid = row->u16DevPropertyId;
    bool isString = ZCL_bIsStringType(type);
    uint32_t family = ZdevSwitch_u32Family(key);
    char text[VALUE_BUF + 1];
    memset(text, 0, sizeof text);
    // The text buffer is one byte longer than raw and zeroed, so the copy stays terminated at any
    // length; got is at least 1 here.
    if (isString) memcpy(text, raw + 1, got - 1);  // the text north: without the length byte
    // For other types value points at raw itself, so the in-place changes of the mapping functions
    // below show up in the report without another copy.
    const void *value = isString ? (const void *)text : (const void *)raw;

    int rc;
    if (special_property(psDev, row, type, raw, got, u8EndPoint, &rc)) return rc;
    if (!ZdevSwitch_bButtonEventMap(key, &pid, type, raw)) return 0;
    // The event mapping works on ids up to 0x0015 and this one on 0x001B and above, so no value is
    // mapped twice.
    ZdevSwitch_vModeFromDevice(key, pid, raw);

    uint8_t buf[16];
    memset(buf, 0, sizeof buf);
    char list[ZSWITCH_BOUND_TEXT_SIZE];
    if (pid == 0x0003 && row->u16Cluster == 0x0B04 && row->u16Attribute == 0x050B &&
        in_family(key, {178, 219, 225, 220})) {
        // Reported only while the device's attribute list holds this attribute. The two bytes are
        // signed: 0xFFFE goes north as -2.0, as a double of type 0x3A.
        if (ZDEV_psDevAttributeFind(psDev->psAttributeList, 0x0B04, 0x050B, row->u8EndPoint) == nullptr) return 0;
        double d = (double)(int16_t)u16_of(raw);
        memcpy(buf, &d, sizeof d);
        type = 0x3A, value = buf;
    } else if ((pid == 0x0023 || pid == 0x0026 || pid == 0x0029) && isString) {
        // The parser gets raw, not text, because it needs the length byte. If the octets do not
        // form an address list, the plain text set above is reported.
        if (ZdevSwitch_iBoundListText(raw, got, list, sizeof list) == 0) value = list;
    } else if (pid == 0x0050) {
        // The 32-bit word goes north as readable text, so the type changes to a string along with
        // the value.
        uint32_t v = ZBUF_u32Le(raw);
        ZdevSwitch_iTimeWindowText(v, text, sizeof text);
        type = 0x41, value = text;
    } else if (pid == 0x0204 && family == 56) {
        // Only bytes 2 and 3 of the received value are reported, as a 16-bit number.
        set_u16(buf, u16_of(raw + 2));
        type = 0x21, value = buf;
    } else if (pid == 0x0219) {
        buf[0] = raw[0];
        type = 0x20, value = buf;
    } else if (pid == 0x8008) {
        // The one-byte value times 100 needs 16 bits; 255 gives 25500 and still fits.
        set_u16(buf, (uint16_t)(raw[0] * 100));
        type = 0x21, value = buf;
    } else if (pid == 0x8038) {
        buf[0] = raw[0] & 1;
        type = 0x10, value = buf;
    } else if (pid == 0x8048) {
        // Six bytes must follow the length byte; they become twelve hex digits without separators.
        if (!isString || raw[0] < 6) {
            ZLOG_WARN("[SWITCH] address report of %u bytes, 6 needed: dropped", isString ? raw[0] : 0u);
            return -1;
        }
        snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x", raw[1], raw[2], raw[3], raw[4], raw[5], raw[6]);
        type = 0x41, value = text;
    }
    ZLOG_DEBUG("[%s]: %d %s.%d: 0x%02x, %d", __func__, __LINE__, __FILE__, __LINE__, type, raw[0]);
    // The endpoint, cluster and attribute come from the row, but the property id is the mapped
    // one, which can differ from the row's.
    switch_report_one(o, type, row->u8EndPoint, row->u16Cluster, row->u16Attribute, pid, value);
    return 0;
}

// ---------------------------------------------------------------- reads

// A device's answer as an item of the row: the value copied, the mode values mapped.
static ZAPI_tsPropertyItem *switch_answer_item(const ZDEV_tsDevObject *o, const ZDEV_tsDevAttributeDescribe *row,
                                        const ZCL_tsAttributeDataInfo *psInfo, const uint8_t *pu8Value,
                                        uint32_t u32PacketId, uint8_t *raw, char *text, size_t uSize)
{
    uint8_t type = psInfo ? psInfo->u8DataType : 0;
    size_t got = switch_copy_raw(type, pu8Value, raw, uSize);
    // The caller's text buffer must be one byte larger than raw, so that a full string still ends
    // in a zero.
    memset(text, 0, uSize + 1);
    const void *value = raw;
    if (ZCL_bIsStringType(type)) {
        if (got == 0) return nullptr;
        memcpy(text, raw + 1, got - 1);
        value = text;
    }
    // The same mapping as for reports, so a value that was read equals one that was reported.
    ZdevSwitch_vModeFromDevice(o->u32ModelKey, row->u16DevPropertyId, raw);
    return ZDEV_psAnswerItem(row, type, psInfo ? psInfo->u16AttributeId : 0, value, u32PacketId);
}

// Kind 1 sends the question to the device, kind 2 turns its answer into a read response. The row
// must have the R bit in both cases. Other kinds, and an answer without data, do nothing and
// return 0.
static int switch_read(ZDEV_tsDevListItem *psDev, uint16_t u16Pid, uint8_t u8EndPoint, uint16_t u16Cluster,
                       const ZCL_tsAttributeDataInfo *psInfo, ZSDEV_tsDevAttributeRequest *psReq)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || psReq == nullptr) {
        ZLOG_WARN("[SWITCH] DEVICE OR ATTACHED INFO IS NULL");
        return -1;
    }
    ZDEV_tsDevObject *o = psDev->psDevObject;
    const ZDEV_tsDevAttributeDescribe *row =
        ZDEV_psDescribeFindForRequest(switch_table(), o->u32ModelKey, u16Pid, u16Cluster, psInfo, u8EndPoint);
    if (row == nullptr || !(row->u16Permission & R)) return -1;
    if (psReq->u32RequestKind == 1) {
        ZCL_tsRequestInfo req = ZDEV_sRequestInfo(psReq->u32PacketId, u16Pid);
        // Properties behind the transport row cannot be read as attributes. A one-byte payload
        // names the wanted one, 1 for 0x0006, 2 for 0x002B, 3 for 0x0021, and the answer arrives
        // through the transport.
        if (row->u16DevPropertyId == 0x4002) {
            uint8_t sub = switch_sub_type_of(u16Pid);
            if (sub != 0) {
                ZSDEV_iVelkTransportPayloadSend(ZDEV_sIeeeAddress(o), TRANSPORT_TYPE, TRANSPORT_OP_READ, 1, &sub,
                                                o->u16ManufacturerCode, &req);
            }
            return 0;
        }
        uint16_t p = row->u16DevPropertyId;
        // Properties 0x0007 to 0x000A are read with manufacturer code 0, the others with the
        // device's own code.
        uint16_t manu = (p >= 0x0007 && p <= 0x000A) ? 0 : o->u16ManufacturerCode;
        ZclGeneralCmd_iReadAttributeCmd(ZDEV_sIeeeAddress(o), row->u16Cluster, row->u16Attribute, row->u8EndPoint, manu,
                                        &req);
    } else if (psReq->u32RequestKind == 2 && psReq->pvData != nullptr) {
        uint8_t raw[VALUE_BUF / 2];
        char text[VALUE_BUF / 2 + 1];
        ZAPI_tsPropertyItem *item = switch_answer_item(o, row, psInfo, (const uint8_t *)psReq->pvData, psReq->u32PacketId,
                                                raw, text, sizeof raw);
        if (item != nullptr) {
            ZAPI_iReadResponse(o, item);
            ZAPI_vPropertyItemFree(item);
        }
    }
    return 0;
}

// ---------------------------------------------------------------- writes

static void switch_write_attr(const ZDEV_tsDevObject *o, const ZDEV_tsDevAttributeDescribe *row, uint8_t u8Type,
                       const uint8_t *pu8Value, size_t len, const ZCL_tsRequestInfo *psReq)
{
    ZclGeneralCmd_iWriteAttributeCmd(ZDEV_sIeeeAddress(o), row->u16Cluster, row->u16Attribute, row->u8EndPoint,
                                     o->u16ManufacturerCode, u8Type, pu8Value, len, psReq);
}

// A list of bound devices in frames of eight addresses; the whole text is kept until every frame
// is confirmed. -1 for a list longer than 255 ids (the frame count could not say it).
static int write_bound_list(ZDEV_tsDevObject *o, const ZDEV_tsDevAttributeDescribe *row, const char *pcText,
                            uint32_t u32PacketId)
{
    if (pcText == nullptr) return -1;
    size_t len = strlen(pcText);
    // One more id than commas: "a,b,c" counts 3. An empty text counts 1, so one frame without
    // addresses still goes out.
    size_t ids = 1;
    for (size_t i = 0; i < len; i++) ids += pcText[i] == ',';
    if (ids > ZSWITCH_BOUND_IDS_MAX) {
        ZLOG_WARN("[SWITCH] bound-device list of %u ids refused: at most %d", (unsigned)ids, ZSWITCH_BOUND_IDS_MAX);
        return -1;
    }
    // Rounded up, so 9 ids need 2 frames and the maximum of 255 needs 32, which fits the tag's
    // high byte.
    uint8_t frames = (uint8_t)((ids + ZSWITCH_BOUND_IDS_PER_FRAME - 1) / ZSWITCH_BOUND_IDS_PER_FRAME);
    const char *p = pcText;
    for (uint8_t f = 0; f < frames; f++) {
        // ids 8f .. 8f+7: from p up to the eighth "," after it
        const char *end = p;
        int commas = 0;
        while (*end != '\0' && !(*end == ',' && ++commas == ZSWITCH_BOUND_IDS_PER_FRAME)) end++;
        ZLOG_DEBUG("[%s]: %d idx:%d loop_num:%d list_num:%d ", __func__, __LINE__, f, frames, (int)ids);
        uint8_t octets[2 + 8 * ZSWITCH_BOUND_IDS_PER_FRAME];
        int n = didListToHexMac(p, (size_t)(end - p), octets + 2, sizeof octets - 2);
        // The length byte counts the byte after it and the addresses: eight addresses, 64 bytes,
        // give 65. Skipped ids make it smaller, but the frame is still sent.
        octets[0] = (uint8_t)(n + 1);
        // 0 marks the first frame of a list and 1 the following ones.
        octets[1] = f == 0 ? 0 : 1;
        // The tag holds the frame count in its high byte and the index, from 1, in its low byte:
        // frame 2 of 3 is 0x0302. switch_write_answer takes it apart to tell when all frames are
        // confirmed.
        ZCL_tsRequestInfo req = ZDEV_sRequestInfo(u32PacketId, (uint16_t)(frames << 8 | (f + 1)));
        switch_write_attr(o, row, 0x41, octets, (size_t)n + 2, &req);
        p = *end == ',' ? end + 1 : end;
    }
    ZWLH_tsCacheInfoPacket c;
    memset(&c, 0, sizeof c);
    c.u32PacketId = u32PacketId;
    c.u16ShortId = o->u16ShortId;
    c.u8EndPoint = row->u8EndPoint;
    c.u16ClusterId = row->u16Cluster;
    c.u16AttrId = row->u16Attribute;
    c.u8AllFramCount = frames;
    // The length includes the terminator, which switch_write_answer demands before it uses the
    // text.
    c.u16DataLen = (uint16_t)(len + 1);
    c.pu8Data = (uint8_t *)pcText;
    ZWLH_iCacheInfoPacketAdd(&c);
    return 0;
}

static bool switch_listed(uint16_t v, std::initializer_list<uint16_t> l)
{
    for (uint16_t x : l) {
        if (x == v) return true;
    }
    return false;
}

// A time window given as text ("from-to" with its two "-"), sent as one 32-bit word.
static int time_window_write(ZDEV_tsDevObject *o, const ZDEV_tsDevAttributeDescribe *row, const char *text,
                             const ZCL_tsRequestInfo *psReq)
{
    uint8_t b[8] = {0};
    uint32_t v;
    if (ZdevSwitch_iTimeWindowParse(text, &v) != 0) {
        ZLOG_PRINT_AS("write_request", ZLOG_LEVEL_WARN, "[SWITCH] time window text without its two \"-\": refused");
        return -1;
    }
    // Low byte first: 0x12000800 goes out as 00 08 00 12.
    for (int i = 0; i < 4; i++) b[i] = (uint8_t)(v >> (8 * i));
    switch_write_attr(o, row, 0x23, b, 4, psReq);
    return 0;
}

// The text is the octet string itself: its first character is the length byte.
static int octet_string_write(ZDEV_tsDevObject *o, const ZDEV_tsDevAttributeDescribe *row, const char *text,
                              const ZCL_tsRequestInfo *psReq)
{
    size_t n = text ? strlen(text) : 0;
    // "\x03abc" has four characters and claims three, so all four are sent. Text beyond the
    // claimed length is not sent, and a zero length cannot be expressed because it would end the
    // text.
    if (n == 0 || (size_t)(uint8_t)text[0] > n - 1) {
        ZLOG_PRINT_AS("write_request", ZLOG_LEVEL_WARN,
                      "[SWITCH] octet string whose length byte claims more than the text holds: refused");
        return -1;
    }
    switch_write_attr(o, row, 0x41, (const uint8_t *)text, (size_t)(uint8_t)text[0] + 1, psReq);
    return 0;
}

// Hex text passed through to the device in one frame of the private transport.
static int pass_through_write(ZDEV_tsDevObject *o, const char *text, const ZCL_tsRequestInfo *psReq)
{
    if (text == nullptr) return -1;
    // Two digits make a byte, so an odd last digit is dropped.
    size_t n = strlen(text) / 2;
    // Three bytes of the frame are taken by the header written below.
    if (n > ZSDEV_TRANSPORT_DATA_MAX - 3) {
        ZLOG_PRINT_AS("write_request", ZLOG_LEVEL_WARN,
                      "[SWITCH] pass-through data of %u bytes does not fit a frame: refused", (unsigned)n);
        return -1;
    }
    uint8_t payload[ZSDEV_TRANSPORT_DATA_MAX];
    // Marker, string type and byte count precede the data: "a1b2" becomes 55 41 02 a1 b2.
    // ZdevSwitch_iVelkTransportPayloadHandle expects the same layout for data coming back.
    payload[0] = 0x55, payload[1] = 0x41, payload[2] = (uint8_t)n;
    ZdevSwitch_vHexStringToBytes(text, strlen(text), payload + 3, n);
    ZSDEV_iVelkTransportPayloadSend(ZDEV_sIeeeAddress(o), TRANSPORT_TYPE, TRANSPORT_OP_WRITE, (uint8_t)(n + 3), payload,
                                    o->u16ManufacturerCode, psReq);
    return 0;
}

// Chooses the form on the wire by the row's property id, and the value by its class as number or
// text. -1 means the value was refused before sending. A property that no branch names, or an
// on/off value above 2, sends nothing and returns 0.
static int switch_write_request(ZDEV_tsDevObject *o, const ZDEV_tsDevAttributeDescribe *row, uint16_t u16Pid, uint8_t u8Class,
                         const void *pvData, uint32_t u32PacketId)
{
    uint16_t pid = row->u16DevPropertyId;
    uint32_t key = o->u32ModelKey;
    double d = ZDEV_dRequestNumber(u8Class, pvData);
    uint32_t u = ZSDEV_u32Uint(d);
    const char *text = ZDEV_pcRequestText(u8Class, pvData);
    ZCL_tsRequestInfo req = ZDEV_sRequestInfo(u32PacketId, u16Pid);
    ZCL_tsAddress a = ZDEV_sIeeeAddress(o);
    uint8_t b[8] = {0};
    // These are switched with On/Off commands instead of attribute writes: 0 off, 1 on, 2 toggle.
    if (pid == 0x0001 || (pid >= 0x0007 && pid <= 0x000A)) {
        switch ((uint8_t)u) {
        case 0:
            ZclOnOff_vSendOffCmd(a, row->u8EndPoint, &req);
            break;
        case 1:
            ZclOnOff_vSendOnCmd(a, row->u8EndPoint, &req);
            break;
        case 2:
            ZclOnOff_vSendToggleCmd(a, row->u8EndPoint, &req);
            break;
        default:
            break;
        }
    } else if (switch_listed(pid, {0x0006, 0x002C, 0x0032, 0x0107, 0x0108})) {
        b[0] = (uint8_t)u;
        switch_write_attr(o, row, 0x10, b, 1, &req);
    } else if (pid == 0x0021) {
        // The device holds the opposite of the northbound value, so 0 is sent as 1 and anything
        // else as 0.
        b[0] = (uint8_t)u == 0 ? 1 : 0;
        switch_write_attr(o, row, 0x10, b, 1, &req);
    } else if (pid >= 0x001B && pid <= 0x001D) {
        uint8_t in = (uint8_t)u;
        // Northbound 1 and 0 need different device codes per family. In family 7 the code for 0
        // also depends on the property: 0x22 for 0x001C, 0x12 for the other two.
        // ZdevSwitch_vModeFromDevice must be kept in step with this.
        if (in_family(key, {20, 21, 9})) {
            b[0] = in == 1 ? 0xFE : 0x12;
        } else if (in_family(key, {7})) {
            b[0] = in == 1 ? 0xFE : (pid == 0x001C ? 0x22 : 0x12);
        } else {
            b[0] = in == 1 ? 0x00 : 0x01;
        }
        switch_write_attr(o, row, 0x20, b, 1, &req);
    } else if (switch_listed(pid, {0x0020, 0x0022, 0x0025, 0x0028, 0x002D, 0x002F, 0x0030, 0x0034, 0x0035,
                            0x0043, 0x0044, 0x0045, 0x0046, 0x010A, 0x010D, 0x0201, 0x020D, 0x020E,
                            0x020F, 0x0210, 0x021A, 0x021B, 0x021C, 0x021D, 0x021E, 0x021F, 0x0221})) {
        b[0] = (uint8_t)u;
        switch_write_attr(o, row, 0x20, b, 1, &req);
    } else if (switch_listed(pid, {0x0024, 0x0027, 0x002A, 0x0036, 0x0037, 0x0042, 0x0109, 0x010B, 0x0300})) {
        // Two bytes, low byte first, as type 0x21.
        set_u16(b, (uint16_t)u);
        switch_write_attr(o, row, 0x21, b, 2, &req);
    } else if (pid == 0x0031 || pid == 0x0033) {
        float f = (float)d;
        memcpy(b, &f, 4);
        switch_write_attr(o, row, 0x39, b, 4, &req);
    } else if (pid == 0x0050) {
        if (time_window_write(o, row, text, &req) != 0) return -1;
    } else if (pid == 0x010C) {
        if (octet_string_write(o, row, text, &req) != 0) return -1;
    } else if (pid == 0x0023 || pid == 0x0026 || pid == 0x0029) {
        if (text == nullptr) return -1;
        // Takes the packet id rather than req, because each frame needs a tag of its own.
        return write_bound_list(o, row, text, u32PacketId);
    } else if (pid == 0x0301) {
        if (pass_through_write(o, text, &req) != 0) return -1;
    } else if (pid == 0x4002) {
        uint8_t sub = switch_sub_type_of(u16Pid);
        if (sub != 0) {
            // Sub code, value type and value: writing 1 to 0x002B sends 02 10 01. The sub code
            // comes from the requested id, since the row's id is 0x4002 for all three.
            uint8_t payload[3] = {sub, 0x10, (uint8_t)u};
            ZSDEV_iVelkTransportPayloadSend(a, TRANSPORT_TYPE, TRANSPORT_OP_WRITE, sizeof payload, payload,
                                            o->u16ManufacturerCode, &req);
        }
    }
    ZLOG_DEBUG("[%s]: %d end ", __func__, __LINE__);
    return 0;
}

// Handles the device's confirmation of a write: it is acknowledged north and, for some properties,
// also reported as the new value. The acknowledgement goes out before the report.
static void switch_write_answer(ZDEV_tsDevListItem *psDev, const ZDEV_tsDevAttributeDescribe *row,
                         const ZCL_tsAttributeDataInfo *psInfo, ZSDEV_tsDevAttributeRequest *psReq)
{
    ZDEV_tsDevObject *o = psDev->psDevObject;
    uint16_t pid = row->u16DevPropertyId;
    ZSDEV_tsAckDescriptor ack;
    memset(&ack, 0, sizeof ack);
    ack.sRow = *row;
    if (pid == 0x0023 || pid == 0x0026 || pid == 0x0029) {
        uint8_t frames = (uint8_t)(psReq->u16Tag >> 8), index = (uint8_t)psReq->u16Tag;
        // Records this frame as confirmed and returns the kept record. Until the last frame has
        // come in, the function ends here, so a list of three frames is acknowledged once and not
        // three times.
        ZWLH_tsCacheInfoPacket *c =
            ZWLH_vRecvRpSubPacketData(2, o->u16ShortId, psReq->u32PacketId, frames, index, nullptr, 0);
        if (c == nullptr || !c->u8Complete || c->pu8Data == nullptr || c->u16DataLen == 0) return;
        const char *text = (const char *)c->pu8Data;
        // The kept bytes are used as a C string below, so they must end in a zero.
        if (text[c->u16DataLen - 1] != '\0') return;
        ZLOG_INFO("[%s]: %d response load mac data:%s u8AllFram:%d u8CurFram:%d", __func__, __LINE__, text, frames, index);
        ZAPI_tsPropertyItem *item = nullptr;
        if (ZAPI_iPropertyItemCreat(&item, 0x41, row->u8EndPoint, row->u16Cluster, row->u16Attribute, pid, text) != 0) {
            return;
        }
        item->u32PacketId = psReq->u32PacketId;
        ZSDEV_iSubDevReportAck(o, item, 0, &ack);
        ZAPI_iReport(o, item, 0);
        ZAPI_vPropertyItemFree(item);
        return;
    }
    if (pid == 0x4002 || pid == 0x300A) return;  // transport answers come back through the transport
    uint8_t raw[VALUE_BUF / 2];
    char text[VALUE_BUF / 2 + 1];
    ZAPI_tsPropertyItem *item =
        switch_answer_item(o, row, psInfo, (const uint8_t *)psReq->pvData, psReq->u32PacketId, raw, text, sizeof raw);
    if (item == nullptr) return;
    bool report;
    uint32_t key = o->u32ModelKey;
    if (pid >= 0x001B && pid <= 0x001D) {
        // Keys 433 to 436 are tested singly because they belong to family 355, whose other models
        // do report the mode after a write.
        report = !(in_family(key, {219, 225}) || (key >= 433 && key <= 436));
    } else if (pid == 0x0021) {
        report = false;
    } else if (pid == 0x0050) {
        // The item made above holds the number, but north expects the window as text. It is freed
        // and replaced by a string item, which needs the packet id set again.
        uint32_t v = ZBUF_u32Le(raw);
        ZAPI_vPropertyItemFree(item);
        item = nullptr;
        ZdevSwitch_iTimeWindowText(v, text, sizeof text);
        if (ZAPI_iPropertyItemCreat(&item, 0x41, row->u8EndPoint, row->u16Cluster, row->u16Attribute, pid, text) != 0) {
            return;
        }
        item->u32PacketId = psReq->u32PacketId;
        report = false;
    } else {
        // Of the remaining properties, those listed are reported as well; the others are only
        // acknowledged.
        report = pid == 0x0020 || pid == 0x002C || (pid >= 0x002F && pid <= 0x0037) || (pid >= 0x0042 && pid <= 0x0046) ||
                 (pid >= 0x0107 && pid <= 0x010D) || pid == 0x0201 || (pid >= 0x020D && pid <= 0x0210) ||
                 (pid >= 0x021A && pid <= 0x021F) || pid == 0x0221;
    }
    ZSDEV_iSubDevReportAck(o, item, 0, &ack);
    if (report) ZAPI_iReport(o, item, 0);
    ZAPI_vPropertyItemFree(item);
}

// Northbound writes that travel as second-generation transport messages: 0x3001/0x3002 panel
// messages (type 0x73) and 0x3004/0x3005 object messages (type 0x71) as hex text, 0x3006 a spec
// object. Any other property has no row and nothing to send.
static int transport_v2_write(ZDEV_tsDevListItem *psDev, uint16_t u16Pid, uint8_t u8Class,
                              const ZSDEV_tsDevAttributeRequest *psReq)
{
    ZCL_tsRequestInfo req = ZDEV_sRequestInfo(psReq->u32PacketId, u16Pid);
    if (u16Pid == 0x3001 || u16Pid == 0x3002 || u16Pid == 0x3004 || u16Pid == 0x3005) {
        const char *text = ZDEV_pcRequestText(u8Class, psReq->pvData);
        if (text == nullptr) {
            ZLOG_WARN("[SWITCH] transport write of 0x%04x takes a hex text: refused", u16Pid);
            return -1;
        }
        // An optional 0x prefix is skipped, since it would otherwise be converted as data.
        if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
        size_t n = strlen(text) / 2;
        // The message length travels in one byte: a longer message would go out cut short.
        if (n > 255) {
            ZLOG_WARN("[SWITCH] transport message of %u bytes, at most 255: refused", (unsigned)n);
            return -1;
        }
        // The extra byte keeps the allocation non-empty when the text holds no full byte.
        uint8_t *bytes = (uint8_t *)calloc(1, n + 1);
        if (bytes == nullptr) return -1;
        ZdevSwitch_vHexStringToBytes(text, 2 * n, bytes, n);
        uint8_t type = u16Pid <= 0x3002 ? 0x73 : 0x71;
        int rc = ZDEV_iTransportWrite(psDev, type, 2, 1, 1, (uint8_t)n, bytes, &req);
        free(bytes);
        return rc;
    }
    if (u16Pid != 0x3006) return 0;
    cJSON *parsed = nullptr;
    const cJSON *obj = nullptr;
    if (u8Class == ZAPI_VALUE_TEXT) {
        const char *text = ZDEV_pcRequestText(u8Class, psReq->pvData);
        parsed = text != nullptr ? cJSON_Parse(text) : nullptr;
        obj = parsed;
    } else if (u8Class == ZAPI_VALUE_JSON) {
        // The value field holds a pointer to the JSON object, so the pointer itself is copied out.
        // The object stays the caller's and is not freed here.
        memcpy(&obj, psReq->pvData, sizeof obj);
    } else {
        ZLOG_WARN("[SWITCH] object write of value class %u refused", u8Class);
        return -1;
    }
    int rc = ZSDEV_vVelkTransportV2Pub(psDev, obj, &req);
    // Frees just the tree parsed from text; for a borrowed object parsed is null and cJSON_Delete
    // does nothing.
    cJSON_Delete(parsed);
    return rc;
}

// Entry for both directions: kind 1 sends a northbound write, kind 2 handles the device's answer.
// Both need pvData, otherwise the result is -1.
static int switch_write(ZDEV_tsDevListItem *psDev, uint16_t u16Pid, uint8_t u8Class, uint8_t u8EndPoint,
                        uint16_t u16Cluster, const ZCL_tsAttributeDataInfo *psInfo, ZSDEV_tsDevAttributeRequest *psReq)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || psReq == nullptr || psReq->pvData == nullptr) {
        ZLOG_WARN("[SWITCH] DEVICE OR ATTACHED INFO OR PAYLOAD IS NULL");
        return -1;
    }
    ZDEV_tsDevObject *o = psDev->psDevObject;
    if (psReq->u32RequestKind == 2 && u16Pid == 0 && psReq->u16Tag != 0) {
        // the property written, kept with the command, where the attribute is shared by several
        const ZDEV_tsDevAttributeDescribe *t = ZdevSwitch_psDescribeFindByProperty(o->u32ModelKey, psReq->u16Tag);
        // The tag counts as a property id only if its row has the answered cluster, attribute and
        // endpoint. This also separates it from the frame tags of bound lists: frame 1 of 2 has
        // tag 0x0201, which is a property id too.
        if (t != nullptr && psInfo != nullptr && t->u16Attribute == psInfo->u16AttributeId && t->u16Cluster == u16Cluster &&
            t->u8EndPoint == u8EndPoint) {
            u16Pid = psReq->u16Tag;
        }
    }
    const ZDEV_tsDevAttributeDescribe *row =
        ZDEV_psDescribeFindForRequest(switch_table(), o->u32ModelKey, u16Pid, u16Cluster, psInfo, u8EndPoint);
    if (psReq->u32RequestKind == 1) {
        // A property without a row may still be one of the second-generation transport messages,
        // which are not described by rows.
        if (row == nullptr) return transport_v2_write(psDev, u16Pid, u8Class, psReq);
        return switch_write_request(o, row, u16Pid, u8Class, psReq->pvData, psReq->u32PacketId);
    }
    if (psReq->u32RequestKind == 2) {
        if (row == nullptr) {
            ZLOG_WARN("[SWITCH] ATTRIBUTE HANDLE FUNCTION NOT REGISTER");
            return -1;
        }
        switch_write_answer(psDev, row, psInfo, psReq);
    }
    return 0;
}

// ---------------------------------------------------------------- transport and init

int ZdevSwitch_iVelkTransportPayloadHandle(ZDEV_tsDevListItem *psDev, const ZSDEV_tsVelkTransportPayload *psMsg)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || psMsg == nullptr || psMsg->pu8Data == nullptr) return -1;
    const uint8_t *d = psMsg->pu8Data;
    uint8_t n = psMsg->u8DataLen;
    // Even the shortest payload has a property code, a type and one value byte, and all three are
    // read below.
    if (n < 3) {
        ZLOG_WARN("[SWITCH] transport payload of %u bytes, 3 needed: dropped", n);
        return 0;
    }
    uint16_t pid;
    uint8_t type = d[1];
    uint8_t value[8] = {0};
    char text[2 * 255 + 1];  // every byte a payload of 255 can hold, as hex
    const void *pv = value;
    if (d[0] == 1 || d[0] == 2 || d[0] == 3) {
        pid = d[0] == 1 ? 0x0006 : d[0] == 2 ? 0x002B : 0x0021;
        // These properties carry a single byte, so only a type of exactly that size is accepted;
        // strings are excluded.
        if (ZCL_bIsStringType(type) || ZCL_u8GetDataTypeLength(type, value, 1) != 1) {
            ZLOG_WARN("[SWITCH] transport value of type 0x%02x in one byte: dropped", type);
            return 0;
        }
        value[0] = d[2];
    } else if (d[0] == 0x55) {
        pid = 0x0301;
        if (type == 0x41) {
            uint8_t count = d[2];
            // The count comes from the payload and must fit in the bytes after the three header
            // bytes: a payload of 10 can hold at most 7.
            if ((size_t)count + 3 > n) {
                ZLOG_WARN("[SWITCH] pass-through payload claims %u bytes, %u held: dropped", count, n - 3u);
                return 0;
            }
            for (uint8_t i = 0; i < count; i++) snprintf(text + 2 * i, 3, "%02x", d[3 + i]);
            text[2 * count] = '\0';
            pv = text;
        } else {
            // Without the string type there is no count byte; the value starts right after the
            // type. It must have a known fixed length, fit the 8-byte buffer and lie wholly within
            // the payload.
            uint8_t len = ZCL_u8GetDataTypeLength(type, d + 2, (size_t)n - 2);
            if (len == 0 || ZCL_bIsStringType(type) || len > 8 || (size_t)len + 2 > n) {
                ZLOG_WARN("[SWITCH] pass-through value of type 0x%02x does not fit: dropped", type);
                return 0;
            }
            memcpy(value, d + 2, len);
        }
    } else {
        return 0;
    }
    ZAPI_tsPropertyItem *item = nullptr;
    // Endpoint, cluster and attribute are 0 because the value came through the transport and not
    // from an attribute.
    if (ZAPI_iPropertyItemCreat(&item, type, 0, 0, 0, pid, pv) != 0) return 0;
    item->u32PacketId = psMsg->u32PacketID;
    ZDEV_tsDevObject *o = psDev->psDevObject;
    // The answer to a write is acknowledged first and then reported as the new value, except
    // pass-through data, which is only acknowledged. Any other operation, such as a read answer,
    // is reported alone.
    if (psMsg->u8OperatorType == ZSDEV_TRANSPORT_OP_WRITE_ANSWER) {
        ZSDEV_iSubDevReportAck(o, item, 0, nullptr);
        if (pid != 0x0301) ZAPI_iReport(o, item, 0);
    } else {
        ZAPI_iReport(o, item, 0);
    }
    ZAPI_vPropertyItemFree(item);
    return 0;
}

static int switch_device_init(ZDEV_tsDevListItem *psDev)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr) return -1;
    ZLOG_INFO("[SWITCH] DEVICE INIT");
    ZDEV_tsDevObject *o = psDev->psDevObject;
    for (int i = 0; i < ZdevSwitch_iDescribeRows; i++) {
        const ZDEV_tsDevAttributeDescribe &r = ZdevSwitch_asDescribe[i];
        // Permission bit 0x100 selects the rows to be written when the device is initialised,
        // limited to those of its model or family.
        if (!(r.u16Permission & 0x100) || !ZdevSwitch_bModelKeyMatch(r.u32ModelKey, o->u32ModelKey)) continue;
        // the rows written at initialisation take the value 1
        uint8_t one = 1;
        // Packet id 0, as no northbound request stands behind this write.
        ZCL_tsRequestInfo req = ZDEV_sRequestInfo(0, r.u16DevPropertyId);
        ZclGeneralCmd_iWriteAttributeCmd(ZDEV_sIeeeAddress(o), r.u16Cluster, r.u16Attribute, r.u8EndPoint,
                                         o->u16ManufacturerCode, 0x20, &one, 1, &req);
    }
    return 0;
}

// The entries are positional, so their order must follow the struct. The last one is null:
// switches have no cluster command function, and ZSDEV_iSubDevClsuterCmdRecv logs that and returns
// 0.
const ZDEV_tsDevHandler ZdevSwitch_sDevHandler = {
    ZdevSwitch_asDescribe, switch_device_init, ZdevSwitch_iDescribeCount, switch_write, switch_read, switch_report,
    ZdevSwitch_bModelKeyMatch, nullptr,
};

// Sources may be compiled in batches: this file's macros end here.
#undef R
#undef W
#undef P
#undef VALUE_IN
#undef VALUE_BUF
#undef TRANSPORT_TYPE
#undef TRANSPORT_OP_WRITE
#undef TRANSPORT_OP_READ
