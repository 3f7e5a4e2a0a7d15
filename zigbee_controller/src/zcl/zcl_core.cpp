// ZCL core: send entry points, general-command senders and the receive entry points (see zcl.h).
#include <string.h>

#include "tool/byte_buffer.h"
#include "tool/utility.h"
#include "zcl/packet_record.h"
#include "zcl/zcl.h"
#include "zcl/zcl_port.h"
#include "zlog.h"

namespace {

// A received value, copied into a buffer one byte longer than the largest value a frame holds.
constexpr size_t VALUE_BUF = 264;

// Signal strength of the latest report, one value for all devices. recv_report sets it just before
// the attribute handler runs, so it describes the current frame only during that call; read and
// write responses leave the previous value in place.
int32_t s_i32RecvRssi;
// Link quality, likewise one value for all devices. The receive functions here do not set it
// themselves; it holds whatever ZCL_vSetRecvLqi was last given.
uint8_t s_u8RecvLqi;

// The origin shares u8Flags with other bits, so it is masked out and shifted down; set_origin is
// the reverse.
uint8_t origin_of(const ZCL_tsZclHeader *h)
{
    return (uint8_t)((h->u8Flags & ZCL_HDR_ORIGIN_MASK) >> ZCL_HDR_ORIGIN_SHIFT);
}

// Replaces only the origin bits and keeps the other flags. The origin has two bits, so a value
// above 3 is cut: 5 would be stored as 1.
void set_origin(ZCL_tsZclHeader *h, uint8_t u8Origin)
{
    h->u8Flags = (uint8_t)((h->u8Flags & ~ZCL_HDR_ORIGIN_MASK) | ((u8Origin & 3) << ZCL_HDR_ORIGIN_SHIFT));
}

// Starts an outgoing header. Fields not set here stay zero, so a command sent without request info
// carries origin 0, packet id 0 and an empty command key.
void fresh_header(ZCL_tsZclHeader *h, ZCL_tsAddress sAddr, uint16_t u16ClusterId, uint8_t u8DstEndpoint,
                  uint16_t u16ManufacturerCode)
{
    memset(h, 0, sizeof(*h));
    h->u8SrcEndpoint = 1;
    h->u8DstEndpoint = u8DstEndpoint;
    h->u16ClusterId = u16ClusterId;
    h->u16ManufacturerCode = u16ManufacturerCode;
    h->sAddress = sAddr;
}

// The port's result is not passed on, so a 0 from ZCL_iInsertSendGeneralCmd means held back or
// handed to the port, not delivered.
void send_general_now(const ZCL_tsGeneralCmd *psCmd)
{
    ZCL_iPortSendGeneral(psCmd);
}

// Takes the local copy built by ZCL_iInsertSendClusterCmd, so a change to the header or the
// payload fields does not reach the caller's structures. The port's result is dropped here as
// well.
void send_cluster_now(ZCL_tsClusterCmd *psCmd)
{
    ZCL_iPortSendCluster(psCmd);
}

// The short address of a header's peer (0xFFFF when unknown).
uint16_t short_of(const ZCL_tsZclHeader *h)
{
    // The lookup signals failure with a negative number, so it is kept in an int until tested. The
    // result is used as a key for packet records and in log lines.
    int i = ZCL_iPortShortIdByAddr(h->sAddress);
    return (uint16_t)(i < 0 ? 0xFFFF : i);
}

// Only headers in short address mode are queried; with another mode the answer is false and
// handling goes on. A non-zero query result makes the callers drop the frame.
bool short_unknown(const ZCL_tsZclHeader *h)
{
    return h->sAddress.u32Mode == ZCL_ADDR_MODE_SHORT && ZCL_iPortNwkAddrQuery((uint16_t)h->sAddress.u64Value);
}

// The origin tested here is that of the recorded read command, copied into the header by
// answered_command; without a matching record it is 0. The attribute creation for a cluster-init
// read runs before the handler and whatever the status, while the handler sees successful reads
// only.
void recv_read_rsp(const ZCL_tsClusterHandler *psRow, ZCL_tsZclHeader *h, const ZCL_tsRecvGeneralCmd *c,
                   uint8_t *pu8Value)
{
    ZLOG_DEBUG("WherePacket: %d", origin_of(h));
    if (origin_of(h) == ZCL_ORIGIN_CLUSTER_INIT) {
        ZCL_vZclPacketCreatDevAttribute(h, c->u16AttributeId, c->u8DataType);
    }
    if (c->u8Status == 0 && psRow->vAttribteHandle) {
        psRow->vAttribteHandle(ZCL_GENERAL_READ_ATTR_RSP, h, c->u16AttributeId, c->u8DataType, pu8Value);
    }
}

// Takes the attribute, type and value as separate arguments because they come from the recorded
// write command, not from the received frame. A failed write does not reach the handler.
void recv_write_rsp(const ZCL_tsClusterHandler *psRow, ZCL_tsZclHeader *h, uint8_t u8Status, uint16_t u16Attr,
                    uint8_t u8Type, uint8_t *pu8Value)
{
    if (u8Status == 0 && psRow->vAttribteHandle) {
        psRow->vAttribteHandle(ZCL_GENERAL_WRITE_ATTR_RSP, h, u16Attr, u8Type, pu8Value);
    }
}

void recv_report(const ZCL_tsClusterHandler *psRow, ZCL_tsZclHeader *h, const ZCL_tsRecvGeneralCmd *c,
                 uint8_t *pu8Value)
{
    // Stored before the handler runs so that code called from it can read the strength with
    // ZCL_iGetRecvRssi.
    ZCL_vSetRecvRssi(h->i32Rssi);
    if (psRow->vAttribteHandle) {
        psRow->vAttribteHandle(ZCL_GENERAL_REPORT_ATTR, h, c->u16AttributeId, c->u8DataType, pu8Value);
    }
}

// Copies a received value into buf: numeric values widened to their field, strings and arrays by
// their own length. False (logged) when the frame holds fewer bytes than the value needs.
bool zcl_copy_value(const ZCL_tsRecvGeneralCmd *c, uint8_t *pu8Buf)
{
    size_t n = ZCL_u8GetDataTypeLength(c->u8DataType, c->pu8Value, c->valueLen);
    // Types below 0x41 are measured by field width from here on, so the length check below is
    // against the widened size, not the bare type length.
    if (c->u8DataType < 0x41) {
        n = ZCL_u8FieldWidth((uint8_t)n);
    }
    // A string, array or structure always has a length: 0 means it claims more than the frame holds.
    bool bSized = ZCL_bIsStringType(c->u8DataType) || c->u8DataType == 0x48 || c->u8DataType == 0x4C;
    // Checked before any byte is copied. A type without a length that is not a string, array or
    // structure passes with n = 0 and leaves an all-zero value.
    if (n > c->valueLen || (n && !c->pu8Value) || (bSized && n == 0)) {
        ZLOG_ERROR("value of type 0x%02x needs %u bytes, frame holds %u: dropped", c->u8DataType, (unsigned)n,
                   (unsigned)c->valueLen);
        return false;
    }
    // The whole buffer is cleared, so the bytes after a short value or string read as zero.
    memset(pu8Buf, 0, VALUE_BUF);
    if (n) {
        memcpy(pu8Buf, c->pu8Value, n);
    }
    return true;
}

// Fills the received cluster payload by cluster. False when the frame is too short for its layout.
bool fill_cluster_payload(uint16_t u16ClusterId, uint8_t u8CommandId, const uint8_t *pu8Payload, uint16_t u16Len,
                          ZCL_tuClusterPayload *pu)
{
    // The reads below are not checked one by one; the reader remembers running past the end, and
    // r.ok() reports it once per cluster.
    ZBUF_tsReader r(pu8Payload, u16Len);
    switch (u16ClusterId) {
    case ZCL_CLUSTER_GROUPS:
        pu->sGroupRsp.u32CmdId = u8CommandId;
        // These two answers need 3 bytes: status, then the group id with its low byte first. Other
        // group commands leave both fields at the zeros the caller put there, and pass with any
        // length.
        if (u8CommandId == 0 || u8CommandId == 3) {
            pu->sGroupRsp.u8Status = r.u8();
            pu->sGroupRsp.u16GroupId = r.le16();
        }
        ZLOG_INFO("[GROUP] RECV RESPONSE, cmd:%02x groupId:%04x status:%02x", u8CommandId, pu->sGroupRsp.u16GroupId,
                  pu->sGroupRsp.u8Status);
        return r.ok();
    case ZCL_CLUSTER_SCENES:
        pu->sSceneRsp.u32CmdId = u8CommandId;
        if (u8CommandId <= 2) {
            pu->sSceneRsp.u8Status = r.u8();
            pu->sSceneRsp.u16GroupId = r.le16();
            pu->sSceneRsp.u8SceneId = r.u8();
            // The data starts at byte 7: the 4 bytes read above and 3 more are passed over. At
            // least 8 bytes are needed for any data, and a payload of 12 gives 5. The pointer
            // leads into the received frame, so it is valid only while the frame is being handled.
            if (u8CommandId == 1 && u16Len >= 8) {
                pu->sSceneRsp.pu8Data = pu8Payload + 7;
                pu->sSceneRsp.u16DataLen = (uint16_t)(u16Len - 7);
            }
        } else if (u8CommandId != 5) {
            // Only logged: an unsupported command still returns true and reaches the cluster's
            // handler with zero fields.
            ZLOG_WARN("not support scene cmd:%02x", u8CommandId);
        }
        ZLOG_INFO("[SCENE] RECV RESPONSE, cmd:%02x sceneId:%02x status:%02x", u8CommandId, pu->sSceneRsp.u8SceneId,
                  pu->sSceneRsp.u8Status);
        return r.ok();
    case ZCL_CLUSTER_OTA:
        pu->sOtaEndReq.u32CmdId = u8CommandId;
        // Command 6 needs 9 bytes: status, two 16-bit ids and a 32-bit version. Other commands
        // pass with the command id alone.
        if (u8CommandId == 6) {
            pu->sOtaEndReq.u8Status = r.u8();
            pu->sOtaEndReq.u16ManufacturerCode = r.le16();
            pu->sOtaEndReq.u16ImageType = r.le16();
            // The halves are read in separate statements because the order of two reads inside one
            // expression is not fixed. Low half 0x0003 and high half 0x0001 give 0x00010003.
            uint16_t lo = r.le16();
            uint16_t hi = r.le16();
            pu->sOtaEndReq.u32FileVersion = (uint32_t)hi << 16 | lo;
        }
        return r.ok();
    case ZCL_CLUSTER_IAS_ZONE:
        pu->sIasZone.u8CmdId = u8CommandId;
        // The 16-bit fields are read most significant byte first, unlike those of groups, scenes
        // and OTA: bytes 00 21 give 0x0021. This command needs 6 bytes, command 1 needs 4.
        if (u8CommandId == 0) {
            pu->sIasZone.u16ZoneStatus = r.be16();
            pu->sIasZone.u8ExtendedStatus = r.u8();
            pu->sIasZone.u8ZoneId = r.u8();
            pu->sIasZone.u16Delay = r.be16();
        } else if (u8CommandId == 1) {
            pu->sIasZone.u16ZoneType = r.be16();
            pu->sIasZone.u16ManufacturerCode = r.be16();
        }
        return r.ok();
    case ZCL_CLUSTER_PRIVATE:
        pu->sPrivateRecv.u8CmdId = u8CommandId;
        pu->sPrivateRecv.u16Length = u16Len;
        // Not copied: the handler gets a pointer into the frame and must copy what it wants to
        // keep. An empty payload gives a null pointer with length 0.
        pu->sPrivateRecv.pu8Data = u16Len ? pu8Payload : nullptr;
        return true;
    default:
        // Clusters without a layout here pass with the zeroed payload, so their handlers get the
        // header but none of the payload bytes.
        return true;
    }
}

// The general command a received general command answers, or -1 for one that answers no single
// command (an attribute report).
int answered_general(uint8_t u8Kind)
{
    switch (u8Kind) {
    case ZCL_GENERAL_READ_ATTR_RSP:
        return ZCL_GENERAL_READ_ATTR;
    case ZCL_GENERAL_WRITE_ATTR_RSP:
        return ZCL_GENERAL_WRITE_ATTR;
    case ZCL_GENERAL_CONFIG_REPORT_RSP:
        return ZCL_GENERAL_CONFIG_REPORT;
    default:
        return -1;
    }
}

void cluster_cmd_dispatch(ZCL_tsZclHeader *h, ZCL_tuClusterPayload *pu)
{
    // A default response only names the command it answers. The recorded command supplies the
    // rest: its origin and packet id go into the header, and its payload replaces the one passed
    // in.
    if (h->u8FrameKind == ZCL_FRAME_KIND_DEFAULT_RSP) {
        ZWLH_tsPacketRecord *psRecord = ZWLH_psZclAnswerFind(short_of(h), h->u8Seq, ZWLH_TYPE_CLUSTER,
                                                             h->u16ClusterId, pu->sDefaultRsp.u16AnsweredCmd);
        if (psRecord) {
            const ZCL_tsClusterCmd *psSent = (const ZCL_tsClusterCmd *)psRecord->pvCmd;
            set_origin(h, origin_of(psSent->psHeader));
            h->u32PacketId = psSent->psHeader->u32PacketId;
            // Tells the handler that the payload now holds the command as it was sent. Without the
            // flag, a default response's payload holds just the answered command id.
            h->u8Flags |= ZCL_HDR_FLAG_SENT_MATCHED;
            *pu = psSent->uPayload;
            // Comes after the last use of psSent, which points into the record's command.
            ZWLH_vPacketRecordResendClear(psRecord);
        }
    }
    // Runs before the address check, so a frame dropped there still counts as contact with the
    // device.
    ZCL_vPortDeviceStatusUpdate(h->sAddress);
    if (short_unknown(h)) {
        return;
    }
    const ZCL_tsClusterHandler *psTable = ZCL_psClusterHandlerTable();
    // The loop does not stop at the first match, so each row with this cluster id and a command
    // function is called, in table order.
    for (int i = 0; i < ZCL_CLUSTER_TABLE_ROWS; i++) {
        if (psTable[i].u16ClusterId == h->u16ClusterId && psTable[i].vClusterCmd) {
            // A fresh copy per row keeps one handler's changes to the payload from reaching the
            // next. The header is not copied and is shared by them.
            ZCL_tuClusterPayload uCopy = *pu;
            psTable[i].vClusterCmd(h, &uCopy);
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Send

int ZCL_iInsertSendGeneralCmd(const ZCL_tsZclHeader *psHeader, const ZCL_tsGeneralCmd *psCmd)
{
    if (!psHeader || !psCmd) {
        return -1;
    }
    // Working copies: the header pointer in the caller's command is ignored and replaced by one to
    // the local header. The senders below rely on this and leave that pointer null.
    ZCL_tsZclHeader sHeader = *psHeader;
    ZCL_tsGeneralCmd sCmd = *psCmd;
    sCmd.psHeader = &sHeader;
    // A result of 1 means the command is held back for a later send. With another result it goes
    // out at once.
    if (ZWLH_iInsertZclGeneralCmd(&sCmd) == 1) {
        ZLOG_INFO("same cmd delay send");
        return 0;
    }
    send_general_now(&sCmd);
    return 0;
}

int ZCL_iInsertSendClusterCmd(const ZCL_tsZclHeader *psHeader, const ZCL_tuClusterPayload *puPayload)
{
    if (!psHeader || !puPayload) {
        return -1;
    }
    ZCL_tsZclHeader sHeader = *psHeader;
    ZCL_tsClusterCmd sCmd;
    sCmd.psHeader = &sHeader;
    sCmd.uPayload = *puPayload;
    // The order of the tests matters: scene and identify commands stop before the insert call, so
    // they get no packet record here and go straight to the port.
    if (sHeader.u16ClusterId != ZCL_CLUSTER_SCENES && sHeader.u16ClusterId != ZCL_CLUSTER_IDENTIFY &&
        ZWLH_iInsertZclClusterCmd(&sCmd) == 1) {
        return 0;
    }
    send_cluster_now(&sCmd);
    return 0;
}

int ZclGeneralCmd_iReadAttributeCmd(ZCL_tsAddress sAddr, uint16_t u16ClusterId, uint16_t u16AttributeId,
                                    uint8_t u8DstEndpoint, uint16_t u16ManufacturerCode,
                                    const ZCL_tsRequestInfo *psRequest)
{
    // Required here, unlike in the write sender, because the response is routed by the origin and
    // packet id taken from it.
    if (!psRequest) {
        return -1;
    }
    ZCL_tsZclHeader h;
    fresh_header(&h, sAddr, u16ClusterId, u8DstEndpoint, u16ManufacturerCode);
    // Only the origin and the packet id are carried over for a read; the request words and the
    // command key stay zero.
    set_origin(&h, psRequest->u8Origin);
    h.u32PacketId = psRequest->u32PacketId;
    ZCL_tsGeneralCmd sCmd;
    memset(&sCmd, 0, sizeof(sCmd));
    sCmd.u8Kind = ZCL_GENERAL_READ_ATTR;
    sCmd.uPayload.sRead.u16AttributeId = u16AttributeId;
    return ZCL_iInsertSendGeneralCmd(&h, &sCmd);
}

int ZclGeneralCmd_iWriteAttributeCmd(ZCL_tsAddress sAddr, uint16_t u16ClusterId, uint16_t u16AttributeId,
                                     uint8_t u8DstEndpoint, uint16_t u16ManufacturerCode, uint8_t u8DataType,
                                     const uint8_t *pu8Value, size_t valueLen, const ZCL_tsRequestInfo *psRequest)
{
    ZCL_tsZclHeader h;
    fresh_header(&h, sAddr, u16ClusterId, u8DstEndpoint, u16ManufacturerCode);
    // Without request info the write still goes out, with origin 0, packet id 0 and an empty
    // command key.
    if (psRequest) {
        set_origin(&h, psRequest->u8Origin);
        h.u32PacketId = psRequest->u32PacketId;
        h.u16RequestWord = psRequest->u16RequestWord;
        h.u8RequestByte1 = psRequest->u8RequestByte1;
        h.u8RequestByte2 = psRequest->u8RequestByte2;
        memcpy(h.acCommandKey, psRequest->acCommandKey, sizeof(h.acCommandKey));
    }
    // The length follows from the data type and, for types that carry their own length, from the
    // value itself. Extra bytes in valueLen are not sent: the command carries u8Len.
    uint8_t u8Len = ZCL_u8GetDataTypeLength(u8DataType, pu8Value, valueLen);
    if (u8Len > valueLen) {
        ZLOG_ERROR("write of type 0x%02x needs %u bytes, %u given", u8DataType, u8Len, (unsigned)valueLen);
        return -1;
    }
    // The log gets the value masked over its full length when the attribute counts as secret, so
    // that keys and the like do not end up in it.
    if (ZLOG_bSecretAttribute(u16ClusterId, u16AttributeId)) {
        ZLOG_vLogByteMasked(ZLOG_LEVEL_DEBUG, "write_value", u8Len, pu8Value, 0, u8Len);
    } else {
        ZLOG_vLogByte(ZLOG_LEVEL_DEBUG, "write_value", u8Len, pu8Value);
    }
    ZCL_tsGeneralCmd sCmd;
    memset(&sCmd, 0, sizeof(sCmd));
    sCmd.u8Kind = ZCL_GENERAL_WRITE_ATTR;
    sCmd.uPayload.sWrite.u8DataType = u8DataType;
    sCmd.uPayload.sWrite.u8ValueLength = u8Len;
    sCmd.uPayload.sWrite.u16AttributeId = u16AttributeId;
    // Only the pointer is stored at this point, so the caller's buffer must stay valid until this
    // call returns.
    sCmd.uPayload.sWrite.pu8Value = pu8Value;
    return ZCL_iInsertSendGeneralCmd(&h, &sCmd);
}

// Takes no request info, so the origin and packet id are 0 and the answer is not tied to a
// request. The response does not repeat the attribute id; config_report_answer takes it from the
// command recorded for this send.
int ZclGeneralCmd_vConfigureReportCmd(ZCL_tsAddress sAddr, uint16_t u16ClusterId, uint16_t u16AttributeId,
                                      uint8_t u8DstEndpoint, uint16_t u16ManufacturerCode, uint8_t u8DataType,
                                      uint16_t u16MinInterval, uint16_t u16MaxInterval, uint16_t u16ReportableChange)
{
    ZCL_tsZclHeader h;
    fresh_header(&h, sAddr, u16ClusterId, u8DstEndpoint, u16ManufacturerCode);
    log_output(ZLOG_LEVEL_DEBUG, "%s,%d: 0x%04x 0x%04x %d 0x%02x %d %d %d", __func__, __LINE__, u16ClusterId,
               u16AttributeId, u8DstEndpoint, u8DataType, u16MinInterval, u16MaxInterval, u16ReportableChange);
    ZCL_tsGeneralCmd sCmd;
    memset(&sCmd, 0, sizeof(sCmd));
    sCmd.u8Kind = ZCL_GENERAL_CONFIG_REPORT;
    sCmd.uPayload.sConfigure.u8DataType = u8DataType;
    sCmd.uPayload.sConfigure.u16AttributeId = u16AttributeId;
    sCmd.uPayload.sConfigure.u16MinInterval = u16MinInterval;
    sCmd.uPayload.sConfigure.u16MaxInterval = u16MaxInterval;
    sCmd.uPayload.sConfigure.u16ReportableChange = u16ReportableChange;
    return ZCL_iInsertSendGeneralCmd(&h, &sCmd);
}

// ---------------------------------------------------------------------------------------------
// Receive: general commands

static void recv_header(ZCL_tsZclHeader *h, ZCL_tsAddress sAddr, uint8_t u8SrcEndpoint, uint16_t u16ClusterId,
                        uint16_t u16ManufacturerCode, uint8_t u8Seq)
{
    memset(h, 0, sizeof(*h));
    h->sAddress = sAddr;
    h->u8SrcEndpoint = u8SrcEndpoint;
    h->u8DstEndpoint = 1;
    h->u16ClusterId = u16ClusterId;
    h->u16ManufacturerCode = u16ManufacturerCode;
    h->u8Seq = u8Seq;
    // Stands until a report puts its measured value here; the other receive functions leave it at
    // 255.
    h->i32Rssi = 255;
}

// The only general receive function given a signal strength. Like its siblings it packs the
// arguments into local structures for ZCL_vRecvGeneralCmdHandle, so the value pointer need only
// last for the call.
void ZCL_vRecvReportAttribute(ZCL_tsAddress sAddr, uint8_t u8SrcEndpoint, uint16_t u16ClusterId,
                              uint16_t u16AttributeId, uint16_t u16ManufacturerCode, int32_t i32Rssi,
                              uint8_t u8DataType, const uint8_t *pu8Value, size_t valueLen, uint8_t u8Seq)
{
    ZCL_tsZclHeader h;
    recv_header(&h, sAddr, u8SrcEndpoint, u16ClusterId, u16ManufacturerCode, u8Seq);
    h.i32Rssi = i32Rssi;
    ZCL_tsRecvGeneralCmd c = {};
    c.u8Kind = ZCL_GENERAL_REPORT_ATTR;
    c.psHeader = &h;
    c.u8DataType = u8DataType;
    c.u16AttributeId = u16AttributeId;
    c.pu8Value = pu8Value;
    c.valueLen = valueLen;
    ZCL_vRecvGeneralCmdHandle(&c);
}

// The status travels with the value because a failed read has no value to check: the length test
// is skipped for a non-zero status.
void ZCL_vRecvReadAttributeResponse(ZCL_tsAddress sAddr, uint8_t u8Status, uint8_t u8SrcEndpoint,
                                    uint16_t u16ClusterId, uint16_t u16AttributeId, uint16_t u16ManufacturerCode,
                                    uint8_t u8DataType, const uint8_t *pu8Value, size_t valueLen, uint8_t u8Seq)
{
    ZCL_tsZclHeader h;
    recv_header(&h, sAddr, u8SrcEndpoint, u16ClusterId, u16ManufacturerCode, u8Seq);
    ZCL_tsRecvGeneralCmd c = {};
    c.u8Kind = ZCL_GENERAL_READ_ATTR_RSP;
    c.psHeader = &h;
    c.u8Status = u8Status;
    c.u8DataType = u8DataType;
    c.u16AttributeId = u16AttributeId;
    c.pu8Value = pu8Value;
    c.valueLen = valueLen;
    ZCL_vRecvGeneralCmdHandle(&c);
}

// Passes neither type nor value on; write_attr_answer fetches both from the recorded command,
// along with the attribute id to use.
void ZCL_vRecvWriteAttributeResponse(ZCL_tsAddress sAddr, uint8_t u8Status, uint8_t u8SrcEndpoint,
                                     uint16_t u16ClusterId, uint16_t u16AttributeId,
                                     uint16_t u16ManufacturerCode, uint8_t u8Seq)
{
    ZCL_tsZclHeader h;
    recv_header(&h, sAddr, u8SrcEndpoint, u16ClusterId, u16ManufacturerCode, u8Seq);
    ZCL_tsRecvGeneralCmd c = {};
    c.u8Kind = ZCL_GENERAL_WRITE_ATTR_RSP;
    c.psHeader = &h;
    c.u8Status = u8Status;
    c.u16AttributeId = u16AttributeId;
    ZCL_vRecvGeneralCmdHandle(&c);
}

// Carries only a status and the cluster. The attribute is known from the recorded command, so an
// answer that matches no record has no effect beyond the device status update.
void ZCL_vRecvConfigureReportResponse(ZCL_tsAddress sAddr, uint8_t u8Status, uint8_t u8SrcEndpoint,
                                      uint16_t u16ClusterId, uint16_t u16ManufacturerCode, uint8_t u8Seq)
{
    ZCL_tsZclHeader h;
    recv_header(&h, sAddr, u8SrcEndpoint, u16ClusterId, u16ManufacturerCode, u8Seq);
    ZCL_tsRecvGeneralCmd c = {};
    c.u8Kind = ZCL_GENERAL_CONFIG_REPORT_RSP;
    c.psHeader = &h;
    c.u8Status = u8Status;
    ZCL_vRecvGeneralCmdHandle(&c);
}

// The command a recorded answer belongs to: its origin, packet id and request words go over to the
// answer's header, and the record counts the answer.
static const ZCL_tsGeneralCmd *answered_command(ZWLH_tsPacketRecord *psRecord, uint16_t u16Short, ZCL_tsZclHeader *h)
{
    const ZCL_tsGeneralCmd *psSent = (const ZCL_tsGeneralCmd *)psRecord->pvCmd;
    const ZCL_tsZclHeader *s = psSent->psHeader;
    // Lets the attribute handler see who asked and answer under the same packet id, as neither is
    // part of a ZCL frame.
    set_origin(h, origin_of(s));
    h->u32PacketId = s->u32PacketId;
    h->u16RequestWord = s->u16RequestWord;
    h->u8RequestByte1 = s->u8RequestByte1;
    h->u8RequestByte2 = s->u8RequestByte2;
    // Stops at 255 instead of wrapping to 0.
    if (psRecord->u8ReportCnt < UINT8_MAX) {
        psRecord->u8ReportCnt++;
    }
    ZLOG_PRINT_AS("ZCL_vRecvGeneralCmdHandle", ZLOG_LEVEL_INFO,
                  "sZclWirelessPacket shortId:0x%04x seq:0x%x PacketId:%d reportCnt:%d", u16Short, h->u8Seq,
                  (int)h->u32PacketId, psRecord->u8ReportCnt);
    return psSent;
}

// A write answer carries no value: the written one comes from the recorded command.
static void write_attr_answer(const ZCL_tsClusterHandler *psRow, ZCL_tsZclHeader *h, uint8_t u8Status,
                              const ZCL_tsGeneralCmd *psSent, ZWLH_tsPacketRecord *psRecord, uint16_t u16Short,
                              uint8_t *au8Value)
{
    // Without the recorded write there is neither a value nor a data type to hand on, so the
    // answer is dropped.
    if (!psSent || psSent->u8Kind != ZCL_GENERAL_WRITE_ATTR) {
        return;
    }
    const auto &w = psSent->uPayload.sWrite;
    // The recorded value is already in host order (the form the senders take).
    if (w.u8ValueLength && w.pu8Value) {
        memcpy(au8Value, w.pu8Value, w.u8ValueLength);  // at most 255 bytes: fits
    }
    // The answer is credited to the endpoint the write was sent to, so the handler updates the
    // attribute that was written. This precedes the duplicate check, which gets the same header.
    h->u8SrcEndpoint = psSent->psHeader->u8DstEndpoint;
    // A non-zero result means this answer was not seen before; a repeat is only logged and does
    // not run the handler again.
    if (ZWLH_vReportWirelessPacketUnique(h, w.u16AttributeId, ZCL_GENERAL_WRITE_ATTR_RSP, 0, -1)) {
        recv_write_rsp(psRow, h, u8Status, w.u16AttributeId, w.u8DataType, au8Value);
        // Done for a failed write too: an answer has come, whatever its status. It follows the
        // handler call, which still uses fields of the recorded command.
        ZWLH_vPacketRecordResendClear(psRecord);
    } else {
        ZLOG_PRINT_AS("ZCL_vRecvGeneralCmdHandle", ZLOG_LEVEL_INFO,
                      "repeat write response wirelessPacket shortId:0x%04x zcl seq:0x%x", u16Short, h->u8Seq);
    }
}

// A report configuration answer: a success goes to the port.
static void config_report_answer(ZCL_tsZclHeader *h, uint8_t u8Status, const ZCL_tsGeneralCmd *psSent,
                                 ZWLH_tsPacketRecord *psRecord, uint16_t u16Short)
{
    // Both the kind and the attribute id come from the recorded command, so an unmatched answer
    // ends here.
    if (!psSent || psSent->u8Kind != ZCL_GENERAL_CONFIG_REPORT) {
        return;
    }
    const auto &s = psSent->uPayload.sConfigure;
    if (ZWLH_vReportWirelessPacketUnique(h, s.u16AttributeId, ZCL_GENERAL_CONFIG_REPORT_RSP, 0, -1)) {
        log_output(ZLOG_LEVEL_INFO, "%s,%d:status:%d", "ZclGeneralCmd_vRecvConfigureReportResponeHandle", __LINE__,
                   u8Status);
        // The port hears of success only. The resend is cleared either way, so a device that
        // refuses the configuration is not asked again through this record.
        if (u8Status == 0) {
            ZCL_vPortConfigureReportRsp(h->sAddress, h->u16ClusterId);
        }
        ZWLH_vPacketRecordResendClear(psRecord);
    } else {
        ZLOG_PRINT_AS("ZCL_vRecvGeneralCmdHandle", ZLOG_LEVEL_INFO,
                      "repeat config report wirelessPacket shortId:0x%04x zcl seq:0x%x", u16Short, h->u8Seq);
    }
}

// Common path of the general receive functions. The return is -1 for a missing command or header
// and 0 in every other case, dropped and repeated frames included, so 0 does not show that a
// handler ran.
int ZCL_vRecvGeneralCmdHandle(const ZCL_tsRecvGeneralCmd *psCmd)
{
    if (!psCmd || !psCmd->psHeader) {
        return -1;
    }
    ZCL_tsRecvGeneralCmd c = *psCmd;
    // The header is copied because answered_command and write_attr_answer change it; the caller's
    // stays as received.
    ZCL_tsZclHeader h = *psCmd->psHeader;
    c.psHeader = &h;
    uint8_t au8Value[VALUE_BUF];
    memset(au8Value, 0, sizeof(au8Value));
    // The value is checked before anything else, so a frame that is too short neither updates the
    // device status nor counts as an answer. Write and configuration answers bring no value and
    // skip this.
    if ((c.u8Kind == ZCL_GENERAL_READ_ATTR_RSP && c.u8Status == 0) || c.u8Kind == ZCL_GENERAL_REPORT_ATTR) {
        if (!zcl_copy_value(&c, au8Value)) {
            return 0;
        }
    }
    ZCL_vPortDeviceStatusUpdate(h.sAddress);
    const ZCL_tsClusterHandler *psRow = ZCL_psClusterHandlerFind(h.u16ClusterId);
    if (!psRow) {
        ZLOG_ERROR("can't find cluster info");
        return 0;
    }
    // Comes after the status update and before the record lookup, so a frame from an unknown short
    // address leaves the recorded command waiting.
    if (short_unknown(&h)) {
        return 0;
    }
    uint16_t u16Short = short_of(&h);
    // The match needs the short address, the sequence number, the cluster and the command that
    // this kind answers: a read response looks for a read command, for example. For a report the
    // last one is -1.
    ZWLH_tsPacketRecord *psRecord =
        ZWLH_psZclAnswerFind(u16Short, h.u8Seq, ZWLH_TYPE_GENERAL, h.u16ClusterId, answered_general(c.u8Kind));
    const ZCL_tsGeneralCmd *psSent = psRecord ? answered_command(psRecord, u16Short, &h) : nullptr;
    switch (c.u8Kind) {
    case ZCL_GENERAL_REPORT_ATTR:
        // A report is checked by attribute as well as by header, so several attributes reported
        // under one sequence number are looked up separately.
        if (ZWLH_vReportWirelessPacketUnique(&h, c.u16AttributeId, ZCL_GENERAL_REPORT_ATTR, 0, -1)) {
            recv_report(psRow, &h, &c, au8Value);
        } else {
            ZLOG_INFO("repeat report wirelessPacket shortId:0x%04x zcl seq:0x%x", u16Short, h.u8Seq);
        }
        break;
    case ZCL_GENERAL_READ_ATTR_RSP:
        if (ZWLH_vReportWirelessPacketUnique(&h, c.u16AttributeId, ZCL_GENERAL_READ_ATTR_RSP, 0, -1)) {
            // The header already carries the origin and packet id from the record at this point,
            // which recv_read_rsp depends on.
            recv_read_rsp(psRow, &h, &c, au8Value);
            ZWLH_vPacketRecordResendClear(psRecord);
        } else {
            ZLOG_INFO("repeat read response wirelessPacket shortId:0x%04x zcl seq:0x%x", u16Short, h.u8Seq);
        }
        break;
    case ZCL_GENERAL_WRITE_ATTR_RSP:
        write_attr_answer(psRow, &h, c.u8Status, psSent, psRecord, u16Short, au8Value);
        break;
    case ZCL_GENERAL_CONFIG_REPORT_RSP:
        config_report_answer(&h, c.u8Status, psSent, psRecord, u16Short);
        break;
    default:
        break;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Receive: cluster frames

void ZCL_vReportClusterCmdHandle(ZCL_tsAddress sAddr, uint8_t u8SrcEndpoint, uint16_t u16ClusterId,
                                 uint8_t u8CommandId, uint16_t u16ManufacturerCode, uint16_t u16PayloadLength,
                                 const uint8_t *pu8Payload, int iSeq, uint8_t u8FrameKind)
{
    // A negative iSeq means the frame has no sequence number; it is logged and stored as 0.
    ZLOG_INFO("SrcEp:%d, Cluster: 0x%04x, seq:%02x cmd:%d, manuCode:0x%04x", u8SrcEndpoint, u16ClusterId,
              iSeq < 0 ? 0 : iSeq & 0xFF, u8CommandId, u16ManufacturerCode);
    // Forces the length to 0 so that the parser sees an empty frame and does not read through a
    // null pointer.
    if (!pu8Payload) {
        u16PayloadLength = 0;
    }
    ZCL_tsZclHeader h;
    recv_header(&h, sAddr, u8SrcEndpoint, u16ClusterId, u16ManufacturerCode, iSeq < 0 ? 0 : (uint8_t)iSeq);
    h.u8FrameKind = u8FrameKind;
    ZCL_tuClusterPayload uPayload;
    // Parsers fill only the fields their command carries, so this is what makes the others read as
    // zero.
    memset(&uPayload, 0, sizeof(uPayload));
    uint16_t u16Short = short_of(&h);
    bool bJoining = ZCL_iPortDeviceJoining(u16Short) != 0;
    if (u16PayloadLength) {
        ZLOG_vLogByte(ZLOG_LEVEL_DEBUG, "ClusterCmdRecv", u16PayloadLength, pu8Payload);
    }
    if (u8FrameKind == ZCL_FRAME_KIND_DEFAULT_RSP) {
        // Applies to default responses only; other cluster commands from a joining device are
        // handled as usual.
        if (bJoining) {
            ZLOG_INFO("skip device joining!");
            return;
        }
        uPayload.sDefaultRsp.u16AnsweredCmd = u8CommandId;
    } else {
        // Parsing comes before the duplicate check, so a frame dropped as too short is never
        // presented to it.
        if (!fill_cluster_payload(u16ClusterId, u8CommandId, pu8Payload, u16PayloadLength, &uPayload)) {
            ZLOG_ERROR("cluster 0x%04x command %d: payload of %u bytes too short, dropped", u16ClusterId, u8CommandId,
                       u16PayloadLength);
            return;
        }
        // Skipped without a sequence number, since the stored 0 would make unrelated frames look
        // alike. The command id and 0xFFFF take the places that the general commands fill with
        // their kind and attribute id.
        if (iSeq >= 0 && ZWLH_vReportWirelessPacketUnique(&h, 0xFFFF, u8CommandId, 1, -1) == 0) {
            ZLOG_INFO("repeat wirelessPacket command shortId:0x%04x zcl seq:0x%x", u16Short, h.u8Seq);
            return;
        }
    }
    cluster_cmd_dispatch(&h, &uPayload);
}

// ---------------------------------------------------------------------------------------------
// The frame being handled

void ZCL_vSetRecvRssi(int32_t i32Rssi)
{
    s_i32RecvRssi = i32Rssi;
}

// Meaningful while a report is being handled; later it still returns the last value set, whichever
// device that came from. It is 0 before the first one.
int32_t ZCL_iGetRecvRssi(void)
{
    return s_i32RecvRssi;
}

// To be called before the frame is passed to a receive function, if its handlers are to see this
// frame's value.
void ZCL_vSetRecvLqi(uint8_t u8Lqi)
{
    s_u8RecvLqi = u8Lqi;
}

// Returns the last value set, not one kept per device, and 0 if none has been set yet.
uint8_t ZCL_u8GetRecvLqi(void)
{
    return s_u8RecvLqi;
}
