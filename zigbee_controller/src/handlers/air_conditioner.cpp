// The air-conditioning handler. Sensor reports become climate properties; the companion's 32-bit
// state word and the VRF units' words travel as records inside the private transport; the control
// panel's two packed state words are shown north field by field and as a compress-code text; the
// bathroom heater's light takes level and colour-temperature commands. Stateless: pending transport
// records belong to the transport module. Every received field is read only after its length is
// checked against the bytes held.
#include "handlers/air_conditioner.h"

#include <cJSON.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "devices/device_attribute_save.h"
#include "handlers/device_services.h"
#include "tool/byte_buffer.h"
#include "zconfig.h"
#include "zlog.h"

// Attribute reports, reads and writes begin by finding a row in one table that ties a model
// family, cluster, attribute and endpoint to a property number; that number then picks the
// conversion or the command. Companion and VRF properties share the row with property 0x4002, so
// for them the requested number decides which record is built, and the transport payload handler
// near the end decodes what the device sends back. Properties held in the panel's packed words are
// read and written through attribute 0x024F and split apart again by panel_items. The read and
// write handlers serve both directions: request kind 1 sends to the device, kind 2 takes its
// answer.
#define R 0x0001
#define W 0x0002
#define P 0x0004
#define PRIVATE 0xFCC0
#define VALUE_IN 264   // the stack's received-value buffer: a string's length byte and 255 bytes
#define VALUE_BUF 257  // a copy: the longest string with its length byte
#define TRANSPORT_TYPE 0x80
#define TRANSPORT_OP_READ 0
#define TRANSPORT_OP_WRITE 1
// This address goes into a binding or source record when the named sensor is not known locally;
// the record is still sent.
#define UNKNOWN_SHORT 0x1111

// The first column holds the family key from ZdevHvac_u32Family, not each model key, so a model
// joins a family there without new rows. The last column gates reports: hvac_report drops a value
// whose row lacks P. That is why the pressure cluster has rows without it: 0x0000 and 0x0014 are
// never reported by themselves, and only the scaled value 0x0010 leads to a pressure report.
// Property 0x4002 is not a real property but the shared target of property_alias.
static const ZDEV_tsDevAttributeDescribe s_asDescribe[] = {
    // temperature and humidity sensors
    {10, 0x0000, 0xFF02, 1, 0x4001, R | P},
    {10, 0x0402, 0x0000, 1, 1, P},
    {10, 0x0405, 0x0000, 1, 2, P},
    // with pressure
    {19, 0x0000, 0xFF01, 1, 0x4001, R | P},
    {19, 0x0402, 0x0000, 1, 1, P},
    {19, 0x0405, 0x0000, 1, 2, P},
    {19, 0x0403, 0x0000, 1, 3, 0},
    {19, 0x0403, 0x0010, 1, 3, P},
    {19, 0x0403, 0x0014, 1, 0, 0},
    // air-conditioner companions
    {38, 0x0000, 0xFF01, 1, 0x4001, R | P},
    {38, 0x0000, 0xFFF0, 1, 0x4002, R | W},
    {38, 0x0000, 0xF000, 1, 22, P},
    {209, 0x0000, 0xFF01, 1, 0x4001, R | P},
    {209, 0x0000, 0xFFF0, 1, 0x4002, R | W},
    {209, 0x000C, 0x0055, 1, 21, R | P},
    {209, 0x0000, 0xF000, 1, 22, P},
    // multi-unit controllers
    {200, 0x0000, 0xFF01, 1, 0x4001, R | P},
    {200, 0x0000, 0xFFF0, 1, 0x4002, R | W},
    // control panel
    {1048, PRIVATE, 0x020F, 1, 88, R | W | P},
    {1048, PRIVATE, 0x0210, 1, 50, R | W | P},
    {1048, PRIVATE, 0x0211, 1, 66, R | W | P},
    {1048, PRIVATE, 0x0214, 1, 52, R | W | P},
    {1048, PRIVATE, 0x0215, 1, 54, R | W | P},
    {1048, PRIVATE, 0x0255, 1, 51, R | W | P},
    {1048, PRIVATE, 0x0216, 1, 55, R | W | P},
    {1048, PRIVATE, 0x0217, 1, 56, R | W | P},
    {1048, PRIVATE, 0x0218, 1, 37, R | W | P},
    {1048, PRIVATE, 0x0221, 1, 67, R | W | P},
    {1048, PRIVATE, 0x0222, 1, 68, R | W | P},
    {1048, PRIVATE, 0x0223, 1, 69, R | W | P},
    {1048, PRIVATE, 0x0224, 1, 70, R | W | P},
    {1048, PRIVATE, 0x0225, 1, 71, R | W | P},
    {1048, PRIVATE, 0x0227, 1, 75, R | W | P},
    {1048, PRIVATE, 0x0228, 1, 74, R | W | P},
    {1048, PRIVATE, 0x022A, 1, 77, R | P},
    {1048, PRIVATE, 0x022B, 1, 76, R | W | P},
    {1048, PRIVATE, 0x023C, 1, 72, R | W | P},
    {1048, PRIVATE, 0x023D, 1, 73, R | W | P},
    {1048, PRIVATE, 0x024E, 1, 78, R | W | P},
    {1048, PRIVATE, 0x0251, 1, 79, R | W | P},
    {1048, PRIVATE, 0x0252, 1, 80, R | W | P},
    {1048, PRIVATE, 0x0253, 1, 81, R | W | P},
    {1048, PRIVATE, 0x0254, 1, 82, R | W | P},
    {1048, PRIVATE, 0x0256, 1, 83, R | W | P},
    {1048, PRIVATE, 0x0257, 1, 84, R | W | P},
    {1048, PRIVATE, 0x0258, 1, 85, R | W | P},
    {1048, PRIVATE, 0x0259, 1, 86, R | W | P},
    {1048, PRIVATE, 0x025A, 1, 87, R | W | P},
    {1048, PRIVATE, 0x025E, 1, 92, R | W | P},
    {1048, PRIVATE, 0xFFF4, 1, 93, R | W | P},
    {1048, PRIVATE, 0x024F, 1, 109, R | W | P},
    {1048, PRIVATE, 0x025D, 1, 121, R | W | P},
    // bathroom heater with light
    {1049, 0x0006, 0x0000, 1, 94, R | P},
    {1049, 0x0008, 0x0000, 1, 95, R | P},
    {1049, 0x0300, 0x0007, 1, 96, R | P},
    {1049, PRIVATE, 0x029F, 1, 97, R | P},
    {1049, PRIVATE, 0x02A0, 1, 98, R | P},
    {1049, PRIVATE, 0x02A1, 1, 99, W | P},
    {1049, PRIVATE, 0x02A2, 1, 100, R | W | P},
    {1049, PRIVATE, 0x02A4, 1, 101, R | P},
    {1049, PRIVATE, 0x02A5, 1, 102, R | W | P},
    {1049, PRIVATE, 0x02A6, 1, 103, R | W | P},
    {1049, PRIVATE, 0x0201, 1, 110, R | W | P},
    {1049, PRIVATE, 0x024F, 1, 109, R | W | P},
    {1049, PRIVATE, 0x0518, 1, 104, R | W | P},
};

// Taken from the array itself, so a new row needs no count to be changed. The cast suits the int
// that ZdevHvac_iDescribeCount returns.
#define ROWS ((int)(sizeof s_asDescribe / sizeof s_asDescribe[0]))

// ---------------------------------------------------------------- groups and rows

uint32_t ZdevHvac_u32Family(uint32_t key)
{
    // Each model key folds into the key its rows are stored under, for example 33 into 10 and 205
    // into 200. An unknown key gives all ones, which no row uses, so such a model matches nothing
    // by family.
    switch (key) {
    case 10: case 33: return 10;
    case 19: case 26: return 19;
    case 38: case 206: case 207: return 38;
    case 209: return 209;
    case 200: case 205: return 200;
    case 1048: return 1048;
    case 1049: return 1049;
    default: return 0xFFFFFFFFu;
    }
}

// The match has a direction: only the model key is folded, and the row key is compared as it
// stands. Model 26 matches a row stored under 19, but a row stored under 26 would not match model
// 19.
bool ZdevHvac_bModelKeyMatch(uint32_t u32RowKey, uint32_t u32ModelKey)
{
    return u32RowKey == u32ModelKey || ZdevHvac_u32Family(u32ModelKey) == u32RowKey;
}

