// The Groups cluster row, senders and the coordinator's group response messages (see
// group_cluster.h).
#include "group/group_cluster.h"

#include <stdio.h>
#include <string.h>

#include "devices/device.h"
#include "group/group_records.h"
#include "tool/byte_buffer.h"
#include "tool/utility.h"
#include "zlog.h"

namespace {

// Builds and queues one Groups command. u16Field travels in the payload, while u32KeyValue goes
// just into the command key: adding group 5 formats "0-5", whose hash becomes the key. Both
// structures are zeroed first, so header and payload fields not set here are 0.
int group_send(ZCL_tsAddress sAddr, uint8_t u8EndPoint, uint32_t u32Cmd, uint16_t u16Field, uint32_t u32KeyValue)
{
    log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d start \n", __func__, __LINE__);
    ZCL_tsZclHeader h;
    memset(&h, 0, sizeof h);
    h.sAddress = sAddr;
    h.u8SrcEndpoint = 1;
    h.u8DstEndpoint = u8EndPoint;
    h.u16ClusterId = ZCL_CLUSTER_GROUPS;
    char key[32];
    snprintf(key, sizeof key, "%u-%u", (unsigned)u32Cmd, (unsigned)u32KeyValue);
    UTLT_iNameHashGet(key, h.acCommandKey);
    ZCL_tuClusterPayload p;
    memset(&p, 0, sizeof p);
    p.sGroup.u32CmdId = u32Cmd;
    p.sGroup.u16GroupId = u16Field;
    return ZCL_iInsertSendClusterCmd(&h, &p);
}

}  // namespace

// Returns null for any attribute id, so the table row offers no attribute descriptions.
const ZCL_tsAttributeDataInfo *ZclGroup_psAttributeDataInfoFind(uint16_t) { return nullptr; }

void ZclGroup_vClusterCmd(const ZCL_tsZclHeader *psHeader, ZCL_tuClusterPayload *puPayload)
{
    // A default response has no group response payload, so reading sGroupRsp from the union would
    // give meaningless values.
    if (psHeader == nullptr || puPayload == nullptr || psHeader->u8FrameKind == ZCL_FRAME_KIND_DEFAULT_RSP) return;
    const auto &r = puPayload->sGroupRsp;
    ZLOG_INFO("[GROUP] groupid:%04x, seq:%02x ep:%d", r.u16GroupId, psHeader->u8Seq, psHeader->u8SrcEndpoint);
    switch (r.u32CmdId) {
    case ZCLGROUP_CMD_ADD:
    case ZCLGROUP_CMD_REMOVE: {
        // The pending requests are matched by short address, but the header may address the device
        // in another mode. The registry entry supplies the short address; without it no request
        // can be matched.
        ZDEV_tsDevListItem *dev = ZDEV_psDeviceListFindByAddr(psHeader->sAddress);
        if (dev == nullptr || dev->psDevObject == nullptr) {
            log_output(ZLOG_LEVEL_WARN, "[%s]: %d group response of an unknown device: dropped\n", __func__, __LINE__);
            return;
        }
        auto recv = r.u32CmdId == ZCLGROUP_CMD_ADD ? recvAddResp_Group : recvRemoveResp_Group;
        // The device sent this frame, so its source endpoint is the endpoint the request was
        // recorded for.
        recv(r.u16GroupId, psHeader->u8Seq, psHeader->u8SrcEndpoint, dev->psDevObject->u16ShortId, r.u8Status);
        break;
    }
    // Nothing is answered here. Pending view requests are completed from the coordinator's 0x8061
    // message in ZclGroup_iNxpMessage.
    case ZCLGROUP_CMD_VIEW:
        break;
    default:
        log_output(ZLOG_LEVEL_INFO, "[%s]: %d not supported\n", __func__, __LINE__);
        break;
    }
}

int ZclGroupCtrl_vClusterCmdAdd(ZCL_tsAddress sAddr, uint8_t u8EndPoint, uint16_t u16GroupId)
{
    return group_send(sAddr, u8EndPoint, ZCLGROUP_CMD_ADD, u16GroupId, u16GroupId);
}

int ZclGroupCtrl_vClusterCmdView(ZCL_tsAddress sAddr, uint8_t u8EndPoint, uint16_t u16GroupId)
{
    return group_send(sAddr, u8EndPoint, ZCLGROUP_CMD_VIEW, u16GroupId, u16GroupId);
}

int ZclGroupCtrl_vClusterCmdGetMembership(ZCL_tsAddress sAddr, uint8_t u8EndPoint)
{
    // There is no group to key on, so the low 16 bits of the address are used: short address
    // 0x1a2b gives the key text "2-6699".
    return group_send(sAddr, u8EndPoint, ZCLGROUP_CMD_MEMBERSHIP, 0, (uint32_t)(sAddr.u64Value & 0xFFFF));
}

int ZclGroupCtrl_vClusterCmdRemove(ZCL_tsAddress sAddr, uint8_t u8EndPoint, uint16_t u16GroupId)
{
    return group_send(sAddr, u8EndPoint, ZCLGROUP_CMD_REMOVE, u16GroupId, u16GroupId);
}

int ZclGroup_iNxpMessage(uint16_t u16MsgType, const uint8_t *pu8Payload, size_t len)
{
    // Two message types lead to the add answer and two to the remove answer; view and membership
    // parse the payload themselves.
    bool bAdd = u16MsgType == 0x8060 || u16MsgType == 0x8065;
    bool bRemove = u16MsgType == 0x8063 || u16MsgType == 0x8064;
    if (u16MsgType == 0x8061) {
        recvViewResp_Group(pu8Payload, len);
        return 1;
    }
    if (u16MsgType == 0x8062) {
        recvMembershipResp_Group(pu8Payload, len);
        return 1;
    }
    if (!bAdd && !bRemove) return 0;
    // sequence (1), endpoint (1), cluster (2), short (2), status (1), group id (2)
    ZBUF_tsReader r(pu8Payload, len);
    // The fields are read without a check after each one; r.ok() tells afterwards whether all 9
    // bytes were there. Nothing may use the values before that test.
    uint8_t seq = r.u8();
    uint8_t ep = r.u8();
    r.skip(2);
    uint16_t shortId = r.be16();
    uint8_t status = r.u8();
    uint16_t group = r.be16();
    if (!r.ok()) {
        log_output(ZLOG_LEVEL_ERROR, "[%s]: %d group response 0x%04x of %u bytes, needs 9: dropped\n", __func__, __LINE__, u16MsgType,
                   (unsigned)len);
        // Still 1, because the type belongs to this module: 0 would tell the caller that the
        // message is not a group response.
        return 1;
    }
    if (bAdd) {
        recvAddResp_Group(group, seq, ep, shortId, status);
    } else {
        recvRemoveResp_Group(group, seq, ep, shortId, status);
    }
    return 1;
}
