// Receiving half of the Silicon Labs host link (see silabs_recv.h).
#include "links/silabs/silabs_recv.h"
#include "links/link.h"

#include <float.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "devices/device_join.h"
#include "devices/device_status.h"
#include "devices/device.h"
#include "links/silabs/silabs_transfer.h"
#include "tool/byte_buffer.h"
#include "tool/utility.h"
#include "zcl/packet_record.h"
#include "zcl/zcl.h"
#include "devices/device_zdo.h"
#include "zdo/zdo.h"
#include "zlog.h"

// Turns the host's JSON messages into calls on the ZCL, ZDO and link layers.
// ZSICL_iMqttMessageHandle parses the payload, finds the topic code, checks the coordinator
// address in the topic and then runs the handler from a table. Device traffic is decoded from
// hexadecimal text into a stack buffer and goes to zdo_message or zcl_message by its profile.
// Attribute values arrive least significant byte first and are passed on reversed, in a
// zero-filled buffer. Pointers into the JSON tree or the payload buffer are good just for the
// duration of the handler, and lasting values are handed to ZLINK_sUp.
const char *ZSICL_pcHostDir(void)
{
    return ZLINK_sUp.pfnHostDir();
}

// ---------------------------------------------------------------- members of the host's JSON

static uint64_t silabs_hex_member(const cJSON *psJson, const char *pcName)
{
    // Reads a text member as hexadecimal, with or without "0x". A missing or non-text member gives
    // 0, which callers cannot tell from a real zero. Reading stops at the first other character,
    // so "0x1A2G" gives 0x1A2. Callers cast the result down to the width they need.
    const cJSON *it = cJSON_GetObjectItemCaseSensitive(psJson, pcName);
    if (!cJSON_IsString(it) || !it->valuestring) {
        return 0;
    }
    const char *s = it->valuestring;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s += 2;
    }
    uint64_t v = 0;
    // Sixteen digits fill the 64 bits, so the limit keeps the shift from pushing out earlier
    // digits.
    for (int i = 0; s[i] && i < 16; i++) {
        char c = s[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) {
            break;
        }
        v = v << 4 | (uint64_t)d;
    }
    return v;
}

// Hexadecimal text to bytes, at most size bytes: the count converted.
static size_t silabs_hex_bytes(const cJSON *psJson, const char *pcName, uint8_t *pu8Out, size_t size)
{
    // Works on digit pairs and keeps what was converted before the first bad pair. A single digit
    // left at the end is dropped: "18050" gives the two bytes 18 05.
    const cJSON *it = cJSON_GetObjectItemCaseSensitive(psJson, pcName);
    if (!cJSON_IsString(it) || !it->valuestring) {
        return 0;
    }
    const char *s = it->valuestring;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s += 2;
    }
    size_t n = 0;
    // The first character of the pair is tested before the second, so the loop does not read past
    // the terminator.
    while (n < size && s[2 * n] && s[2 * n + 1]) {
        char a = s[2 * n], b = s[2 * n + 1];
        auto digit = [](char c) {
            return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        };
        int hi = digit(a), lo = digit(b);
        if (hi < 0 || lo < 0) {
            break;
        }
        pu8Out[n++] = (uint8_t)(hi << 4 | lo);
    }
    return n;
}

// A number sent as JSON text does not count as a number here and gives the default.
static double silabs_number_member(const cJSON *psJson, const char *pcName, double dDefault = 0)
{
    const cJSON *it = cJSON_GetObjectItemCaseSensitive(psJson, pcName);
    return cJSON_IsNumber(it) ? it->valuedouble : dDefault;
}

// The range is tested while the value is still a double, because converting one that does not fit
// an integer type is undefined. So 256 or -1 gives the default, while 12.9 becomes 12.
static uint8_t u8_member(const cJSON *psJson, const char *pcName, uint8_t u8Default = 0)
{
    double d = silabs_number_member(psJson, pcName, u8Default);
    return d >= 0 && d <= 255 ? (uint8_t)d : u8Default;
}

// A member that must fit an int32 (a number beyond it is the default, never a wrapped value).
static int32_t i32_member(const cJSON *psJson, const char *pcName, int32_t i32Default = 0)
{
    double d = silabs_number_member(psJson, pcName, i32Default);
    return d >= INT32_MIN && d <= INT32_MAX ? (int32_t)d : i32Default;
}

// The pointer belongs to the JSON tree and dies with it when ZSICL_iMqttMessageHandle deletes the
// tree after the handler returns.
static const char *silabs_text_member(const cJSON *psJson, const char *pcName)
{
    const cJSON *it = cJSON_GetObjectItemCaseSensitive(psJson, pcName);
    return cJSON_IsString(it) ? it->valuestring : nullptr;
}

// ---------------------------------------------------------------- values

void ZSICL_vValueReverse(uint8_t *pu8Value, uint8_t u8DataType, uint8_t u8Len)
{
    // Types 0x41 to 0x51 are strings and collections, whose bytes are a sequence and not one
    // number, so they keep their order. Other types are swapped in place from both ends: a uint16
    // arriving as 34 12 becomes 12 34. A length of 0 or 1 changes nothing.
    if (!pu8Value || (u8DataType >= 0x41 && u8DataType <= 0x51)) {
        return;
    }
    for (int i = 0, j = u8Len - 1; i < j; i++, j--) {
        uint8_t t = pu8Value[i];
        pu8Value[i] = pu8Value[j];
        pu8Value[j] = t;
    }
}