int ZdevHvac_iDescribeCount(void) { return ROWS; }

bool ZdevHvac_bTransportDevice(uint32_t key)
{
    uint32_t f = ZdevHvac_u32Family(key);
    return f == 38 || f == 209 || f == 200;
}

static bool is_vrf(uint32_t key) { return ZdevHvac_u32Family(key) == 200; }

static bool is_transport_property(uint16_t p)
{
    // Numbers 272 to 335 address the single units of a VRF controller, unit 1 to unit 64, since
    // the unit number is the property minus 271. A number added here also needs a case in
    // write_transport, otherwise a write to it sends nothing and still returns 0.
    return (p >= 4 && p <= 20) || p == 23 || p == 24 || p == 27 || p == 256 || (p >= 272 && p <= 335);
}

// The companion and VRF properties travel inside the transport row; 116 is read through row 95.
static uint16_t property_alias(uint32_t, uint16_t u16PropertyId)
{
    // The model key is ignored here; whether the device has a 0x4002 row is left to the key match,
    // and only families 38, 209 and 200 have one. Callers must keep the number that was asked for,
    // because the row found no longer tells it.
    if (is_transport_property(u16PropertyId)) return 0x4002;
    if (u16PropertyId == 116) return 95;
    return u16PropertyId;
}

static const ZDEV_tsDescribeTable *table(void)
{
    // Built once at the first call and kept for the life of the program. It ties the rows to this
    // handler's key match and alias, so lookups by attribute, property and request all follow the
    // same rules.
    static const ZDEV_tsDescribeTable t = {s_asDescribe, (size_t)ROWS, ZdevHvac_bModelKeyMatch, property_alias};
    return &t;
}

const ZDEV_tsDevAttributeDescribe *ZdevHvac_psDescribeFindByAttribute(uint32_t u32ModelKey, uint16_t u16Cluster,
                                                                     uint16_t u16Attribute, uint8_t u8EndPoint)
{
    return ZDEV_psDescribeFindByAttribute(table(), u32ModelKey, u16Cluster, u16Attribute, u8EndPoint);
}

const ZDEV_tsDevAttributeDescribe *ZdevHvac_psDescribeFindByProperty(uint32_t u32ModelKey, uint16_t u16PropertyId)
{
    return ZDEV_psDescribeFindByProperty(table(), u32ModelKey, u16PropertyId);
}

static bool listed(uint16_t v, std::initializer_list<uint16_t> l)
{
    for (uint16_t x : l) {
        if (x == v) return true;
    }
    return false;
}

// ---------------------------------------------------------------- compress code

int ZdevHvac_iCompressCodeGet(uint32_t u32Word0, uint32_t u32Word1, char *pcText, size_t uSize)
{
    if (pcText == nullptr || uSize == 0) return -1;
    // From the top of word 0, P is bits 31 to 28, M bits 27 to 24, S bits 23 to 20 and D bits 17
    // to 16. Word 0 of 0x123DFFFF therefore gives P1, M2, S3 and D1.
    int n = snprintf(pcText, uSize, "P%d_M%d_T%d_S%d_D%d", (int)(u32Word0 >> 28), (int)((u32Word0 >> 24) & 0xF),
                     (int)((u32Word1 & 0xFFFF) / 100), (int)((u32Word0 >> 20) & 0xF), (int)((u32Word0 >> 16) & 0x3));
    // snprintf returns the length the whole text would need, so a result of uSize or more means
    // the text was cut, and that counts as failure.
    return n < 0 || (size_t)n >= uSize ? -1 : 0;
}

int ZdevHvac_iCompressCodeSet(uint64_t *pu64Result, const char *pcText)
{
    if (pu64Result == nullptr || pcText == nullptr) return -1;
    // Fields may come in any order, because each token is recognised by its letter. A field the
    // text leaves out stays 0 and is packed as 0, not as all ones.
    uint32_t p = 0, m = 0, t = 0, s = 0, d = 0;
    const char *tok = pcText;
    while (*tok != '\0') {
        const char *end = strchr(tok, '_');
        size_t len = end ? (size_t)(end - tok) : strlen(tok);
        char buf[32];
        // A token needs a letter and at least one more character, and must leave room for the
        // terminator in buf. Shorter or longer tokens are skipped and the loop goes on with the
        // next one.
        if (len >= 2 && len < sizeof buf) {
            memcpy(buf, tok, len);
            buf[len] = '\0';
            const char *at;
            if (strchr(buf, 'P') != nullptr) p = (uint32_t)strtoul(buf + 1, nullptr, 10);
            else if ((at = strchr(buf, 'M')) != nullptr) m = (uint32_t)strtoul(at + 1, nullptr, 10);
            else if ((at = strchr(buf, 'T')) != nullptr) t = (uint32_t)strtoul(at + 1, nullptr, 10);
            else if ((at = strchr(buf, 'S')) != nullptr) s = (uint32_t)strtoul(at + 1, nullptr, 10);
            else if ((at = strchr(buf, 'D')) != nullptr) d = (uint32_t)strtoul(at + 1, nullptr, 10);
        }
        if (end == nullptr) break;
        tok = end + 1;
    }
    // Each term holds its own field and ones everywhere else, so the AND joins the fields without
    // disturbing one another. A number too large for its field loses its upper bits instead of
    // spilling into the neighbour. P1_M2_T26_S3_D1 gives 0x123DFFFF; the D in that value is field
    // D = 1 below two unused bits left at one.
    uint32_t w0 = (p << 28 | 0x0FFFFFFFu) & (m << 24 | 0xF0FFFFFFu) & (s << 20 | 0xFF0FFFFFu) & (d << 16 | 0xFFFCFFFFu);
    // The number is held in hundredths in the upper half, the half property 107 also writes: T26
    // becomes 2600, or 0x0A28, and the word is 0x0A28FFFF. The lower half stays all ones, which
    // panel_items treats as no value.
    uint32_t w1 = (uint32_t)(t * 100u) << 16 | 0xFFFFu;
    *pu64Result = (uint64_t)w0 << 32 | w1;
    return 0;
}

// ---------------------------------------------------------------- value copies

// A received value into a zeroed buffer of VALUE_BUF bytes (a string keeps its length byte). The
// bytes copied; 0 when the type has no length or a string claims more than the stack holds.
static size_t copy_raw(uint8_t u8Type, const uint8_t *pu8Value, uint8_t *pu8Buf)
{
    // The zeroing matters to the callers: they read raw[3] or a full 64-bit number whatever the
    // type, and a shorter value must then give zeros and not leftover stack bytes.
    memset(pu8Buf, 0, VALUE_BUF);
    uint8_t n = ZCL_u8GetDataTypeLength(u8Type, pu8Value, VALUE_IN);
    if (n == 0) return 0;
    size_t c = n;  // at most 256: the buffer holds it
    // Numbers are cut to the 8 bytes that u64_le reads. Strings keep their full length.
    if (!ZCL_bIsStringType(u8Type) && c > 8) c = 8;
    memcpy(pu8Buf, pu8Value, c);
    return c;
}

static uint32_t u32_le(const uint8_t *b) { return ZBUF_u32Le(b); }
static uint64_t u64_le(const uint8_t *b) { return (uint64_t)u32_le(b) | (uint64_t)u32_le(b + 4) << 32; }

// Octet string (length byte first) as upper-case hex text, the length byte included.
static void octets_hex(const uint8_t *raw, size_t got, char *pcOut, size_t uSize)
{
    size_t o = 0;
    // Two digits and the terminator need three free bytes, so a text that would not fit ends after
    // a whole byte. The bytes 02 AB CD become 02ABCD.
    for (size_t i = 0; i < got && o + 3 <= uSize; i++) o += (size_t)snprintf(pcOut + o, uSize - o, "%02X", raw[i]);
    pcOut[o] = '\0';
}

// The items of the panel state, in reporting order: each is its own report (or read answer).
typedef int (*tpfnOut)(ZDEV_tsDevObject *o, ZAPI_tsPropertyItem *item, void *ctx);

