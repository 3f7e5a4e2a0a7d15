// NXP ZCL and ZDO command senders (see zigbee_nxp_cmd.h).
#include "links/nxp/zigbee_nxp_cmd.h"

#include <string.h>

#include "devices/device.h"
#include "links/nxp/zigbee_nxp.h"
#include "links/nxp/zigbee_nxp_port.h"
#include "tool/byte_buffer.h"
#include "zconfig.h"
#include "zlog.h"
#include "zuart.h"

namespace {

// Message payload writer: the controller's bounded writer over one message's worth of bytes, plus
// the ZCL head most senders start with.
struct Writer : ZBUF_tsOwnedWriter<ZNXP_TX_PAYLOAD_MAX> {
    // ZCL head: address mode, target short or group, source and destination endpoints.
    void head(uint8_t u8Mode, uint16_t u16Short, uint8_t u8Src, uint8_t u8Dst)
    {
        // Five bytes in a fixed order: the mode at offset 0, the address at 1 and 2, the endpoints
        // at 3 and 4. send_zcl counts on this when it places a sequence number at offset 3, so a
        // change here moves that point too.
        u8(u8Mode);
        be16(u16Short);
        u8(u8Src);
        u8(u8Dst);
    }
};

// Messages whose retransmission form puts the old sequence number first; the others of
// ZNXP_iRetransMsgType put it right after the target address.
bool seq_first(uint16_t u16Form)
{
    // The level forms are tested as a range. A level form numbered outside it would get its
    // sequence number after the target address instead of at the front.
    return u16Form == ZNXP_MSG_ONOFF_RETRANS || u16Form == ZNXP_MSG_COLOUR_MOVE_TO_COLOUR_RETRANS ||
           (u16Form >= ZNXP_MSG_LEVEL_MOVE_RETRANS && u16Form <= ZNXP_MSG_LEVEL_STOP_ONOFF_RETRANS);
}

uint8_t default_mode(const ZCL_tsZclHeader *psHdr)
{
    // With the APS-ack flag a device is addressed in mode 2, without it in mode 7; both take a
    // short address.
    return (psHdr->u8Flags & ZCL_HDR_FLAG_APS_ACK) ? 2 : 7;
}

// on/off, level, scene and colour commands may go to a group
uint8_t group_capable_mode(const ZCL_tsZclHeader *psHdr)
{
    // Only group addressing is taken over from the header. Any other mode ends up as 2 or 7 by the
    // ack flag.
    return psHdr->sAddress.u32Mode == ZCL_ADDR_MODE_GROUP ? 1 : default_mode(psHdr);
}

// Queues a ZCL message, in its retransmission form when the header asks for one.
int send_zcl(uint16_t u16Type, Writer &w, const ZCL_tsZclHeader *psHdr, uint16_t u16Short, const char *pcFunc)
{
    // The senders write without checking for room as they go; this test catches an overflow once
    // for all of them, before anything is queued.
    if (w.bOverflow) {
        ZLOG_ERROR("message 0x%04x not sent: payload does not fit", u16Type);
        return -1;
    }
    uint16_t u16Form = ZNXP_iRetransMsgType(u16Type);
    // ZNXP_iRetransMsgType hands back its argument for a type that has no retransmission form.
    // Such a message goes out in its ordinary form even when the header asks for a retransmission,
    // and its sequence number is not sent.
    if (!(psHdr->u8Flags & ZCL_HDR_FLAG_RETRANS) || u16Form == u16Type) {
        return ZNXP_iUartSend(u16Type, w.len, w.au8Buf, u16Short);
    }
    ZLOG_PRINT(u16Type == ZNXP_MSG_ONOFF ? ZLOG_LEVEL_INFO : ZLOG_LEVEL_DEBUG, "[%s]%d is retransmission u8Seqnumber: %d",
               pcFunc, u16Form, psHdr->u8Seq);
    Writer r;
    // The payload is rebuilt with one byte inserted. With sequence number 2A, an on/off payload 02
    // 12 34 01 01 01 becomes 2A 02 12 34 01 01 01, while an attribute read starting 02 12 34 01 01
    // becomes 02 12 34 2A 01 01, the byte landing behind mode and address.
    uint16_t u16At = seq_first(u16Form) ? 0 : 3;
    // Keeps the length of the second copy, w.len - u16At, from going below zero. The types that
    // have a retransmission form start with the five-byte head, so for them the offset of 3
    // stands.
    if (u16At > w.len) {
        u16At = w.len;
    }
    r.bytes(w.au8Buf, u16At);
    r.u8(psHdr->u8Seq);
    r.bytes(w.au8Buf + u16At, w.len - u16At);
    // The second check is needed because of the added byte: a payload of exactly
    // ZNXP_TX_PAYLOAD_MAX bytes passes the first one and no longer fits here.
    if (r.bOverflow) {
        ZLOG_ERROR("message 0x%04x not sent: payload does not fit", u16Form);
        return -1;
    }
    return ZNXP_iUartSend(u16Form, r.len, r.au8Buf, u16Short);
}

bool is_string_type(uint8_t u8Type)
{
    // The four ZCL string types: octet and character strings, each with a short and a long form.
    // Their bytes have an order of their own and must not be reversed like a number.
    return u8Type >= 0x41 && u8Type <= 0x44;
}

}  // namespace

int ZNXP_iShortIdByAddr(const ZCL_tsAddress *psAddr)
{
    return ZDEV_u16GetShortIdByAddr(*psAddr);
}

