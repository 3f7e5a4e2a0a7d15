// What a received ZDO message does to the device registry and the join procedure (see
// device_zdo.h).
#include "devices/device_zdo.h"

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

// Read and written by ZDO_vNwkAddrQueryHandle and emptied by ZDO_vQueryTimesClear. It has no lock,
// so it relies on both running on the event-loop thread.
std::map<uint16_t, uint64_t> s_mQueried;  // short address -> time of its last query (monotonic ms)

// Fetches the port table again on each call, so a handler installed later takes effect at once.
// The handlers may be null: callers test the pointer and fall back to the direct function or the
// defaults.
const ZDO_tsPort &port(void)
{
    return *ZDO_psGetPort();
}

// Accepts addresses a joined device can hold. 0x0000 is the coordinator, and the values above
// 0xFFFB are reserved for broadcasts and special meanings.
bool zdo_device_short(uint16_t u16Short)
{
    return u16Short >= 0x0001 && u16Short <= 0xFFFB;
}

// An installed port handler replaces the registry update instead of adding to it. The two
// functions take their arguments in opposite order; integer conversion would let a swapped call
// compile.
void short_id_update(uint64_t u64Ieee, uint16_t u16Short)
{
    if (port().pfnShortIdUpdate) {
        port().pfnShortIdUpdate(u64Ieee, u16Short);
        return;
    }
    ZDEV_vDevShortIdUpdate(u16Short, u64Ieee);
}

// The "delDevices" entry of a deleted device gets the short address it answers from.
void deleted_device_short_update(uint64_t u64Ieee, uint16_t u16Short)
{
    if (!zdo_device_short(u16Short)) {
        return;
    }
    char acMac[24];
    ZDEV_vMacText(u64Ieee, acMac, sizeof(acMac));
    // The entry is edited in place inside the stored list, so it is not freed here and the save at
    // the end writes the change out.
    cJSON *psItem = storage_entry_list_query_string(ZDEV_LIST_DEL_DEVICES, "mac", acMac);
    if (!psItem) {
        return;
    }
    const cJSON *psShort = cJSON_GetObjectItemCaseSensitive(psItem, "shortId");
    // Base 16 accepts the "0x" prefix. A missing or non-text shortId reads as 0, which the range
    // check above keeps from equalling u16Short, so such an entry gets its address written.
    uint16_t u16Old =
        (cJSON_IsString(psShort) && psShort->valuestring) ? (uint16_t)strtoul(psShort->valuestring, NULL, 16) : 0;
    // An unchanged address ends here, which spares a storage save for each repeated announce or
    // response.
    if (u16Old == u16Short) {
        return;
    }
    ZLOG_INFO("update shortid:0x%04x ", u16Short);
    char acShort[8];
    // Must stay the same format that ZDO_vNwkAddrQueryHandle searches for, as entries are found by
    // text: 0x1a2b is stored as "0x1a2b", six characters and the terminator in a field of eight.
    snprintf(acShort, sizeof(acShort), "0x%04x", u16Short);
    cJSON *psNew = cJSON_CreateString(acShort);
    if (!psNew) {
        return;
    }
    // Replacing needs an existing key, so an entry without shortId gets it added instead. Either
    // way the list takes over psNew.
    if (cJSON_GetObjectItemCaseSensitive(psItem, "shortId")) {
        cJSON_ReplaceItemInObjectCaseSensitive(psItem, "shortId", psNew);
    } else {
        cJSON_AddItemToObject(psItem, "shortId", psNew);
    }
    storage_entry_list_save();
}

// Serves both address responses; bNwk changes nothing but the log. The device is looked up by the
// IEEE address in the payload, and the deleted-device list is updated whether or not the registry
// knows it.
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
        // The receive handler has already marked the sender's address as heard. This marks the
        // device named in the payload, by IEEE address, so it does not depend on the short address
        // that has just changed.
        ZCL_tsAddress sAddr = {ZCL_ADDR_MODE_IEEE, u64Ieee};
        ZCL_vPortDeviceStatusUpdate(sAddr);
        // This model key also gets a heartbeat report. The port handler takes the IEEE address,
        // while the default takes the registry entry.
        if (psDev->u32ModelKey == 2) {
            if (port().pfnHeartbeatReport) {
                port().pfnHeartbeatReport(u64Ieee);
            } else {
                ZDO_sPortDefaults.pfnHeartbeatReport(psEntry);
            }
        }
    }
    deleted_device_short_update(u64Ieee, u16Short);
}