// Tells ZSICL_vValuePlace where a value goes: 0 means at the start of the buffer, 4 or 8 means
// right-aligned in a field of that many bytes, and -1 means the type is not handled.
// attribute_records also uses the sign to tell a known type from an unknown one.
static int placement(uint8_t t)
{
    switch (t) {
    case 0x08: case 0x09: case 0x10: case 0x18: case 0x19: case 0x20: case 0x21: case 0x28: case 0x29:
    case 0x30: case 0x31: case 0x38: case 0x41: case 0x42: case 0x43: case 0x44: case 0x48: case 0x4C:
    case 0xE8: case 0xE9: case 0xF1:
        return 0;
    case 0x0A: case 0x0B: case 0x1A: case 0x1B: case 0x22: case 0x23: case 0x2A: case 0x2B: case 0x39:
        return 4;
    case 0x0C: case 0x0D: case 0x0E: case 0x0F: case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x24:
    case 0x25: case 0x26: case 0x27: case 0x2C: case 0x2D: case 0x2E: case 0x2F: case 0x3A: case 0xF0:
        return 8;
    default:
        return -1;
    }
}

// Expects the value most significant byte first, as ZSICL_vValueReverse leaves it, and pads it in
// front. A 3-byte value 12 34 56 of type 0x22 lands at offset 1, so a zeroed buffer reads 00 12 34
// 56. The padding bytes are not written here, so the caller clears the buffer first, and it must
// have room for the value.
void ZSICL_vValuePlace(uint8_t u8DataType, const uint8_t *pu8Value, uint8_t u8Len, uint8_t *pu8Buffer)
{
    int p = placement(u8DataType);
    if (p < 0 || !pu8Value) {
        return;
    }
    if (p == 0) {
        // No bound is checked here; attribute_records compares the length with its buffer
        // beforehand.
        memcpy(pu8Buffer, pu8Value, u8Len);
    } else if (u8Len <= p) {
        // A value wider than its field is not copied at all, since the offset would be negative.
        memcpy(pu8Buffer + (p - u8Len), pu8Value, u8Len);
    }
}

// Length of a value on the host's wire (least significant byte first), at most avail bytes;
// 0 when it cannot be had from what arrived.
static size_t wire_length(uint8_t t, const uint8_t *p, size_t avail)
{
    // String lengths include their own count prefix: 03 61 62 63 is 4 bytes long, and an empty
    // character string is 1. That keeps 0 free to mean that the length could not be found.
    size_t n;
    if (t == ZCL_TYPE_OCTET_STRING || t == ZCL_TYPE_CHAR_STRING) {
        n = avail >= 1 ? 1 + (size_t)p[0] : 0;
    } else if (t == ZCL_TYPE_LONG_OCTET_STRING || t == ZCL_TYPE_LONG_CHAR_STRING) {
        n = avail >= 2 ? 2 + (size_t)ZBUF_u16Le(p) : 0;
    } else {
        n = ZCL_u8GetDataTypeLength(t, p, avail);
    }
    // A value that claims more bytes than arrived counts as having no length, so callers do not
    // copy beyond the message.
    return n <= avail ? n : 0;
}

// ---------------------------------------------------------------- ZCL messages

typedef struct {
    ZCL_tsAddress sAddr;
    uint8_t u8SrcEp;
    uint16_t u16Cluster;
    // Zero when the frame carries no manufacturer code.
    uint16_t u16Manu;
    uint8_t u8Seq;
    uint8_t u8Cmd;
    uint8_t u8FrameType;
    // Used for attribute reports; the other paths do not pass it on.
    int32_t i32Rssi;
    // Points into the caller's payload buffer and owns nothing, so the frame must not outlive that
    // buffer.
    const uint8_t *pu8Data;
    size_t dataLen;
} ZclFrame;

// Frame control, [manufacturer code], sequence, command: false when the payload is shorter.
static bool frame_header(const uint8_t *pu8Payload, size_t n, ZclFrame *f)
{
    // Bits 0 and 1 of the first byte are the frame type, and bit 2 says that a manufacturer code
    // follows. The bytes 18 05 0A mean type 0, no code, sequence 05, command 0A.
    ZBUF_tsReader r(pu8Payload, n);
    uint8_t u8Fc = r.u8();
    f->u8FrameType = u8Fc & 3;
    f->u16Manu = (u8Fc & 4) ? r.le16() : 0;
    f->u8Seq = r.u8();
    f->u8Cmd = r.u8();
    // The reader is checked once, after the reads. On failure some fields may already be set, but
    // the data pointer and length are untouched, so callers must go by the result.
    if (!r.ok()) {
        return false;
    }
    f->pu8Data = r.here();
    f->dataLen = r.remaining();
    logger_affix(logger_inst, 1, "%s: ", __func__);
    logger_affix(logger_inst, 0, " (%s:%d)", __FILE__, __LINE__);
    logger_stamp(logger_inst, ZLOG_LEVEL_INFO, "FrameType:%d ManufactorFlag:%d ZclSeq:%02x ZclCmd:%02x\n",
                 f->u8FrameType, (u8Fc >> 2) & 1, f->u8Seq, f->u8Cmd);
    return true;
}

