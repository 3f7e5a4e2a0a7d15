// ZDO layer (see zdo.h).
#include "zdo/zdo.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>

#include "devices/device.h"
#include "devices/device_file.h"
#include "devices/device_join.h"
#include "devices/device_status.h"
#include "storage.h"
#include "zcl/packet_record.h"
#include "zcl/zcl_port.h"
#include "zlog.h"
#include "ztimer.h"

namespace {

ZDO_tsPort s_sPort;
std::map<uint16_t, uint64_t> s_mQueried;  // short address -> time of its last query (monotonic ms)

bool device_short(uint16_t u16Short)
{
    return u16Short >= 0x0001 && u16Short <= 0xFFFB;
}

void send_now(const ZDO_tsZdoCmd *psCmd)
{
    ZCL_iPortSendZdo(psCmd);
}

void short_id_update(uint64_t u64Ieee, uint16_t u16Short)
{
    if (s_sPort.pfnShortIdUpdate) {
        s_sPort.pfnShortIdUpdate(u64Ieee, u16Short);
        return;
    }
    ZDEV_vDevShortIdUpdate(u16Short, u64Ieee);
}

// The "delDevices" entry of a deleted device gets the short address it answers from.
void deleted_device_short_update(uint64_t u64Ieee, uint16_t u16Short)
{
    if (!device_short(u16Short)) {
        return;
    }
    char acMac[24];
    ZDEV_vMacText(u64Ieee, acMac, sizeof(acMac));
    cJSON *psItem = storage_entry_list_query_string(ZDEV_LIST_DEL_DEVICES, "mac", acMac);
    if (!psItem) {
        return;
    }
    const cJSON *psShort = cJSON_GetObjectItemCaseSensitive(psItem, "shortId");
    uint16_t u16Old = (cJSON_IsString(psShort) && psShort->valuestring)
                          ? (uint16_t)strtoul(psShort->valuestring, NULL, 16)
                          : 0;
    if (u16Old == u16Short) {
        return;
    }
    ZLOG_INFO("update shortid:0x%04x ", u16Short);
    char acShort[8];
    snprintf(acShort, sizeof(acShort), "0x%04x", u16Short);
    cJSON *psNew = cJSON_CreateString(acShort);
    if (!psNew) {
        return;
    }
    if (cJSON_GetObjectItemCaseSensitive(psItem, "shortId")) {
        cJSON_ReplaceItemInObjectCaseSensitive(psItem, "shortId", psNew);
    } else {
        cJSON_AddItemToObject(psItem, "shortId", psNew);
    }
    storage_entry_list_save();
}

void address_response(const ZDO_tsZdoCmd *c, bool bNwk)
{
    uint16_t u16Short = c->uPayload.sAddrReq.u16ShortAddr;
    uint64_t u64Ieee = c->uPayload.sAddrReq.u64IeeeAddr;
    if (bNwk) {
        ZLOG_DEBUG("network address response");
    }
    ZDEV_tsDevListItem *psEntry = ZDEV_psDeviceListFindByMac(u64Ieee);
    if (psEntry && psEntry->psDevObject) {
        ZDEV_tsDevObject *psDev = psEntry->psDevObject;
        ZLOG_INFO("%d device mac:0x%016llx, shortid:0x%04x cfg_shortid:0x%04x", 0, (unsigned long long)u64Ieee,
                  u16Short, psDev->u16ShortId);
        short_id_update(u64Ieee, u16Short);
        ZLOG_INFO("model key:%d", (int)psDev->u32ModelKey);
        ZCL_tsAddress sAddr = {ZCL_ADDR_MODE_IEEE, u64Ieee};
        ZCL_vPortDeviceStatusUpdate(sAddr);
        if (psDev->u32ModelKey == 2) {
            if (s_sPort.pfnHeartbeatReport) {
                s_sPort.pfnHeartbeatReport(u64Ieee);
            } else {
                ZDO_sPortDefaults.pfnHeartbeatReport(psEntry);
            }
        }
    }
    deleted_device_short_update(u64Ieee, u16Short);
}

void announce(const ZDO_tsZdoCmd *c)
{
    const auto &a = c->uPayload.sAnnounce;
    int iFast = ZDEV_iDevFastJoinInfoFind(a.u64IeeeAddr);
    ZLOG_INFO("u8KeyFlag:%d, fastjoindev:%d u64MacAddr:0x%llx", a.u8KeyFlag, iFast,
              (unsigned long long)a.u64IeeeAddr);
    if (a.u8KeyFlag) {
        if (s_sPort.pfnJoinAnnounce) {
            s_sPort.pfnJoinAnnounce(a.u16ShortAddr, a.u64IeeeAddr, a.u8MacCapability, 1);
        } else {
            ZNWKS_iJoinAnnounce(a.u16ShortAddr, a.u64IeeeAddr, a.u8MacCapability, 1);
        }
    } else if (iFast == 0) {
        ZDEV_iDevFastJoinInfoUpdata(a.u64IeeeAddr, a.u16ShortAddr);
    } else {
        if (s_sPort.pfnAnnounceUpdate) {
            s_sPort.pfnAnnounceUpdate(a.u16ShortAddr, a.u64IeeeAddr);
        } else {
            ZDEV_vAnnounceUpdata(a.u16ShortAddr, a.u64IeeeAddr);
        }
        deleted_device_short_update(a.u64IeeeAddr, a.u16ShortAddr);
    }
    if (s_sPort.pfnOtaBlockReset) {
        s_sPort.pfnOtaBlockReset(a.u16ShortAddr);
    }
}

// The descriptor and bind responses go to the join procedure.
void join_response(const ZDO_tsZdoCmd *c)
{
    if (s_sPort.pfnJoinResponse) {
        s_sPort.pfnJoinResponse(c);
        return;
    }
    ZCL_tsAddress sAddr = c->psAddress->sAddress;
    switch (c->u16Code) {
    case ZDO_NODE_DESC_RSP:
        ZNWKS_vNodeDescriptorRsp(sAddr, c->uPayload.sNodeDescRsp.u16ManufacturerCode,
                                 c->uPayload.sNodeDescRsp.u16ServerMask);
        break;
    case ZDO_ACTIVE_EP_RSP:
        ZNWKS_vActiveEndPointRsp(sAddr, c->uPayload.sActiveEpRsp.u8Count, c->uPayload.sActiveEpRsp.pu8Endpoints);
        break;
    case ZDO_SIMPLE_DESC_RSP: {
        const auto &d = c->uPayload.sSimpleDescRsp;
        ZNWKS_vSimpleDescriptorRsp(sAddr, d.u8Endpoint, d.u8Version, d.u16ProfileId, d.u16DeviceId,
                                   d.u8InClusterCount, d.pu16InClusters, d.u8OutClusterCount, d.pu16OutClusters);
        break;
    }
    case ZDO_BIND_RSP:
        ZNWKS_vClusterBindRsp(sAddr, c->uPayload.sBindRsp.u8Status);
        break;
    default:
        break;
    }
}

}  // namespace

