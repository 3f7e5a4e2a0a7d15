// LQI round-trip time check (see coordinator_tasks.h): the cloud times one Basic read to a device;
// the controller notes when the read leaves and publishes that second time stamp once.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cJSON.h>

#include "coordinator/coordinator_report.h"
#include "coordinator/coordinator_tasks.h"
#include "devices/device.h"
#include "devices/device_status.h"
#include "tool/utility.h"
#include "zcl/zcl.h"
#include "zlog.h"
#include "ztimer.h"

namespace {

// Leaves pcOut untouched when the member is missing or not a string, so the caller must clear the
// buffer first. Longer text is cut to fit and stays terminated.
void lqi_copy_text(const cJSON *psDoc, const char *pcName, char *pcOut, size_t size)
{
    const cJSON *p = cJSON_GetObjectItemCaseSensitive(psDoc, pcName);
    if (cJSON_IsString(p) && p->valuestring) {
        snprintf(pcOut, size, "%s", p->valuestring);
    }
}

// A missing or non-numeric member counts as 0. The double keeps whole numbers exact up to 2^53, so
// large time stamps survive.
double number(const cJSON *psDoc, const char *pcName)
{
    const cJSON *p = cJSON_GetObjectItemCaseSensitive(psDoc, pcName);
    return cJSON_IsNumber(p) ? p->valuedouble : 0;
}

}  // namespace

// Only absent or unparsable JSON gives -1; an unknown device or a failed allocation is logged and
// still returns 0.
int ZDEV_vReadDeviceLqiTime(const char *pcJson, uint32_t u32RequestId)
{
    ZLOG_DEBUG("LQI TIME CHECK = %s", pcJson ? pcJson : "");
    cJSON *psDoc = pcJson ? cJSON_Parse(pcJson) : NULL;
    if (!psDoc) {
        return -1;
    }
    ZDEV_tsDevLqiTimeCheck sCheck;
    memset(&sCheck, 0, sizeof(sCheck));
    lqi_copy_text(psDoc, "tid", sCheck.acTid, sizeof(sCheck.acTid));
    lqi_copy_text(psDoc, "targetId", sCheck.acTargetId, sizeof(sCheck.acTargetId));
    lqi_copy_text(psDoc, "nextNodeId", sCheck.acNextNodeId, sizeof(sCheck.acNextNodeId));
    sCheck.dT1 = number(psDoc, "t1");
    double dSerial = number(psDoc, "serialNum");
    // The range is tested before the cast because converting an out-of-range double is undefined:
    // 200 is kept, 300 and -1 become 0.
    sCheck.u8SerialNum = dSerial > 0 && dSerial <= 255 ? (uint8_t)dSerial : 0;
    cJSON_Delete(psDoc);
    // The JSON tree is already freed here, so the lookup uses the copied text.
    const ZDEV_tsDevObject *o = sCheck.acTargetId[0] ? ZDEV_psDeviceFindByDid(sCheck.acTargetId) : NULL;
    if (!o) {
        ZLOG_INFO("no't find dev ");
        return 0;
    }
    ZDEV_tsDevLqiTimeCheck *psRecord = (ZDEV_tsDevLqiTimeCheck *)malloc(sizeof(*psRecord));
    if (!psRecord) {
        ZLOG_INFO("DevLqiTimeCheck is null! ");
        return 0;
    }
    *psRecord = sCheck;
    psRecord->u16ShortId = o->u16ShortId;
    psRecord->u64CreateTime = ZTIMER_u64Now();
    psRecord->psNext = NULL;
    // The record has to be listed before the read goes out, since the send path looks it up by
    // short address to stamp t2.
    ZDEV_iDeviceLqiTimeCheckAdd(psRecord);
    ZCL_tsRequestInfo sReq;
    memset(&sReq, 0, sizeof(sReq));
    sReq.u32PacketId = u32RequestId;
    ZclGeneralCmd_iReadAttributeCmd({ZCL_ADDR_MODE_SHORT, o->u16ShortId}, 0x0000, 0x0000, 1, 0, &sReq);
    return 0;
}

void ZCDEV_vReportLqiTimeCheck(ZDEV_tsDevLqiTimeCheck *psCheck, uint8_t u8Phase)
{
    if (!psCheck || u8Phase != 2 || psCheck->u8Reported) {
        return;
    }
    // Set before anything is built, so a later read to the device, or a publish that fails, never
    // produces a second report.
    psCheck->u8Reported = 1;
    cJSON *psValue = cJSON_CreateObject();
    cJSON_AddStringToObject(psValue, "tid", psCheck->acTid);
    cJSON_AddNumberToObject(psValue, "serialNum", psCheck->u8SerialNum);
    cJSON_AddStringToObject(psValue, "targetId", psCheck->acTargetId);
    cJSON_AddStringToObject(psValue, "nextNodeId", psCheck->acNextNodeId);
    cJSON_AddNumberToObject(psValue, "t1", psCheck->dT1);
    // t2 is the clock at this call, so it marks the sending of the read only if the caller reports
    // right then.
    cJSON_AddNumberToObject(psValue, "t2", (double)UTLT_u64GetTimeMs());
    char *pcText = cJSON_PrintUnformatted(psValue);
    cJSON_Delete(psValue);
    if (!pcText) {
        return;
    }
    cJSON *psParams = cJSON_CreateArray();
    if (psParams) {
        // The object travels as JSON text inside a string value. cJSON_CreateString copies it,
        // which is why pcText is still freed below.
        ZCDEV_vParamAdd(psParams, "200.1.14", cJSON_CreateString(pcText));
        ZCDEV_iPublishGatewayParams(psParams);
    }
    cJSON_free(pcText);
}

void ZCDEV_vLqiTimeCheckOnRead(uint16_t u16ShortId)
{
    ZDEV_tsDevLqiTimeCheck *p = ZDEV_psDeviceLqiTimeCheckFind(u16ShortId);
    if (p) {
        ZLOG_DEBUG("report lqi check time2 ");
        ZCDEV_vReportLqiTimeCheck(p, 2);
    }
}
