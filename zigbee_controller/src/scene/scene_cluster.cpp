// The Scenes cluster row, senders, the coordinator's scene messages and the link hooks (see
// scene_cluster.h).
#include "scene/scene_cluster.h"

#include <stdio.h>
#include <string.h>

#include "links/nxp/zigbee_nxp_msg.h"
#include "links/nxp/zigbee_nxp_port.h"
#include "group/group_cluster.h"
#include "group/group_records.h"
#include "scene/scene_records.h"
#include "tool/byte_buffer.h"
#include "tool/utility.h"
#include "zcl/zcl_port.h"
#include "zlog.h"

namespace {

// Common header of the Scenes commands sent here, always from endpoint 1. The key text is hashed
// into acCommandKey; each sender starts it with its own command number, so a view and a remove of
// the same scene have different key texts.
ZCL_tsZclHeader header(ZCL_tsAddress sAddr, uint8_t u8EndPoint, const char *pcKey)
{
    ZCL_tsZclHeader h;
    memset(&h, 0, sizeof h);
    h.sAddress = sAddr;
    h.u8SrcEndpoint = 1;
    h.u8DstEndpoint = u8EndPoint;
    h.u16ClusterId = ZCL_CLUSTER_SCENES;
    UTLT_iNameHashGet(pcKey, h.acCommandKey);
    return h;
}

// For the commands that need no more than a group and a scene. Add and recall build their own
// payload because they also carry a transition time and further fields.
int scene_send(ZCL_tsAddress sAddr, uint8_t u8EndPoint, uint32_t u32Cmd, uint16_t u16Group, uint8_t u8Scene,
         const char *pcKey)
{
    ZCL_tsZclHeader h = header(sAddr, u8EndPoint, pcKey);
    ZCL_tuClusterPayload p;
    memset(&p, 0, sizeof p);
    p.sScene.u32CmdId = u32Cmd;
    p.sScene.u16GroupId = u16Group;
    p.sScene.u8SceneId = u8Scene;
    return ZCL_iInsertSendClusterCmd(&h, &p);
}

// The parser that was in the NXP port before scene_data_parse took its place; null ends the chain
// here.
void (*s_pfnNextDataParse)(uint16_t, const uint8_t *, uint16_t);

void scene_data_parse(uint16_t u16MsgType, const uint8_t *pu8Payload, uint16_t u16Len)
{
    // Groups are asked first, and the first handler to claim the message ends the search. A
    // claimed message is not passed on even if it was dropped as too short.
    if (ZclGroup_iNxpMessage(u16MsgType, pu8Payload, u16Len) || ZclScene_iNxpMessage(u16MsgType, pu8Payload, u16Len)) {
        return;
    }
    if (s_pfnNextDataParse != nullptr) s_pfnNextDataParse(u16MsgType, pu8Payload, u16Len);
}

// Hook for the link's status reports: u16Answered tells which message was answered, and its
// sequence number goes to the matcher for views or for recalls. Other message types are ignored.
void scene_status(uint16_t u16Answered, uint8_t u8Seq)
{
    if (u16Answered == ZNXP_MSG_SCENE_VIEW) matchSeq_Scene(u8Seq);
    if (u16Answered == ZNXP_MSG_SCENE_RECALL) matchTokenSeq_Scene(u8Seq);
}

// These two adapt the record functions to the signatures the ZCL port expects; the scene one has
// no use for the group.
void group_seq(uint16_t u16Group, uint8_t u8Seq) { insertGroupSeq(u16Group, u8Seq); }
void scene_seq(uint16_t, uint8_t u8Seq) { matchSeq_Scene(u8Seq); }

}  // namespace

// No attribute of this cluster is described, so every lookup gives null.
const ZCL_tsAttributeDataInfo *ZclScene_psAttributeDataInfoFind(uint16_t) { return nullptr; }

void ZclScene_vClusterCmd(const ZCL_tsZclHeader *psHeader, ZCL_tuClusterPayload *puPayload)
{
    if (psHeader == nullptr || puPayload == nullptr) return;
    ZLOG_INFO("[SCENE] CLUSTER CMD DEAL");
    // Must come before sSceneRsp is read: a default response fills another member of the same
    // union.
    if (psHeader->u8FrameKind == ZCL_FRAME_KIND_DEFAULT_RSP) {
        // A device acknowledged a Recall Scene (only successful default responses come here).
        if (puPayload->sDefaultRsp.u16AnsweredCmd == ZCLSCENE_CMD_RECALL && psHeader->sAddress.u32Mode == ZCL_ADDR_MODE_SHORT) {
            // The narrowing to 16 bits is valid only for a short address, hence the mode test
            // above; acknowledgements with another address mode are ignored.
            recvRecallDefaultResp_Scene((uint16_t)psHeader->sAddress.u64Value, psHeader->u8SrcEndpoint,
                                        psHeader->u8Seq);
        }
        return;
    }
    const auto &r = puPayload->sSceneRsp;
    switch (r.u32CmdId) {
    case ZCLSCENE_CMD_ADD:
        recvAddResp_Scene(psHeader->u8Seq, psHeader->u8SrcEndpoint, r.u8Status, r.u16GroupId, r.u8SceneId);
        break;
    case ZCLSCENE_CMD_VIEW:
        // The length is forced to 0 without a data pointer, so the receiver never gets a length
        // with nothing behind it.
        recvViewResp_Scene(psHeader->u8Seq, psHeader->u8SrcEndpoint, r.u8Status, r.u16GroupId, r.u8SceneId, r.pu8Data,
                           r.pu8Data != nullptr ? r.u16DataLen : 0);
        break;
    // Accepted without action; the case keeps it out of the unsupported log below.
    case ZCLSCENE_CMD_REMOVE:
        break;
    default:
        log_output(ZLOG_LEVEL_INFO, "[%s]: %d not supported\n", __func__, __LINE__);
        break;
    }
}

