// The coordinator's answers through the ZDO layer (see coordinator_answers.h).
#include "coordinator/coordinator_answers.h"

#include <string.h>

#include "coordinator/coordinator_backup.h"
#include "coordinator/coordinator_cmd.h"
#include "coordinator/coordinator_hooks.h"
#include "coordinator/coordinator_property.h"
#include "coordinator/coordinator_tasks.h"
#include "zlog.h"

// Sorts the coordinator's answers by code and hands each to the function that deals with it. The
// code also decides which payload member is read, so a new case must use the member that belongs
// to its code. Codes without a case and a null command are ignored, and results of the called
// functions are dropped.
void ZCDEV_vZdoResponse(const ZDO_tsZdoCmd *psCmd)
{
    if (!psCmd) {
        return;
    }
    switch (psCmd->u16Code) {
    case ZDO_COOR_NWK_INFO_RSP: {
        // The record was updated by the link; this answer is the network check's.
        const auto &n = psCmd->uPayload.sNwkInfoRsp;
        ZLOG_DEBUG("check zigbee network info resp:[{\"panId\":\"0x%04x\",\"channel\":\"%d\",\"mac\":\"0x%016llx\"}] ",
                   n.u16PanId, n.u8Channel, (unsigned long long)n.u64Mac);
        // The values above are only logged; what counts here is that an answer came.
        ZCDEV_vNwkCheckAnswered();
        break;
    }
    case ZDO_COOR_NWK_BACKUP_RSP: {
        const auto &r = psCmd->uPayload.sNwkRestore;
        ZCDEV_tsNetworkParams sParams;
        // Zeroed first, so a field not copied below reaches the backup as 0.
        memset(&sParams, 0, sizeof(sParams));
        sParams.u8Channel = r.u8Channel;
        sParams.u16PanId = r.u16PanId;
        sParams.u64Mac = r.u64Mac;
        sParams.u64ExtPanId = r.u64ExtPanId;
        sParams.u32OutFC = r.u32FrameCounter;
        memcpy(sParams.au8NwkKey, r.au8NetworkKey, sizeof(sParams.au8NwkKey));
        sParams.u8KeySeqNum = r.u8KeySeq;
        sParams.u8KeyType = r.u8KeyType;
        ZCDEV_vSaveNetworkBackupResp(&sParams);
        // The key copy is wiped once the backup call has returned. Going through a volatile
        // pointer keeps the compiler from dropping writes to a local that is not read again.
        volatile uint8_t *pu8Key = sParams.au8NwkKey;
        for (size_t i = 0; i < sizeof(sParams.au8NwkKey); i++) {
            pu8Key[i] = 0;
        }
        break;
    }
    case ZDO_COOR_ILL_REPORT:
        ZCDEV_iReportCoordinatorIll(psCmd->uPayload.sCoorRsp.u32Value);
        break;
    case ZDO_COOR_VOLTAGE_REPORT:
        ZCDEV_iReportCoordinatorVoltage(psCmd->uPayload.sCoorRsp.u16Value1);
        break;
    case ZDO_COOR_LIGHT:
        ZCDEV_vCoorLightRsp(psCmd->uPayload.sCoorRsp.u8Value1, psCmd->uPayload.sCoorRsp.u8Value2,
                            psCmd->uPayload.sCoorRsp.u16Value1);
        break;
    case ZDO_COOR_TEMPERATURE:
        // The unsigned field carries a signed reading: 0xFFFFFFFF becomes -1.
        ZCDEV_iCoorTemperatureAnswer((int32_t)psCmd->uPayload.sCoorRsp.u32Value);
        break;
    case ZDO_COOR_ILL_CFG:
        ZCDEV_vSetIllCfgRsp(psCmd->uPayload.sCoorRsp.u16Value1, psCmd->uPayload.sCoorRsp.u16Value2);
        break;
    case ZDO_COOR_VERSION_RSP:
        ZLOG_DEBUG("coordinator version %s", psCmd->uPayload.sVersionRsp.acVersion);
        ZCDEV_iReportCoordinatorVersion(psCmd->uPayload.sVersionRsp.acVersion);
        break;
    case ZDO_COOR_PA_STATUS:
        ZCDEV_iCoordinatorPARsp(psCmd->uPayload.sCoorRsp.u8Value1, psCmd->uPayload.sCoorRsp.u8Value2);
        break;
    case ZDO_COOR_VOLTAGE:
        ZCDEV_iGetCoordinatorVoltageRsp(psCmd->uPayload.sCoorRsp.u16Value1);
        break;
    default:
        break;
    }
}
