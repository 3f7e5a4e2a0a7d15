// Gateway properties carried out by the coordinator (see coordinator_property.h).
#include "coordinator/coordinator_property.h"

#include <stdio.h>

#include <map>

#include "coordinator/coordinator.h"
#include "coordinator/coordinator_cmd.h"
#include "devices/nxp/zigbee_nxp.h"
#include "zlog.h"

namespace {

// Reads waiting for the chip's answer: property id -> id of the northbound read.
std::map<uint16_t, uint32_t> s_mPendingRead;
uint8_t s_u8PaWritten;
uint8_t s_u8VersionReport;

ZDEV_tsDevObject *coordinator_object(void)
{
    ZDEV_tsDevListItem *ps = ZCDEV_psGetCoordinator();
    return ps ? ps->psDevObject : NULL;
}

// Answers a read of the coordinator with one value (raw in host order).
int answer_read(uint16_t u16Property, uint8_t u8Type, const void *pvRaw, uint32_t u32PacketId)
{
    ZAPI_tsPropertyItem *psItem = NULL;
    if (ZAPI_iPropertyItemCreat(&psItem, u8Type, 0, 0, 0, u16Property, pvRaw) != 0) {
        return -1;
    }
    psItem->u32PacketId = u32PacketId;
    int iRet = ZAPI_iReadResponse(coordinator_object(), psItem);
    ZAPI_vPropertyItemFree(psItem);
    return iRet;
}

int report(uint16_t u16Property, uint8_t u8Type, const void *pvRaw)
{
    ZAPI_tsPropertyItem *psItem = NULL;
    if (ZAPI_iPropertyItemCreat(&psItem, u8Type, 0, 0, 0, u16Property, pvRaw) != 0) {
        return -1;
    }
    int iRet = ZAPI_iReport(coordinator_object(), psItem, 0);
    ZAPI_vPropertyItemFree(psItem);
    return iRet;
}

// The answer of a chip read goes to the read that asked for it (0: the northbound side finds it).
uint32_t take_pending(uint16_t u16Property)
{
    auto it = s_mPendingRead.find(u16Property);
    if (it == s_mPendingRead.end()) {
        return 0;
    }
    uint32_t u32Id = it->second;
    s_mPendingRead.erase(it);
    return u32Id;
}

double number_of(const ZAPI_tsPropertyItem *psItem)
{
    switch (psItem->u8ValueClass) {
    case ZAPI_VALUE_DOUBLE:
        return psItem->uValue.dValue;
    case ZAPI_VALUE_U32:
        return psItem->uValue.u32Value;
    default:
        return 0;
    }
}

// A write is answered with the written number and the result of the command sent.
void answer_write(const ZAPI_tsPropertyItem *psRequest, int iCode)
{
    double d = number_of(psRequest);
    ZAPI_tsPropertyItem *psItem = NULL;
    if (ZAPI_iPropertyItemCreat(&psItem, 0x3A, 0, 0, 0, psRequest->u16DevPropertyId, &d) != 0) {
        return;
    }
    psItem->u32PacketId = psRequest->u32PacketId;
    psItem->sResource = psRequest->sResource;
    ZAPI_iWriteResponse(coordinator_object(), psItem, iCode);
    ZAPI_vPropertyItemFree(psItem);
}

}  // namespace

void ZCDEV_vSetVersionReport(uint8_t u8State)
{
    s_u8VersionReport = u8State;
}

int ZCDEV_iCoorPropertyRead(ZDEV_tsDevListItem *psDev, ZAPI_tsPropertyItem *psItem)
{
    if (!psDev || !psItem) {
        return -1;
    }
    ZLOG_DEBUG("read 0x%04x", psItem->u16DevPropertyId);
    const ZCDEV_tsCoordinatorInfo *psInfo = ZCDEV_psGetCoordinatorInfo();
    switch (psItem->u16DevPropertyId) {
    case ZCDEV_PPTID_CHANNEL: {
        uint8_t u8 = psInfo->u8Channel;
        answer_read(ZCDEV_PPTID_CHANNEL, 0x20, &u8, psItem->u32PacketId);
        break;
    }
    case ZCDEV_PPTID_TX_POWER: {
        float f = psInfo->fTxPower;
        answer_read(ZCDEV_PPTID_TX_POWER, 0x39, &f, psItem->u32PacketId);
        break;
    }
    case ZCDEV_PPTID_VERSION:
        s_u8VersionReport = 1;
        s_mPendingRead[ZCDEV_PPTID_VERSION] = psItem->u32PacketId;
        if (ZCDEV_vGetChipPlatform() == 2) {
            ZNXP_iGetVersionReq();
        }
        break;
    case ZCDEV_PPTID_PA:
        s_mPendingRead[ZCDEV_PPTID_PA] = psItem->u32PacketId;
        ZCDEV_vCoordinatorPAReq(0, 2);
        break;
    case ZCDEV_PPTID_VOLTAGE:
        s_mPendingRead[ZCDEV_PPTID_VOLTAGE] = psItem->u32PacketId;
        ZCDEV_vGetCoordinatorVoltageReq();
        break;
    default:
        ZLOG_DEBUG("gateway property 0x%04x: no read", psItem->u16DevPropertyId);
        break;
    }
    return 0;
}