uint16_t ZNXP_iRetransMsgType(uint16_t u16MsgType)
{
    // A type missing here is returned unchanged, which send_zcl reads as "no retransmission form".
    // When a pair is added, check seq_first as well, since it decides where the sequence number
    // goes in the new form.
    switch (u16MsgType) {
    case ZNXP_MSG_ONOFF: return ZNXP_MSG_ONOFF_RETRANS;
    case ZNXP_MSG_COLOUR_MOVE_TO_COLOUR: return ZNXP_MSG_COLOUR_MOVE_TO_COLOUR_RETRANS;
    case ZNXP_MSG_LEVEL_MOVE: return ZNXP_MSG_LEVEL_MOVE_RETRANS;
    case ZNXP_MSG_LEVEL_MOVE_TO: return ZNXP_MSG_LEVEL_MOVE_TO_RETRANS;
    case ZNXP_MSG_LEVEL_STEP: return ZNXP_MSG_LEVEL_STEP_RETRANS;
    case ZNXP_MSG_LEVEL_STOP: return ZNXP_MSG_LEVEL_STOP_RETRANS;
    case ZNXP_MSG_LEVEL_STOP_ONOFF: return ZNXP_MSG_LEVEL_STOP_ONOFF_RETRANS;
    case ZNXP_MSG_READ_ATTR: return ZNXP_MSG_READ_ATTR_RETRANS;
    case ZNXP_MSG_WRITE_ATTR: return ZNXP_MSG_WRITE_ATTR_RETRANS;
    case ZNXP_MSG_CONFIG_REPORT: return ZNXP_MSG_CONFIG_REPORT_RETRANS;
    case ZNXP_MSG_PRIVATE_CMD: return ZNXP_MSG_PRIVATE_CMD_RETRANS;
    default: return u16MsgType;
    }
}

uint8_t ZNXP_u8DataTypeLength(uint8_t t)
{
    // Within each of these families the type code rises by one per byte of length, so a
    // subtraction gives the size: 0x21 - 0x1F = 2 bytes for a 16-bit unsigned, 0x2B - 0x27 = 4 for
    // a 32-bit signed.
    if (t >= 0x08 && t <= 0x0F) return (uint8_t)(t - 0x07);  // data8 .. data64
    if (t == 0x10) return 1;                                  // boolean
    if (t >= 0x18 && t <= 0x1F) return (uint8_t)(t - 0x17);  // bitmaps
    if (t >= 0x20 && t <= 0x27) return (uint8_t)(t - 0x1F);  // unsigned
    if (t >= 0x28 && t <= 0x2F) return (uint8_t)(t - 0x27);  // signed
    switch (t) {
    case 0x30: return 1;
    case 0x31: return 2;
    case 0x38: return 2;
    case 0x39: return 4;
    case 0x3A: return 8;
    case 0xE0: case 0xE1: case 0xE2: return 4;
    case 0xE8: case 0xE9: return 2;
    case 0xEA: return 4;
    case 0xF0: return 8;
    // Types without a size in this table, strings among them, give 0. config_report_frame then
    // writes no reportable-change bytes at all.
    default: return 0;
    }
}

// ---------------------------------------------------------------------------------------------
// General commands

// The frames of the general commands. Each names the function that sends general commands in its
// log line.
static const char s_acGeneralSender[] = "ZNXP_iZclSendGeneralCmdInstance";

static int read_attr_frame(const ZCL_tsGeneralCmd *psCmd, uint16_t u16Short)
{
    const ZCL_tsZclHeader *h = psCmd->psHeader;
    uint16_t u16Code = h->u16ManufacturerCode;
    uint16_t u16Attr = psCmd->uPayload.sRead.u16AttributeId;
    Writer w;
    w.head(default_mode(h), u16Short, h->u8SrcEndpoint, h->u8DstEndpoint);
    w.be16(h->u16ClusterId);
    w.u8(0);
    // The flag says whether the manufacturer code counts. The code itself is written either way,
    // as 0 when unused, so the fields behind it keep their offsets.
    w.u8(u16Code ? 1 : 0);
    w.be16(u16Code);
    if (h->u16ClusterId == 0x0300 && (u16Attr == 0x0003 || u16Attr == 0x0004)) {
        // colour x and y are read together
        w.u8(2);
        w.be16(0x0003);
        w.be16(0x0004);
    } else {
        w.u8(1);
        w.be16(u16Attr);
    }
    // Runs before the send, and so also for a read that the send queue then refuses.
    ZNXP_vPortLqiTimeCheckOnRead(u16Short);
    return send_zcl(ZNXP_MSG_READ_ATTR, w, h, u16Short, s_acGeneralSender);
}

// A write goes to a group or as a broadcast when addressed so; the value travels most significant
// byte first, a string as it stands.
static int write_attr_frame(const ZCL_tsGeneralCmd *psCmd, uint16_t u16Short)
{
    const ZCL_tsZclHeader *h = psCmd->psHeader;
    uint16_t u16Code = h->u16ManufacturerCode;
    const auto &p = psCmd->uPayload.sWrite;
    uint32_t m = h->sAddress.u32Mode;
    // For group and broadcast the ZCL_ADDR_MODE value itself goes on the wire, so renumbering
    // those two constants would change the message. Other modes follow the ack flag.
    uint8_t u8Mode = (m == ZCL_ADDR_MODE_GROUP || m == ZCL_ADDR_MODE_BROADCAST) ? (uint8_t)m : default_mode(h);
    // A length without data is refused before the pointer is used. Length 0 passes with or without
    // a pointer and gives a write with no value bytes.
    if (p.u8ValueLength && !p.pu8Value) {
        return -1;
    }
    Writer w;
    w.head(u8Mode, u16Short, h->u8SrcEndpoint, h->u8DstEndpoint);
    w.be16(h->u16ClusterId);
    w.u8(0);
    w.u8(u16Code ? 1 : 0);
    w.be16(u16Code);
    w.u8(1);
    w.u8(p.u8DataType);
    w.be16(p.u16AttributeId);
    if (is_string_type(p.u8DataType)) {
        // No length is added here: the message carries exactly the u8ValueLength bytes the caller
        // supplied.
        w.bytes(p.pu8Value, p.u8ValueLength);
    } else {
        // The caller supplies numbers least significant byte first, so they are walked from the
        // end: 0x1234 held as 34 12 is sent as 12 34. The index is signed so that a length of 0
        // starts at -1 and the loop does not run.
        for (int i = p.u8ValueLength - 1; i >= 0; i--) {
            w.u8(p.pu8Value[i]);
        }
    }
    return send_zcl(ZNXP_MSG_WRITE_ATTR, w, h, u16Short, s_acGeneralSender);
}