static void attribute_records(const ZclFrame &f, bool bReadResponse)
{
    // Walks the records of a report or a read response and passes each attribute on by itself. A
    // report record 00 00 21 34 12 is attribute 0x0000 of type 0x21 with 2 value bytes; they go on
    // as 12 34 and pos moves by 5. Record boundaries depend on the value length, so when one
    // cannot be worked out for a known type, the rest of the message is given up.
    size_t pos = 0;
    int i = 0;
    while (pos < f.dataLen) {
        const uint8_t *p = f.pu8Data + pos;
        size_t avail = f.dataLen - pos;
        if (avail < 3) {
            ZLOG_WARN("attribute record cut short: %zu bytes left", avail);
            return;
        }
        uint16_t u16Attr = ZBUF_u16Le(p);
        uint8_t u8Status = 0;
        size_t head = 3;  // attribute id and data type (report) or status (read response)
        if (bReadResponse) {
            u8Status = p[2];
            // A record with a failure status has neither type nor value, so it is 3 bytes long and
            // the next one follows directly.
            if (u8Status != 0) {
                ZCL_vRecvReadAttributeResponse(f.sAddr, u8Status, f.u8SrcEp, f.u16Cluster, u16Attr, f.u16Manu, 0, p + 3,
                                               avail - 3, f.u8Seq);
                pos += 3;
                continue;
            }
            head = 4;
            if (avail < head) {
                return;
            }
        }
        // The type is the last byte of the head in both layouts: p[2] in a report, p[3] in a read
        // response.
        uint8_t u8Type = p[head - 1];
        size_t len = wire_length(u8Type, p + head, avail - head);
        // The placement test limits this to known types. A type it does not know passes with
        // length 0 and is handed on with a zeroed buffer; pos still grows by the head, so the loop
        // ends.
        if (len == 0 && placement(u8Type) >= 0) {
            ZLOG_WARN("attribute 0x%04x of type 0x%02x longer than the message; rest dropped", u16Attr, u8Type);
            return;
        }
        uint8_t au8Value[ZSICL_VALUE_BUFFER];
        if (len > sizeof au8Value) {
            // a long string of the message's size: no attribute takes it
            ZLOG_WARN("attribute 0x%04x of type 0x%02x is %zu bytes long; rest dropped", u16Attr, u8Type, len);
            return;
        }
        memcpy(au8Value, p + head, len);
        // Lengths above 255 come from strings alone, which the reversal leaves as they are, so
        // capping the argument loses nothing.
        ZSICL_vValueReverse(au8Value, u8Type, (uint8_t)(len > 255 ? 255 : len));
        uint8_t au8Buffer[ZSICL_VALUE_BUFFER];
        memset(au8Buffer, 0, sizeof au8Buffer);
        if (len <= 255) {
            ZSICL_vValuePlace(u8Type, au8Value, (uint8_t)len, au8Buffer);
        }
        if (ZLOG_bSecretAttribute(f.u16Cluster, u16Attr)) {
            // a lock's code or key exchange value: not even its first byte goes to the log
            log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d %s,%d: i:%d, Attribute: 0x%04x, Type:0x%02x, Len:%d, data[0]:%s\n",
                       __func__, __LINE__, __func__, __LINE__, i, u16Attr, u8Type, (int)len, ZLOG_SECRET_MASK);
        } else {
            log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d %s,%d: i:%d, Attribute: 0x%04x, Type:0x%02x, Len:%d, data[0]:0x%02x\n",
                       __func__, __LINE__, __func__, __LINE__, i, u16Attr, u8Type, (int)len, au8Buffer[0]);
        }
        if (bReadResponse) {
            // The receiver gets the size of the whole buffer, not the length of the value.
            ZCL_vRecvReadAttributeResponse(f.sAddr, 0, f.u8SrcEp, f.u16Cluster, u16Attr, f.u16Manu, u8Type, au8Buffer,
                                           sizeof au8Buffer, f.u8Seq);
        } else {
            ZCL_vRecvReportAttribute(f.sAddr, f.u8SrcEp, f.u16Cluster, u16Attr, f.u16Manu, f.i32Rssi, u8Type,
                                     au8Buffer, sizeof au8Buffer, f.u8Seq);
        }
        pos += head + len;
        i++;
    }
}

// Sends a frame on by type: 0 for general commands, 1 for cluster commands; other types are
// ignored. f.pu8Data must still point into a live payload buffer.
static void zcl_message(ZclFrame &f)
{
    if (f.u8FrameType == 0) {
        switch (f.u8Cmd) {
        case ZCL_GENERAL_READ_ATTR_RSP:
            attribute_records(f, true);
            break;
        case ZCL_GENERAL_WRITE_ATTR_RSP:
            // Just a leading success status is passed on. The response names no attribute in that
            // case, so 0xFFFF stands in for the attribute id.
            if (f.dataLen >= 1 && f.pu8Data[0] == 0) {
                ZCL_vRecvWriteAttributeResponse(f.sAddr, 0, f.u8SrcEp, f.u16Cluster, 0xFFFF, f.u16Manu, f.u8Seq);
            }
            break;
        case ZCL_GENERAL_CONFIG_REPORT_RSP:
            // As with writes, a failed or empty answer is not reported further.
            if (f.dataLen >= 1 && f.pu8Data[0] == 0) {
                ZCL_vRecvConfigureReportResponse(f.sAddr, 0, f.u8SrcEp, f.u16Cluster, f.u16Manu, f.u8Seq);
            }
            break;
        case ZCL_GENERAL_REPORT_ATTR:
            log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d reprot attribute:%d\n", __func__, __LINE__, (int)f.dataLen);
            attribute_records(f, false);
            break;
        default:
            break;
        }
    } else if (f.u8FrameType == 1) {
        // A copy is needed because bytes are swapped below and the payload is const. It fits
        // because message_received fills a buffer of the same size and the frame header has
        // already been taken off.
        uint8_t au8Data[ZSICL_PAYLOAD_MAX];
        memcpy(au8Data, f.pu8Data, f.dataLen);
        if (f.u16Cluster == ZCL_CLUSTER_IAS_ZONE && (f.u8Cmd == 0 || f.u8Cmd == 1)) {
            // The 16-bit fields to swap sit at offset 0 and at a second place: the delay at 4 in a
            // status change notification (command 0), the manufacturer code at 2 in an enroll
            // request (command 1). A zone status arriving as 21 00 is handed on as 00 21.
            size_t second = f.u8Cmd == 0 ? 4 : 2;
            for (size_t at : {(size_t)0, second}) {
                // A shorter message has just those fields swapped that it really contains.
                if (at + 2 <= f.dataLen) {
                    uint8_t t = au8Data[at];
                    au8Data[at] = au8Data[at + 1];
                    au8Data[at + 1] = t;
                }
            }
        }
        ZCL_vReportClusterCmdHandle(f.sAddr, f.u8SrcEp, f.u16Cluster, f.u8Cmd, f.u16Manu, (uint16_t)f.dataLen, au8Data,
                                    f.u8Seq, 0xFF);
    }
}