// Splits the 64-bit state, word 0 in the upper half, into single property items and hands each to
// pfnOut, so that reports, read answers and write acknowledgements share one decoder. State
// 0x123DFFFF0A28FFFF gives 112 = 2, 106 = 3, 105 = 1, 107 = 2600, the code text as 109, and 111 =
// 1; property 1 is left out because its half is all ones. ctx is passed through untouched and only
// out_ack uses it.
static void panel_items(ZDEV_tsDevObject *o, const ZDEV_tsDevAttributeDescribe *row, uint64_t u64State, uint32_t u32PacketId,
                        tpfnOut pfnOut, void *ctx)
{
    uint32_t w0 = (uint32_t)(u64State >> 32), w1 = (uint32_t)u64State;
    // skip is set when the bits of a field are all ones, which stands for no value. The text item
    // 109 has no such state and is sent each time.
    struct {
        uint16_t pid;
        uint8_t type;
        uint32_t value;
        bool skip;
    } f[] = {
        {112, 0x20, (w0 >> 24) & 0xF, ((w0 >> 24) & 0xF) == 15},
        {106, 0x20, (w0 >> 20) & 0xF, ((w0 >> 20) & 0xF) == 15},
        {105, 0x20, (w0 >> 16) & 0x3, ((w0 >> 16) & 0x3) == 3},
        {107, 0x29, w1 >> 16, w1 >= 0xFFFF0000u},
        {1, 0x29, w1 & 0xFFFF, (w1 & 0xFFFF) == 0xFFFF},
        {109, 0x42, 0, false},
        {111, 0x20, w0 >> 28, (w0 >> 28) == 15},
    };
    char code[128];
    ZdevHvac_iCompressCodeGet(w0, w1, code, sizeof code);
    for (const auto &x : f) {
        if (x.skip) continue;
        ZAPI_tsPropertyItem *item = nullptr;
        // The widest field has 16 bits, so the two low bytes, least significant first, carry any
        // of them.
        uint8_t raw[4] = {(uint8_t)x.value, (uint8_t)(x.value >> 8), 0, 0};
        const void *pv = x.pid == 109 ? (const void *)code : (const void *)raw;
        if (ZAPI_iPropertyItemCreat(&item, x.type, row->u8EndPoint, row->u16Cluster, row->u16Attribute, x.pid, pv) != 0) {
            // An item that cannot be built is passed over; the remaining fields are still sent.
            continue;
        }
        item->u32PacketId = u32PacketId;
        pfnOut(o, item, ctx);
        // The item belongs to this loop, so a pfnOut function must neither free it nor keep it
        // after returning.
        ZAPI_vPropertyItemFree(item);
    }
}

static int out_report(ZDEV_tsDevObject *o, ZAPI_tsPropertyItem *item, void *) { return ZAPI_iReport(o, item, 0); }
static int out_read(ZDEV_tsDevObject *o, ZAPI_tsPropertyItem *item, void *) { return ZAPI_iReadResponse(o, item); }
static int out_ack(ZDEV_tsDevObject *o, ZAPI_tsPropertyItem *item, void *ctx)
{
    // Replaces the packet id that panel_items has just set, which is 0 on this path, before the
    // acknowledgement goes out.
    item->u32PacketId = BACNET_u32GetPacketId();
    return ZSDEV_iSubDevMultiReportAck(o, item, 0, (const ZSDEV_tsAckDescriptor *)ctx, 0);
}

// The value of a report or answer as the item takes it: the mappings by property. pvValue points
// into raw or text; the type may change. False when the value cannot be shown.
static bool shown_value(uint16_t pid, uint8_t *pu8Type, uint8_t *raw, size_t got, char *text, size_t uTextSize,
                        const void **ppv, bool bConvertLevel)
{
    *ppv = raw;
    if (pid == 22) {
        // Property 22 is the fourth received byte alone, shown as an unsigned 8-bit number. A
        // value shorter than four bytes gives 0, because copy_raw cleared the buffer.
        raw[0] = raw[3];
        memset(raw + 1, 0, 7);
        *pu8Type = 0x20;
    } else if (pid == 95 && bConvertLevel) {
        // Turns 0..255 into percent, the reverse of level_write: 128 gives 50.2 and so 50, 255
        // gives 100. Only raw[0] changes, so the type stays as received.
        raw[0] = (uint8_t)lroundf((float)raw[0] * 100.0f / 255.0f);
    } else if (pid == 98 || pid == 99 || pid == 101) {
        // These properties are shown as hex text, which needs the length byte of a string. Callers
        // that want them unconverted pass property 0 instead, and the string then takes the plain
        // text branch.
        if (!ZCL_bIsStringType(*pu8Type)) return false;
        octets_hex(raw, got, text, uTextSize);
        *ppv = text;
    } else if (ZCL_bIsStringType(*pu8Type)) {
        // Drops the length byte and adds the terminator that the item's text needs. got must be at
        // least 1, which the callers ensure by leaving when copy_raw returns 0.
        memcpy(text, raw + 1, got - 1);
        text[got - 1] = '\0';
        *ppv = text;
    }
    return true;
}

// ---------------------------------------------------------------- reports

int ZdevHvac_iPressure(int64_t i64Scaled, int iScale, int64_t *pi64Out)
{
    if (pi64Out == nullptr) return -1;
    int64_t pre = i64Scaled;
    if (iScale < 0) {
        // The result is the value times ten to the power of minus the scale, so 10132 with scale
        // -1 gives 101320. The loop stops once the magnitude reaches 10^12, so the last product
        // stays below 10^13 and a large negative scale cannot overflow 64 bits.
        for (int i = 0; i < -iScale && pre > -1000000000000LL && pre < 1000000000000LL; i++) pre *= 10;
    } else {
        if (iScale >= 19) return -1;  // 10^s does not fit 64 bits
        int64_t pow = 1;
        for (int i = 0; i < iScale; i++) pow *= 10;
        // Integer division drops the remainder: 10139 with scale 1 gives 1013.
        pre /= pow;
    }
    *pi64Out = pre;
    return 0;
}

int ZdevHvac_iVelkPressureReport(ZDEV_tsDevListItem *psDev)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr) return -1;
    ZCL_tsDevAttribute *scaled = ZDEV_psDevAttributeFind(psDev->psAttributeList, 0x0403, 0x0010, 1);
    ZCL_tsDevAttribute *scale = ZDEV_psDevAttributeFind(psDev->psAttributeList, 0x0403, 0x0014, 1);
    // Both halves are taken from the device's stored attributes and not from the report being
    // handled. Until both are stored there is nothing to compute, and that is not an error.
    if (scaled == nullptr || scale == nullptr) return 0;
    // The store keeps unsigned 32-bit values, so the sign has to be restored at the width of each
    // attribute, 16 bits for the value and 8 for the scale. A stored scale of 0xFF is -1; without
    // the casts it would be 255 and be refused.
    int64_t v = (int16_t)(uint16_t)scaled->uValue.u32Value;
    int s = (int8_t)(uint8_t)scale->uValue.u32Value;
    int64_t pre;
    if (ZdevHvac_iPressure(v, s, &pre) != 0) return -1;
    ZLOG_DEBUG("[%s]: %d pre:%d, scaled:%d, ScaledValue:%d", __func__, __LINE__, (int)pre, s, (int)v);
    uint32_t out = (uint32_t)pre;
    ZAPI_tsPropertyItem *item = nullptr;
    if (ZAPI_iPropertyItemCreat(&item, 0x23, scaled->u8Endpoint, 0x0403, 0, 3, &out) != 0) return 0;
    ZAPI_iReport(psDev->psDevObject, item, 0);
    ZAPI_vPropertyItemFree(item);
    return 0;
}

