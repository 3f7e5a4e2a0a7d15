// Received NXP reports that go to the ZCL core as attribute reports or cluster commands (see
// zigbee_nxp_recv.h). The common head of the reports: sequence (1), short (2), source endpoint
// (1), ZCL sequence number (1), cluster (2), attribute (2), data type (1), value from offset 10.
#include <string.h>

#include "devices/device.h"
#include "devices/device_join.h"
#include "links/nxp/zigbee_nxp.h"
#include "links/nxp/zigbee_nxp_port.h"
#include "links/nxp/zigbee_nxp_recv.h"
#include "tool/utility.h"
#include "zcl/zcl.h"
#include "zcl/zcl_model_id.h"
#include "zconfig.h"
#include "zlog.h"

namespace {

struct ReportHead {
    uint16_t u16Short;
    uint8_t u8SrcEp;
    uint8_t u8ZclSeq;
};

// Reads the head up to the value (offset 10).
ReportHead report_head(ZBUF_tsReader &r)
{
    ReportHead h;
    r.skip(1);
    h.u16Short = r.be16();
    h.u8SrcEp = r.u8();
    h.u8ZclSeq = r.u8();
    r.seek(10);
    return h;
}

ZCL_tsAddress report_short_addr(uint16_t u16Short)
{
    return {ZCL_ADDR_MODE_SHORT, u16Short};
}

// A report of (Basic cluster, attribute, type) whose value is the rest of the frame but its last
// (link quality) byte.
void basic_report(ZBUF_tsReader &r, uint16_t u16Attr, uint16_t u16Manu, uint8_t u8Type)
{
    ReportHead h = report_head(r);
    size_t n = r.remaining() > 0 ? r.remaining() - 1 : 0;
    ZCL_vRecvReportAttribute(report_short_addr(h.u16Short), h.u8SrcEp, ZCL_CLUSTER_BASIC, u16Attr, u16Manu, 255, u8Type,
                             r.here(), n, h.u8ZclSeq);
}

}  // namespace

void ZNXP_vRecvBasicFF02Report(ZBUF_tsReader &r)
{
    basic_report(r, 0xFF02, ZCFG_psGetSettings()->u16ManufacturerCode, 0x4C);
}

void ZNXP_vRecvBasicFF01Report(ZBUF_tsReader &r)
{
    basic_report(r, 0xFF01, ZCFG_psGetSettings()->u16ManufacturerCode, 0x41);
}

// As 0x8F00; the byte at offset 10 is the identifier length K, K identifier bytes follow, and the
// frame is K + 12 bytes long.
void ZNXP_vRecvModelIdReport(ZBUF_tsReader &r)
{
    if (r.len < 12 || r.len != (size_t)r.pu8Data[10] + 12) {
        log_output(ZLOG_LEVEL_INFO, "[%s]: %d revice buffer erro!", "ZNXP_iDataParse", __LINE__);
        return;
    }
    ReportHead h = report_head(r);
    uint8_t u8Len = r.pu8Data[10];
    char acModel[256];
    memcpy(acModel, r.pu8Data + 11, u8Len);
    acModel[u8Len] = '\0';
    uint32_t u32Key = ZDEV_u32GetModelKeyById(acModel);
    log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d nxp report model id:%d", "ZNXP_iDataParse", __LINE__, (int)u32Key);
    ZDEV_tsDevObject *psDev = ZDEV_psDeviceFindByShortId(h.u16Short);
    if (psDev) {
        psDev->u32ModelKey = u32Key;
    }
    char acFiltered[64];
    ZclBasic_vModelIdFilter(acModel, u8Len, acFiltered, sizeof(acFiltered));
    ZNWKS_iJoinModelId(report_short_addr(h.u16Short), acFiltered);
    ZCL_vRecvReportAttribute(report_short_addr(h.u16Short), h.u8SrcEp, ZCL_CLUSTER_BASIC, 0x0005, 0, 255, 0x42, r.here(),
                             (size_t)u8Len + 1, h.u8ZclSeq);
}

// As 0x8F00, the version byte at offset 10.
void ZNXP_vRecvAppVersionReport(ZBUF_tsReader &r)
{
    ReportHead h = report_head(r);
    uint8_t u8Version = r.pu8Data[10];
    ZNXP_vPortJoinVersion(h.u16Short, u8Version);
    ZCL_vRecvReportAttribute(report_short_addr(h.u16Short), h.u8SrcEp, ZCL_CLUSTER_BASIC, 0x0001, 0, 255, 0x20, r.here(), 1,
                             h.u8ZclSeq);
}

// sequence (1), short (2), source endpoint (1), ZCL sequence number (1), manufacturer code at
// offsets 11 and 12 (little-endian), value from offset 18.
void ZNXP_vRecvMakerReport(ZBUF_tsReader &r)
{
    ReportHead h = report_head(r);
    r.seek(11);
    uint16_t u16Manu = r.le16();
    r.seek(18);
    ZCL_vRecvReportAttribute(report_short_addr(h.u16Short), h.u8SrcEp, ZCL_CLUSTER_BASIC, 0xFFF0, u16Manu,
                             UTLT_iLqiToRssi(0), 0x41, r.here(), r.remaining(), h.u8ZclSeq);
}

// sequence (1), source endpoint (1), cluster (2), address mode (1), address (2 for modes 2 and
// 7, 8 for modes 3 and 8), zone command payload.
void ZNXP_vRecvIasZoneStatus(ZBUF_tsReader &r)
{
    uint8_t u8Seq = r.u8();
    uint8_t u8SrcEp = r.u8();
    r.skip(2);
    uint8_t u8Mode = r.u8();
    ZCL_tsAddress sAddr;
    if (u8Mode == 2 || u8Mode == 7) {
        sAddr = report_short_addr(r.be16());
    } else if (u8Mode == 3 || u8Mode == 8) {
        sAddr = {ZCL_ADDR_MODE_IEEE, r.be64()};
    } else {
        log_output(ZLOG_LEVEL_ERROR, "[%s]: %d zone status with address mode %d dropped", "ZNXP_iDataParse",
                   __LINE__, u8Mode);
        return;
    }
    if (!r.ok()) {
        log_output(ZLOG_LEVEL_ERROR, "[%s]: %d zone status shorter than its address, dropped", "ZNXP_iDataParse",
                   __LINE__);
        return;
    }
    ZCL_vReportClusterCmdHandle(sAddr, u8SrcEp, ZCL_CLUSTER_IAS_ZONE, 0x00, 0, (uint16_t)r.remaining(),
                                r.remaining() ? r.here() : NULL, u8Seq, ZCL_FRAME_KIND_CLUSTER_CMD);
}
