// A northbound object write ({"did", "res_name", "type", "value"}) turned into a message of type
// 0x71 of the segmented transport (see velk_transport.h).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "coordinator/coordinator.h"
#include "private/velk_transport.h"
#include "protocol/bacnet/zapi.h"
#include "tool/byte_buffer.h"
#include "tool/utility.h"
#include "zlog.h"

namespace {

// Builds one element from the JSON and hands it to ZSDEV_iVelkTransportV2Write. A fixed head of 15
// bytes names the object; the value follows in a form chosen by the object type, the JSON kind
// and, for text, the "type" field. The element's length is filled in last, once the value is
// written.
void put_float(ZBUF_tsWriter &w, double d)
{
    float f = (float)d;
    uint32_t u;
    memcpy(&u, &f, sizeof u);
    w.be32(u);
}

// Hex digits into bytes; -1 for an odd count or a non-hex character.
int pub_hex_bytes(const char *s, uint8_t *out, size_t size)
{
    size_t n = strlen(s);
    if (n % 2 != 0 || n / 2 > size) return -1;
    for (size_t i = 0; i < n; i += 2) {
        // The terminator stops strtol after two characters, so "0a1F" gives 0A 1F, while "1g" ends
        // early and is refused.
        char b[3] = {s[i], s[i + 1], 0};
        char *end = nullptr;
        long v = strtol(b, &end, 16);
        if (end != b + 2) return -1;
        out[i / 2] = (uint8_t)v;
    }
    return (int)(n / 2);
}

}  // namespace

// A value given as text, in the form of the object's value type. False when
// the text does not fit or is not the hex the type asks for.
static bool put_text_value(ZBUF_tsWriter &w, long vt, const char *s)
{
    // The caller reads the type as hex, so these numbers are decimal: the text "17" arrives as 23
    // and "13" as 19.
    switch (vt) {
    case 1:
    case 2:
    case 3:
    case 19:
    case 20:
    case 21:
        // A negative number goes out as two's complement: "-1" becomes FF FF FF FF.
        w.be32((uint32_t)strtol(s, nullptr, 10));
        break;
    case 4:
        put_float(w, strtod(s, nullptr));
        break;
    case 5: {
        size_t n = strlen(s);
        // The length prefix is a single byte. The caller's limit on the whole element is tighter
        // still.
        if (n > 255) {
            ZLOG_PRINT_AS("ZSDEV_vVelkTransportV2Pub", ZLOG_LEVEL_WARN, "object write: text of %u characters too long",
                          (unsigned)n);
            return false;
        }
        w.u8((uint8_t)n);
        w.bytes((const uint8_t *)s, n);
        break;
    }
    case 23: {
        uint8_t bytes[255];
        int n = pub_hex_bytes(s, bytes, sizeof bytes);
        if (n < 0) {
            ZLOG_PRINT_AS("ZSDEV_vVelkTransportV2Pub", ZLOG_LEVEL_WARN, "object write: value is not hex text");
            return false;
        }
        w.u8((uint8_t)n);
        w.bytes(bytes, (size_t)n);
        break;
    }
    // Other types add no bytes and still succeed, so the element ends after the property number.
    default:
        break;
    }
    return true;
}

int ZSDEV_vVelkTransportV2Pub(ZDEV_tsDevListItem *psDev, const cJSON *psJson, const ZCL_tsRequestInfo *psContext)
{
    if (psJson == nullptr) return -1;
    const char *did = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(psJson, "did"));
    const char *res = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(psJson, "res_name"));
    const char *type = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(psJson, "type"));
    const cJSON *value = cJSON_GetObjectItemCaseSensitive(psJson, "value");
    if (did == nullptr || res == nullptr) {
        ZLOG_WARN("object write without did or res_name");
        return -1;
    }
    uint64_t coor = ZCDEV_u64GetCoordinatorMac();
    const char *dot = strchr(did, '.');
    // The prefix "velk.0" stands for the coordinator itself. Otherwise the hex after the first dot
    // is the id, so "velk1." and "velk." texts both work; without a dot it is 0.
    uint64_t id = strncmp(did, "velk.0", 6) == 0 ? coor : (dot ? strtoull(dot + 1, nullptr, 16) : 0);
    uint8_t t = 0, i = 0;
    uint16_t p = 0;
    BACNET_vStrResourceIdParse(res, &t, &i, &p);
    long vt = type ? strtol(type, nullptr, 16) : 0;
    ZLOG_STDOUT(ZLOG_LEVEL_DEBUG, ">>>>>>%llx, %llx, %d.%d.%d, type:%ld\n", (unsigned long long)id,
                (unsigned long long)coor, t, i, p, vt);
    // A copy, because the caller's context is const and the command key is written into it below.
    ZCL_tsRequestInfo ctx = {};
    if (psContext) ctx = *psContext;
    char key[80];
    snprintf(key, sizeof key, "%llx-%d-%d.%d.%d", (unsigned long long)id, ctx.u16RequestWord, t, i, p);
    UTLT_iNameHashGet(key, ctx.acCommandKey);

    uint8_t buf[3 + 8 + 4 + 1 + 255];
    ZBUF_tsWriter w(buf, sizeof buf);
    // This first byte is also the index by which the device's answer finds the message.
    w.u8(id == coor ? 8 : 5);
    w.u8(0x41);
    w.u8(0);  // the element's length, set below
    w.be64(id);
    w.u8(t);
    w.u8(i);
    w.be16(p);
    // Object types 0 and 1 carry a float whatever "type" says; a value that is neither number nor
    // text becomes 0.
    if (t <= 1) {
        double d = cJSON_IsNumber(value)   ? value->valuedouble
                   : cJSON_IsString(value) ? strtod(value->valuestring, nullptr)
                                           : 0;
        put_float(w, d);
    } else if (cJSON_IsNumber(value)) {
        // Goes through int64_t because converting a negative double straight to an unsigned type
        // is undefined; -1 becomes 0xFFFFFFFF.
        w.be32((uint32_t)(int64_t)value->valuedouble);
    } else if (cJSON_IsString(value) && !put_text_value(w, vt, value->valuestring)) {
        return -1;
    }
    // Twelve of the 255 bytes name the object, which leaves 243 for the value: a text of 242
    // characters with its length byte just fits, one of 243 is refused.
    if (!w.ok() || w.len - 3 > 255) {
        ZLOG_WARN("object write of %u bytes does not fit its element", (unsigned)w.len);
        return -1;
    }
    buf[2] = (uint8_t)(w.len - 3);
    // The frames and the context are copied during the call, so the local buffers may go out of
    // scope.
    return ZSDEV_iVelkTransportV2Write(psDev, VELK_MSG_OBJECT, VELK_V2_OP_REQUEST, 1, 1, (uint16_t)w.len, buf, &ctx);
}