static int hvac_report(ZDEV_tsDevListItem *psDev, uint16_t u16Cluster, const ZCL_tsAttributeDataInfo *psInfo,
                       uint8_t u8EndPoint, const uint8_t *pu8Value)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || psInfo == nullptr || pu8Value == nullptr) return -1;
    ZLOG_INFO("[HVAC] ATTRIBUTE REPORT");
    ZDEV_tsDevObject *o = psDev->psDevObject;
    const ZDEV_tsDevAttributeDescribe *row =
        ZdevHvac_psDescribeFindByAttribute(o->u32ModelKey, u16Cluster, psInfo->u16AttributeId, u8EndPoint);
    // Finding a row is not enough; without P the value is dropped here, before it is copied or
    // converted.
    if (row == nullptr || !(row->u16Permission & P)) {
        ZLOG_WARN("[HVAC] ATTRIBUTE NOT FOND OR REPORT PERMISSION DENIED");
        return -1;
    }
    uint8_t type = psInfo->u8DataType;
    uint8_t raw[VALUE_BUF];
    size_t got = copy_raw(type, pu8Value, raw);
    if (got == 0) {
        ZLOG_WARN("[HVAC] value of type 0x%02x without a length that fits: dropped", type);
        return -1;
    }
    uint16_t pid = row->u16DevPropertyId;
    // Taken out before the conversion, because the pressure comes from two stored attributes
    // together and the received bytes alone do not give it.
    if (pid == 3) return ZdevHvac_iVelkPressureReport(psDev);
    if (pid == 109) {
        // The packed state is a number; a string under this attribute would be split into
        // meaningless fields.
        if (ZCL_bIsStringType(type)) return -1;
        panel_items(o, row, u64_le(raw), 0, out_report, nullptr);
        return 0;
    }
    // Room for two hex digits for each byte of raw and the terminator, the longest text
    // shown_value can write. pv points into raw or text, so both must live until the item is done
    // with.
    char text[2 * VALUE_BUF + 1];
    const void *pv;
    if (!shown_value(pid, &type, raw, got, text, sizeof text, &pv, true)) return -1;
    ZAPI_tsPropertyItem *item = nullptr;
    if (ZAPI_iPropertyItemCreat(&item, type, row->u8EndPoint, row->u16Cluster, row->u16Attribute, pid, pv) != 0) return 0;
    ZAPI_iReport(o, item, 0);
    ZAPI_vPropertyItemFree(item);
    return 0;
}

// ---------------------------------------------------------------- reads

static int transport_send(const ZDEV_tsDevObject *o, uint8_t u8Op, const uint8_t *pu8Data, size_t len,
                          const ZCL_tsRequestInfo *psReq)
{
    // Checked before the length is narrowed to one byte in the call below, where a larger value
    // would wrap.
    if (len > ZSDEV_TRANSPORT_DATA_MAX) return -1;
    return ZSDEV_iVelkTransportPayloadSend(ZDEV_sIeeeAddress(o), TRANSPORT_TYPE, u8Op, (uint8_t)len, pu8Data,
                                           o->u16ManufacturerCode, psReq);
}

static int hvac_read(ZDEV_tsDevListItem *psDev, uint16_t u16Pid, uint8_t u8EndPoint, uint16_t u16Cluster,
                     const ZCL_tsAttributeDataInfo *psInfo, ZSDEV_tsDevAttributeRequest *psReq)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || psReq == nullptr) return -1;
    ZLOG_INFO("[HVAC] ATTRIBUTE READ %s", psReq->u32RequestKind == 1 ? "REQUEST" : "RESPONSE");
    ZDEV_tsDevObject *o = psDev->psDevObject;
    const ZDEV_tsDevAttributeDescribe *row =
        ZDEV_psDescribeFindForRequest(table(), o->u32ModelKey, u16Pid, u16Cluster, psInfo, u8EndPoint);
    if (psReq->u32RequestKind == 1) {
        ZCL_tsRequestInfo req = ZDEV_sRequestInfo(psReq->u32PacketId, u16Pid);
        if (row == nullptr) {
            // Properties such as 105 or 111 have no row and exist only as bits of the packed
            // state, so the whole state is read. On the panel and the bathroom heater the answer
            // arrives under the row of property 109 and is split by panel_items.
            ZclGeneralCmd_iReadAttributeCmd(ZDEV_sIeeeAddress(o), PRIVATE, 0x024F, 1, o->u16ManufacturerCode, &req);
            return 0;
        }
        uint16_t p = row->u16DevPropertyId;
        // These three sit in the standard on/off, level and colour clusters and are read with
        // manufacturer code 0. The group after it is read with the device's own code. A property
        // in neither group nor the transport branch sends no read and returns 0.
        if (p == 94 || p == 95 || p == 96) {
            ZclGeneralCmd_iReadAttributeCmd(ZDEV_sIeeeAddress(o), row->u16Cluster, row->u16Attribute, row->u8EndPoint, 0, &req);
        } else if (p == 37 || (p >= 50 && p <= 56 && p != 53) || (p >= 66 && p <= 80) || (p >= 82 && p <= 88) ||
                   p == 92 || p == 93 || p == 97 || p == 98 || (p >= 100 && p <= 104) || p == 109 || p == 110 ||
                   p == 121) {
            ZclGeneralCmd_iReadAttributeCmd(ZDEV_sIeeeAddress(o), row->u16Cluster, row->u16Attribute, row->u8EndPoint,
                                            o->u16ManufacturerCode, &req);
        } else if (p == 0x4002) {
            if (u16Pid >= 4 && u16Pid <= 20) {
                // A record is an index byte, a type byte and the data. Type 0x23 is a 32-bit
                // number, and all ones fills the word that the device's answer will carry.
                const uint8_t q[6] = {0x85, 0x23, 0xFF, 0xFF, 0xFF, 0xFF};
                transport_send(o, TRANSPORT_OP_READ, q, sizeof q, &req);
            } else if ((u16Pid == 256 || (u16Pid >= 272 && u16Pid <= 335)) && is_vrf(o->u32ModelKey)) {
                // The handler of the answers does the reverse: property 272 asks for unit 1 and
                // 335 for unit 64, while 256 travels as 0xFF. Type 0x27 covers eight data bytes:
                // the four of the word, the unit, and three more.
                uint8_t unit = u16Pid == 256 ? 0xFF : (uint8_t)(u16Pid - 271);
                const uint8_t q[10] = {0x85, 0x27, 0, 0, 0, 0, unit, 1, 0, 0};
                transport_send(o, TRANSPORT_OP_READ, q, sizeof q, &req);
            }
        }
        return 0;
    }
    if (psReq->u32RequestKind != 2 || psReq->pvData == nullptr) return 0;
    if (row == nullptr) return 0;
    uint8_t type = psInfo ? psInfo->u8DataType : 0;
    uint8_t raw[VALUE_BUF];
    size_t got = copy_raw(type, (const uint8_t *)psReq->pvData, raw);
    if (got == 0) return 0;
    uint16_t pid = row->u16DevPropertyId;
    if (pid == 109) {
        // Each field becomes its own read answer, and all of them carry the packet id of the
        // request.
        if (!ZCL_bIsStringType(type)) panel_items(o, row, u64_le(raw), psReq->u32PacketId, out_read, nullptr);
        return 0;
    }
    char text[2 * VALUE_BUF + 1];
    const void *pv;
    // read answers show 98 and 101 as hex text and the rest as received (the level unconverted)
    if (!shown_value(pid == 99 ? 0 : pid, &type, raw, got, text, sizeof text, &pv, false)) return 0;
    ZDEV_vReadAnswer(o, row, type, psInfo->u16AttributeId, pv, psReq->u32PacketId);
    return 0;
}

// ---------------------------------------------------------------- writes

static void ac_write_attr(const ZDEV_tsDevObject *o, const ZDEV_tsDevAttributeDescribe *row, uint8_t u8Type,
                       const uint8_t *pu8Value, size_t len, const ZCL_tsRequestInfo *psReq)
{
    ZclGeneralCmd_iWriteAttributeCmd(ZDEV_sIeeeAddress(o), row->u16Cluster, row->u16Attribute, row->u8EndPoint,
                                     o->u16ManufacturerCode, u8Type, pu8Value, len, psReq);
}

static void ac_write_state(const ZDEV_tsDevObject *o, uint16_t u16Cluster, uint16_t u16Attribute, uint32_t w0,
                        uint32_t w1, const ZCL_tsRequestInfo *psReq)
{
    uint64_t v = (uint64_t)w0 << 32 | w1;
    uint8_t b[8];
    // Least significant byte first, so word 1 goes out ahead of word 0. Words 0x123DFFFF and
    // 0x0A28FFFF are sent as FF FF 28 0A FF FF 3D 12.
    for (int i = 0; i < 8; i++) b[i] = (uint8_t)(v >> (8 * i));
    ZclGeneralCmd_iWriteAttributeCmd(ZDEV_sIeeeAddress(o), u16Cluster, u16Attribute, 1, o->u16ManufacturerCode, 0x27, b, 8, psReq);
}