// Takes one of three paths: a set key flag starts the join procedure, a fast-join listing
// refreshes that list, and anything else is treated as a known device announcing itself. The key
// flag is tested first, so it wins over a fast-join listing.
void announce(const ZDO_tsZdoCmd *c)
{
    const auto &a = c->uPayload.sAnnounce;
    int iFast = ZDEV_iDevFastJoinInfoFind(a.u64IeeeAddr);
    ZLOG_INFO("u8KeyFlag:%d, fastjoindev:%d u64MacAddr:0x%llx", a.u8KeyFlag, iFast, (unsigned long long)a.u64IeeeAddr);
    if (a.u8KeyFlag) {
        if (port().pfnJoinAnnounce) {
            port().pfnJoinAnnounce(a.u16ShortAddr, a.u64IeeeAddr, a.u8MacCapability, 1);
        } else {
            ZNWKS_iJoinAnnounce(a.u16ShortAddr, a.u64IeeeAddr, a.u8MacCapability, 1);
        }
    } else if (iFast == 1) {  // listed for a fast join (0 not listed, -1 no readable list)
        ZDEV_iDevFastJoinInfoUpdata(a.u64IeeeAddr, a.u16ShortAddr);
    } else {
        // Also reached when the fast-join list could not be read (-1), so such an announce still
        // updates the address. Only this path looks at the deleted-device list.
        if (port().pfnAnnounceUpdate) {
            port().pfnAnnounceUpdate(a.u16ShortAddr, a.u64IeeeAddr);
        } else {
            ZDEV_vAnnounceUpdata(a.u16ShortAddr, a.u64IeeeAddr);
        }
        deleted_device_short_update(a.u64IeeeAddr, a.u16ShortAddr);
    }
    // Runs after all three paths and has no default: without a handler the step is skipped.
    if (port().pfnOtaBlockReset) {
        port().pfnOtaBlockReset(a.u16ShortAddr);
    }
}

// The descriptor and bind responses go to the join procedure.
void join_response(const ZDO_tsZdoCmd *c)
{
    // The handler gets the whole command, whereas the direct calls below unpack it. c->psAddress
    // must not be null; the receive handler points it at its own copy.
    if (port().pfnJoinResponse) {
        port().pfnJoinResponse(c);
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
        ZNWKS_vSimpleDescriptorRsp(sAddr, d.u8Endpoint, d.u8Version, d.u16ProfileId, d.u16DeviceId, d.u8InClusterCount,
                                   d.pu16InClusters, d.u8OutClusterCount, d.pu16OutClusters);
        break;
    }
    case ZDO_BIND_RSP:
        // Passes on just the status. The endpoints and cluster filled in by the receive handler
        // are seen by a port handler alone.
        ZNWKS_vClusterBindRsp(sAddr, c->uPayload.sBindRsp.u8Status);
        break;
    default:
        break;
    }
}

}  // namespace

void ZDO_vPortDeviceLeave(uint64_t u64Ieee)
{
    // The fallback wraps the IEEE address in a ZCL_tsAddress, so the leaving device need not have
    // a known short address.
    if (port().pfnDeviceLeave) {
        port().pfnDeviceLeave(u64Ieee);
    } else {
        ZNWKS_iDeviceLeaveHandle({ZCL_ADDR_MODE_IEEE, u64Ieee});
    }
}

// ---------------------------------------------------------------------------------------------
// Receive