static int config_report_frame(const ZCL_tsGeneralCmd *psCmd, uint16_t u16Short)
{
    const ZCL_tsZclHeader *h = psCmd->psHeader;
    const auto &p = psCmd->uPayload.sConfigure;
    Writer w;
    // The source endpoint is fixed at 1, and the manufacturer flag and code below are written as
    // 0; the values in the header for these have no effect on a reporting configuration.
    w.head(default_mode(h), u16Short, 1, h->u8DstEndpoint);
    w.be16(h->u16ClusterId);
    w.u8(0);
    w.u8(0);
    w.be16(0);
    w.u8(1);
    w.u8(0);
    w.u8(p.u8DataType);
    w.be16(p.u16AttributeId);
    w.be16(p.u16MinInterval);
    w.be16(p.u16MaxInterval);
    w.be16(0);
    // The reportable change must be as wide as the attribute's own type, because the message
    // carries no separate length for it.
    uint8_t n = ZNXP_u8DataTypeLength(p.u8DataType);
    for (int i = n - 1; i >= 0; i--) {
        // The change is held in 16 bits and padded with zeros in front: for the four-byte type
        // 0x23 a change of 0x0102 is sent as 00 00 01 02. A one-byte type gets the low byte alone.
        // Testing i < 2 also avoids a shift by up to 56 bits for eight-byte types, which is
        // undefined on a promoted int.
        w.u8(i < 2 ? (uint8_t)(p.u16ReportableChange >> (8 * i)) : 0);
    }
    return send_zcl(ZNXP_MSG_CONFIG_REPORT, w, h, u16Short, s_acGeneralSender);
}

static int discover_frame(const ZCL_tsGeneralCmd *psCmd, uint16_t u16Short)
{
    const ZCL_tsZclHeader *h = psCmd->psHeader;
    uint16_t u16Code = h->u16ManufacturerCode;
    const auto &p = psCmd->uPayload.sDiscover;
    Writer w;
    w.head(default_mode(h), u16Short, h->u8SrcEndpoint, h->u8DstEndpoint);
    w.be16(h->u16ClusterId);
    // Here the start attribute comes right after the cluster, ahead of the direction and
    // manufacturer fields; in the read and write frames the attribute comes after them.
    w.be16(p.u16StartAttributeId);
    w.u8(h->u8Direction);
    w.u8(u16Code ? 1 : 0);
    w.be16(u16Code);
    w.u8(p.u8MaxCount);
    // Both kinds of discovery share this layout and differ in the message type alone.
    uint16_t u16Type = psCmd->u8Kind == ZCL_GENERAL_DISCOVER_ATTR ? ZNXP_MSG_DISCOVER_ATTR : ZNXP_MSG_DISCOVER_ATTR_EXT;
    return send_zcl(u16Type, w, h, u16Short, s_acGeneralSender);
}

int ZNXP_iZclSendGeneralCmdInstance(const ZCL_tsGeneralCmd *psCmd)
{
    // The header is needed for the address as well as for the frame, so both pointers are checked
    // before anything else. The frame functions below rely on this and do not check again.
    if (!psCmd || !psCmd->psHeader) {
        return -1;
    }
    const ZCL_tsZclHeader *h = psCmd->psHeader;
    int iShort = ZNXP_iShortIdByAddr(&h->sAddress);
    if (iShort < 0) {
        ZLOG_INFO("[ERR] get device shortId by address failed");
        return -1;
    }
    uint16_t u16Short = (uint16_t)iShort;
    // The kind also says which member of the payload union is valid; each frame function reads the
    // member that belongs to its kind.
    switch (psCmd->u8Kind) {
    case ZCL_GENERAL_READ_ATTR:
        return read_attr_frame(psCmd, u16Short);
    case ZCL_GENERAL_WRITE_ATTR:
        return write_attr_frame(psCmd, u16Short);
    case ZCL_GENERAL_CONFIG_REPORT:
        return config_report_frame(psCmd, u16Short);
    case ZCL_GENERAL_DISCOVER_ATTR:
    case ZCL_GENERAL_DISCOVER_ATTR_EXT:
        return discover_frame(psCmd, u16Short);
    // An unknown kind sends nothing and returns 0, the value ZNXP_iUartSend also gives for a
    // queued message.
    default:
        return 0;
    }
}

// ---------------------------------------------------------------------------------------------
// Cluster commands

static int send_group_cmd(ZCL_tsClusterCmd *psCmd, uint16_t u16Short)
{
    const ZCL_tsZclHeader *h = psCmd->psHeader;
    uint32_t u32Cmd = psCmd->uPayload.u32CmdId;
    static const uint16_t s_au16Type[] = {ZNXP_MSG_GROUP_ADD, ZNXP_MSG_GROUP_VIEW, ZNXP_MSG_GROUP_MEMBERSHIP,
                                         ZNXP_MSG_GROUP_REMOVE};
    // The command id is used as the table index below, so this bound has to match the table's last
    // entry. Ids 0 to 3 are add, view, membership and remove; the ZCL commands above those are
    // refused.
    if (u32Cmd > 3) {
        log_output(ZLOG_LEVEL_ERROR, "[%s]: %d not supported", "ZNXP_iZclSendGroupClusterCmd", __LINE__);
        return -1;
    }
    Writer w;
    // Group management is addressed to one device, so the group mode is not used here; the group
    // id travels in the payload.
    w.head(default_mode(h), u16Short, h->u8SrcEndpoint, h->u8DstEndpoint);
    if (u32Cmd == 2) {
        w.u8(1);  // membership: one group id
    }
    w.be16(psCmd->uPayload.sGroup.u16GroupId);
    return send_zcl(s_au16Type[u32Cmd], w, h, u16Short, __func__);
}