int ZclScene_vSendAddSceneCmd(ZCL_tsAddress sAddr, uint8_t u8EndPoint, uint16_t u16Group, uint8_t u8Scene,
                              uint16_t u16TransTime, const uint8_t *pu8Ext, size_t extLen)
{
    return ZclScene_vSendAddSceneNamedCmd(sAddr, u8EndPoint, u16Group, u8Scene, u16TransTime, nullptr, pu8Ext, extLen);
}

int ZclScene_vSendAddSceneNamedCmd(ZCL_tsAddress sAddr, uint8_t u8EndPoint, uint16_t u16Group, uint8_t u8Scene,
                                   uint16_t u16TransTime, const char *pcName, const uint8_t *pu8Ext, size_t extLen)
{
    // A null pointer is accepted only together with length 0. The limit also keeps the later cast
    // of extLen to 16 bits from losing anything.
    if (extLen > ZCL_SCENE_EXT_MAX || (extLen > 0 && pu8Ext == nullptr)) {
        log_output(ZLOG_LEVEL_ERROR, "[%s]: %d extension fields of %u bytes refused\n", __func__, __LINE__, (unsigned)extLen);
        return -1;
    }
    char key[40];
    // Group 5, scene 3 and transition 10 give "0-5-3-10". The name and the extension fields are
    // not part of the key, so two adds that differ only in those share it.
    snprintf(key, sizeof key, "%d-%d-%d-%d", 0, u16Group, u8Scene, u16TransTime);
    ZCL_tsZclHeader h = header(sAddr, u8EndPoint, key);
    ZCL_tuClusterPayload p;
    memset(&p, 0, sizeof p);
    p.sScene.u32CmdId = ZCLSCENE_CMD_ADD;
    p.sScene.u16GroupId = u16Group;
    p.sScene.u8SceneId = u8Scene;
    p.sScene.u16TransitionTime = u16TransTime;
    // Copying one byte less than the field into the zeroed payload keeps the name terminated, even
    // when it is cut.
    if (pcName != nullptr) strncpy(p.sScene.acName, pcName, sizeof p.sScene.acName - 1);
    p.sScene.u16ExtLength = (uint16_t)extLen;
    // Only the pointer is stored here, so the caller's bytes must remain valid at least until the
    // send call returns.
    p.sScene.pu8Ext = pu8Ext;
    return ZCL_iInsertSendClusterCmd(&h, &p);
}

int ZclScene_vSendViewSceneCmd(ZCL_tsAddress sAddr, uint8_t u8EndPoint, uint16_t u16Group, uint8_t u8Scene)
{
    char key[32];
    // The leading number is the command id, 1 for view; the other senders follow the same pattern.
    snprintf(key, sizeof key, "%d-%d-%d", 1, u16Group, u8Scene);
    return scene_send(sAddr, u8EndPoint, ZCLSCENE_CMD_VIEW, u16Group, u8Scene, key);
}

int ZclScene_vSendRemoveSceneCmd(ZCL_tsAddress sAddr, uint8_t u8EndPoint, uint16_t u16Group, uint8_t u8Scene)
{
    char key[32];
    snprintf(key, sizeof key, "%d-%d-%d", 2, u16Group, u8Scene);
    return scene_send(sAddr, u8EndPoint, ZCLSCENE_CMD_REMOVE, u16Group, u8Scene, key);
}

int ZclScene_vSendRemoveAllScenesCmd(ZCL_tsAddress sAddr, uint8_t u8EndPoint, uint16_t u16Group)
{
    char key[32];
    snprintf(key, sizeof key, "%d-%d", 3, u16Group);
    // The scene id 0 is only a filler, as this command addresses the whole group; the key leaves
    // it out too.
    return scene_send(sAddr, u8EndPoint, ZCLSCENE_CMD_REMOVE_ALL, u16Group, 0, key);
}

