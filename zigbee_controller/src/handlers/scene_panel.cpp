// The scene panel handler: wall scene panels (maker-specific Zigbee device id 0xFFF1). A panel has
// no attribute rows; the module writes only: raw hex payloads over the private transport, and the
// state of any device property in a status frame of the panel's own format (numbers most
// significant byte first). Stateless. Texts and hex bytes in a status frame are capped alike.
#include "handlers/scene_panel.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "coordinator/coordinator.h"
#include "handlers/device_services.h"
#include "handlers/handlers.h"
#include "tool/utility.h"
#include "zlog.h"

// Turns northbound writes into payloads for ZDEV_iTransportWrite; the other callbacks do little
// more than check and log. panel_write either sends hex text as bytes or hands a JSON object to
// ZdevScenePanel_iStatusFrame. That function resolves the did with did_address, fills a fixed
// 15-byte head and puts the value from byte 15 on, through text_value when the value is text and
// the object type is above 1. The length is known only at the end, so byte 2 is filled last.
// text_value gets no buffer size and relies on the FRAME_MAX check made by its caller.
#define FRAME_MAX (16 + ZDEV_PANEL_TEXT_MAX)
#define GATEWAY_DID "velk.0"

// A row key of 0xFFFFFFFF matches every model; any other row key has to be equal.
bool ZdevScenePanel_bModelKeyMatch(uint32_t u32RowKey, uint32_t u32ModelKey)
{
    return u32RowKey == u32ModelKey || u32RowKey == 0xFFFFFFFFu;
}

// Zero goes with the null table pointer in the handler record below.
static int panel_count(void) { return 0; }

static int panel_init(ZDEV_tsDevListItem *psDev)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr) return -1;
    ZLOG_INFO("[PANEL] SCENE PANEL DEVICE INIT");
    for (ZCL_tsDevAttribute *a = psDev->psAttributeList; a != nullptr; a = a->psNext) {
        ZDEV_vDevAttributeDescHandle(a, psDev->psDevObject);
    }
    return 0;
}

// Requests and answers differ only in the log line: both end in -1, as there is no row to read.
static int panel_read(ZDEV_tsDevListItem *psDev, uint16_t, uint8_t, uint16_t, const ZCL_tsAttributeDataInfo *,
                      ZSDEV_tsDevAttributeRequest *psReq)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || psReq == nullptr) return -1;
    ZLOG_INFO("[PANEL] ATTRIBUTE READ %s", psReq->u32RequestKind == 1 ? "REQUEST" : "RESPONSE");
    ZLOG_WARN("[PANEL] ATTRIBUTE NOT FOND OR READ PERMISSION DENIED");
    return -1;
}

// The value itself is not used. An attribute id that the lookup does not know adds a warning, and
// the result is still 0.
static int panel_report(ZDEV_tsDevListItem *psDev, uint16_t u16Cluster, const ZCL_tsAttributeDataInfo *psInfo,
                        uint8_t, const uint8_t *pu8Value)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || psInfo == nullptr || pu8Value == nullptr) return -1;
    ZLOG_INFO("[panel] ATTRIBUTE REPORT");
    if (ZCL_psAttributeDataInfoFind(u16Cluster, psInfo->u16AttributeId) == nullptr) ZLOG_WARN("[PANEL] ATTRIBUTE NOT FOND");
    return 0;
}

static void panel_put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24), p[1] = (uint8_t)(v >> 16), p[2] = (uint8_t)(v >> 8), p[3] = (uint8_t)v;
}