static int send_scene_cmd(ZCL_tsClusterCmd *psCmd, uint16_t u16Short)
{
    const ZCL_tsZclHeader *h = psCmd->psHeader;
    const auto &p = psCmd->uPayload.sScene;
    uint32_t u32Cmd = p.u32CmdId;
    if (u32Cmd > 6) {
        return -1;
    }
    // For ids 2 to 6 the message type is the base plus the id, which needs those types to be
    // numbered in a row. Add and view are set apart just below.
    uint16_t u16Type = (uint16_t)(ZNXP_MSG_SCENE_BASE + u32Cmd);
    if (u32Cmd == 0) {
        u16Type = ZNXP_MSG_SCENE_ADD;
    } else if (u32Cmd == 1) {
        u16Type = ZNXP_MSG_SCENE_VIEW;
    }
    Writer w;
    // A recall with a nonzero tag uses a message of its own, with the tag in front of the head.
    // That shifts the target address by one byte, so send_zcl's insertion offset would not suit
    // it; the type has no retransmission form, so the payload goes out as built here.
    bool bVendorRecall = (u32Cmd == 5 && p.u8Tag != 0);
    if (bVendorRecall) {
        u16Type = ZNXP_MSG_SCENE_RECALL_TAGGED;
        w.u8(p.u8Tag);
    }
    w.head(group_capable_mode(h), u16Short, h->u8SrcEndpoint, h->u8DstEndpoint);
    w.be16(p.u16GroupId);
    // Ids 3 (remove all) and 6 (get membership) concern the whole group and therefore carry no
    // scene id.
    if (u32Cmd != 3 && u32Cmd != 6) {
        w.u8(p.u8SceneId);
    }
    if (u32Cmd == 0) {
        // Adding a scene needs its extension fields; without them nothing is queued. An extension
        // block too long for the message is caught later, by the overflow check in send_zcl.
        if (p.u16ExtLength == 0 || !p.pu8Ext) {
            ZLOG_ERROR("add scene without extension fields");
            return -1;
        }
        // The length is bounded by the field size, so a name that fills the field without a
        // terminator is still read within it. It is sent as a length byte and the characters,
        // without a terminator.
        size_t nName = strnlen(p.acName, ZCL_SCENE_NAME_SIZE);
        w.be16(p.u16TransitionTime);
        w.u8((uint8_t)nName);
        w.bytes((const uint8_t *)p.acName, nName);
        w.be16(p.u16ExtLength);
        w.bytes(p.pu8Ext, p.u16ExtLength);
    } else if (u32Cmd == 5) {
        w.be16(p.u16TransitionTime);
    }
    return send_zcl(u16Type, w, h, u16Short, __func__);
}

static int send_level_cmd(ZCL_tsClusterCmd *psCmd, uint16_t u16Short)
{
    const ZCL_tsZclHeader *h = psCmd->psHeader;
    const ZCL_tuClusterPayload &p = psCmd->uPayload;
    uint32_t u32Cmd = p.u32CmdId;
    if (u32Cmd > 7) {
        return -1;
    }
    Writer w;
    w.head(group_capable_mode(h), u16Short, h->u8SrcEndpoint, h->u8DstEndpoint);
    // Ids 4 to 7 repeat 0 to 3 with the on/off effect. The high half becomes this flag and the low
    // two bits select the action: id 6 gives flag 1 and 6 & 3 = 2, a step.
    w.u8(u32Cmd >= 4 ? 1 : 0);
    uint16_t u16Type;
    switch (u32Cmd & 3) {
    case 0:
        u16Type = ZNXP_MSG_LEVEL_MOVE_TO;
        w.u8(p.sMoveToLevel.u8Level);
        w.be16(p.sMoveToLevel.u16TransitionTime);
        w.u8(p.sMoveToLevel.u8OptionsMask);
        w.u8(p.sMoveToLevel.u8OptionsOverride);
        break;
    case 1:
        u16Type = ZNXP_MSG_LEVEL_MOVE;
        w.u8(p.sLevelMove.u8MoveMode);
        w.u8(p.sLevelMove.u8Rate);
        break;
    case 2:
        u16Type = ZNXP_MSG_LEVEL_STEP;
        w.u8(p.sLevelStep.u8StepMode);
        w.u8(p.sLevelStep.u8StepSize);
        w.be16(p.sLevelStep.u16TransitionTime);
        break;
    default:
        // Ids 3 and 7 both end up here, so the full id is compared again: the two stops have
        // separate message types, unlike the other pairs. Neither adds a field after the flag.
        u16Type = u32Cmd == 3 ? ZNXP_MSG_LEVEL_STOP : ZNXP_MSG_LEVEL_STOP_ONOFF;
        break;
    }
    return send_zcl(u16Type, w, h, u16Short, __func__);
}

