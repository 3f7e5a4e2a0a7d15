// Values of the coordinator module going north (see coordinator_report.h).
#include "coordinator/coordinator_report.h"

#include <stdlib.h>

#include "coordinator/coordinator.h"
#include "links/nxp/zigbee_nxp_port.h"
#include "tool/utility.h"

// Sends coordinator values north by two paths. One builds a property item, hands it to the ZAPI
// layer as a report or as a read answer, and frees it here whatever the send returned. The other
// collects resource/value entries in a JSON array, wraps that array in the gateway's message and
// publishes the printed text. A NULL device object in a report stands for the coordinator's own.
int ZCDEV_iReportValue(ZDEV_tsDevObject *psObject, uint16_t u16Property, uint8_t u8Type, const void *pvRaw)
{
    if (!psObject) {
        psObject = ZCDEV_psGetCoordinator()->psDevObject;
    }
    ZAPI_tsPropertyItem *psItem = NULL;
    if (ZAPI_iPropertyItemCreat(&psItem, u8Type, 0, 0, 0, u16Property, pvRaw) != 0) {
        return -1;
    }
    int iRet = ZAPI_iReport(psObject, psItem, 0);
    ZAPI_vPropertyItemFree(psItem);
    return iRet;
}

int ZCDEV_iAnswerRead(uint16_t u16Property, uint8_t u8Type, const void *pvRaw, uint32_t u32PacketId)
{
    ZAPI_tsPropertyItem *psItem = NULL;
    if (ZAPI_iPropertyItemCreat(&psItem, u8Type, 0, 0, 0, u16Property, pvRaw) != 0) {
        return -1;
    }
    // Set before sending, because this id is what ties the answer to the read that asked.
    psItem->u32PacketId = u32PacketId;
    int iRet = ZAPI_iReadResponse(ZCDEV_psGetCoordinator()->psDevObject, psItem);
    ZAPI_vPropertyItemFree(psItem);
    return iRet;
}

void ZCDEV_vParamAdd(cJSON *psParams, const char *pcResName, cJSON *psValue)
{
    cJSON *psEntry = cJSON_CreateObject();
    // psValue is released on this path too, so a caller can pass the result of a cJSON create call
    // unchecked.
    if (!psEntry || !psValue) {
        cJSON_Delete(psEntry);
        cJSON_Delete(psValue);
        return;
    }
    cJSON_AddStringToObject(psEntry, "res_name", pcResName);
    cJSON_AddItemToObject(psEntry, "value", psValue);
    cJSON_AddItemToArray(psParams, psEntry);
}

int ZCDEV_iPublishGatewayParams(cJSON *psParams)
{
    cJSON *psRoot = cJSON_CreateObject();
    // psParams belongs to this function from the call on: the caller must not use or free it, not
    // even after -1.
    if (!psRoot || !psParams) {
        cJSON_Delete(psRoot);
        cJSON_Delete(psParams);
        return -1;
    }
    cJSON_AddStringToObject(psRoot, "cmd", "report");
    cJSON_AddNumberToObject(psRoot, "id", ZNXP_u32PortNextPacketId());
    cJSON_AddStringToObject(psRoot, "did", "velk.0");
    cJSON_AddStringToObject(psRoot, "dev_src", "0");
    cJSON_AddNumberToObject(psRoot, "time", (double)UTLT_u64GetTimeMs());
    cJSON_AddNumberToObject(psRoot, "rssi", ZNXP_iPortRecvRssi());
    cJSON_AddItemToObject(psRoot, "params", psParams);
    char *pcText = cJSON_PrintUnformatted(psRoot);
    cJSON_Delete(psRoot);
    if (!pcText) {
        return -1;
    }
    int iRet = ZNXP_iPortPublishNorth(pcText);
    free(pcText);
    return iRet;
}
