// Dispatch of accepted frames through one table of message type, least payload length and
// handler: the messages that drive the link itself (status answers, the command-received report,
// the coordinator start and its reset requests), the ZCL indications that go to the ZCL core and
// the ZDO messages that go to the ZDO layer.
// Every other type goes to the received-message handler installed in the port table. Each handler
// reads its payload through the bounded reader; a frame shorter than its layout is logged and
// dropped.
#include <stdio.h>

#include "links/nxp/zigbee_nxp.h"
#include "links/nxp/zigbee_nxp_port.h"
#include "links/nxp/zigbee_nxp_recv.h"
#include "tool/byte_buffer.h"
#include "tool/utility.h"
#include "zcl/zcl.h"
#include "zlog.h"
#include "zuart.h"

namespace {

ZCL_tsAddress recv_short_addr(uint16_t u16Short)
{
    ZCL_tsAddress s;
    s.u32Mode = ZCL_ADDR_MODE_SHORT;
    s.u64Value = u16Short;
    return s;
}

// status (1), one unused byte, the answered message type (2), the ZCL sequence number given to it
void status(ZBUF_tsReader &r)
{
    uint8_t u8Status = r.u8();
    uint8_t u8Unused = r.u8();
    uint16_t u16Answered = r.be16();
    uint8_t u8Seq = r.u8();
    ZNXP_vUartMessageBufResponse(u8Seq, u8Unused, u16Answered);
    if (u16Answered == ZNXP_MSG_PERMIT_JOIN && u8Status == 0x80) {
        // The coordinator has no network yet: start it.
        ZNXP_iUartSend(ZNXP_MSG_START_NETWORK, 0, NULL, 0);
    } else if (u16Answered == ZNXP_MSG_SCENE_RECALL) {
        log_output(ZLOG_LEVEL_INFO, "[%s]: %d recall scene resp, seq %d", "ZNXP_iDataParse", __LINE__, u8Seq);
        ZNXP_vPortSceneStatus(u16Answered, u8Seq);
    } else if (u16Answered == ZNXP_MSG_SCENE_VIEW) {
        ZNXP_vPortSceneStatus(u16Answered, u8Seq);
    }
}

void cmd_received(ZBUF_tsReader &r)
{
    r.skip(1);
    uint8_t u8ApsCount = r.u8();
    uint16_t u16Answered = r.be16();
    uint8_t u8Seq = r.u8();
    ZLOG_DEBUG("E_SL_MSG_UART_COMMAND_REV_RSP Type[0x%04x],Seq[%d],ApsCnt[%d]", u16Answered, u8Seq, u8ApsCount);
    ZNXP_vUartMessageBufResponse(u8Seq, u8ApsCount, u16Answered);
}

void coor_started(ZBUF_tsReader &)
{
    ZNXP_iUartSend(ZNXP_MSG_START_ACK, 0, NULL, 0);
    ZNXP_vCoorReset();
}

void coor_reset(ZBUF_tsReader &)
{
    ZNXP_vCoorReset();
}

void coor_line_reset(ZBUF_tsReader &)
{
    GPIO_vCoorReset();
}

// sequence (1), short (2), source endpoint (1), cluster (2), attribute (2), status (1), data type
// (1), value (the rest)
void read_attr_rsp(ZBUF_tsReader &r)
{
    uint8_t u8Seq = r.u8();
    uint16_t u16Short = r.be16();
    uint8_t u8SrcEp = r.u8();
    uint16_t u16Cluster = r.be16();
    uint16_t u16Attr = r.be16();
    uint8_t u8Status = r.u8();
    uint8_t u8Type = r.u8();
    if (u8Status != 0) {
        u8Type = 0;
    }
    ZCL_vRecvReadAttributeResponse(recv_short_addr(u16Short), u8Status, u8SrcEp, u16Cluster, u16Attr, 0, u8Type, r.here(),
                                   r.remaining(), u8Seq);
}

// short (2), sequence (1), source endpoint (1), cluster (2), command id (1), status (1)
void default_rsp(ZBUF_tsReader &r)
{
    uint16_t u16Short = r.be16();
    uint8_t u8Seq = r.u8();
    uint8_t u8SrcEp = r.u8();
    uint16_t u16Cluster = r.be16();
    uint8_t u8Cmd = r.u8();
    uint8_t u8Status = r.u8();
    log_output(ZLOG_LEVEL_INFO, "[%s]: %d default rsp status:%d, seq:%d shortId:0x%04x SrcEndPoint:%d ",
               "ZNXP_iDataParse", __LINE__, u8Status, u8Seq, u16Short, u8SrcEp);
    if (u8Status != 0) {
        return;
    }
    ZCL_vReportClusterCmdHandle(recv_short_addr(u16Short), u8SrcEp, u16Cluster, u8Cmd, 0, 0, NULL, u8Seq,
                                ZCL_FRAME_KIND_DEFAULT_RSP);
}

// sequence (1), 1 byte, short (2), cluster (2), source endpoint (1), status (1)
void write_attr_rsp(ZBUF_tsReader &r)
{
    uint8_t u8Seq = r.u8();
    r.skip(1);
    uint16_t u16Short = r.be16();
    uint16_t u16Cluster = r.be16();
    uint8_t u8SrcEp = r.u8();
    uint8_t u8Status = r.u8();
    ZLOG_INFO("nxp write_rsp:%d, seq:%d", u8Status, u8Seq);
    if (u8Status != 0) {
        return;
    }
    // A successful response carries no attribute id.
    ZCL_vRecvWriteAttributeResponse(recv_short_addr(u16Short), u8Status, u8SrcEp, u16Cluster, 0xFFFF, 0, u8Seq);
}

// sequence (1), short (2), source endpoint (1), cluster (2), status (1)
void config_report_rsp(ZBUF_tsReader &r)
{
    uint8_t u8Seq = r.u8();
    uint16_t u16Short = r.be16();
    uint8_t u8SrcEp = r.u8();
    uint16_t u16Cluster = r.be16();
    uint8_t u8Status = r.u8();
    if (u8Status != 0) {
        return;
    }
    ZCL_vRecvConfigureReportResponse(recv_short_addr(u16Short), u8Status, u8SrcEp, u16Cluster, 0, u8Seq);
}

// sequence (1), short (2), source endpoint (1), ZCL sequence number (1), cluster (2), attribute (2),
// data type (1), value from offset 10, LQI (last byte)
void report_attr(ZBUF_tsReader &r)
{
    r.skip(1);
    uint16_t u16Short = r.be16();
    uint8_t u8SrcEp = r.u8();
    uint8_t u8ZclSeq = r.u8();
    uint16_t u16Cluster = r.be16();
    uint16_t u16Attr = r.be16();
    uint8_t u8Type = r.u8();
    uint8_t u8Lqi = r.pu8Data[r.len - 1];  // the row's least length keeps the LQI behind the value
    ZCL_vSetRecvLqi(u8Lqi);
    ZCL_vRecvReportAttribute(recv_short_addr(u16Short), u8SrcEp, u16Cluster, u16Attr, 0, UTLT_iLqiToRssi(u8Lqi), u8Type,
                             r.here(), r.remaining() - 1, u8ZclSeq);
}

// sequence (1), source endpoint (1), cluster (2), 1 byte, short (2), manufacturer code (2),
// command id (1), payload length L (1), payload (L): the handler gets the length byte and the L
// bytes after it.
void private_cmd(ZBUF_tsReader &r)
{
    uint8_t u8Seq = r.u8();
    uint8_t u8SrcEp = r.u8();
    uint16_t u16Cluster = r.be16();
    r.skip(1);
    uint16_t u16Short = r.be16();
    uint16_t u16Manu = r.be16();
    uint8_t u8Cmd = r.u8();
    const uint8_t *pu8Payload = r.here();
    uint8_t u8Len = r.u8();
    r.skip(u8Len);
    if (!r.ok()) {
        log_output(ZLOG_LEVEL_ERROR, "[%s]: %d frame 0x%04x dropped: payload length %u beyond the frame",
                   "ZNXP_iDataParse", __LINE__, ZNXP_MSG_PRIVATE_CMD_IND, u8Len);
        return;
    }
    ZCL_vReportClusterCmdHandle(recv_short_addr(u16Short), u8SrcEp, u16Cluster, u8Cmd, u16Manu, (uint16_t)(u8Len + 1),
                                pu8Payload, u8Seq, ZCL_FRAME_KIND_CLUSTER_CMD);
}

struct RecvRow {
    uint16_t u16MsgType;
    uint16_t u16MinLen;  // the bytes the handler's layout reads
    void (*pfnHandle)(ZBUF_tsReader &r);
};

const RecvRow s_asRecvRows[] = {
    {ZNXP_MSG_STATUS, 5, status},
    {ZNXP_MSG_CMD_RECEIVED, 5, cmd_received},
    {ZNXP_MSG_COOR_STARTED, 0, coor_started},
    {ZNXP_MSG_COOR_RESET_REQ, 0, coor_reset},
    {ZNXP_MSG_COOR_RESET_REQ_8012, 0, coor_reset},
    {ZNXP_MSG_COOR_RESET_REQ_9F80, 0, coor_reset},
    {ZNXP_MSG_COOR_LINE_RESET_REQ, 0, coor_line_reset},
    {ZNXP_MSG_READ_ATTR_RSP, 10, read_attr_rsp},
    {ZNXP_MSG_DEFAULT_RSP, 8, default_rsp},
    {ZNXP_MSG_WRITE_ATTR_RSP, 8, write_attr_rsp},
    {ZNXP_MSG_CONFIG_REPORT_RSP, 7, config_report_rsp},
    {ZNXP_MSG_REPORT_ATTR, 11, report_attr},
    {ZNXP_MSG_PRIVATE_CMD_IND, 11, private_cmd},
    {ZNXP_MSG_DEVICE_ANNOUNCE, 12, ZNXP_vRecvDeviceAnnounce},
    {ZNXP_MSG_BIND_RSP, 4, ZNXP_vRecvBindRsp},
    {ZNXP_MSG_NWK_ADDR_RSP, 12, ZNXP_vRecvNwkAddrRsp},
    {ZNXP_MSG_IEEE_ADDR_RSP, 12, ZNXP_vRecvIeeeAddrRsp},
    {ZNXP_MSG_NODE_DESC_RSP, 17, ZNXP_vRecvNodeDescRsp},
    {ZNXP_MSG_SIMPLE_DESC_RSP, 13, ZNXP_vRecvSimpleDescRsp},  // counts checked by the handler
    {ZNXP_MSG_ACTIVE_EP_RSP, 5, ZNXP_vRecvActiveEpRsp},      // count checked by the handler
    {ZNXP_MSG_BASIC_FF02_REPORT, 11, ZNXP_vRecvBasicFF02Report},
    {ZNXP_MSG_MODEL_ID_REPORT, 0, ZNXP_vRecvModelIdReport},  // length checked by the handler
    {ZNXP_MSG_APP_VERSION_REPORT, 11, ZNXP_vRecvAppVersionReport},
    {ZNXP_MSG_BASIC_FF01_REPORT, 11, ZNXP_vRecvBasicFF01Report},
    {ZNXP_MSG_MAKER_DEVICE_REPORT, 18, ZNXP_vRecvMakerReport},
    {ZNXP_MSG_IAS_ZONE_STATUS, 7, ZNXP_vRecvIasZoneStatus},  // address length checked by the handler
    {ZNXP_MSG_OTA_BLOCK_REQ, 30, ZNXP_vRecvOtaBlockReq},
    {ZNXP_MSG_OTA_END_REQ, 16, ZNXP_vRecvOtaEndReq},
    {ZNXP_MSG_OTA_NEXT_IMAGE_REQ, 7, ZNXP_vRecvOtaNextImageReq},
    {ZNXP_MSG_COOR_NETWORK_RECORD, 41, ZNXP_vRecvNetworkRecord},
    {ZNXP_MSG_LIGHT_RSP_7EC2, 3, ZNXP_vRecvLightRsp7EC2},
    {ZNXP_MSG_LIGHT_RSP_7EC8, 3, ZNXP_vRecvLightRsp7EC8},
    {ZNXP_MSG_LUX_VOLTAGE_REPORT, 2, ZNXP_vRecvLuxVoltage},
    {ZNXP_MSG_LUX_CFG_RSP, 4, ZNXP_vRecvLuxCfgRsp},
    {ZNXP_MSG_PEAK_VOLTAGE_REPORT, 2, ZNXP_vRecvPeakVoltage7FF3},
    {ZNXP_MSG_PEAK_VOLTAGE_REPORT_2, 2, ZNXP_vRecvPeakVoltage7FF5},
    {ZNXP_MSG_VERSION, 1, ZNXP_vRecvVersion},
    {ZNXP_MSG_NWK_PARAMS, 12, ZNXP_vRecvNwkParams},
    {ZNXP_MSG_COOR_QUERY_RSP, 1, ZNXP_vRecvCoorQuery},
    {ZNXP_MSG_PA_STATUS_9FE1, 1, ZNXP_vRecvPaStatus9FE1},
    {ZNXP_MSG_PA_STATUS_9FE3, 1, ZNXP_vRecvPaStatus9FE3},
    {ZNXP_MSG_DEVICE_SEEN, 2, ZNXP_vRecvDeviceSeen},
    {ZNXP_MSG_LEAVE_IND, 9, ZNXP_vRecvLeaveInd},
    {ZNXP_MSG_DEVICE_LEFT, 8, ZNXP_vRecvDeviceLeft},
    {ZNXP_MSG_NETWORK_UP, 0, ZNXP_vRecvNetworkUp},
    {ZNXP_MSG_COOR_MANU_CODE, 2, ZNXP_vRecvCoorManuCode},
    {ZNXP_MSG_FACTORY_NEW_RESTART, 0, ZNXP_vRecvFactoryNewRestart},
};

}  // namespace

int ZNXP_iDataParse(uint16_t u16MsgType, const uint8_t *pu8Payload, uint16_t u16Len)
{
    if (!pu8Payload) {
        u16Len = 0;
    }
    for (const RecvRow &row : s_asRecvRows) {
        if (row.u16MsgType != u16MsgType) {
            continue;
        }
        if (u16Len < row.u16MinLen) {
            log_output(ZLOG_LEVEL_ERROR, "[%s]: %d frame 0x%04x dropped: %u bytes, needs %u", "ZNXP_iDataParse",
                       __LINE__, u16MsgType, u16Len, row.u16MinLen);
            return -1;
        }
        ZBUF_tsReader r(pu8Payload, u16Len);
        row.pfnHandle(r);
        return 0;
    }
    ZNXP_vPortDataParse(u16MsgType, pu8Payload, u16Len);
    return 0;
}