static int send_colour_cmd(ZCL_tsClusterCmd *psCmd, uint16_t u16Short)
{
    const ZCL_tsZclHeader *h = psCmd->psHeader;
    const ZCL_tuClusterPayload &p = psCmd->uPayload;
    Writer w;
    w.head(group_capable_mode(h), u16Short, h->u8SrcEndpoint, h->u8DstEndpoint);
    uint16_t u16Type;
    switch (p.u32CmdId) {
    case 0x00:
        u16Type = ZNXP_MSG_COLOUR_MOVE_TO_HUE;
        w.u8(p.sMoveToHue.u8Hue);
        w.u8(p.sMoveToHue.u8Direction);
        w.be16(p.sMoveToHue.u16TransitionTime);
        break;
    // The one colour command with a retransmission form; the others are sent in their ordinary
    // form even when the header asks for a retransmission.
    case 0x07:
        u16Type = ZNXP_MSG_COLOUR_MOVE_TO_COLOUR;
        w.be16(p.sMoveToColor.u16X);
        w.be16(p.sMoveToColor.u16Y);
        w.be16(p.sMoveToColor.u16TransitionTime);
        w.u8(p.sMoveToColor.u8OptionsMask);
        w.u8(p.sMoveToColor.u8OptionsOverride);
        break;
    case 0x0A:
        u16Type = ZNXP_MSG_COLOUR_MOVE_TO_TEMP;
        w.be16(p.sMoveToColorTemp.u16Mireds);
        w.be16(p.sMoveToColorTemp.u16TransitionTime);
        w.u8(p.sMoveToColorTemp.u8OptionsMask);
        w.u8(p.sMoveToColorTemp.u8OptionsOverride);
        break;
    case 0x4B:
        u16Type = ZNXP_MSG_COLOUR_MOVE_TEMP;
        w.u8(p.sMoveColorTemp.u8MoveMode);
        w.be16(p.sMoveColorTemp.u16Rate);
        w.be16(p.sMoveColorTemp.u16MinMireds);
        w.be16(p.sMoveColorTemp.u16MaxMireds);
        break;
    case 0x4C:
        u16Type = ZNXP_MSG_COLOUR_STEP_TEMP;
        w.u8((uint8_t)p.sStepColorTemp.u32StepMode);
        w.be16(p.sStepColorTemp.u16StepSize);
        w.be16(p.sStepColorTemp.u16TransitionTime);
        w.be16(p.sStepColorTemp.u16MinMireds);
        w.be16(p.sStepColorTemp.u16MaxMireds);
        break;
    // The head has already been written at this point, but into a local writer, so leaving here
    // queues nothing.
    default:
        return -1;
    }
    return send_zcl(u16Type, w, h, u16Short, __func__);
}

static int send_ota_cmd(ZCL_tsClusterCmd *psCmd, uint16_t u16Short)
{
    const ZCL_tsZclHeader *h = psCmd->psHeader;
    const ZCL_tuClusterPayload &p = psCmd->uPayload;
    if (p.u32CmdId == 0x02) {
        const auto &r = p.sOtaQueryNextImageRsp;
        Writer w;
        // Mode and endpoints are fixed for OTA messages, whatever the header's ack flag and
        // endpoints say.
        w.head(2, u16Short, 1, 1);
        w.u8(r.u8TransactionSeq);
        w.u8(r.u8Status);
        // 0x98 is the ZCL status for "no image available". The answer then ends after the status,
        // 7 bytes in all; with any other status the image fields add 12, making 19.
        if (r.u8Status != 0x98) {
            w.be16(r.u16ManufacturerCode);
            w.be16(r.u16ImageType);
            w.be32(r.u32FileVersion);
            w.be32(r.u32ImageSize);
        }
        return send_zcl(ZNXP_MSG_OTA_NEXT_IMAGE_RSP, w, h, u16Short, __func__);
    }
    // An image notify takes two messages: the image header is loaded into the coordinator first,
    // then the notify goes out to the device. If the header cannot be obtained, neither is sent.
    if (p.u32CmdId == 0x00) {
        const auto &n = p.sOtaImageNotify;
        uint8_t au8Image[69];
        if (ZNXP_iPortOtaImageHeader(u16Short, au8Image) != 0) {
            return -1;
        }
        Writer load;
        load.u8(2);
        // The load is addressed to short address 0, the coordinator, although the queue entry is
        // kept under the device's address.
        load.be16(0x0000);
        load.bytes(au8Image, sizeof(au8Image));
        int iRet = send_zcl(ZNXP_MSG_OTA_IMAGE_LOAD, load, h, u16Short, __func__);
        Writer w;
        w.head(2, u16Short, 1, 1);
        w.u8((uint8_t)n.u32PayloadType);
        w.be32(n.u32FileVersion);
        w.be16(n.u16ImageType);
        w.be16(n.u16ManufacturerCode);
        w.u8(72);
        int iNotify = send_zcl(ZNXP_MSG_OTA_IMAGE_NOTIFY, w, h, u16Short, __func__);
        // The notify is attempted even when the load was refused. An error from the load takes
        // precedence in the result.
        return iRet < 0 ? iRet : iNotify;
    }
    return 0;
}