int ZDO_vRecvMessageHandle(const ZDO_tsZdoCmd *psCmd)
{
    // A missing message or address is the one case that returns -1; unknown codes and dropped bind
    // responses still return 0.
    if (!psCmd || !psCmd->psAddress) {
        return -1;
    }
    // Works on copies because the bind case below writes into the payload while the caller's
    // message must stay unchanged. The copy is shallow: lists such as the active endpoints still
    // belong to the caller.
    ZDO_tsZdoAddr sAddr = *psCmd->psAddress;
    ZDO_tsZdoCmd c = *psCmd;
    c.psAddress = &sAddr;
    int iShort = ZDEV_u16GetShortIdByAddr(sAddr.sAddress);
    // Finds the request this message answers by short address, sequence number and ZDO type. A
    // sender without a known short address (negative result) is looked up under 0xFFFF. Announces
    // and other unrequested messages may have no record.
    ZWLH_tsPacketRecord *psRecord =
        ZWLH_psZclWirelessPacketFind((uint16_t)(iShort < 0 ? 0xFFFF : iShort), sAddr.u8Seq, ZWLH_TYPE_ZDO);
    if (psRecord) {
        ZLOG_INFO("zdo u8ZDOSeqnumber:0x%x package!", sAddr.u8Seq);
    }
    // Done before the dispatch, so a message with an unhandled code still counts as a sign of
    // life.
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
        // A ZDO bind response carries a status but not what was bound, so the endpoints and
        // cluster are taken from the recorded request. Without that record the response cannot be
        // assigned and is dropped.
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
            if (port().pfnCoordinatorResponse) {
                port().pfnCoordinatorResponse(&c);
            } else {
                ZDO_sPortDefaults.pfnCoordinatorResponse(&c);
            }
        }
        break;
    }
    // Must come after the switch, since the bind case reads the sent command through the record.
    if (psRecord) {
        ZWLH_vZclWirelessPacketRemove(psRecord);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Unknown short addresses

int ZDO_vNwkAddrQueryHandle(uint16_t u16ShortId)
{
    // An address that is joining or already registered needs no query. The tests stop at the first
    // hit.
    if (ZNWKS_psJoinDeviceShortIdFromList({ZCL_ADDR_MODE_SHORT, u16ShortId}) >= 0 ||
        ZCL_iPortDeviceJoining(u16ShortId) || ZDEV_psDeviceListFindByShortId(u16ShortId)) {
        return 0;
    }
    char acShort[8];
    snprintf(acShort, sizeof(acShort), "0x%04x", u16ShortId);
    if (storage_entry_list_query_string(ZDEV_LIST_DEL_DEVICES, "shortId", acShort)) {
        return 0;  // messages of deleted devices are not queried
    }
    // A child-table hit gives the short address to the device with that MAC at once, but does not
    // end the call: the query below still follows.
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
    // The stored time is not refreshed here, so a device that keeps sending is queried again once
    // the window has passed since the last real query.
    if (it != s_mQueried.end() && u64Now - it->second < ZDO_UNKNOWN_QUERY_WINDOW_MS) {
        return 1;
    }
    // Entries of addresses quiet for a window go, so the map stays small.
    for (auto e = s_mQueried.begin(); e != s_mQueried.end();) {
        // erase returns the next iterator, which is why the loop header has no increment. An
        // expired entry of this same address goes too and is set again below.
        e = (u64Now - e->second >= ZDO_UNKNOWN_QUERY_WINDOW_MS) ? s_mQueried.erase(e) : std::next(e);
    }
    s_mQueried[u16ShortId] = u64Now;
    ZLOG_INFO("query device shortid:0x%04x ", u16ShortId);
    // Two requests are made for the same short address, one with 0x0000 (the coordinator) and one
    // with 0xFFFF (broadcast). An answer comes back as ZDO_IEEE_ADDR_RSP and is handled in
    // address_response.
    ZDO_vIeeeAddrRequest(0x0000, u16ShortId, 0, 0);
    ZDO_vIeeeAddrRequest(0xFFFF, u16ShortId, 0, 0);
    return 1;
}

// After this the next message from an unknown address triggers a query at once, whatever was sent
// before.
void ZDO_vQueryTimesClear(void)
{
    s_mQueried.clear();
}