int ZclScene_vSendStoreSceneCmd(ZCL_tsAddress sAddr, uint8_t u8EndPoint, uint16_t u16Group, uint8_t u8Scene)
{
    char key[32];
    snprintf(key, sizeof key, "%d-%d-%d", 4, u16Group, u8Scene);
    return scene_send(sAddr, u8EndPoint, ZCLSCENE_CMD_STORE, u16Group, u8Scene, key);
}

int ZclScene_vSendRecallSceneCmd(ZCL_tsAddress sAddr, uint8_t u8EndPoint, uint16_t u16Group, uint8_t u8Scene,
                                 uint16_t u16TransTime, uint8_t u8Tag)
{
    char key[40];
    // The transition time is part of the key, but u8Tag is not: recalls that differ only in the
    // tag have the same key.
    snprintf(key, sizeof key, "%d-%d-%d-%d", 5, u16Group, u8Scene, u16TransTime);
    ZCL_tsZclHeader h = header(sAddr, u8EndPoint, key);
    ZCL_tuClusterPayload p;
    memset(&p, 0, sizeof p);
    p.sScene.u32CmdId = ZCLSCENE_CMD_RECALL;
    p.sScene.u16GroupId = u16Group;
    p.sScene.u8SceneId = u8Scene;
    p.sScene.u16TransitionTime = u16TransTime;
    p.sScene.u8Tag = u8Tag;
    return ZCL_iInsertSendClusterCmd(&h, &p);
}

int ZclScene_vSendGetSceneMembershipCmd(ZCL_tsAddress sAddr, uint8_t u8EndPoint, uint16_t u16Group)
{
    char key[32];
    snprintf(key, sizeof key, "%d-%d", 6, u16Group);
    return scene_send(sAddr, u8EndPoint, ZCLSCENE_CMD_MEMBERSHIP, u16Group, 0, key);
}

int ZclScene_iNxpMessage(uint16_t u16MsgType, const uint8_t *pu8Payload, size_t len)
{
    if (u16MsgType < 0x80A0 || u16MsgType > 0x80A2) return 0;
    ZBUF_tsReader r(pu8Payload, len);
    // Layout: sequence number at 0, endpoint at 1, cluster at 2, status at 4, big-endian group at
    // 5. These values are not used until the r.ok() check after the last read.
    uint8_t seq = r.u8();
    uint8_t ep = r.u8();
    r.skip(2);  // cluster
    uint8_t status = r.u8();
    uint16_t group = r.be16();
    if (u16MsgType == 0x80A0) {
        // scene id at offset 7, scene data from offset 15
        r.seek(7);
        uint8_t scene = r.u8();
        if (!r.ok()) {
            log_output(ZLOG_LEVEL_ERROR, "[%s]: %d scene view response of %u bytes: dropped\n", __func__, __LINE__, (unsigned)len);
            return 1;
        }
        // Scene data is passed on only for status 0 and at least one byte past offset 15: a
        // 16-byte message yields 1 byte, a 15-byte one yields null and length 0.
        bool bData = status == 0 && len >= 16;
        recvViewResp_Scene(seq, ep, status, group, scene, bData ? pu8Payload + 15 : nullptr, bData ? len - 15 : 0);
        return 1;
    }
    // a 16-bit field at offset 7 whose low byte (offset 8) is the scene id
    r.seek(8);
    uint8_t scene = r.u8();
    if (!r.ok()) {
        log_output(ZLOG_LEVEL_ERROR, "[%s]: %d scene response 0x%04x of %u bytes, needs 9: dropped\n", __func__, __LINE__, u16MsgType,
                   (unsigned)len);
        // Still 1, since the type belongs here; 0 would send the short message on to the next
        // parser.
        return 1;
    }
    if (u16MsgType == 0x80A1) {
        log_output(ZLOG_LEVEL_INFO, "[%s]: %d recv add scene response", __func__, __LINE__);
        recvAddResp_Scene(seq, ep, status, group, scene);
    } else if (u16MsgType == 0x80A2) {
        log_output(ZLOG_LEVEL_INFO, "[%s]: %d recv remove scene response", __func__, __LINE__);
        recvRemoveResp_Scene(seq, ep, status, group, scene);
    }
    return 1;
}

void ZclGroupScene_vLinksInstall(void)
{
    // Works on a copy of the current port, so the calls other modules installed survive when the
    // table is set again.
    ZNXP_tsPort sNxp = *ZNXP_psGetPort();
    // Guards against a second installation: saving scene_data_parse as its own successor would
    // make an unclaimed message recurse without end.
    if (sNxp.pfnDataParse != scene_data_parse) s_pfnNextDataParse = sNxp.pfnDataParse;
    sNxp.pfnDataParse = scene_data_parse;
    sNxp.pfnSceneStatus = scene_status;
    ZNXP_vSetPort(&sNxp);
    // The ZCL core's port gets the same treatment; through it the sequence numbers of sent group
    // and scene commands reach the records.
    ZCL_tsPort sZcl = *ZCL_psGetPort();
    sZcl.pfnGroupSeq = group_seq;
    sZcl.pfnSceneSeq = scene_seq;
    ZCL_vSetPort(&sZcl);
}