static int ac_send_cluster(ZCL_tsAddress sAddr, uint8_t u8EndPoint, uint16_t u16Cluster, const ZCL_tuClusterPayload *pu,
                        const ZCL_tsRequestInfo *psReq)
{
    ZCL_tsZclHeader h;
    // Header fields that are not set below must be zero, not whatever the stack held.
    memset(&h, 0, sizeof h);
    h.sAddress = sAddr;
    h.u8SrcEndpoint = 1;
    h.u8DstEndpoint = u8EndPoint;
    h.u16ClusterId = u16Cluster;
    h.u32PacketId = psReq->u32PacketId;
    h.u16RequestWord = psReq->u16RequestWord;
    return ZCL_iInsertSendClusterCmd(&h, pu);
}

static uint64_t mac_of_did(const char *pcDid)
{
    // Reads the hexadecimal digits behind the first dot, so x.1a2b gives 0x1a2b. An id without a
    // dot gives 0.
    const char *dot = pcDid ? strchr(pcDid, '.') : nullptr;
    return dot ? strtoull(dot + 1, nullptr, 16) : 0;
}

// The sensors bound to (first element non-zero) or unbound from a companion: one frame after each
// sensor, holding every record built so far. At most ZHVAC_BIND_MAX sensors: a longer list is
// refused before anything is sent.
static int write_binding(const ZDEV_tsDevObject *o, const char *pcText, const ZCL_tsRequestInfo *psReq)
{
    cJSON *doc = pcText ? cJSON_Parse(pcText) : nullptr;
    if (doc == nullptr) {
        const char *at = cJSON_GetErrorPtr();
        ZLOG_WARN("[HVAC] JSON ERROR:%.32s", at ? at : "");
        return -1;
    }
    int rc = 0;
    cJSON *first = cJSON_GetArrayItem(doc, 0);
    int count = cJSON_IsArray(doc) ? cJSON_GetArraySize(doc) : 0;
    if (!cJSON_IsArray(doc) || first == nullptr) {
        rc = -1;
    } else if (count - 1 > ZHVAC_BIND_MAX) {
        ZLOG_WARN("[HVAC] binding list of %d sensors refused: at most %d", count - 1, ZHVAC_BIND_MAX);
        rc = -1;
    } else {
        bool bind = cJSON_IsNumber(first) ? first->valuedouble != 0 : cJSON_IsTrue(first);
        if (bind) ZLOG_INFO("[HVAC] BIND THE TH DEVICE");
        // Six bytes for each sensor; the count check above is what keeps the writes below inside
        // this array.
        uint8_t rec[6 * ZHVAC_BIND_MAX];
        size_t len = 0;
        for (int i = 1; i < count; i++) {
            cJSON *e = cJSON_GetArrayItem(doc, i);
            const char *did = cJSON_IsString(e) ? e->valuestring : nullptr;
            ZDEV_tsDevObject *d = did ? ZDEV_psDeviceFindByMac(mac_of_did(did)) : nullptr;
            // A sensor that is not found, or a list entry that is not a text, still gets a record,
            // with the placeholder address and the gateway's own manufacturer code.
            uint16_t shortId = UNKNOWN_SHORT, manu = ZCFG_psGetSettings()->u16ManufacturerCode;
            if (d == nullptr) {
                ZLOG_WARN("[HVAC] THE TH DEVICE NOT LOCAL");
            } else {
                shortId = d->u16ShortId, manu = d->u16ManufacturerCode;
            }
            uint8_t *r = rec + len;
            // Index 0x71 binds and 0x73 unbinds; address and manufacturer code follow, low byte
            // first. Binding short address 0x1A2B with code 0x1234 gives 71 23 2B 1A 34 12.
            r[0] = bind ? 0x71 : 0x73, r[1] = 0x23;
            r[2] = (uint8_t)shortId, r[3] = (uint8_t)(shortId >> 8);
            r[4] = (uint8_t)manu, r[5] = (uint8_t)(manu >> 8);
            len += 6;
            // Inside the loop on purpose, with len growing: three sensors give frames of 6, 12 and
            // 18 bytes, and the last one holds the whole list.
            transport_send(o, TRANSPORT_OP_WRITE, rec, len, psReq);
        }
    }
    cJSON_Delete(doc);
    return rc;
}

// A sensor value handed to the companion as its temperature or humidity source.
static int write_source(const ZDEV_tsDevObject *o, const char *pcText, const ZCL_tsRequestInfo *psReq)
{
    cJSON *doc = pcText ? cJSON_Parse(pcText) : nullptr;
    if (doc == nullptr) {
        const char *at = cJSON_GetErrorPtr();
        ZLOG_WARN("[HVAC] JSON ERROR:%.32s", at ? at : "");
        return -1;
    }
    const char *did = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(doc, "did"));
    const char *res = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(doc, "res_name"));
    cJSON *value = cJSON_GetObjectItemCaseSensitive(doc, "value");
    uint8_t index = 0;
    // The resource name picks the record index; 0 marks a resource that cannot serve as a source,
    // and the request is then refused before anything is sent.
    if (res != nullptr && strcmp(res, "0.1.85") == 0) index = 0x82;
    else if (res != nullptr && strcmp(res, "0.2.85") == 0) index = 0x83;
    if (index == 0) {
        cJSON_Delete(doc);
        return -1;
    }
    // The value may come as decimal text or as a number; a missing value or one of another kind
    // counts as 0.
    long v = cJSON_IsString(value) ? strtol(value->valuestring, nullptr, 10)
                                   : cJSON_IsNumber(value) ? (long)value->valuedouble : 0;
    uint16_t u16Value = (uint16_t)v;
    ZDEV_tsDevObject *d = did ? ZDEV_psDeviceFindByDid(did) : nullptr;
    uint16_t shortId = UNKNOWN_SHORT;
    // The found device counts only if its own id equals the requested one. Otherwise the record
    // goes out with the placeholder address.
    if (d == nullptr || strncmp(d->au8DevDid, did, ZDEV_DID_SIZE) != 0) {
        ZLOG_WARN("[HVAC] THE TH DEVICE NOT LOCAL");
    } else {
        shortId = d->u16ShortId;
    }
    ZLOG_DEBUG("[%s]: %d u16Value:%d 0x%x", __func__, __LINE__, u16Value, u16Value);
    ZLOG_DEBUG("[%s]: %d u16Value:0x%x shortId:0x%04x", __func__, __LINE__, u16Value, shortId);
    // The last byte holds whole units of a value given in hundredths: 2650 is sent as 26.
    const uint8_t rec[6] = {index, 0x23, (uint8_t)shortId, (uint8_t)(shortId >> 8), 0, (uint8_t)(u16Value / 100)};
    // did, res and value point into the document, so it is released only here, once the record has
    // everything it needs.
    cJSON_Delete(doc);
    return transport_send(o, TRANSPORT_OP_WRITE, rec, sizeof rec, psReq);
}

// (c, b) of the classes of record 0x8F by property.
static bool class_of(uint16_t pid, uint8_t *c, uint8_t *b)
{
    static const struct { uint16_t pid; uint8_t c, b; } t[] = {
        {20, 5, 9}, {13, 5, 11}, {12, 5, 12}, {11, 5, 13}, {16, 6, 3}, {18, 1, 1}, {19, 1, 2},
    };
    for (const auto &x : t) {
        if (x.pid == pid) {
            *c = x.c, *b = x.b;
            return true;
        }
    }
    return false;
}

static uint16_t class_property(uint8_t c, uint8_t b)
{
    // Walks the same numbers that class_of holds, so a class added there must be added here too,
    // or its reports will come north only as the text of property 14. A result of 0 means no
    // property has this class.
    for (uint16_t pid : {20, 13, 12, 11, 16, 18, 19}) {
        uint8_t cc, bb;
        if (class_of(pid, &cc, &bb) && cc == c && bb == b) return pid;
    }
    return 0;
}