int ZCDEV_iCoorPropertyWrite(ZDEV_tsDevListItem *psDev, ZAPI_tsPropertyItem *psItem)
{
    if (!psDev || !psItem) {
        return -1;
    }
    ZLOG_DEBUG("write 0x%04x", psItem->u16DevPropertyId);
    double d = number_of(psItem);
    uint32_t u32 = d > 0 ? (uint32_t)d : 0;
    int iCode = 0;
    switch (psItem->u16DevPropertyId) {
    case ZCDEV_PPTID_NWK_CREATE:
        iCode = ZCDEV_iCreatNetwork();
        break;
    case ZCDEV_PPTID_CHANNEL:
        iCode = ZCDEV_iSetChangeChannel((uint8_t)(u32 > 255 ? 255 : u32));
        break;
    case ZCDEV_PPTID_ILL_CFG:
        ZCDEV_iSetCoordinatorIllCfg((uint16_t)(u32 >> 16), (uint16_t)u32);
        break;
    case ZCDEV_PPTID_NWK_DELETE:
        if (u32 == 1) {
            ZCDEV_iDeleteNetwork();
        }
        break;
    case ZCDEV_PPTID_PA:
        s_u8PaWritten = (uint8_t)u32;
        ZCDEV_vCoordinatorPAReq(s_u8PaWritten, 1);
        break;
    case ZCDEV_PPTID_SCAN_CHANNEL:
        ZLOG_INFO("%d: set coordinator scan channel, enable:%d", 0, (int)u32);
        if (u32 != 0 && ZDEV_u16GetDeviceNum() != 0) {
            ZLOG_INFO("Devices have been added to the gateway to disable switching zigbee channels !");
        } else {
            ZCDEV_iSetCoorNwkInfo((uint8_t)u32);
        }
        break;
    case ZCDEV_PPTID_NWK_INFO_REQ:
        if (ZCDEV_vGetChipPlatform() == 2) {
            ZCDEV_iGetChangeChannel();
        }
        break;
    default:
        break;
    }
    answer_write(psItem, iCode);
    return 0;
}

int ZCDEV_iCoordinatorPARsp(uint8_t u8Value, uint8_t u8Operation)
{
    if (u8Operation == 1) {
        return report(ZCDEV_PPTID_PA, 0x20, &s_u8PaWritten);
    }
    return answer_read(ZCDEV_PPTID_PA, 0x20, &u8Value, take_pending(ZCDEV_PPTID_PA));
}

int ZCDEV_iGetCoordinatorVoltageRsp(uint16_t u16Voltage)
{
    printf("ZCDEV_iGetCoordinatorVoltageRsp:%d\n", u16Voltage);
    fflush(stdout);
    return answer_read(ZCDEV_PPTID_VOLTAGE, 0x21, &u16Voltage, take_pending(ZCDEV_PPTID_VOLTAGE));
}

int ZCDEV_iReportCoordinatorVersion(const char *pcVersion)
{
    if (s_u8VersionReport == 0 || !pcVersion) {
        return -1;
    }
    if (s_u8VersionReport == 1) {
        s_u8VersionReport = 0;
    }
    uint32_t u32Id = take_pending(ZCDEV_PPTID_VERSION);
    ZAPI_tsPropertyItem *psItem = NULL;
    if (ZAPI_iPropertyItemCreat(&psItem, 0x42, 0, 0, 0, ZCDEV_PPTID_VERSION, pcVersion) != 0) {
        return -1;
    }
    psItem->u32PacketId = u32Id;
    int iRet = ZAPI_iReport(coordinator_object(), psItem, 0);
    ZAPI_vPropertyItemFree(psItem);
    return iRet;
}

void ZCDEV_vPropertyHandlersInstall(void)
{
    ZAPI_vSetReadHandler(ZAPI_ROUTE_GATEWAY, ZCDEV_iCoorPropertyRead);
    ZAPI_vSetWriteHandler(ZAPI_ROUTE_GATEWAY, ZCDEV_iCoorPropertyWrite);
}