// ---------------------------------------------------------------- ZDO messages

// The node descriptor of a successful answer; false when there is none to pass on.
static bool node_desc(const uint8_t *p, size_t n, uint8_t u8Status, ZDO_tsZdoCmd *c)
{
    // The 17 bytes are sequence, status, a 2-byte address and a 13-byte descriptor.
    if (n < 17 || u8Status != 0) {
        return false;
    }
    auto &d = c->uPayload.sNodeDescRsp;
    d.u16ShortAddr = ZBUF_u16Le(p + 2);
    // Bits 2, 7 and 10 are cleared before the field is passed on, so 0xFFFF would become 0xFB7B.
    d.u16BitFields = (uint16_t)(ZBUF_u16Le(p + 4) & ~((1u << 2) | (1u << 7) | (1u << 10)));
    d.u8MacFlags = p[6];
    d.u16ManufacturerCode = ZBUF_u16Le(p + 7);
    d.u8MaxBufferSize = p[9];
    d.u16MaxRxSize = ZBUF_u16Le(p + 10);
    d.u16ServerMask = ZBUF_u16Le(p + 12);
    d.u16MaxTxSize = ZBUF_u16Le(p + 14);
    d.u8DescriptorCapability = p[16];
    return true;
}

// The simple descriptor with its cluster lists, passed on here (the lists live only for the call).
static int simple_desc(const uint8_t *p, size_t n, uint8_t u8Status, ZDO_tsZdoCmd *c)
{
    // Twelve bytes reach as far as the input cluster count at p[11]; p[4] is skipped. A failed or
    // short answer returns 0 without calling the ZDO layer.
    if (n < 12 || u8Status != 0) {
        return 0;
    }
    auto &s = c->uPayload.sSimpleDescRsp;
    s.u16ShortAddr = ZBUF_u16Le(p + 2);
    s.u8Endpoint = p[5];
    s.u16ProfileId = ZBUF_u16Le(p + 6);
    s.u16DeviceId = ZBUF_u16Le(p + 8);
    s.u8Version = p[10];
    size_t in = p[11];
    // The extra byte is the output cluster count, read next. With 3 input clusters the message
    // must have at least 19 bytes.
    if (12 + 2 * in + 1 > n) {
        ZLOG_PRINT_AS("zdo_message", ZLOG_LEVEL_WARN,
                      "simple descriptor of 0x%04x: %zu input clusters beyond the message", s.u16ShortAddr, in);
        return 0;
    }
    size_t out = p[12 + 2 * in];
    // With 3 input and 2 output clusters the message must have at least 23 bytes.
    if (13 + 2 * in + 2 * out > n) {
        ZLOG_PRINT_AS("zdo_message", ZLOG_LEVEL_WARN,
                      "simple descriptor of 0x%04x: %zu output clusters beyond the message", s.u16ShortAddr, out);
        return 0;
    }
    // One block holds both lists, input first. The added element keeps the size above zero when
    // both are empty, so a null result means that memory ran out.
    uint16_t *pu16 = (uint16_t *)calloc(in + out + 1, sizeof(uint16_t));
    if (!pu16) {
        return -1;
    }
    for (size_t i = 0; i < in; i++) pu16[i] = ZBUF_u16Le(p + 12 + 2 * i);
    for (size_t i = 0; i < out; i++) pu16[in + i] = ZBUF_u16Le(p + 13 + 2 * in + 2 * i);
    s.u8InClusterCount = (uint8_t)in;
    s.u8OutClusterCount = (uint8_t)out;
    s.pu16InClusters = pu16;
    s.pu16OutClusters = pu16 + in;
    // The call is made here and not in zdo_message because the lists are freed right after it; a
    // receiver that needs them later has to copy them.
    ZDO_vRecvMessageHandle(c);
    free(pu16);
    return 0;
}

// The active endpoints of a successful answer; false when there are none or they run past the message.
static bool active_endpoints(const uint8_t *p, size_t n, uint8_t u8Status, ZDO_tsZdoCmd *c)
{
    if (n < 5 || u8Status != 0) {
        return false;
    }
    auto &a = c->uPayload.sActiveEpRsp;
    a.u16ShortAddr = ZBUF_u16Le(p + 2);
    a.u8Count = p[4];
    if (5 + (size_t)a.u8Count > n) {
        ZLOG_PRINT_AS("zdo_message", ZLOG_LEVEL_WARN, "active endpoints of 0x%04x: %u endpoints beyond the message",
                      a.u16ShortAddr, a.u8Count);
        return false;
    }
    // Points into the payload without copying, which works because zdo_message delivers the record
    // before that buffer goes away. A count of zero is still a valid answer and gives a null list.
    a.pu8Endpoints = a.u8Count ? p + 5 : nullptr;
    return true;
}

