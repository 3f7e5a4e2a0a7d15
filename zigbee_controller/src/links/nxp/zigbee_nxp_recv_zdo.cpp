// Received NXP messages for the ZDO layer (see zigbee_nxp_recv.h).
#include "links/nxp/zigbee_nxp_recv.h"

#include <string.h>

#include "links/nxp/zigbee_nxp.h"
#include "devices/device_zdo.h"
#include "zdo/zdo.h"
#include "zlog.h"

namespace {

// The address block lives on this function's stack and the command only points at it, so it is
// valid just while ZDO_vRecvMessageHandle runs. Whatever the handler keeps beyond the call has to
// be copied, and psCmd->psAddress must not be used after the return.
void zdo_deliver(ZDO_tsZdoCmd *psCmd, uint8_t u8Seq, ZCL_tsAddress sAddr)
{
    ZDO_tsZdoAddr sZdoAddr = {u8Seq, 0, sAddr};
    psCmd->psAddress = &sZdoAddr;
    ZDO_vRecvMessageHandle(psCmd);
}

ZCL_tsAddress zdo_short_addr(uint16_t u16Short)
{
    return {ZCL_ADDR_MODE_SHORT, u16Short};
}

// __LINE__ expands to this helper's own line whichever parser calls it, so the frame type and the
// reason are what tell the callers apart in the log.
void dropped(uint16_t u16Type, const char *pcWhy)
{
    log_output(ZLOG_LEVEL_ERROR, "[%s]: %d frame 0x%04x dropped: %s", "ZNXP_iDataParse", __LINE__, u16Type, pcWhy);
}

}  // namespace

// short (2), IEEE (8), MAC capability (1), rejoin information (1)
void ZNXP_vRecvDeviceAnnounce(ZBUF_tsReader &r)
{
    ZDO_tsZdoCmd c;
    // Zeroing the whole command first means that payload fields a parser does not fill read as 0
    // or NULL in the handler.
    memset(&c, 0, sizeof(c));
    c.u16Code = ZDO_DEVICE_ANNOUNCE;
    c.uPayload.sAnnounce.u16ShortAddr = r.be16();
    c.uPayload.sAnnounce.u64IeeeAddr = r.be64();
    c.uPayload.sAnnounce.u8MacCapability = r.u8();
    c.uPayload.sAnnounce.u8KeyFlag = r.u8();
    // The announcement carries no sequence number, so 0 is passed in its place.
    zdo_deliver(&c, 0, zdo_short_addr(c.uPayload.sAnnounce.u16ShortAddr));
}

// sequence (1), status (1), short (2)
void ZNXP_vRecvBindRsp(ZBUF_tsReader &r)
{
    ZDO_tsZdoCmd c;
    memset(&c, 0, sizeof(c));
    c.u16Code = ZDO_BIND_RSP;
    uint8_t u8Seq = r.u8();
    // A failed bind is delivered too, with its status in the payload; the descriptor parsers below
    // drop a failing answer instead.
    c.uPayload.sBindRsp.u8Status = r.u8();
    uint16_t u16Short = r.be16();
    zdo_deliver(&c, u8Seq, zdo_short_addr(u16Short));
}

// sequence (1), status (1), IEEE (8), short (2)
static void address_rsp(ZBUF_tsReader &r, uint16_t u16Code, bool bStatusMatters)
{
    uint8_t u8Seq = r.u8();
    uint8_t u8Status = r.u8();
    // With bStatusMatters a failing answer stops here and is logged. Without it the answer is
    // delivered whatever its status, and the status itself is not copied into the command.
    if (bStatusMatters && u8Status != 0) {
        log_output(ZLOG_LEVEL_ERROR, "[%s]: %d [COOR] get device mac error! status:%d", "ZNXP_iDataParse", __LINE__,
                   u8Status);
        return;
    }
    ZDO_tsZdoCmd c;
    memset(&c, 0, sizeof(c));
    c.u16Code = u16Code;
    c.uPayload.sAddrReq.u64IeeeAddr = r.be64();
    c.uPayload.sAddrReq.u16ShortAddr = r.be16();
    // The sender is given by its IEEE address here, while the other parsers in this group use the
    // short address.
    zdo_deliver(&c, u8Seq, {ZCL_ADDR_MODE_IEEE, c.uPayload.sAddrReq.u64IeeeAddr});
}

void ZNXP_vRecvNwkAddrRsp(ZBUF_tsReader &r)
{
    address_rsp(r, ZDO_NWK_ADDR_RSP, false);
}

void ZNXP_vRecvIeeeAddrRsp(ZBUF_tsReader &r)
{
    address_rsp(r, ZDO_IEEE_ADDR_RSP, true);
}