void ZDO_vSetPort(const ZDO_tsPort *psPort)
{
    if (psPort) {
        s_sPort = *psPort;
    } else {
        memset(&s_sPort, 0, sizeof(s_sPort));
    }
}

void ZDO_vPortDeviceLeave(uint64_t u64Ieee)
{
    if (s_sPort.pfnDeviceLeave) {
        s_sPort.pfnDeviceLeave(u64Ieee);
    } else {
        ZNWKS_iDeviceLeaveHandle({ZCL_ADDR_MODE_IEEE, u64Ieee});
    }
}

// ---------------------------------------------------------------------------------------------
// Send

int ZDO_iSendMessage(const ZDO_tsZdoCmd *psCmd)
{
    if (!psCmd || !psCmd->psAddress) {
        return -1;
    }
    // The senders are synchronous and the packet records keep their own copy, so the caller's
    // record and what it points to serve as they are.
    ZDO_tsZdoAddr sAddr = *psCmd->psAddress;
    ZDO_tsZdoCmd sCmd = *psCmd;
    sCmd.psAddress = &sAddr;
    ZWLH_iInsertZdoCmd(&sCmd);
    send_now(&sCmd);
    return 0;
}

static void send_to(uint16_t u16Short, ZDO_tsZdoCmd *psCmd)
{
    ZDO_tsZdoAddr sAddr = {0, 0, {ZCL_ADDR_MODE_SHORT, u16Short}};
    psCmd->psAddress = &sAddr;
    ZDO_iSendMessage(psCmd);
}