static int write_transport(const ZDEV_tsDevObject *o, uint16_t p, uint32_t u, const char *text,
                           const ZCL_tsRequestInfo *psReq)
{
    // Most cases only choose the index byte and a 32-bit word, and the common end sends them as
    // six bytes. The zeros behind the first two bytes also serve the ten-byte VRF record, whose
    // last two bytes are never set.
    uint8_t rec[10] = {0x85, 0x23};
    uint32_t word;
    uint8_t c, b;
    switch (p) {
    case 4: word = u; break;
    // In cases 5, 7, 8 and 10 the value goes into its own bits and the rest stay at one, so the
    // other fields read as not given. Switching on sends 0x1FFFFFFF; a set temperature of 26 sends
    // 0xFFFF1AFF.
    case 5: word = (uint32_t)(uint8_t)u << 28 | 0x0FFFFFFFu; break;
    case 7: word = (uint32_t)(uint8_t)u << 8 | 0xFFFF00FFu; break;
    case 8: word = (uint32_t)(uint8_t)u << 24 | 0xF0FFFFFFu; break;
    case 10: word = (uint32_t)(uint8_t)u << 20 | 0xFF0FFFFFu; break;
    case 14:
        rec[0] = 0x8F;
        // The eight hex digits are the class record as the report handler prints it, so a text
        // reported as property 14 can be written back: 05090001 goes out as 01 00 09 05.
        word = text ? (uint32_t)strtoul(text, nullptr, 16) : 0;
        break;
    case 23: {
        uint16_t h = text ? (uint16_t)strtoul(text, nullptr, 16) : 0;
        rec[0] = 0x8F;
        // The four digits name only the class, and the value half stays 0: 0509 gives the word
        // 0x05090000.
        word = (uint32_t)(h & 0xFF) << 16 | (uint32_t)(h >> 8) << 24;
        break;
    }
    case 24:
        // The index byte itself carries the choice here, so a value other than 0 or 1 has no
        // record and is refused.
        if ((uint8_t)u > 1) return -1;
        rec[0] = (uint8_t)u == 0 ? 0xF0 : 0xF1;
        word = 0x10181011u;  // 0x11 0x10 0x18 0x10 on the air
        break;
    case 17: return write_binding(o, text, psReq);
    case 27: return write_source(o, text, psReq);
    default:
        if (class_of(p, &c, &b)) {
            rec[0] = 0x8F;
            // The class pair fills the upper half and the value the lowest byte: property 20 with
            // value 1 gives 0x05090001. In the received record the same bytes are d[4] and d[5].
            word = (uint32_t)(uint8_t)u | (uint32_t)b << 16 | (uint32_t)c << 24;
            break;
        }
        // On a VRF controller the full 32 bits of the value are sent with the unit number behind
        // them, numbered as in hvac_read. On the other transport families these properties fall
        // through and nothing is sent.
        if ((p == 256 || (p >= 272 && p <= 335)) && is_vrf(o->u32ModelKey)) {
            rec[1] = 0x27;
            for (int i = 0; i < 4; i++) rec[2 + i] = (uint8_t)(u >> (8 * i));
            rec[6] = p == 256 ? 0xFF : (uint8_t)(p - 271);
            rec[7] = 1;
            return transport_send(o, TRANSPORT_OP_WRITE, rec, 10, psReq);
        }
        // Numbers that are only reported, such as 6 and 15, end here: no frame is sent and the
        // result is still 0.
        return 0;
    }
    for (int i = 0; i < 4; i++) rec[2 + i] = (uint8_t)(word >> (8 * i));
    return transport_send(o, TRANSPORT_OP_WRITE, rec, 6, psReq);
}

// The properties without a row of their own travel in the packed state words (attribute 0x024F of
// the private cluster); the bits of the others stay all ones.
static int packed_state_write(ZDEV_tsDevObject *o, uint16_t u16Pid, uint32_t u, const ZCL_tsRequestInfo *psReq)
{
    // Both words start as all ones, so the word a case does not touch carries no value. Property
    // 105 with value 1 turns word 0 into 0xFFFDFFFF and leaves word 1 alone.
    uint32_t w0 = 0xFFFFFFFFu, w1 = 0xFFFFFFFFu;
    switch (u16Pid) {
    case 1:
        w1 = u | 0xFFFF0000u;
        break;
    case 107:
        // The value is taken as it comes, in the same unit the panel reports, while the compress
        // code multiplies its number by 100 first.
        w1 = u << 16 | 0xFFFFu;
        break;
    case 105:
        w0 = u << 16 | 0xFFFCFFFFu;
        break;
    case 106:
        w0 = u << 20 | 0xFF0FFFFFu;
        break;
    case 111:
        w0 = u << 28 | 0x0FFFFFFFu;
        break;
    case 112:
        w0 = u << 24 | 0x10FFFFFFu;
        break;
    default:
        // A property that is neither in the table nor in the packed words is accepted without
        // sending anything.
        return 0;
    }
    ac_write_state(o, PRIVATE, 0x024F, w0, w1, psReq);
    return 0;
}

// The level in percent, stored as 0..255 and sent as a move to level (with on/off through the alias
// property 116).
static void level_write(ZDEV_tsDevListItem *psDev, ZCL_tsAddress a, uint8_t u8EndPoint, uint16_t u16Pid, uint32_t u,
                        const ZCL_tsRequestInfo *psReq)
{
    // 50 percent is 127.5 and rounds to 128, which shown_value turns back into 50.
    uint8_t level = (uint8_t)lround((double)(uint8_t)u * 255.0 / 100.0);
    const ZCL_tsAttributeDataInfo *info = ZCL_psAttributeDataInfoFind(0x0008, 0x0000);
    // The new level is stored before the command goes out, not when the light answers. Without
    // attribute information the saving is skipped and the command is still sent.
    if (info != nullptr) ZSDEV_iDevAttributeSave(psDev, info, 0x0008, u8EndPoint, 0x20, &level);
    ZCL_tuClusterPayload pl;
    memset(&pl, 0, sizeof pl);
    bool viaAlias = u16Pid == 116;
    // Property 95 uses command 0x04 with the options cleared; 116 uses command 0x00 and sets
    // option bit 0 in both mask and override, which in the level cluster lets the command act
    // while the light is off.
    pl.sMoveToLevel.u32CmdId = viaAlias ? 0x00 : 0x04;
    pl.sMoveToLevel.u8Level = level;
    // The cluster counts transition time in tenths of a second, so this is 0.7 s.
    pl.sMoveToLevel.u16TransitionTime = 7;
    pl.sMoveToLevel.u8OptionsMask = viaAlias ? 1 : 0;
    pl.sMoveToLevel.u8OptionsOverride = viaAlias ? 1 : 0;
    ac_send_cluster(a, u8EndPoint, 0x0008, &pl, psReq);
}

static void colour_temperature_write(ZCL_tsAddress a, uint8_t u8EndPoint, uint32_t u, const ZCL_tsRequestInfo *psReq)
{
    ZCL_tuClusterPayload pl;
    memset(&pl, 0, sizeof pl);
    pl.sMoveToColorTemp.u32CmdId = 0x0A;
    // The value is in mireds, one million divided by the temperature in kelvin: 250 stands for
    // 4000 K. Only the low 16 bits are kept.
    pl.sMoveToColorTemp.u16Mireds = (uint16_t)u;
    pl.sMoveToColorTemp.u16TransitionTime = 7;
    // Bit 0 in mask and override lets the colour change take effect while the light is off.
    pl.sMoveToColorTemp.u8OptionsMask = 1;
    pl.sMoveToColorTemp.u8OptionsOverride = 1;
    ac_send_cluster(a, u8EndPoint, 0x0300, &pl, psReq);
}

