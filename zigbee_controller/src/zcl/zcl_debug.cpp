// ZCL debug commands (see zcl_debug.h).
#include "zcl/zcl_debug.h"

#include <string.h>

#include "tool/utility.h"
#include "zcl/zcl.h"
#include "zlog.h"

namespace {

// Turns a JSON debug message into one attribute read or write. ZCL_iDebugCommand uses param to
// gather the address and ids, fills a request record and passes both to the general command
// sender. param accepts a number, a decimal string or a "0x" string; a missing member or another
// JSON type gives 0, so the command cannot tell an absent member from a zero.
uint64_t param(const cJSON *psParam, const char *pcName)
{
    const cJSON *it = cJSON_GetObjectItemCaseSensitive(psParam, pcName);
    if (cJSON_IsNumber(it)) {
        // Negative numbers become 0 before the unsigned cast, and a fraction is dropped: 3.9 gives
        // 3.
        return it->valuedouble > 0 ? (uint64_t)it->valuedouble : 0;
    }
    if (!cJSON_IsString(it) || it->valuestring == NULL) {
        return 0;
    }
    const char *s = it->valuestring;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        return UTLT_u64HexStringToU64(s);
    }
    return UTLT_u64DecStringToU64(s);
}

}  // namespace

int ZCL_iDebugCommand(const char *pcMethod, const cJSON *psParam)
{
    // cJSON_IsObject is false for NULL, so a missing psParam also ends here.
    if (!pcMethod || !cJSON_IsObject(psParam)) {
        return -1;
    }
    ZCL_tsAddress sAddr = {ZCL_ADDR_MODE_SHORT, (uint16_t)param(psParam, "address")};
    uint8_t u8Ep = (uint8_t)param(psParam, "endpoint");
    uint16_t u16Cluster = (uint16_t)param(psParam, "cluster");
    uint16_t u16Attr = (uint16_t)param(psParam, "attribute");
    uint16_t u16Manu = (uint16_t)param(psParam, "manuCode");
    ZCL_tsRequestInfo sReq;
    // Members not set below stay zero; a read, or a write without a key, goes out with an empty
    // acCommandKey.
    memset(&sReq, 0, sizeof(sReq));
    // Keeps the low two bits, so the origin is 0 to 3; 5 becomes 1.
    sReq.u8Origin = (uint8_t)(param(psParam, "origin") & 3);
    sReq.u32PacketId = (uint32_t)param(psParam, "id");
    if (strcmp(pcMethod, "read") == 0) {
        ZLOG_INFO("zcl read 0x%04x cluster:0x%04x attribute:0x%04x ep:%d", (unsigned)sAddr.u64Value, u16Cluster, u16Attr,
                  u8Ep);
        return ZclGeneralCmd_iReadAttributeCmd(sAddr, u16Cluster, u16Attr, u8Ep, u16Manu, &sReq);
    }
    if (strcmp(pcMethod, "write") == 0) {
        uint8_t u8Type = (uint8_t)param(psParam, "type");
        uint8_t au8Value[256];
        memset(au8Value, 0, sizeof(au8Value));
        int iLen = 0;
        const cJSON *psData = cJSON_GetObjectItemCaseSensitive(psParam, "data");
        if (cJSON_IsString(psData) && psData->valuestring != NULL) {
            // The limit counts hex digits, two per byte: 512 for the 256-byte buffer. Without a
            // data string iLen stays 0.
            iLen = UTLT_iHexStringToArray(psData->valuestring, au8Value, 2 * (int)sizeof(au8Value));
        }
        if (iLen < 0) {
            ZLOG_INFO("zcl write: bad data");
            return -1;
        }
        // Numbers are given most significant byte first; the senders take them in host order.
        if (!ZCL_bIsStringType(u8Type)) {
            // For example, "01F4" is sent on as F4 01. Strings are left alone because their length
            // byte must stay first.
            UTLT_vBytesReverse(au8Value, iLen);
        }
        const cJSON *psKey = cJSON_GetObjectItemCaseSensitive(psParam, "key");
        if (cJSON_IsString(psKey) && psKey->valuestring != NULL && psKey->valuestring[0] != '\0') {
            UTLT_iNameHashGet(psKey->valuestring, sReq.acCommandKey);
        }
        ZLOG_INFO("zcl write 0x%04x cluster:0x%04x attribute:0x%04x ep:%d type:0x%02x", (unsigned)sAddr.u64Value,
                  u16Cluster, u16Attr, u8Ep, u8Type);
        return ZclGeneralCmd_iWriteAttributeCmd(sAddr, u16Cluster, u16Attr, u8Ep, u16Manu, u8Type, au8Value,
                                                (size_t)iLen, &sReq);
    }
    ZLOG_INFO("zcl: unknown method %s", pcMethod);
    return -1;
}