void ZDO_vIeeeAddrRequest(uint16_t u16DstShort, uint16_t u16ShortOfInterest, uint8_t u8RequestType,
                          uint8_t u8StartIndex)
{
    ZLOG_INFO("req:0x%04x, int:0x%04x, type:%d, index:%d", u16DstShort, u16ShortOfInterest, u8RequestType,
              u8StartIndex);
    ZDO_tsZdoCmd sCmd;
    memset(&sCmd, 0, sizeof(sCmd));
    sCmd.u16Code = ZDO_IEEE_ADDR_REQ;
    sCmd.uPayload.sAddrReq.u16ShortAddr = u16ShortOfInterest;
    sCmd.uPayload.sAddrReq.u8RequestType = u8RequestType;
    sCmd.uPayload.sAddrReq.u8StartIndex = u8StartIndex;
    send_to(u16DstShort, &sCmd);
}

void ZDO_vNodeDescriptorRequest(uint16_t u16Short)
{
    ZDO_tsZdoCmd sCmd;
    memset(&sCmd, 0, sizeof(sCmd));
    sCmd.u16Code = ZDO_NODE_DESC_REQ;
    sCmd.uPayload.sNodeDescReq.u16ShortAddr = u16Short;
    send_to(u16Short, &sCmd);
}

void ZDO_vActiveEndPointRequest(uint16_t u16Short)
{
    ZDO_tsZdoCmd sCmd;
    memset(&sCmd, 0, sizeof(sCmd));
    sCmd.u16Code = ZDO_ACTIVE_EP_REQ;
    sCmd.uPayload.sNodeDescReq.u16ShortAddr = u16Short;
    send_to(u16Short, &sCmd);
}

void ZDO_vSimpleDescriptorRequest(uint16_t u16Short, uint8_t u8Endpoint)
{
    ZDO_tsZdoCmd sCmd;
    memset(&sCmd, 0, sizeof(sCmd));
    sCmd.u16Code = ZDO_SIMPLE_DESC_REQ;
    sCmd.uPayload.sSimpleDescReq.u8Endpoint = u8Endpoint;
    sCmd.uPayload.sSimpleDescReq.u16ShortAddr = u16Short;
    send_to(u16Short, &sCmd);
}

void ZDO_vBindRequest(ZCL_tsAddress sDevice, uint64_t u64SrcIeee, uint8_t u8SrcEndpoint, uint16_t u16ClusterId,
                      ZCL_tsAddress sDst, uint8_t u8DstEndpoint)
{
    ZLOG_DEBUG("ep.%d: %d, 0x%04x", 0, u8SrcEndpoint, u16ClusterId);
    ZDO_tsZdoCmd sCmd;
    memset(&sCmd, 0, sizeof(sCmd));
    sCmd.u16Code = ZDO_BIND_REQ;
    sCmd.uPayload.sBind.u64SrcIeee = u64SrcIeee;
    sCmd.uPayload.sBind.u8SrcEndpoint = u8SrcEndpoint;
    sCmd.uPayload.sBind.u16ClusterId = u16ClusterId;
    sCmd.uPayload.sBind.sDstAddress = sDst;
    sCmd.uPayload.sBind.u8DstEndpoint = u8DstEndpoint;
    ZDO_tsZdoAddr sAddr = {0, 0, sDevice};
    sCmd.psAddress = &sAddr;
    ZDO_iSendMessage(&sCmd);
}

void ZDO_vManagementLeaveRequest(uint16_t u16Short, uint64_t u64Ieee, uint8_t u8RemoveChildren, uint8_t u8Rejoin)
{
    ZDO_tsZdoCmd sCmd;
    memset(&sCmd, 0, sizeof(sCmd));
    sCmd.u16Code = ZDO_MGMT_LEAVE_REQ;
    sCmd.uPayload.sLeave.u8RemoveChildren = u8RemoveChildren;
    sCmd.uPayload.sLeave.u8Rejoin = u8Rejoin;
    sCmd.uPayload.sLeave.u64IeeeAddr = u64Ieee;
    send_to(u16Short, &sCmd);
}

// ---------------------------------------------------------------------------------------------
// Receive