// Fills one ZDO record and delivers it to the ZDO layer. The record starts zeroed, so a cluster
// without its own case, or an address answer that failed, is delivered with its code and address
// and a zero payload. Descriptor and endpoint answers are dropped instead when they fail.
static int zdo_message(uint16_t u16Cluster, uint64_t u64Eui, const uint8_t *p, size_t n)
{
    if (n < 1) {
        return 0;
    }
    ZDO_tsZdoAddr sAddr = {};
    sAddr.u8Seq = p[0];
    sAddr.sAddress.u32Mode = ZCL_ADDR_MODE_IEEE;
    sAddr.sAddress.u64Value = u64Eui;
    ZDO_tsZdoCmd c;
    memset(&c, 0, sizeof c);
    c.u16Code = u16Cluster;
    c.psAddress = &sAddr;
    // A message holding nothing but the sequence byte gets 0xFF, so it is not mistaken for
    // success.
    uint8_t u8Status = n >= 2 ? p[1] : 0xFF;
    switch (u16Cluster) {
    case ZDO_IEEE_ADDR_RSP_CLUSTER:
        // Twelve bytes are sequence, status, the 8-byte IEEE address and the 2-byte short address.
        if (n >= 12 && u8Status == 0) {
            c.uPayload.sAddrReq.u64IeeeAddr = ZBUF_u64Le(p + 2);
            c.uPayload.sAddrReq.u16ShortAddr = ZBUF_u16Le(p + 10);
        }
        break;
    case ZDO_NODE_DESC_RSP:
        if (!node_desc(p, n, u8Status, &c)) return 0;
        break;
    case ZDO_SIMPLE_DESC_RSP:
        return simple_desc(p, n, u8Status, &c);
    case ZDO_ACTIVE_EP_RSP:
        if (!active_endpoints(p, n, u8Status, &c)) return 0;
        break;
    case ZDO_BIND_RSP:
        c.uPayload.sBindRsp.u8Status = u8Status;
        break;
    case ZDO_IEEE_ADDR_REQ:
        // A request has no status byte, so the short address follows the sequence directly.
        if (n >= 3) {
            c.uPayload.sAddrReq.u16ShortAddr = ZBUF_u16Le(p + 1);
        }
        break;
    case ZDO_COOR_TEMPERATURE:
        // The value starts at byte 0, so for this cluster u8Seq above holds its low byte and not a
        // sequence number.
        if (n >= 2) {
            c.uPayload.sCoorRsp.u32Value = ZBUF_u16Le(p);
        }
        break;
    default:
        break;
    }
    ZDO_vRecvMessageHandle(&c);
    return 0;
}

// ---------------------------------------------------------------- topic handlings

static void store_nwk(uint16_t u16Pan, uint8_t u8Channel)
{
    // Writes nothing while both values match the stored ones, so the repeated heartbeats do not
    // set them again. If either differs, both are set.
    if (u16Pan != ZLINK_sUp.pfnCoordinatorPanId() || u8Channel != ZLINK_sUp.pfnCoordinatorChannel()) {
        log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d >>>>%s.%d: save coordinator nwk paras: 0x%4x, %d\n", __func__, __LINE__,
                   __func__, __LINE__, u16Pan, u8Channel);
        ZLINK_sUp.pfnSetPanId(u16Pan);
        ZLINK_sUp.pfnSetChannel(u8Channel);
    }
}

static int heartbeat(const cJSON *j)
{
    const cJSON *up = cJSON_GetObjectItemCaseSensitive(j, "networkUp");
    // Anything but a JSON true, a missing member included, makes the link ask the host to form the
    // network.
    if (!cJSON_IsTrue(up)) {
        ZSICL_iZdoFormNwk();
    }
    double dTxPower = silabs_number_member(j, "radioTxPower");
    // The limits keep the conversion to float defined; a value outside them is stored as 0.
    ZLINK_sUp.pfnSetTxPower(dTxPower >= -FLT_MAX && dTxPower <= FLT_MAX ? (float)dTxPower : 0.0f);
    store_nwk((uint16_t)silabs_hex_member(j, "networkPanId"), u8_member(j, "radioChannel"));
    const char *pcDir = silabs_text_member(j, "Directory");
    if (pcDir) {
        ZLINK_sUp.pfnSetHostDir(pcDir);
    }
    return 0;
}

static int settings(const cJSON *j)
{
    // The text members below are optional: one that is absent leaves its stored value as it was.
    store_nwk((uint16_t)silabs_hex_member(j, "networkPanId"), u8_member(j, "radioChannel"));
    const char *pcNcp = silabs_text_member(j, "ncpVersion");
    if (pcNcp) {
        ZLINK_sUp.pfnSetVersion(pcNcp);
    }
    const char *pcHost = silabs_text_member(j, "z3GatewayHostVersion");
    if (pcHost) {
        ZLINK_sUp.pfnSetHostVersion(pcHost);
    }
    const char *pcDir = silabs_text_member(j, "Directory");
    if (pcDir) {
        ZLINK_sUp.pfnSetHostDir(pcDir);
    }
    const char *pcChip = silabs_text_member(j, "chipVersion");
    if (pcChip) {
        ZLINK_sUp.pfnReportChipVersion(pcChip);
    }
    // Each settings message also hands over the current local time in the configured time zone.
    ZLINK_sUp.pfnSetTime(UTLT_u32GetLocalTimes(ZLINK_sUp.pfnTimeZone()));
    return 0;
}

static int device_joined(const cJSON *j)
{
    // The EUI64 sits inside this nested object while the node id is at the top level, so without
    // the object there is nothing to announce.
    const cJSON *ep = cJSON_GetObjectItemCaseSensitive(j, "deviceEndpoint");
    if (!cJSON_IsObject(ep)) {
        return 0;
    }
    ZDO_tsZdoAddr sAddr = {};
    uint16_t u16Node = (uint16_t)silabs_hex_member(j, "nodeId");
    sAddr.sAddress.u32Mode = ZCL_ADDR_MODE_SHORT;
    sAddr.sAddress.u64Value = u16Node;
    ZDO_tsZdoCmd c;
    memset(&c, 0, sizeof c);
    // 0x0013 is the ZDO device announce cluster, so a join reported by the host takes the same
    // path as an announcement from the device.
    c.u16Code = 0x0013;
    c.psAddress = &sAddr;
    // A message without the member counts as a first join.
    c.uPayload.sAnnounce.u8KeyFlag = u8_member(j, "firstjoined", 1);
    c.uPayload.sAnnounce.u16ShortAddr = u16Node;
    c.uPayload.sAnnounce.u64IeeeAddr = silabs_hex_member(ep, "eui64");
    ZDO_vRecvMessageHandle(&c);
    return 0;
}

