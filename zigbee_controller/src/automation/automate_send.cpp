// The automation sender (a rule or a delete list packed and framed for one device) and the
// dispatch of the automation frames devices send (message type 0x75).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "automation/automate_agent.h"
#include "automation/automate_rule.h"
#include "file_store.h"
#include "private/velk_transport.h"
#include "storage.h"
#include "zlog.h"

namespace {

// Keeps the last packed message beside the data for diagnosis: as hex text and as it is.
void keep_copy(const uint8_t *p, size_t n)
{
    char path[256];
    // Two digits per byte plus the terminator that sprintf writes after each pair; the bytes 0a 1b
    // become "0a1b". The file gets the digits without the terminator. If this allocation fails,
    // only the hex copy is skipped.
    char *hex = (char *)malloc(2 * n + 1);
    if (hex != nullptr) {
        for (size_t i = 0; i < n; i++) sprintf(hex + 2 * i, "%02x", p[i]);
        if (ZFLS_iBuildPath("serializeHex.data", path, sizeof path) == 0) storage_writeFile(path, hex, (int)(2 * n));
        free(hex);
    }
    if (ZFLS_iBuildPath("serialize.data", path, sizeof path) == 0) storage_writeFile(path, (const char *)p, (int)n);
}

}  // namespace

// Builds the body for the requested operation, puts a 4-byte header in front and hands both to the
// transport, whose result it returns. Failures before that point give -1, including an empty
// delete list. The structs are freed as soon as they are packed; from then on only buf is owned.
int ZSDEV_vVelkDevAutomate(uint64_t u64Mac, const cJSON *psJson, uint8_t u8Op, uint32_t u32PacketId)
{
    ZDEV_tsDevListItem *psDev = ZDEV_psDeviceListFindByMac(u64Mac);
    if (psDev == nullptr || psJson == nullptr) {
        ZLOG_WARN("psDevObject or data is null !");
        return -1;
    }
    uint8_t *buf = nullptr;
    size_t n = 0;
    if (u8Op == AUTOMATE_IDX_RULE) {
        ZLOG_INFO("[AUTOMATE] AUTOMATE SYNC! CMD:01");
        AutomateMessage *m = Automate_CreateAutomateMsg(psJson);
        if (m == nullptr) {
            ZLOG_ERROR("malloc failed!");
            return -1;
        }
        n = automate_message__get_packed_size(m);
        // The 4 spare bytes in front are filled with the header later, so the packed body never
        // has to be moved.
        buf = (uint8_t *)malloc(n + 4);
        if (buf != nullptr) automate_message__pack(m, buf + 4);
        Automate_vAutomateMsgFree(m);
    } else if (u8Op == AUTOMATE_IDX_DELETE) {
        ZLOG_INFO("[AUTOMATE] AUTOMATE DELETE! CMD:02");
        DeleteList *l = Automate_CreateDeleteList(psJson);
        if (l == nullptr) return -1;
        n = delete_list__get_packed_size(l);
        buf = (uint8_t *)malloc(n + 4);
        if (buf != nullptr) {
            delete_list__pack(l, buf + 4);
            // Decodes the bytes just packed to log the ids; the result does not stop the sending.
            Automate_iDeleteListPrint(buf + 4, n);
        }
        Automate_vDeleteListFree(l);
    } else {
        ZLOG_WARN("unknow function!");
        return -1;
    }
    if (buf == nullptr) {
        ZLOG_ERROR("malloc failed!");
        return -1;
    }
    // The transport length is 16 bits wide, so the body may have at most 65531 bytes. Checking
    // here keeps the casts below from cutting the length.
    if (n + 4 > 0xFFFF) {
        ZLOG_ERROR("packed message of %u bytes too long", (unsigned)n);
        free(buf);
        return -1;
    }
    ZLOG_INFO("Writing %d serialized bytes", (int)n);
    keep_copy(buf + 4, n);
    // The header holds the operation, 0x41 and the body length, high byte first. A body of 300
    // bytes gives 0x01 0x2C, while the transport is told 304.
    buf[0] = u8Op;
    buf[1] = 0x41;
    buf[2] = (uint8_t)(n >> 8);
    buf[3] = (uint8_t)n;
    ZCL_tsRequestInfo c = {};
    c.u32PacketId = u32PacketId;
    int r = ZSDEV_iVelkTransportV2Write(psDev, VELK_MSG_AUTOMATE, VELK_V2_OP_REQUEST, 1, 1, (uint16_t)(n + 4), buf, &c);
    free(buf);
    return r;
}

// Dispatches by index, for report operations only. The handlers' results are dropped, so 0 means
// the frame was accepted for dispatch, not that its content was processed.
int ZSDEV_vVelkDevAutomateReport(ZDEV_tsDevListItem *psDev, const uint8_t *pu8Data, size_t len, uint8_t u8OperatorType,
                                 uint8_t u8Index, uint8_t)
{
    ZLOG_DEBUG("automate report");
    if (pu8Data == nullptr || psDev == nullptr || psDev->psDevObject == nullptr) {
        ZLOG_WARN("pu8Payload is null!");
        return -1;
    }
    if (u8OperatorType != VELK_V2_OP_REPORT) {
        ZLOG_WARN("Only reported messages are processed!");
        return -1;
    }
    uint64_t mac = psDev->psDevObject->u64MacAddr;
    switch (u8Index) {
    case AUTOMATE_IDX_REPORT: Automate_iReportDataVersion(mac, pu8Data, len); break;
    case AUTOMATE_IDX_HEARTBEAT: Automate_iReportPxyHeatbeat(mac, pu8Data, len); break;
    case AUTOMATE_IDX_ERROR: Automate_iReportErrorCode(mac, pu8Data, len); break;
    // These indexes are accepted without action and without the warning.
    case 8: case 9: case 10: break;
    default: ZLOG_WARN("unknow function!"); break;
    }
    return 0;
}