static int write_request(ZDEV_tsDevListItem *psDev, const ZDEV_tsDevAttributeDescribe *row, uint16_t u16Pid,
                         uint8_t u8Class, const void *pvData, const ZCL_tsRequestInfo *psReq)
{
    ZDEV_tsDevObject *o = psDev->psDevObject;
    // The request data is read both as a number and as text, because only the row found below
    // decides which is needed. text can be null, so each branch that uses it checks first.
    double d = ZDEV_dRequestNumber(u8Class, pvData);
    uint32_t u = ZSDEV_u32Uint(d);
    const char *text = ZDEV_pcRequestText(u8Class, pvData);
    uint8_t b[8] = {0};
    ZCL_tsAddress a = ZDEV_sIeeeAddress(o);
    if (row == nullptr) return packed_state_write(o, u16Pid, u, psReq);
    uint16_t p = row->u16DevPropertyId;
    // Passes the number that was asked for, since the row's own number is the shared 0x4002 and
    // would not tell which record to build.
    if (p == 0x4002) return write_transport(o, u16Pid, u, text, psReq);
    if (p == 94) {
        switch ((uint8_t)u) {
        case 0:
            ZclOnOff_vSendOffCmd(a, row->u8EndPoint, psReq);
            break;
        case 1:
            ZclOnOff_vSendOnCmd(a, row->u8EndPoint, psReq);
            break;
        case 2:
            ZclOnOff_vSendToggleCmd(a, row->u8EndPoint, psReq);
            break;
        default:
            break;
        }
    } else if (p == 95) {
        // The requested number goes along because 95 and 116 share this row but send different
        // commands.
        level_write(psDev, a, row->u8EndPoint, u16Pid, u, psReq);
    } else if (p == 96) {
        colour_temperature_write(a, row->u8EndPoint, u, psReq);
    } else if (listed(p, {37, 67, 75, 100, 103, 110})) {
        b[0] = (uint8_t)u;
        ac_write_attr(o, row, 0x10, b, 1, psReq);
    } else if (listed(p, {50, 51, 52, 54, 56, 66, 68, 72, 73, 76, 77, 78, 79, 82, 83, 85, 86, 87})) {
        b[0] = (uint8_t)u;
        ac_write_attr(o, row, 0x20, b, 1, psReq);
    } else if (p == 55) {
        b[0] = (uint8_t)u, b[1] = (uint8_t)(u >> 8);
        ac_write_attr(o, row, 0x21, b, 2, psReq);
    } else if (listed(p, {80, 84, 102, 104})) {
        for (int i = 0; i < 4; i++) b[i] = (uint8_t)(u >> (8 * i));
        ac_write_attr(o, row, 0x23, b, 4, psReq);
    } else if (listed(p, {69, 70, 71, 88, 92, 93})) {
        // the text is the octet string itself: its first character is the length byte
        size_t n = text ? strlen(text) : 0;
        // The length byte decides how many bytes are sent, so it may not exceed the characters
        // behind it: a first byte of 3 needs a text of at least 4. Without this the write would
        // read past the end of the text.
        if (n == 0 || (size_t)(uint8_t)text[0] > n - 1) {
            ZLOG_WARN("[HVAC] octet string whose length byte claims more than the text holds: refused");
            return -1;
        }
        // Sends the length byte and the bytes it counts; characters beyond them are left out.
        ac_write_attr(o, row, 0x41, (const uint8_t *)text, (size_t)(uint8_t)text[0] + 1, psReq);
    } else if (p == 99) {
        // A fixed string of seven bytes behind its length byte. The first four characters of the
        // text are the hex form of these two leading bytes, so parsing starts at the fifth, and
        // the text shown by octets_hex can be written back.
        uint8_t s[8] = {7, 1, 0, 0, 0, 0, 0, 0};
        size_t n = text ? strlen(text) : 0;
        // Stops at six bytes or when no full digit pair is left; the rest stay 0. The text
        // 0701AABB gives 07 01 AA BB 00 00 00 00.
        for (size_t i = 0; i < 6 && 4 + 2 * i + 1 < n; i++) {
            char hex[3] = {text[4 + 2 * i], text[4 + 2 * i + 1], 0};
            s[2 + i] = (uint8_t)strtoul(hex, nullptr, 16);
        }
        ac_write_attr(o, row, 0x41, s, 8, psReq);
    } else if (p == 109) {
        char code[65];
        memset(code, 0, sizeof code);
        // Copies at most 64 characters, so the last byte of the cleared buffer remains the
        // terminator.
        if (text != nullptr) strncpy(code, text, sizeof code - 1);
        uint64_t v = 0;
        ZdevHvac_iCompressCodeSet(&v, code);
        ZLOG_INFO("[%s]: %d u64Data=%llu", __func__, __LINE__, (unsigned long long)v);
        ac_write_state(o, row->u16Cluster, row->u16Attribute, (uint32_t)(v >> 32), (uint32_t)v, psReq);
    }
    return 0;
}

static void write_answer(ZDEV_tsDevListItem *psDev, const ZDEV_tsDevAttributeDescribe *row,
                         const ZCL_tsAttributeDataInfo *psInfo, ZSDEV_tsDevAttributeRequest *psReq)
{
    ZDEV_tsDevObject *o = psDev->psDevObject;
    uint16_t pid = row->u16DevPropertyId;
    if (pid == 0x4002) return;  // transport answers come back through the transport
    uint8_t type = psInfo ? psInfo->u8DataType : 0;
    uint8_t raw[VALUE_BUF];
    size_t got = copy_raw(type, (const uint8_t *)psReq->pvData, raw);
    if (got == 0) return;
    ZSDEV_tsAckDescriptor ack;
    memset(&ack, 0, sizeof ack);
    // The descriptor carries a copy of the row into the acknowledgement calls, for the single item
    // as well as for the panel's items.
    ack.sRow = *row;
    if (pid == 109) {
        if (!ZCL_bIsStringType(type)) panel_items(o, row, u64_le(raw), 0, out_ack, &ack);
        return;
    }
    char text[2 * VALUE_BUF + 1];
    const void *pv;
    // Property 0 turns off the hex form for 98 and 101, so they are acknowledged as plain text; 99
    // keeps it here, whereas hvac_read does it the other way round. The level is converted to
    // percent, unlike in a read answer.
    if (!shown_value(pid == 98 || pid == 101 ? 0 : pid, &type, raw, got, text, sizeof text, &pv, true)) return;
    ZAPI_tsPropertyItem *item = ZDEV_psAnswerItem(row, type, psInfo->u16AttributeId, pv, psReq->u32PacketId);
    if (item == nullptr) return;
    ZSDEV_iSubDevReportAck(o, item, 0, &ack);
    // For these two properties the acknowledgement is followed by an ordinary report of the same
    // item, so the item may be freed only after both.
    if (pid == 99 || pid == 110) ZAPI_iReport(o, item, 0);
    ZAPI_vPropertyItemFree(item);
}

static int hvac_write(ZDEV_tsDevListItem *psDev, uint16_t u16Pid, uint8_t u8Class, uint8_t u8EndPoint,
                      uint16_t u16Cluster, const ZCL_tsAttributeDataInfo *psInfo, ZSDEV_tsDevAttributeRequest *psReq)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || psReq == nullptr || psReq->pvData == nullptr) return -1;
    ZLOG_INFO("[HVAC] ATTRIBUTE WRITE %s", psReq->u32RequestKind == 1 ? "REQUEST" : "RESPONSE");
    ZDEV_tsDevObject *o = psDev->psDevObject;
    const ZDEV_tsDevAttributeDescribe *row =
        ZDEV_psDescribeFindForRequest(table(), o->u32ModelKey, u16Pid, u16Cluster, psInfo, u8EndPoint);
    if (psReq->u32RequestKind == 1) {
        // A missing row is only logged, because write_request takes it as the sign to try the
        // packed state words.
        if (row == nullptr) {
            ZLOG_INFO("[%s]: %d psDevAttributeDescribe is null with u32ModelKey=%d, u16DevPropertyId=%d", __func__,
                      __LINE__, (int)o->u32ModelKey, u16Pid);
        }
        ZCL_tsRequestInfo req = ZDEV_sRequestInfo(psReq->u32PacketId, u16Pid);
        return write_request(psDev, row, u16Pid, u8Class, psReq->pvData, &req);
    }
    // An answer is passed on only if its row is known. The result stays 0 either way, unlike for a
    // request, where the outcome of the write is returned.
    if (psReq->u32RequestKind == 2 && row != nullptr) write_answer(psDev, row, psInfo, psReq);
    return 0;
}

// ---------------------------------------------------------------- transport records