// Copying the bytes gets the bit pattern without a pointer cast that would break the aliasing
// rules: 1.0 gives 0x3F800000, which panel_put_be32 lays out as 3F 80 00 00.
static uint32_t float_bits(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// A did's IEEE address: the gateway's own, or the second field read as hex. False when that field
// is empty, longer than 16 digits or not hex.
static bool did_address(const char *did, uint64_t *pu64Mac, bool *pbGateway)
{
    *pbGateway = strncmp(did, GATEWAY_DID, strlen(GATEWAY_DID)) == 0;
    if (*pbGateway) {
        *pu64Mac = ZCDEV_u64GetCoordinatorMac();
        return true;
    }
    char field[24];
    if (UTLT_iStringFieldGet(1, did, '.', field, sizeof field) < 0) return false;
    size_t n = strlen(field);
    // Sixteen hex digits fill the 64 bits of *pu64Mac. Each digit is checked before the
    // conversion, so a malformed field is refused and not turned into some other address.
    if (n == 0 || n > 16) return false;
    for (size_t i = 0; i < n; i++) {
        if (UTLT_iHexDigitValue(field[i]) < 0) return false;
    }
    *pu64Mac = UTLT_u64HexStringToU64(field);
    return true;
}

// A value given as text, from byte 15 on, in the form of the value type; *pLen becomes the frame's
// length. False when the text does not fit the frame.
static bool text_value(uint8_t type, const char *text, uint8_t *pu8Out, size_t *pLen)
{
    // These codes share one form, a float in bytes 15 to 18. A type that has no branch in this
    // chain returns true and leaves *pLen as the caller set it.
    if ((type >= 1 && type <= 3) || (type >= 0x13 && type <= 0x15)) {
        panel_put_be32(pu8Out + 15, float_bits(UTLT_fStringToFloat(text)));
        *pLen = 19;
    } else if (type == 4) {
        panel_put_be32(pu8Out + 15, (uint32_t)UTLT_iDecStringToInt(text));
        *pLen = 19;
    } else if (type == 5) {
        size_t n = strlen(text);
        if (n > ZDEV_PANEL_TEXT_MAX) {
            ZLOG_PRINT_AS("ZdevScenePanel_iStatusFrame", ZLOG_LEVEL_WARN,
                          "[PANEL] text of %u characters, at most %d: refused", (unsigned)n, ZDEV_PANEL_TEXT_MAX);
            return false;
        }
        // A count byte, then the characters without a terminator: "abc" gives 03 61 62 63 and a
        // frame length of 19.
        pu8Out[15] = (uint8_t)n;
        memcpy(pu8Out + 16, text, n);
        *pLen = n + 16;
    } else if (type == 0x17) {
        size_t digits = strlen(text);
        // The cap counts bytes and each takes two digits, so up to 224 digits pass.
        if (digits > 2 * ZDEV_PANEL_TEXT_MAX) {
            ZLOG_PRINT_AS("ZdevScenePanel_iStatusFrame", ZLOG_LEVEL_WARN,
                          "[PANEL] hex text of %u digits, at most %d bytes: refused", (unsigned)digits,
                          ZDEV_PANEL_TEXT_MAX);
            return false;
        }
        int n = UTLT_iHexStringToArray(text, pu8Out + 16, 2 * ZDEV_PANEL_TEXT_MAX);
        pu8Out[15] = (uint8_t)n;
        *pLen = (size_t)n + 16;
    }
    return true;
}

int ZdevScenePanel_iStatusFrame(const cJSON *psObj, uint8_t *pu8Out, size_t size)
{
    // FRAME_MAX is 128: the 15-byte head, one count byte and 112 bytes of text. Checking it here
    // keeps the later writes, up to index 127, inside pu8Out.
    if (!cJSON_IsObject(psObj) || pu8Out == nullptr || size < FRAME_MAX) return -1;
    const char *did = cJSON_GetStringValue(cJSON_GetObjectItem(psObj, "did"));
    const char *res = cJSON_GetStringValue(cJSON_GetObjectItem(psObj, "res_name"));
    // The type matters only for a text value of an object type above 1; numbers ignore it. It
    // starts at 0, a code text_value has no branch for.
    uint8_t type = 0;
    UTLT_iJsonGetHexU8(psObj, "type", &type);
    if (did == nullptr || res == nullptr) return -1;
    uint8_t objType = 0, inst = 0;
    uint16_t resource = 0;
    BACNET_vStrResourceIdParse(res, &objType, &inst, &resource);
    const cJSON *value = cJSON_GetObjectItem(psObj, "value");
    uint64_t mac = 0;
    bool gw = false;
    if (!did_address(did, &mac, &gw)) {
        ZLOG_WARN("[PANEL] did %s has no address: refused", did);
        return -1;
    }
    ZLOG_STDOUT(ZLOG_LEVEL_DEBUG, ">>>>>>%llx, %llx, %d.%d.%d, type:%d\n", (unsigned long long)mac,
                (unsigned long long)ZCDEV_u64GetCoordinatorMac(), objType, inst, resource, type);
    // A refusal before this point leaves pu8Out untouched, while one from text_value leaves a
    // partly filled frame, so callers may use the buffer only when the result is not -1.
    memset(pu8Out, 0, size);
    pu8Out[0] = gw ? 8 : 5;
    pu8Out[1] = 0x41;
    for (int i = 0; i < 8; i++) pu8Out[3 + i] = (uint8_t)(mac >> (56 - 8 * i));
    pu8Out[11] = objType;
    pu8Out[12] = inst;
    pu8Out[13] = (uint8_t)(resource >> 8);
    pu8Out[14] = (uint8_t)resource;
    size_t len = 15;
    const char *text = cJSON_GetStringValue(value);
    // Object types 0 and 1 take a float whatever the type says: 21.5 and "21.5" both give 41 AC 00
    // 00. A missing value is sent as four zero bytes here, whereas for higher object types it
    // leaves just the 15-byte head.
    if (objType <= 1) {
        float f = 0;
        if (cJSON_IsNumber(value)) {
            f = (float)value->valuedouble;
        } else if (text != nullptr) {
            f = UTLT_fStringToFloat(text);
        }
        panel_put_be32(pu8Out + 15, cJSON_IsNumber(value) || text != nullptr ? float_bits(f) : 0);
        len = 19;
    } else if (cJSON_IsNumber(value)) {
        double d = value->valuedouble;
        // Converting a double outside the int32_t range is undefined in C++, hence the limits: 3e9
        // becomes 2147483647 and NaN becomes 0. In range the fraction is dropped, so -1.5 is sent
        // as -1, FF FF FF FF.
        int32_t i = d != d ? 0 : d >= 2147483647.0 ? INT32_MAX : d <= -2147483648.0 ? INT32_MIN : (int32_t)d;
        panel_put_be32(pu8Out + 15, (uint32_t)i);
        len = 19;
    } else if (text != nullptr && !text_value(type, text, pu8Out, &len)) {
        return -1;
    }
    // Counts the bytes after this one: 12 for the head alone, 16 for a 19-byte frame, 125 for the
    // longest.
    pu8Out[2] = (uint8_t)(len - 3);
    return (int)len;
}

static int panel_write(ZDEV_tsDevListItem *psDev, uint16_t u16Pid, uint8_t u8Class, uint8_t, uint16_t,
                       const ZCL_tsAttributeDataInfo *, ZSDEV_tsDevAttributeRequest *psReq)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || psReq == nullptr || psReq->pvData == nullptr) return -1;
    ZLOG_INFO("[PANEL] ATTRIBUTE WRITE %s", psReq->u32RequestKind == 1 ? "REQUEST" : "RESPONSE");
    // Kind 2, a response, is refused; kinds other than 1 and 2 return 0 without effect.
    if (psReq->u32RequestKind == 2) {
        ZLOG_WARN("[PANEL] ATTRIBUTE NOT FOND");
        return -1;
    }
    if (psReq->u32RequestKind != 1) return 0;
    ZCL_tsRequestInfo req = ZDEV_sRequestInfo(psReq->u32PacketId, u16Pid);
    if (u16Pid == 0x0013 || u16Pid == 0x0014 || u16Pid == 0x0016 || u16Pid == 0x0017) {
        const char *t = ZDEV_pcRequestText(u8Class, psReq->pvData);
        if (t == nullptr) {
            ZLOG_WARN("[PANEL] property 0x%04x takes a hex text: refused", u16Pid);
            return -1;
        }
        // Counts whole bytes, so five digits give 2. The limit of 255 comes from the uint8_t count
        // handed to the transport, where 256 would wrap to 0.
        size_t n = strlen(t) / 2;
        if (n > 255) {
            ZLOG_WARN("[PANEL] payload of %u bytes, at most 255: refused", (unsigned)n);
            return -1;
        }
        // The spare byte keeps the request above zero for an empty text; calloc may return null
        // for size zero, and that would look like a lack of memory.
        uint8_t *b = (uint8_t *)calloc(1, n + 1);
        if (b == nullptr) return -1;
        int count = UTLT_iHexStringToArray(t, b, (int)(2 * n));
        uint8_t type = u16Pid <= 0x0014 ? 0x73 : 0x71;
        int rc = ZDEV_iTransportWrite(psDev, type, 2, 1, 1, (uint8_t)count, b, &req);
        free(b);
        return rc;
    }
    if (u16Pid != 0x0018) return 0;
    cJSON *parsed = nullptr;
    const cJSON *obj = nullptr;
    if (u8Class == ZAPI_VALUE_TEXT) {
        const char *t = ZDEV_pcRequestText(u8Class, psReq->pvData);
        parsed = t != nullptr ? cJSON_Parse(t) : nullptr;
        obj = parsed;
    } else if (u8Class == ZAPI_VALUE_JSON) {
        // For this class pvData points to a cJSON pointer, not to text. The object stays the
        // requester's, so only the tree parsed above is deleted.
        memcpy(&obj, psReq->pvData, sizeof obj);
    } else {
        return -1;
    }
    uint8_t frame[FRAME_MAX];
    int len = cJSON_IsObject(obj) ? ZdevScenePanel_iStatusFrame(obj, frame, sizeof frame) : -1;
    // obj may point into parsed, so the tree can go only after the frame is built. For the JSON
    // class parsed is null, which cJSON_Delete accepts.
    cJSON_Delete(parsed);
    if (len < 0) return -1;
    return ZDEV_iTransportWrite(psDev, 0x71, 2, 1, 1, (uint8_t)len, frame, &req);
}

// The last entry is null because the panel takes no cluster commands.
const ZDEV_tsDevHandler ZdevScenePanel_sDevHandler = {
    nullptr, panel_init, panel_count, panel_write, panel_read, panel_report, ZdevScenePanel_bModelKeyMatch, nullptr,
};

// Sources may be compiled in batches: this file's macros end here.
#undef FRAME_MAX
#undef GATEWAY_DID