// sequence, status, short (2), manufacturer code (2), maximum receive size (2), maximum transmit
// size (2), server mask (2), descriptor capability, MAC flags, maximum buffer size, bit fields (2)
void ZNXP_vRecvNodeDescRsp(ZBUF_tsReader &r)
{
    uint8_t u8Seq = r.u8();
    // The status is consumed even when it is 0, which leaves the reader at the short address. A
    // failing answer ends silently, without a log line or a delivery.
    if (r.u8() != 0) {
        return;
    }
    ZDO_tsZdoCmd c;
    memset(&c, 0, sizeof(c));
    c.u16Code = ZDO_NODE_DESC_RSP;
    auto &d = c.uPayload.sNodeDescRsp;
    d.u16ShortAddr = r.be16();
    d.u16ManufacturerCode = r.be16();
    d.u16MaxRxSize = r.be16();
    d.u16MaxTxSize = r.be16();
    d.u16ServerMask = r.be16();
    d.u8DescriptorCapability = r.u8();
    d.u8MacFlags = r.u8();
    d.u8MaxBufferSize = r.u8();
    // The mask clears bits 2, 7 and 10 and keeps the rest: 0xFFFF becomes 0xFB7B, and 0x0484
    // becomes 0.
    d.u16BitFields = (uint16_t)(r.be16() & 0xFB7B);
    zdo_deliver(&c, u8Seq, zdo_short_addr(d.u16ShortAddr));
}

// sequence, status, short (2), length, endpoint, profile (2), device id (2), version, input
// cluster count, that many clusters (2 each), output cluster count, that many clusters (2 each)
void ZNXP_vRecvSimpleDescRsp(ZBUF_tsReader &r)
{
    uint8_t u8Seq = r.u8();
    if (r.u8() != 0) {
        return;
    }
    ZDO_tsZdoCmd c;
    memset(&c, 0, sizeof(c));
    c.u16Code = ZDO_SIMPLE_DESC_RSP;
    auto &d = c.uPayload.sSimpleDescRsp;
    d.u16ShortAddr = r.be16();
    // The descriptor's length byte is not used; the two cluster counts below decide how much is
    // read.
    r.skip(1);
    d.u8Endpoint = r.u8();
    d.u16ProfileId = r.be16();
    d.u16DeviceId = r.be16();
    d.u8Version = r.u8();
    // Inputs then outputs in one array: at most 255 of each.
    uint16_t au16Clusters[2 * 255];
    d.u8InClusterCount = r.u8();
    for (unsigned i = 0; i < d.u8InClusterCount; i++) {
        au16Clusters[i] = r.be16();
    }
    d.u8OutClusterCount = r.u8();
    for (unsigned i = 0; i < d.u8OutClusterCount; i++) {
        // Outputs follow directly after the inputs: with 3 inputs and 2 outputs they land at
        // indexes 3 and 4.
        au16Clusters[d.u8InClusterCount + i] = r.be16();
    }
    // The loops run to their full counts even on a short frame, so this check has to stay between
    // them and the delivery.
    if (!r.ok()) {
        dropped(ZNXP_MSG_SIMPLE_DESC_RSP, "cluster counts beyond the frame");
        return;
    }
    // Both lists point into the local array and end with this call. With no inputs the two
    // pointers are equal, so the counts must be used to tell the lists apart.
    d.pu16InClusters = au16Clusters;
    d.pu16OutClusters = au16Clusters + d.u8InClusterCount;
    zdo_deliver(&c, u8Seq, zdo_short_addr(d.u16ShortAddr));
}

// sequence, status, short (2), count, endpoints (1 each)
void ZNXP_vRecvActiveEpRsp(ZBUF_tsReader &r)
{
    uint8_t u8Seq = r.u8();
    if (r.u8() != 0) {
        return;
    }
    ZDO_tsZdoCmd c;
    memset(&c, 0, sizeof(c));
    c.u16Code = ZDO_ACTIVE_EP_RSP;
    auto &d = c.uPayload.sActiveEpRsp;
    d.u16ShortAddr = r.be16();
    d.u8Count = r.u8();
    uint8_t au8Endpoints[255];
    // An 8-bit count cannot exceed the 255-byte buffer, so a failure here means that the frame is
    // too short.
    if (!r.bytes(au8Endpoints, sizeof(au8Endpoints), d.u8Count)) {
        dropped(ZNXP_MSG_ACTIVE_EP_RSP, "endpoint count beyond the frame");
        return;
    }
    // An empty list is still delivered, as count 0 with a NULL pointer.
    d.pu8Endpoints = d.u8Count ? au8Endpoints : NULL;
    zdo_deliver(&c, u8Seq, zdo_short_addr(d.u16ShortAddr));
}