static int device_left(const cJSON *j)
{
    uint64_t u64Mac = silabs_hex_member(j, "eui64");
    log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d %s,%d: u64DeviceMacAddr: 0x%016llx \n", __func__, __LINE__, __func__,
               __LINE__, (unsigned long long)u64Mac);
    // Zero means that the address was missing or unreadable, and no device is removed for it.
    if (u64Mac != 0) {
        ZDO_vPortDeviceLeave(u64Mac);
    }
    return 0;
}

static int message_received(const cJSON *j)
{
    log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d start \n", __func__, __LINE__);
    uint64_t u64Eui = silabs_hex_member(j, "eui64");
    uint16_t u16Source = (uint16_t)silabs_hex_member(j, "sourceAddress");
    uint16_t u16Cluster = (uint16_t)silabs_hex_member(j, "clusterId");
    uint16_t u16Profile = (uint16_t)silabs_hex_member(j, "profileId");
    uint8_t u8SrcEp = (uint8_t)silabs_hex_member(j, "sourceEndpoint");
    uint8_t au8Payload[ZSICL_PAYLOAD_MAX];
    size_t n = silabs_hex_bytes(j, "APSPlayload", au8Payload, sizeof au8Payload);
    // The setter takes no device, so it has to run before the message is dispatched for the value
    // to belong to this message.
    ZCL_vSetRecvLqi(u8_member(j, "linkQuality"));
    ZclFrame f;
    memset(&f, 0, sizeof f);
    // Runs before the profile is looked at; the result matters for Home Automation frames, while
    // ZDO messages use the raw payload.
    bool bHeader = frame_header(au8Payload, n, &f);
    // The EUI64 is preferred because a short address can change; the short one is the fallback
    // when the host gives no EUI64.
    if (u64Eui != 0) {
        f.sAddr = {ZCL_ADDR_MODE_IEEE, u64Eui};
    } else {
        f.sAddr = {ZCL_ADDR_MODE_SHORT, u16Source};
    }
    // Done before dispatch, so the new short address is in place when the handlers below run. It
    // needs both addresses, and a source of 0x0000 is left out.
    if (u16Source != 0 && u64Eui != 0) {
        ZDEV_vDevShortIdUpdate(u16Source, u64Eui);
    }
    // Profile 0 is ZDO, whose payload starts with a sequence byte and has no ZCL frame control.
    if (u16Profile == 0) {
        return zdo_message(u16Cluster, u64Eui, au8Payload, n);
    }
    if (u16Profile == ZCL_PROFILE_HA && bHeader) {
        f.u8SrcEp = u8SrcEp;
        f.u16Cluster = u16Cluster;
        f.i32Rssi = i32_member(j, "rssi");
        zcl_message(f);
    }
    return 0;
}

// Handles the host's announcement of a frame it is about to send. It passes the sequence number
// the host chose on to the records of waiting commands, so that the device's answer can be matched
// later.
static int message_present(const cJSON *j)
{
    log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d start \n", __func__, __LINE__);
    uint64_t u64Eui = silabs_hex_member(j, "eui64");
    uint16_t u16Cluster = (uint16_t)silabs_hex_member(j, "clusterId");
    uint16_t u16Profile = (uint16_t)silabs_hex_member(j, "profileId");
    uint8_t u8Counter = (uint8_t)silabs_hex_member(j, "APSCounter");
    uint8_t au8Payload[ZSICL_PRESENT_PAYLOAD_MAX];
    size_t n = silabs_hex_bytes(j, "APSPlayload", au8Payload, sizeof au8Payload);
    int iShort = ZDEV_u16GetShortIdByAddr({ZCL_ADDR_MODE_IEEE, u64Eui});
    // A negative result means the address is not known, so there is no command record to stamp.
    if (iShort < 0) {
        return 0;
    }
    log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d %s,%d: iShortId: 0x%04x\n", __func__, __LINE__, __func__, __LINE__, iShort);
    log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d %s,%d: APSCounter: %d\n", __func__, __LINE__, __func__, __LINE__, u8Counter);
    // The first byte of a ZDO payload is its sequence number, so one byte is enough here.
    if (u16Profile == 0 && n >= 1) {
        ZWLH_iInsertZdoCmdSeq((uint16_t)iShort, u16Cluster, au8Payload[0]);
    } else if (u16Profile == ZCL_PROFILE_HA) {
        ZclFrame f;
        memset(&f, 0, sizeof f);
        if (!frame_header(au8Payload, n, &f)) {
            return 0;
        }
        if (f.u8FrameType == 0) {
            // The announcement names the cluster: a command waiting on another cluster of this
            // device must not take this number.
            ZWLH_vInsertZclGeneralSeqOnCluster((uint16_t)iShort, u16Cluster, f.u8Cmd, f.u8Seq);
        } else if (f.u8FrameType == 1) {
            // Cluster commands are matched by device and cluster; the command id is not passed,
            // unlike for general commands.
            ZWLH_iInsertZclClusterSeq((uint16_t)iShort, u16Cluster, f.u8Seq);
        }
    }
    return 0;
}