int ZdevHvac_iTransportAckPayloadHandle(ZDEV_tsDevListItem *psDev, const ZSDEV_tsVelkTransportPayload *psMsg)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || psMsg == nullptr || psMsg->pu8Data == nullptr) return -1;
    const uint8_t *d = psMsg->pu8Data;
    uint8_t n = psMsg->u8DataLen;
    if (n < 1) return 0;
    ZAPI_tsPropertyItem *item = nullptr;
    char text[48];
    uint8_t v[4] = {0};
    if (d[0] == 0x71 || d[0] == 0x73) {
        // The sensor's short address occupies the third and fourth byte, so fewer than four bytes
        // cannot name one.
        if (n < 4) return 0;
        ZDEV_tsDevObject *s = ZDEV_psDeviceFindByShortId(ZBUF_u16Le(d + 2));
        if (s == nullptr) return 0;
        // Gives the list form that write_binding accepts, switch first and then the sensor, but
        // with the bare hex address in place of a device id: [1,"1a2b"].
        snprintf(text, sizeof text, "[%d,\"%llx\"]", d[0] == 0x71 ? 1 : 0, (unsigned long long)s->u64MacAddr);
        if (ZAPI_iPropertyItemCreat(&item, 0x42, 0, 0, 0, 17, text) != 0) return 0;
    } else if (d[0] == 0xF0 || d[0] == 0xF1) {
        // Mirrors write_transport, where property 24 chose between these two index bytes. The
        // value comes from the index, so no further bytes are needed.
        v[0] = d[0] == 0xF1 ? 1 : 0;
        if (ZAPI_iPropertyItemCreat(&item, 0x20, 0, 0, 0, 24, v) != 0) return 0;
    } else {
        return 0;
    }
    item->u32PacketId = psMsg->u32PacketID;
    // The same item first answers the write and then goes out as a report of the new value.
    ZSDEV_iSubDevReportAck(psDev->psDevObject, item, 0, nullptr);
    ZAPI_iReport(psDev->psDevObject, item, 0);
    ZAPI_vPropertyItemFree(item);
    return 0;
}

// Appends an item to the chain; false when it could not be built.
static bool ac_append(ZAPI_tsPropertyItem ***pppTail, uint8_t u8Type, uint16_t u16Pid, const void *pv)
{
    // On failure the tail does not move, so the next item takes the free place and the chain has
    // no gap. On success the tail points at the new item's psNext, which keeps the items in the
    // order they were added.
    if (ZAPI_iPropertyItemCreat(*pppTail, u8Type, 0, 0, 0, u16Pid, pv) != 0) return false;
    *pppTail = &(**pppTail)->psNext;
    return true;
}

int ZdevHvac_iVelkTransportPayloadHandle(ZDEV_tsDevListItem *psDev, const ZSDEV_tsVelkTransportPayload *psMsg)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || psMsg == nullptr || psMsg->pu8Data == nullptr) return -1;
    ZDEV_tsDevObject *o = psDev->psDevObject;
    // Handled first and then parsed on: that function takes the index bytes 0x71, 0x73, 0xF0 and
    // 0xF1, the code below takes 0x85, 0x86 and 0x8F, so no record is answered twice.
    if (psMsg->u8OperatorType == ZSDEV_TRANSPORT_OP_WRITE_ANSWER) ZdevHvac_iTransportAckPayloadHandle(psDev, psMsg);
    const uint8_t *d = psMsg->pu8Data;
    uint8_t n = psMsg->u8DataLen;
    if (n < 2) return 0;
    ZLOG_DEBUG("[%s]: %d %s.%d: index: 0x%02x", __func__, __LINE__, o->au8ModelId, (int)o->u32ModelKey, d[0]);
    ZAPI_tsPropertyItem *head = nullptr;
    ZAPI_tsPropertyItem **tail = &head;
    // The items borrow these values until they are reported, so they live as long as the chain.
    char text[16];
    uint32_t w = 0;
    uint8_t power = 0, mode = 0, fan = 0, set = 0, actemp = 0, acspeed = 0;
    uint8_t v[8] = {0};
    uint16_t a = 0;
    if (d[0] == 0x85) {
        // Index, type and the four bytes of the word must all be present before the word is read.
        if (n < 6) {
            ZLOG_WARN("[HVAC] state record of %u bytes, 6 needed: dropped", n);
            return 0;
        }
        w = u32_le(d + 2);
        // The fields lie where write_transport puts them. Word 0x11201A69 gives power 1, mode 1,
        // fan 2 and set 26; its low byte 0x69 splits into actemp 26 and acspeed 1.
        power = (uint8_t)(w >> 28), mode = (uint8_t)((w >> 24) & 0xF), fan = (uint8_t)((w >> 20) & 0xF);
        set = (uint8_t)(w >> 8), actemp = (uint8_t)((w >> 2) & 0x3F), acspeed = (uint8_t)(w & 3);
        ZLOG_DEBUG("[%s]: %d HVAC->PVValue[0x%04x],status[%d],mode[%d],speed[%d],setTemp[%d],actemp[%d],acspeed[%d]",
                   __func__, __LINE__, w, power, mode, fan, set, actemp, acspeed);
        if (is_vrf(o->u32ModelKey)) {
            if (n < 8) {
                ZLOG_WARN("[HVAC] unit record of %u bytes, 8 needed: dropped", n);
                return 0;
            }
            // The reverse of the unit number built for reads and writes: unit 1 is property 272,
            // and 0xFF is 256.
            uint16_t pid = d[6] == 0xFF ? 256 : (uint16_t)(d[6] + 271);
            ac_append(&tail, 0x23, pid, &w);
            ac_append(&tail, 0x20, 257, &d[7]);
        } else {
            ac_append(&tail, 0x23, 4, &w);
            // The whole word always goes first as property 4; a field whose bits are all ones
            // carries no value and is left out. The set temperature has no such test and is added
            // each time.
            if (mode != 15) ac_append(&tail, 0x20, 8, &mode);
            ac_append(&tail, 0x20, 7, &set);
            if (fan != 15) ac_append(&tail, 0x20, 10, &fan);
            if (actemp != 63) ac_append(&tail, 0x20, 6, &actemp);
            if (power != 15) ac_append(&tail, 0x20, 5, &power);
        }
    } else if (d[0] == 0x86) {
        if (n < 3) return 0;
        v[0] = d[2];
        // One byte was received, so the type in the record is kept only if it is a one-byte
        // number. Otherwise the item would be built from bytes the device did not send, and 0x20
        // is used instead.
        uint8_t type = ZCL_u8GetDataTypeLength(d[1], v, 1) == 1 && !ZCL_bIsStringType(d[1]) ? d[1] : 0x20;
        ac_append(&tail, type, 15, v);
    } else if (d[0] == 0x8F) {
        if (n < 6) {
            ZLOG_WARN("[HVAC] class record of %u bytes, 6 needed: dropped", n);
            return 0;
        }
        a = ZBUF_u16Le(d + 2);
        uint8_t b = d[4], c = d[5];
        // Bytes 8F 23 01 00 09 05 give 05090001. The eight digits and the terminator fit the
        // buffer.
        snprintf(text, sizeof text, "%02x%02x%04x", c, b, a);
        ac_append(&tail, 0x42, 14, text);
        uint16_t pid = class_property(c, b);
        // A known class is reported a second time under its own property, here 20 with value 1,
        // beside the raw text in 14.
        if (pid != 0) ac_append(&tail, 0x21, pid, &a);
    }
    // An unknown index byte, or items that could not be built, leave nothing to send.
    if (head == nullptr) return 0;
    head->u32PacketId = psMsg->u32PacketID;
    // An answer to a write acknowledges the request, while other messages are reported. Only the
    // first item gets the packet id, and the whole chain goes out in one call.
    if (psMsg->u8OperatorType == ZSDEV_TRANSPORT_OP_WRITE_ANSWER) ZSDEV_iSubDevReportAck(o, head, 0, nullptr);
    else ZAPI_iReport(o, head, 0);
    ZAPI_vPropertyItemFree(head);
    return 0;
}

static int hvac_device_init(ZDEV_tsDevListItem *psDev)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr) return -1;
    // No climate row asks for a read, write or bind at initialisation.
    ZLOG_INFO("[HVAC] DEVICE INIT");
    return 0;
}

// The device, read, write and report functions are static and reachable only through this table.
// The entries are matched by position, so their order must follow the declaration of
// ZDEV_tsDevHandler.
const ZDEV_tsDevHandler ZdevHvac_sDevHandler = {
    s_asDescribe, hvac_device_init, ZdevHvac_iDescribeCount, hvac_write, hvac_read, hvac_report,
    ZdevHvac_bModelKeyMatch, nullptr,
};

// Sources may be compiled in batches: this file's macros end here.
#undef R
#undef W
#undef P
#undef PRIVATE
#undef VALUE_IN
#undef VALUE_BUF
#undef TRANSPORT_TYPE
#undef TRANSPORT_OP_READ
#undef TRANSPORT_OP_WRITE
#undef UNKNOWN_SHORT
#undef ROWS