int ZNXP_iZclSendClusterCmdInstance(ZCL_tsClusterCmd *psCmd)
{
    ZLOG_DEBUG("start");
    if (!psCmd || !psCmd->psHeader) {
        return -1;
    }
    ZCL_tsZclHeader *h = psCmd->psHeader;
    int iShort = ZNXP_iShortIdByAddr(&h->sAddress);
    if (iShort < 0) {
        return -1;
    }
    uint16_t u16Short = (uint16_t)iShort;
    // This writes into the caller's header, which is why the command is not const: the source
    // endpoint is 1 for the senders below and stays 1 after the return.
    h->u8SrcEndpoint = 1;
    const ZCL_tuClusterPayload &p = psCmd->uPayload;
    Writer w;
    switch (h->u16ClusterId) {
    case ZCL_CLUSTER_IDENTIFY:
        // Identify itself (id 0) is the one command of this cluster that is sent; others are
        // refused with an error.
        if (p.u32CmdId != 0) {
            return -1;
        }
        w.head(default_mode(h), u16Short, h->u8SrcEndpoint, h->u8DstEndpoint);
        // The JN5169 message has one more byte between the head and the time, so its payload is 8
        // bytes instead of 7.
        if (ZCFG_u8GetChip() == ZCFG_CHIP_JN5169) {
            w.u8(0);
        }
        w.be16(p.sIdentify.u16IdentifyTime);
        return send_zcl(ZNXP_MSG_IDENTIFY, w, h, u16Short, __func__);
    case ZCL_CLUSTER_GROUPS:
        return send_group_cmd(psCmd, u16Short);
    case ZCL_CLUSTER_SCENES:
        return send_scene_cmd(psCmd, u16Short);
    case ZCL_CLUSTER_ONOFF:
        // The command id is the whole command after the head, 6 bytes in all; it is not checked
        // against a range here.
        w.head(group_capable_mode(h), u16Short, h->u8SrcEndpoint, h->u8DstEndpoint);
        w.u8((uint8_t)p.u32CmdId);
        return send_zcl(ZNXP_MSG_ONOFF, w, h, u16Short, __func__);
    case ZCL_CLUSTER_LEVEL:
        return send_level_cmd(psCmd, u16Short);
    case ZCL_CLUSTER_OTA:
        return send_ota_cmd(psCmd, u16Short);
    case ZCL_CLUSTER_DOOR_LOCK:
        w.head(default_mode(h), u16Short, h->u8SrcEndpoint, h->u8DstEndpoint);
        w.u8((uint8_t)p.u32CmdId);
        return send_zcl(ZNXP_MSG_DOOR_LOCK, w, h, u16Short, __func__);
    case ZCL_CLUSTER_COLOUR:
        return send_colour_cmd(psCmd, u16Short);
    case ZCL_CLUSTER_PRIVATE:
        // As with an attribute write, a length without data is refused before the copy.
        if (p.sPrivate.u8Length && !p.sPrivate.pu8Data) {
            return -1;
        }
        w.head(default_mode(h), u16Short, h->u8SrcEndpoint, h->u8DstEndpoint);
        // The manufacturer code follows the head directly, without the flag byte that precedes it
        // in the attribute messages.
        w.be16(h->u16ManufacturerCode);
        w.u8(p.sPrivate.u8CmdId);
        w.bytes(p.sPrivate.pu8Data, p.sPrivate.u8Length);
        return send_zcl(ZNXP_MSG_PRIVATE_CMD, w, h, u16Short, __func__);
    // Commands for the Basic cluster are accepted and dropped without a log line. Unknown clusters
    // are dropped as well, with an error logged, and also return 0.
    case ZCL_CLUSTER_BASIC:
        return 0;
    default:
        ZLOG_ERROR("NXP Cluster Cmd Can't Support");
        return 0;
    }
}

// ---------------------------------------------------------------------------------------------
// ZDO requests and vendor coordinator commands

static int queue(uint16_t u16Type, Writer &w, uint16_t u16Short)
{
    // For messages that carry no ZCL header and so have no retransmission form to choose. The
    // overflow rule is the one in send_zcl: a payload that did not fit is never sent in part.
    if (w.bOverflow) {
        ZLOG_ERROR("message 0x%04x not sent: payload does not fit", u16Type);
        return -1;
    }
    // An empty payload is sent as none (a message of its type alone).
    return ZNXP_iUartSend(u16Type, w.len, w.len ? w.au8Buf : nullptr, u16Short);
}

static int nxp_permit_join(const ZDO_tsZdoCmd *psCmd, uint16_t u16Target)
{
    const auto &p = psCmd->uPayload.sPermitJoin;
    // Modes 1 to 3 each choose a key and then open the network at the end. Mode 4 only delivers
    // key material and returns without opening it.
    switch (p.u32JoinMode) {
    case 1:
        ZNXP_vSetSecurityKeyReq(1, 16, ZNXP_pu8DefaultLinkKey());
        break;
    case 2:
        // A length of 0 goes through to the key request; a length without a code is refused, and
        // the network is then not opened.
        if (p.u8InstallCodeLen && !p.pu8InstallCode) {
            return -1;
        }
        ZNXP_vSetSecurityKeyReq(0, p.u8InstallCodeLen, p.pu8InstallCode);
        break;
    case 3: {
        uint8_t au8Ff[16];
        memset(au8Ff, 0xFF, sizeof(au8Ff));
        ZNXP_vSetSecurityKeyReq(5, 16, au8Ff);
        break;
    }
    case 4: {
        // Key delivery for a device whose install code came from the cloud: the joining device's
        // IEEE address as two 32-bit values, then the 16 key bytes.
        if (p.u8InstallCodeLen < 16 || !p.pu8InstallCode) {
            ZLOG_ERROR("key delivery refused: key of %u bytes", p.u8InstallCodeLen);
            return -1;
        }
        Writer w;
        // High half first, each half big-endian, so the address reads in its natural order:
        // 0x00158D0001020304 is sent as 00 15 8D 00 01 02 03 04.
        w.be32((uint32_t)(p.u64JoinMac >> 32));
        w.be32((uint32_t)p.u64JoinMac);
        w.bytes(p.pu8InstallCode, 16);
        return queue(ZNXP_MSG_LINK_KEY_MATERIAL, w, 0);
    }
    default:
        return -1;
    }
    // The key request comes before the join request so that the key is requested before devices
    // are let in. Neither call returns a result, so the 0 below does not show that the messages
    // were queued.
    ZNXP_vPermitJoinReq(u16Target, p.u8Duration);
    return 0;
}