static int info(const cJSON *j)
{
    log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d start \n", __func__, __LINE__);
    const char *pcMac = silabs_text_member(j, "MAC Message");
    // The 20 characters are the full length of the phrase, so longer text that begins with it
    // matches as well.
    if (pcMac && strncmp(pcMac, "Association Response", 20) == 0) {
        uint16_t u16Node = (uint16_t)silabs_hex_member(j, "newNodeID");
        uint64_t u64Eui = silabs_hex_member(j, "newNodeEui64");
        uint16_t u16Parent = (uint16_t)silabs_hex_member(j, "parentOfNewNode");
        log_output(ZLOG_LEVEL_INFO, "[%s]: %d association: node 0x%04x eui %016llx parent 0x%04x", __func__, __LINE__,
                   u16Node, (unsigned long long)u64Eui, u16Parent);
        ZNWKS_vSetJoinShortId(u16Node);
        ZNWKS_vSetJoinParentId(u16Parent);
        ZNWKS_vSetJoinMac(u64Eui);
        ZLINK_sUp.pfnReportAssociationMac(u64Eui);
    }
    // The JSON may be valid without being an object, such as an array; then there is no summary to
    // report.
    if (!cJSON_IsObject(j)) {
        return 0;
    }
    // The summary takes over just those members that are present and of the expected kind, so a
    // partial message gives a partial summary and not one with made-up zeros.
    cJSON *psSummary = cJSON_CreateObject();
    if (!psSummary) {
        log_output(ZLOG_LEVEL_ERROR, "[%s]: %d create json object fialed!\n", __func__, __LINE__);
        return 0;
    }
    const char *pcHost = silabs_text_member(j, "z3GatewayHostVersion");
    if (pcHost) {
        cJSON_AddStringToObject(psSummary, "hostVer", pcHost);
        ZLINK_sUp.pfnSetHostVersion(pcHost);
    }
    const char *pcNcp = silabs_text_member(j, "ncpVersion");
    if (pcNcp) {
        cJSON_AddStringToObject(psSummary, "coorVer", pcNcp);
        ZLINK_sUp.pfnSetVersion(pcNcp);
    }
    const cJSON *up = cJSON_GetObjectItemCaseSensitive(j, "networkUp");
    if (cJSON_IsBool(up)) {
        cJSON_AddNumberToObject(psSummary, "networkUp", cJSON_IsTrue(up) ? 1 : 0);
    }
    const char *pcPan = silabs_text_member(j, "networkPanId");
    if (pcPan) {
        cJSON_AddStringToObject(psSummary, "panId", pcPan);
        // With base 16, strtoul accepts the text with or without "0x".
        uint16_t u16Pan = (uint16_t)strtoul(pcPan, nullptr, 16);
        if (u16Pan != ZLINK_sUp.pfnCoordinatorPanId()) {
            log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d save coordinator nwk panid: 0x%04x\n", __func__, __LINE__, u16Pan);
            ZLINK_sUp.pfnSetPanId(u16Pan);
        }
    }
    const cJSON *tx = cJSON_GetObjectItemCaseSensitive(j, "radioTxPower");
    if (cJSON_IsNumber(tx)) {
        cJSON_AddNumberToObject(psSummary, "txPower", tx->valuedouble);
    }
    const cJSON *ch = cJSON_GetObjectItemCaseSensitive(j, "radioChannel");
    if (cJSON_IsNumber(ch)) {
        cJSON_AddNumberToObject(psSummary, "channel", ch->valuedouble);
        // The summary carries the number as received, while the stored channel must fit a byte and
        // differ from the current one.
        if (ch->valuedouble >= 0 && ch->valuedouble <= 255 &&
            (uint8_t)ch->valuedouble != ZLINK_sUp.pfnCoordinatorChannel()) {
            log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d save coordinator nwk channel:%d\n", __func__, __LINE__,
                       (int)ch->valuedouble);
            ZLINK_sUp.pfnSetChannel((uint8_t)ch->valuedouble);
        }
    }
    if (pcNcp && pcHost) {
        // Each part is cut to 31 characters, so the result has at most 63. Versions "1.2" and
        // "3.4" give "1.2_3.4".
        std::string version = ZSICL_sFormat("%.31s_%.31s", pcNcp, pcHost);
        ZLINK_sUp.pfnReportVersion(version.c_str());
    }
    char *pcText = cJSON_PrintUnformatted(psSummary);
    cJSON_Delete(psSummary);
    if (pcText) {
        ZLINK_sUp.pfnReportNwkInfo(pcText);
        // The text was allocated by cJSON, so it goes back through cJSON's own free function.
        cJSON_free(pcText);
    }
    return 0;
}

static int ping(const cJSON *)
{
    log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d start \n", __func__, __LINE__);
    return 0;
}

static int file_management(const cJSON *j)
{
    // The outcome of a file management message is not passed back; the handler reports 0 in each
    // case.
    ZSICL_iMqttTopicFileManagement(j);
    return 0;
}

static int upgrade_ncp(const cJSON *j)
{
    return ZSICL_iMqttTopicUpgradeNcp(j);
}

static int ota_event(const cJSON *j)
{
    ZSICL_iMqttTopicOtaEventHandle(j);
    return 0;
}

// Binds one topic code to the function that handles its parsed JSON. The function borrows the tree
// and must not delete it.
typedef struct {
    ZSICL_teTopic eTopic;
    int (*pfnHandle)(const cJSON *psJson);
} TopicHandler;

// Subscribed topics without a row here, such as relays or devicestatechange, are still parsed and
// checked against the coordinator address, then end without further action.
static const TopicHandler s_asHandlers[] = {
    {ZSICL_TOPIC_HEARTBEAT, heartbeat},
    {ZSICL_TOPIC_SETTINGS, settings},
    {ZSICL_TOPIC_DEVICE_JOINED, device_joined},
    {ZSICL_TOPIC_DEVICE_LEFT, device_left},
    {ZSICL_TOPIC_OTA_EVENT, ota_event},
    {ZSICL_TOPIC_MESSAGE_RECEIVED, message_received},
    {ZSICL_TOPIC_MESSAGE_PRESENT, message_present},
    {ZSICL_TOPIC_UPGRADE_NCP, upgrade_ncp},
    {ZSICL_TOPIC_FILE_MANAGEMENT, file_management},
    {ZSICL_TOPIC_INFO, info},
    {ZSICL_TOPIC_PING, ping},
};

// ---------------------------------------------------------------- dispatch

