// Received ZCL and ZDO frames through the receive entry points: each input is one NXP indication
// (read, write and configure-reporting responses, default responses, attribute reports,
// private-cluster commands, device announces, address, descriptor and bind responses, maker and
// Basic-cluster reports, zone status changes, firmware block and end requests, coordinator reports
// and leave indications) or a cluster
// frame handed straight to the ZCL core, from a device the registry knows (or any other short
// address, which is queried), with sent packet records for the answers to match.
//
// Input: byte 0 picks the message (below the indication count: that NXP type with the rest as its
// payload; otherwise a cluster frame: cluster (2), command (1), frame kind bit (1), sequence (1),
// then its payload).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>

#include "coordinator/coordinator.h"
#include "devices/device.h"
#include "links/nxp/zigbee_nxp.h"
#include "file_store.h"
#include "tool/byte_buffer.h"
#include "zcl/packet_record.h"
#include "zcl/zcl.h"
#include "zconfig.h"
#include "zlog.h"

namespace {

constexpr uint16_t kShort = 0x1234;
char s_acDir[] = "/tmp/zcl-recv-fuzz-XXXXXX";

const uint16_t s_au16Types[] = {
    ZNXP_MSG_READ_ATTR_RSP,   ZNXP_MSG_DEFAULT_RSP,  ZNXP_MSG_WRITE_ATTR_RSP, ZNXP_MSG_CONFIG_REPORT_RSP,
    ZNXP_MSG_REPORT_ATTR,     ZNXP_MSG_PRIVATE_CMD_IND, ZNXP_MSG_DEVICE_ANNOUNCE, ZNXP_MSG_BIND_RSP,
    ZNXP_MSG_NWK_ADDR_RSP,    ZNXP_MSG_IEEE_ADDR_RSP, ZNXP_MSG_NODE_DESC_RSP,  ZNXP_MSG_SIMPLE_DESC_RSP,
    ZNXP_MSG_ACTIVE_EP_RSP,   ZNXP_MSG_BASIC_FF02_REPORT, ZNXP_MSG_MODEL_ID_REPORT, ZNXP_MSG_APP_VERSION_REPORT,
    ZNXP_MSG_BASIC_FF01_REPORT, ZNXP_MSG_MAKER_DEVICE_REPORT, ZNXP_MSG_IAS_ZONE_STATUS, ZNXP_MSG_OTA_BLOCK_REQ,
    ZNXP_MSG_OTA_END_REQ,     ZNXP_MSG_STATUS,       ZNXP_MSG_COOR_NETWORK_RECORD, ZNXP_MSG_LIGHT_RSP_7EC2,
    ZNXP_MSG_LIGHT_RSP_7EC8,  ZNXP_MSG_LUX_VOLTAGE_REPORT, ZNXP_MSG_LUX_CFG_RSP, ZNXP_MSG_PEAK_VOLTAGE_REPORT,
    ZNXP_MSG_PEAK_VOLTAGE_REPORT_2, ZNXP_MSG_VERSION, ZNXP_MSG_NWK_PARAMS,    ZNXP_MSG_COOR_QUERY_RSP,
    ZNXP_MSG_PA_STATUS_9FE3,  ZNXP_MSG_DEVICE_SEEN,  ZNXP_MSG_LEAVE_IND,      ZNXP_MSG_DEVICE_LEFT,
    ZNXP_MSG_NETWORK_UP,      ZNXP_MSG_COOR_MANU_CODE, ZNXP_MSG_FACTORY_NEW_RESTART,
};
constexpr size_t kTypes = sizeof(s_au16Types) / sizeof(s_au16Types[0]);

void setup(void)
{
    log_output_level_set(0);
    setvbuf(stdout, NULL, _IOFBF, 1 << 16);  // coordinator reports print lines
    // Device files go to a directory of the run's own; the coordinator record is not saved.
    if (mkdtemp(s_acDir) == NULL) {
        abort();
    }
    atexit([] { std::filesystem::remove_all(s_acDir); });
    ZFLS_vSetDataPath(s_acDir);
    ZCDEV_vCoordinatorReset();
    ZCDEV_vSetSaveEnable(0);
    ZCFG_psGetSettings()->u8Chip = ZCFG_CHIP_JN5169;
    ZNXP_vResetForTest(-1);
    ZDEV_tsDevListItem *psEntry = (ZDEV_tsDevListItem *)calloc(1, sizeof(*psEntry));
    ZDEV_tsDevObject *psDev = (ZDEV_tsDevObject *)calloc(1, sizeof(*psDev));
    psDev->u16ShortId = kShort;
    psDev->u64MacAddr = 0x00158D0000000001ull;
    psDev->u32ModelKey = ZDEV_MODEL_KEY_UNKNOWN;
    psEntry->psDevObject = psDev;
    ZDEV_vDeviceListAdd(psEntry);
    // Sent requests of every kind, stamped with sequence numbers 1..4, for answers to match.
    ZCL_tsAddress sAddr = {ZCL_ADDR_MODE_SHORT, kShort};
    ZCL_tsRequestInfo sReq = {};
    sReq.u8Origin = ZCL_ORIGIN_CLUSTER_INIT;
    ZclGeneralCmd_iReadAttributeCmd(sAddr, 0x0000, 0x0005, 1, 0, &sReq);
    ZWLH_iInsertZclGeneralSeq(kShort, ZCL_GENERAL_READ_ATTR, 1);
    uint8_t au8Value[1] = {1};
    ZclGeneralCmd_iWriteAttributeCmd(sAddr, 0x0006, 0x0000, 1, 0, 0x10, au8Value, 1, &sReq);
    ZWLH_iInsertZclGeneralSeq(kShort, ZCL_GENERAL_WRITE_ATTR, 2);
    ZclGeneralCmd_vConfigureReportCmd(sAddr, 0x0402, 0x0000, 1, 0, 0x29, 0, 3600, 1);
    ZWLH_iInsertZclGeneralSeq(kShort, ZCL_GENERAL_CONFIG_REPORT, 3);
    ZCL_tsZclHeader h = {};
    h.u8SrcEndpoint = 1;
    h.u8DstEndpoint = 1;
    h.u16ClusterId = 0x0006;
    h.sAddress = sAddr;
    ZCL_tuClusterPayload p = {};
    p.u32CmdId = 1;
    ZCL_iInsertSendClusterCmd(&h, &p);
    ZWLH_iInsertZclClusterSeq(kShort, 0x0006, 4);
    ZNXP_vResetForTest(-1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool s_bReady = false;
    if (!s_bReady) {
        setup();
        s_bReady = true;
    }
    if (size < 1 || size > 300) {
        return 0;
    }
    uint8_t u8Pick = data[0];
    // Copy the rest so the code under test sees exactly `size - 1` bytes.
    size_t n = size - 1;
    uint8_t *pu8Copy = (uint8_t *)malloc(n ? n : 1);
    if (n) {
        memcpy(pu8Copy, data + 1, n);
    }
    if (u8Pick < kTypes) {
        ZNXP_iDataParse(s_au16Types[u8Pick], n ? pu8Copy : NULL, (uint16_t)n);
    } else {
        ZBUF_tsReader r(pu8Copy, n);
        uint16_t u16Cluster = r.be16();
        uint8_t u8Cmd = r.u8();
        uint8_t u8Kind = (r.u8() & 1) ? ZCL_FRAME_KIND_DEFAULT_RSP : ZCL_FRAME_KIND_CLUSTER_CMD;
        int iSeq = r.u8();
        if (r.ok()) {
            ZCL_tsAddress sAddr = {ZCL_ADDR_MODE_SHORT, kShort};
            ZCL_vReportClusterCmdHandle(sAddr, 1, u16Cluster, u8Cmd, 0, (uint16_t)r.remaining(),
                                        r.remaining() ? r.here() : NULL, (u8Pick & 1) ? iSeq : -1, u8Kind);
        }
    }
    free(pu8Copy);
    // The filters would grow without the record task; purge them as the task would. Queries about
    // unknown short addresses queue messages no coordinator answers here, and leave ZDO records.
    ZWLH_vReportWirelessPacketTask(0);
    ZNXP_vResetForTest(-1);
    ZWLH_tsPacketRecord *psNext;
    for (ZWLH_tsPacketRecord *ps = ZWLH_psGetPacketListHead(); ps; ps = psNext) {
        psNext = ps->psNext;
        if (ps->u8PacketType == ZWLH_TYPE_ZDO) {
            ZWLH_vZclWirelessPacketRemove(ps);
        }
    }
    return 0;
}