// The standard ZDO requests to a device (or the coordinator at address 0).
static int send_zdo_request(const ZDO_tsZdoCmd *psCmd, uint16_t u16Target)
{
    const auto &p = psCmd->uPayload;
    Writer w;
    switch (psCmd->u16Code) {
    // Two devices are involved: the target is the one asked, the IEEE address the one being looked
    // up. The two zeros are the ZDO request type (single device) and start index. The IEEE address
    // request below works the same way with a short address.
    case ZDO_NWK_ADDR_REQ:
        w.be16(u16Target);
        w.be64(p.sAddrReq.u64IeeeAddr);
        w.u8(0);
        w.u8(0);
        return queue(ZNXP_MSG_NWK_ADDR_REQ, w, u16Target);
    case ZDO_IEEE_ADDR_REQ:
        w.be16(u16Target);
        w.be16(p.sAddrReq.u16ShortAddr);
        w.u8(0);
        w.u8(0);
        return queue(ZNXP_MSG_IEEE_ADDR_REQ, w, u16Target);
    case ZDO_NODE_DESC_REQ:
        w.be16(u16Target);
        return queue(ZNXP_MSG_NODE_DESC_REQ, w, u16Target);
    case ZDO_SIMPLE_DESC_REQ:
        w.be16(u16Target);
        w.u8(p.sSimpleDescReq.u8Endpoint);
        return queue(ZNXP_MSG_SIMPLE_DESC_REQ, w, u16Target);
    case ZDO_ACTIVE_EP_REQ:
        w.be16(u16Target);
        return queue(ZNXP_MSG_ACTIVE_EP_REQ, w, u16Target);
    // The bind payload names the source by its IEEE address and does not contain the target's
    // short address, which is used for the queue entry alone.
    case ZDO_BIND_REQ:
        w.be64(p.sBind.u64SrcIeee);
        w.u8(p.sBind.u8SrcEndpoint);
        w.be16(p.sBind.u16ClusterId);
        w.u8((uint8_t)p.sBind.sDstAddress.u32Mode);
        // The destination's size depends on its mode: an IEEE address is followed by an endpoint,
        // 21 bytes in all, while any other mode sends the low 16 bits of the value and no
        // endpoint, 14 bytes in all.
        if (p.sBind.sDstAddress.u32Mode == ZCL_ADDR_MODE_IEEE) {
            w.be64(p.sBind.sDstAddress.u64Value);
            w.u8(p.sBind.u8DstEndpoint);
        } else {
            w.be16((uint16_t)p.sBind.sDstAddress.u64Value);
        }
        return queue(ZNXP_MSG_BIND_REQ, w, u16Target);
    case ZDO_MGMT_LEAVE_REQ:
        w.be16(u16Target);
        w.be64(p.sLeave.u64IeeeAddr);
        w.u8(p.sLeave.u8Rejoin);
        w.u8(p.sLeave.u8RemoveChildren);
        return queue(ZNXP_MSG_MGMT_LEAVE_REQ, w, u16Target);
    case ZDO_MGMT_PERMIT_JOIN_REQ:
        return nxp_permit_join(psCmd, u16Target);
    default:
        return 0;
    }
}

// The coordinator's own permit join for factory tests; sub-mode 6 first sets the install code.
static int nxp_factory_permit_join(const ZDO_tsZdoCmd *psCmd, uint16_t u16Target, Writer &w)
{
    const auto &f = psCmd->uPayload.sFactoryPermitJoin;
    // The install code is optional: sub-mode 6 with length 0 goes straight to the permit join.
    // When there is a code, its key request is made first.
    if (f.u8SubMode == 6 && f.u8InstallCodeLen != 0) {
        if (!f.pu8InstallCode) {
            return -1;
        }
        ZNXP_vSetSecurityKeyReq(0, f.u8InstallCodeLen, f.pu8InstallCode);
    }
    w.be16(u16Target);
    w.u8(0xF0);
    w.u8(0);
    w.u8(f.u8LqiThreshold);
    // The target is part of the payload, but the message is for the coordinator, hence address 0
    // for the queue entry.
    return queue(ZNXP_MSG_FACTORY_PERMIT_JOIN, w, 0);
}

// The coordinator's light settings: kind 1 is the mode and three 16-bit values (7 bytes), kind 2 the
// mode and eight (17 bytes).
static int light_settings(const ZDO_tsZdoCmd *psCmd, Writer &w)
{
    const auto &l = psCmd->uPayload.sLight;
    int iValues;
    uint16_t u16Type;
    if (l.u8Kind == 1) {
        iValues = 3;
        u16Type = ZNXP_MSG_LIGHT_SETTINGS_SHORT;
    } else if (l.u8Kind == 2) {
        iValues = 8;
        u16Type = ZNXP_MSG_LIGHT_SETTINGS_LONG;
    } else {
        // Any other kind is refused before a byte is written, as there is no message type or value
        // count for it.
        return -1;
    }
    w.u8(l.u8Mode);
    for (int i = 0; i < iValues; i++) {
        w.be16(l.au16Values[i]);
    }
    return queue(u16Type, w, 0);
}

// The network record the coordinator restores from a backup.
static int network_restore(const ZDO_tsZdoCmd *psCmd, Writer &w)
{
    const auto &r = psCmd->uPayload.sNwkRestore;
    w.u8(r.u8Channel);
    w.be16(r.u16PanId);
    w.be64(r.u64Mac);
    w.be32(r.u32FrameCounter);
    w.be64(r.u64ExtPanId);
    // The key's length comes from the size of the field, with no length byte in the message;
    // resizing the array would move the two key bytes after it. The other fields take 25 bytes.
    w.bytes(r.au8NetworkKey, sizeof(r.au8NetworkKey));
    w.u8(r.u8KeySeq);
    w.u8(r.u8KeyType);
    return queue(ZNXP_MSG_NETWORK_RESTORE, w, 0);
}