ZSICL_teTopic ZSICL_eGetTopicCode(const char *pcTopic)
{
    // Finds the code from the last part of "gw/<16 digits>/<name>". The prefix takes 3 + 16 + 1 =
    // 20 characters, so the name starts at index 20 and a usable topic has at least 21.
    if (!pcTopic || strncmp(pcTopic, "gw", 2) != 0) {
        log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d %s,%d: topic head is not %s\n", __func__, __LINE__, __func__, __LINE__,
                   "gw");
        return ZSICL_TOPIC_NONE;
    }
    if (strlen(pcTopic) < 21) {
        return ZSICL_TOPIC_NONE;
    }
    const char *pcName = pcTopic + 20;
    size_t len = strlen(pcName);
    size_t count = 0;
    const ZSICL_tsTopic *t = ZSICL_psTopicTable(&count);
    ZSICL_teTopic e = ZSICL_TOPIC_NONE;
    for (size_t i = 0; i < count && e == ZSICL_TOPIC_NONE; i++) {
        // Skips the 5 characters of "gw/+/" and compares over the length of the received name, so
        // "devicejoined" does not match the "device" row. Row order matters: "device" is also the
        // start of "devicejoined", and it gets its own code because its row comes first.
        if (strlen(t[i].pcPattern) > 5 && strncmp(pcName, t[i].pcPattern + 5, len) == 0 && len > 0) {
            e = (ZSICL_teTopic)t[i].u32Code;
        }
    }
    log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d %s,%d: eTopic[%s][%d][%d]\n", __func__, __LINE__, __func__, __LINE__,
               pcTopic, (int)strlen(pcTopic), e);
    return e;
}

// A topic the host publishes on (one of the subscribed "gw/+/..." rows).
static bool host_topic(ZSICL_teTopic e)
{
    // Stopping at the subscribed rows leaves out the commands topic, which this side publishes, so
    // a message there cannot set the coordinator address.
    size_t count = 0;
    const ZSICL_tsTopic *t = ZSICL_psTopicTable(&count);
    for (size_t i = 0; i < count && i < ZSICL_SUBSCRIBED_TOPICS; i++) {
        if (t[i].u32Code == (uint32_t)e && strncmp(t[i].pcPattern, "gw/", 3) == 0) {
            return true;
        }
    }
    return false;
}

// The EUI64 in "gw/<16 hexadecimal digits>/...": 0 when the topic has none.
static uint64_t topic_eui(const char *pcTopic, int iLen)
{
    // The digits occupy indexes 3 to 18, so index 19 must be the slash. One bad digit voids the
    // whole address instead of giving a partial one.
    if (iLen < 20 || pcTopic[19] != '/') {
        return 0;
    }
    uint64_t v = 0;
    for (int i = 3; i < 19; i++) {
        char c = pcTopic[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) {
            return 0;
        }
        v = v << 4 | (uint64_t)d;
    }
    return v;
}

// Entry point for a broker message. It returns -1 for a missing topic, an empty or unparsable
// payload, or a host topic under another address, and 0 otherwise, even when no handler exists.
// The tree is deleted on each path after a successful parse.
int ZSICL_iMqttMessageHandle(const char *pcTopic, int iTopicLen, const char *pcPayload, int iLen)
{
    log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d timestamp:%llu", __func__, __LINE__,
               (unsigned long long)UTLT_u64GetTimeMs());
    if (!pcTopic) {
        log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d %s,%d: Topic Name is NULL\n", __func__, __LINE__, __func__, __LINE__);
        return -1;
    }
    if (!pcPayload || iLen <= 0) {
        log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d %s,%d: Payload is NULL\n", __func__, __LINE__, __func__, __LINE__);
        return -1;
    }
    // The length is passed along, so the payload does not have to end in a null character.
    cJSON *j = cJSON_ParseWithLength(pcPayload, (size_t)iLen);
    if (!j) {
        const char *pcErr = cJSON_GetErrorPtr();
        log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d %s,%d: Error before: [%.32s]\n", __func__, __LINE__, __func__, __LINE__,
                   pcErr ? pcErr : "");
        return -1;
    }
    // Copied to get a terminated string, since the topic comes with a separate length. A length of
    // zero or less gives an empty topic, which has no code.
    std::string topic(pcTopic, (size_t)(iTopicLen > 0 ? iTopicLen : 0));
    ZSICL_teTopic e = ZSICL_eGetTopicCode(topic.c_str());
    const TopicHandler *h = nullptr;
    for (const TopicHandler &row : s_asHandlers) {
        if (row.eTopic == e) {
            h = &row;
        }
    }
    // The coordinator's EUI64 is learnt once, from the first message on one of the host's own
    // topics; from then on a message under another address (a stray or hostile publisher under
    // "gw/") is not the host's and changes nothing: neither the address nor the network values.
    uint64_t u64Eui = topic_eui(topic.c_str(), (int)topic.size());
    uint64_t u64Old = ZLINK_sUp.pfnCoordinatorMac();
    if (u64Eui != 0 && u64Old == 0 && host_topic(e)) {
        log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d >>>>%s.%d: set coordinator addr:%016llx, %016llx\n", __func__, __LINE__,
                   __func__, __LINE__, (unsigned long long)u64Old, (unsigned long long)u64Eui);
        // Control continues to the handler, so the message that teaches the address is also
        // processed.
        ZLINK_sUp.pfnSetMac(u64Eui);
    } else if (e != ZSICL_TOPIC_NONE && (u64Eui == 0 || u64Eui != u64Old)) {
        ZLOG_WARN("host topic under another coordinator address %016llx ignored", (unsigned long long)u64Eui);
        cJSON_Delete(j);
        return -1;
    }
    if (h) {
        // The handler's result is not used, and the tree is deleted right after it, so a handler
        // must copy whatever it wants to keep.
        h->pfnHandle(j);
    }
    log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d \n\n", __func__, __LINE__);
    cJSON_Delete(j);
    return 0;
}