int ZDO_vRecvMessageHandle(const ZDO_tsZdoCmd *psCmd)
{
    if (!psCmd || !psCmd->psAddress) {
        return -1;
    }
    ZDO_tsZdoAddr sAddr = *psCmd->psAddress;
    ZDO_tsZdoCmd c = *psCmd;
    c.psAddress = &sAddr;
    int iShort = ZDEV_u16GetShortIdByAddr(sAddr.sAddress);
    ZWLH_tsPacketRecord *psRecord =
        ZWLH_psZclWirelessPacketFind((uint16_t)(iShort < 0 ? 0xFFFF : iShort), sAddr.u8Seq, ZWLH_TYPE_ZDO);
    if (psRecord) {
        ZLOG_INFO("zdo u8ZDOSeqnumber:0x%x package!", sAddr.u8Seq);
    }
    ZCL_vPortDeviceStatusUpdate(sAddr.sAddress);
    switch (c.u16Code) {
    case ZDO_NWK_ADDR_RSP:
        address_response(&c, true);
        break;
    case ZDO_IEEE_ADDR_RSP:
        address_response(&c, false);
        break;
    case ZDO_DEVICE_ANNOUNCE:
        announce(&c);
        break;
    case ZDO_NODE_DESC_RSP:
    case ZDO_SIMPLE_DESC_RSP:
    case ZDO_ACTIVE_EP_RSP:
        join_response(&c);
        break;
    case ZDO_BIND_RSP:
        if (psRecord) {
            const ZDO_tsZdoCmd *psSent = (const ZDO_tsZdoCmd *)psRecord->pvCmd;
            c.uPayload.sBindRsp.u8SrcEndpoint = psSent->uPayload.sBind.u8SrcEndpoint;
            c.uPayload.sBindRsp.u8DstEndpoint = psSent->uPayload.sBind.u8DstEndpoint;
            c.uPayload.sBindRsp.u16ClusterId = psSent->uPayload.sBind.u16ClusterId;
            join_response(&c);
        }
        break;
    default:
        if (c.u16Code >= 0xFF0A && c.u16Code <= 0xFF18) {
            if (s_sPort.pfnCoordinatorResponse) {
                s_sPort.pfnCoordinatorResponse(&c);
            } else {
                ZDO_sPortDefaults.pfnCoordinatorResponse(&c);
            }
        }
        break;
    }
    if (psRecord) {
        ZWLH_vZclWirelessPacketRemove(psRecord);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Unknown short addresses

int ZDO_vNwkAddrQueryHandle(uint16_t u16ShortId)
{
    if (ZNWKS_psJoinDeviceShortIdFromList({ZCL_ADDR_MODE_SHORT, u16ShortId}) >= 0 ||
        ZCL_iPortDeviceJoining(u16ShortId) || ZDEV_psDeviceListFindByShortId(u16ShortId)) {
        return 0;
    }
    char acShort[8];
    snprintf(acShort, sizeof(acShort), "0x%04x", u16ShortId);
    if (storage_entry_list_query_string(ZDEV_LIST_DEL_DEVICES, "shortId", acShort)) {
        return 0;  // messages of deleted devices are not queried
    }
    const cJSON *psChild = storage_entry_list_query_string("childTables", "shortId", acShort);
    if (psChild) {
        const cJSON *psMac = cJSON_GetObjectItemCaseSensitive(psChild, "mac");
        if (cJSON_IsString(psMac) && psMac->valuestring) {
            uint64_t u64Mac = strtoull(psMac->valuestring, NULL, 16);
            short_id_update(u64Mac, u16ShortId);
            ZLOG_INFO("update shortid:0x%04x u64MacAddr:0x%llx", u16ShortId, (unsigned long long)u64Mac);
        }
    }
    // One query per window and short address.
    uint64_t u64Now = ZTIMER_u64Now();
    auto it = s_mQueried.find(u16ShortId);
    if (it != s_mQueried.end() && u64Now - it->second < ZDO_UNKNOWN_QUERY_WINDOW_MS) {
        return 1;
    }
    // Entries of addresses quiet for a window go, so the map stays small.
    for (auto e = s_mQueried.begin(); e != s_mQueried.end();) {
        e = (u64Now - e->second >= ZDO_UNKNOWN_QUERY_WINDOW_MS) ? s_mQueried.erase(e) : std::next(e);
    }
    s_mQueried[u16ShortId] = u64Now;
    ZLOG_INFO("query device shortid:0x%04x ", u16ShortId);
    ZDO_vIeeeAddrRequest(0x0000, u16ShortId, 0, 0);
    ZDO_vIeeeAddrRequest(0xFFFF, u16ShortId, 0, 0);
    return 1;
}

void ZDO_vQueryTimesClear(void)
{
    s_mQueried.clear();
}