// The vendor commands to the coordinator itself (codes from ZDO_VENDOR_FIRST up).
static int send_vendor_cmd(const ZDO_tsZdoCmd *psCmd, uint16_t u16Target)
{
    const auto &p = psCmd->uPayload;
    Writer w;
    switch (psCmd->u16Code) {
    case ZDO_COOR_FORM_NETWORK:
        return queue(ZNXP_MSG_START_NETWORK, w, 0);
    case ZDO_COOR_DELETE_NETWORK:
        // This request and the channel change below return nothing, so 0 says that they were
        // passed on, not that they were queued.
        ZNXP_vEraseCoorDataReq();
        return 0;
    case ZDO_COOR_SET_CHANNEL:
        ZNXP_vChangeChannelReq(p.sChannel.u8Channel);
        return 0;
    case ZDO_COOR_GET_CHANNEL:
        return queue(ZNXP_MSG_GET_NWK_PARAMS, w, 0);
    case ZDO_COOR_UPGRADE:
        return ZNXP_iPortCoorUpgradeStart(p.sUpgrade.pcVersion, p.sUpgrade.pcPath);
    case ZDO_COOR_FACTORY_PERMIT_JOIN:
        return nxp_factory_permit_join(psCmd, u16Target, w);
    case ZDO_COOR_FACTORY_LQI_TEST:
        // The channel is stored before the test starts, so it is already in the link record when
        // the result arrives. The message itself carries no channel.
        ZNXP_vSetRfTestChannel(p.sChannel.u8Channel);
        ZLOG_INFO("WRITE RF TEST CHANNEL INFO:%d", p.sChannel.u8Channel);
        // The coordinator answers the RF test with its result, not a status: it bypasses the queue.
        return ZNXP_iUartFrameWrite(ZNXP_MSG_RF_TEST, nullptr, 0);
    case ZDO_COOR_ILL_CFG:
        ZLOG_DEBUG("%s: %04x, %04x", "ZNXP_vSetCoordinatorIllVoltageReportCfgReq", p.sIllCfg.u16ReportTime,
                   p.sIllCfg.u16Threshold);
        w.be16(p.sIllCfg.u16ReportTime);
        w.be16(p.sIllCfg.u16Threshold);
        return queue(ZNXP_MSG_ILL_REPORT_CFG, w, 0);
    case ZDO_COOR_SET_TIME:
        w.be32(p.sTime.u32Time);
        return queue(ZNXP_MSG_SET_UTC_TIME, w, 0);
    case ZDO_COOR_LIGHT:
        return light_settings(psCmd, w);
    case ZDO_COOR_RESET:
        // Resets the coordinator through GPIO; no message is queued.
        GPIO_vCoorReset();
        return 0;
    case ZDO_COOR_TEMPERATURE:
        return queue(ZNXP_MSG_COOR_QUERY, w, 0);
    case ZDO_COOR_MANU_CODE:
        // The flag is set before the erase is requested, so it is in place when the coordinator
        // restarts factory-new and the manufacturer code is due. The OR keeps the other flag bits.
        ZNXP_vSetFlags((uint8_t)(ZNXP_u8GetFlags() | 0x01));
        ZNXP_vEraseCoorDataReq();
        return 0;
    case ZDO_COOR_PA_STATUS:
        // Operation 1 sets the value and 2 queries it without a payload; anything else is refused.
        if (p.sPaStatus.u8Operation == 1) {
            w.u8(p.sPaStatus.u8Value);
            return queue(ZNXP_MSG_PA_SET, w, 0);
        }
        if (p.sPaStatus.u8Operation == 2) {
            return queue(ZNXP_MSG_PA_QUERY, w, 0);
        }
        return -1;
    case ZDO_COOR_VOLTAGE:
        return queue(ZNXP_MSG_READ_VOLTAGE, w, 0);
    case ZDO_COOR_NWK_INFO_SET:
        return queue(ZNXP_MSG_SET_SCAN_CHANNEL, w, 0);
    case ZDO_COOR_LQI_QUERY:
        // The device of interest is named in the payload, while the queue entry has address 0
        // because the coordinator receives the request.
        w.be16(u16Target);
        w.u8(p.sLqiQuery.u8StartIndex);
        return queue(ZNXP_MSG_DEVICE_VENDOR_REQ, w, 0);
    case ZDO_COOR_NWK_RESTORE:
        return network_restore(psCmd, w);
    default:
        return 0;
    }
}

int ZNXP_iZdoSendMessageInstance(const ZDO_tsZdoCmd *psCmd)
{
    ZLOG_DEBUG("start");
    if (!psCmd) {
        return -1;
    }
    // Without an address the target is 0, the coordinator.
    uint16_t u16Target = 0;
    if (psCmd->psAddress) {
        int iShort = ZNXP_iShortIdByAddr(&psCmd->psAddress->sAddress);
        // A request for a device the registry does not know must not go to address 0 (the
        // coordinator); the coordinator's own commands carry no target.
        bool bTargeted = psCmd->u16Code < ZDO_VENDOR_FIRST || psCmd->u16Code == ZDO_COOR_FACTORY_PERMIT_JOIN ||
                         psCmd->u16Code == ZDO_COOR_LQI_QUERY;
        if (iShort < 0 && bTargeted) {
            ZLOG_INFO("[ERR] get device shortId by address failed");
            return -1;
        }
        // An unresolved address gets this far only with vendor commands that do not use the
        // target, so 0 does no harm there.
        u16Target = iShort < 0 ? 0 : (uint16_t)iShort;
    }
    // The code alone decides the route: from ZDO_VENDOR_FIRST up it is a coordinator command,
    // below that a standard ZDO request. Either side returns 0 without sending for a code it does
    // not know.
    return psCmd->u16Code >= ZDO_VENDOR_FIRST ? send_vendor_cmd(psCmd, u16Target) : send_zdo_request(psCmd, u16Target);
}
