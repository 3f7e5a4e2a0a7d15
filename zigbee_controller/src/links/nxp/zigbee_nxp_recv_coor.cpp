// Coordinator reports and answers from the NXP link, handed to the ZDO layer as vendor
// indications (which give them to the coordinator module), and leave indications (see
// zigbee_nxp_recv.h).
#include <stdio.h>
#include "links/link.h"
#include <string.h>

#include "links/nxp/zigbee_nxp.h"
#include "links/nxp/zigbee_nxp_recv.h"
#include "devices/device_zdo.h"
#include "zdo/zdo.h"
#include "zlog.h"

namespace {

ZDO_tsZdoCmd fresh(uint16_t u16Code)
{
    ZDO_tsZdoCmd c;
    memset(&c, 0, sizeof(c));
    c.u16Code = u16Code;
    return c;
}

void deliver(ZDO_tsZdoCmd *psCmd, ZCL_tsAddress sAddr = {ZCL_ADDR_MODE_SHORT, 0x0000})
{
    ZDO_tsZdoAddr sZdoAddr = {0, 0, sAddr};
    psCmd->psAddress = &sZdoAddr;
    ZDO_vRecvMessageHandle(psCmd);
}

void light_rsp(ZBUF_tsReader &r, uint8_t u8Kind)
{
    ZDO_tsZdoCmd c = fresh(ZDO_COOR_LIGHT);
    c.uPayload.sCoorRsp.u16Value1 = r.be16();
    c.uPayload.sCoorRsp.u8Value1 = r.u8();  // status
    c.uPayload.sCoorRsp.u8Value2 = u8Kind;
    deliver(&c);
}

void peak_voltage(ZBUF_tsReader &r, uint16_t u16Code)
{
    uint16_t u16Mv = r.be16();
    printf("E_SL_MSG_MSG_SEND_PEAK_VALUE_RPT:  u16IllVoltage:%d mV\n", u16Mv);
    fflush(stdout);
    ZDO_tsZdoCmd c = fresh(u16Code);
    c.uPayload.sCoorRsp.u16Value1 = u16Mv;
    deliver(&c);
}

void pa_status(uint8_t u8Kind, uint8_t u8Value)
{
    ZDO_tsZdoCmd c = fresh(ZDO_COOR_PA_STATUS);
    c.uPayload.sCoorRsp.u8Value1 = u8Value;
    c.uPayload.sCoorRsp.u8Value2 = u8Kind;
    deliver(&c);
}

}  // namespace

// channel (1), PAN id (2), 64-bit value (8), outgoing frame counter (4), 64-bit value (8), network
// key (16), key sequence number (1), key type (1)
void ZNXP_vRecvNetworkRecord(ZBUF_tsReader &r)
{
    ZDO_tsZdoCmd c = fresh(ZDO_COOR_NWK_BACKUP_RSP);
    auto &n = c.uPayload.sNwkRestore;
    n.u8Channel = r.u8();
    n.u16PanId = r.be16();
    n.u64Mac = r.be64();
    n.u32FrameCounter = r.be32();
    n.u64ExtPanId = r.be64();
    r.bytes(n.au8NetworkKey, sizeof(n.au8NetworkKey), sizeof(n.au8NetworkKey));
    n.u8KeySeq = r.u8();
    n.u8KeyType = r.u8();
    deliver(&c);
    volatile uint8_t *pu8Key = n.au8NetworkKey;  // the key does not outlive the call
    for (size_t i = 0; i < sizeof(n.au8NetworkKey); i++) {
        pu8Key[i] = 0;
    }
}

void ZNXP_vRecvLightRsp7EC2(ZBUF_tsReader &r)
{
    light_rsp(r, 3);
}

void ZNXP_vRecvLightRsp7EC8(ZBUF_tsReader &r)
{
    light_rsp(r, 4);
}

// Light-sensor voltage in mV: level = 0.0377 x voltage - 0.4807, negative as 0.
void ZNXP_vRecvLuxVoltage(ZBUF_tsReader &r)
{
    uint16_t u16Mv = r.be16();
    float fLevel = (float)(0.0377 * u16Mv - 0.4807);
    uint32_t u32Level = fLevel < 0 ? 0 : (uint32_t)fLevel;
    printf("voltage:%d mV, light level:%u\n", u16Mv, (unsigned)u32Level);
    fflush(stdout);
    ZDO_tsZdoCmd c = fresh(ZDO_COOR_ILL_REPORT);
    c.uPayload.sCoorRsp.u32Value = u32Level;
    deliver(&c);
}

void ZNXP_vRecvLuxCfgRsp(ZBUF_tsReader &r)
{
    ZDO_tsZdoCmd c = fresh(ZDO_COOR_ILL_CFG);
    c.uPayload.sCoorRsp.u16Value1 = r.be16();
    c.uPayload.sCoorRsp.u16Value2 = r.be16();
    log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d E_SL_MSG_MSG_SET_LUX_PRESSURE_VALUE_RSP %d, %d", "ZNXP_iDataParse",
               __LINE__, c.uPayload.sCoorRsp.u16Value1, c.uPayload.sCoorRsp.u16Value2);
    deliver(&c);
}

void ZNXP_vRecvPeakVoltage7FF3(ZBUF_tsReader &r)
{
    peak_voltage(r, ZDO_COOR_VOLTAGE_REPORT);
}

void ZNXP_vRecvPeakVoltage7FF5(ZBUF_tsReader &r)
{
    peak_voltage(r, ZDO_COOR_VOLTAGE);
}

// one byte, then the version text (the rest of the frame, at most the record's 31 characters)
void ZNXP_vRecvVersion(ZBUF_tsReader &r)
{
    r.skip(1);
    ZDO_tsZdoCmd c = fresh(ZDO_COOR_VERSION_RSP);
    size_t n = r.remaining();
    if (n > sizeof(c.uPayload.sVersionRsp.acVersion) - 1) {
        n = sizeof(c.uPayload.sVersionRsp.acVersion) - 1;
    }
    memcpy(c.uPayload.sVersionRsp.acVersion, r.here(), n);
    c.uPayload.sVersionRsp.acVersion[strnlen(c.uPayload.sVersionRsp.acVersion, n)] = '\0';
    ZLINK_sUp.pfnSetVersion(c.uPayload.sVersionRsp.acVersion);
    deliver(&c);
}

// PAN id (2), channel (1), one byte, coordinator IEEE (8)
void ZNXP_vRecvNwkParams(ZBUF_tsReader &r)
{
    ZDO_tsZdoCmd c = fresh(ZDO_COOR_NWK_INFO_RSP);
    c.uPayload.sNwkInfoRsp.u16PanId = r.be16();
    c.uPayload.sNwkInfoRsp.u8Channel = r.u8();
    r.skip(1);
    c.uPayload.sNwkInfoRsp.u64Mac = r.be64();
    ZLINK_sUp.pfnSetPanId(c.uPayload.sNwkInfoRsp.u16PanId);
    ZLINK_sUp.pfnSetChannel(c.uPayload.sNwkInfoRsp.u8Channel);
    ZLINK_sUp.pfnSetMac(c.uPayload.sNwkInfoRsp.u64Mac);
    deliver(&c, {ZCL_ADDR_MODE_IEEE, c.uPayload.sNwkInfoRsp.u64Mac});
}

void ZNXP_vRecvCoorQuery(ZBUF_tsReader &r)
{
    ZDO_tsZdoCmd c = fresh(ZDO_COOR_TEMPERATURE);
    c.uPayload.sCoorRsp.u32Value = r.u8();
    deliver(&c);
}

void ZNXP_vRecvPaStatus9FE1(ZBUF_tsReader &r)
{
    uint8_t u8Value = r.u8();
    if (u8Value == 1) {
        ZNXP_vCoorReset();
        pa_status(1, u8Value);
    }
}

void ZNXP_vRecvPaStatus9FE3(ZBUF_tsReader &r)
{
    pa_status(2, r.u8());
}

// short (2): an IEEE address response that carries the short address only
void ZNXP_vRecvDeviceSeen(ZBUF_tsReader &r)
{
    ZDO_tsZdoCmd c = fresh(ZDO_IEEE_ADDR_RSP);
    c.uPayload.sAddrReq.u16ShortAddr = r.be16();
    deliver(&c, {ZCL_ADDR_MODE_SHORT, c.uPayload.sAddrReq.u16ShortAddr});
}

// IEEE (8), rejoin flag (1)
void ZNXP_vRecvLeaveInd(ZBUF_tsReader &r)
{
    uint64_t u64Ieee = r.be64();
    uint8_t u8Rejoin = r.u8();
    log_output(ZLOG_LEVEL_INFO, "[%s]: %d rejoin flag 0x%02x", "ZNXP_iDataParse", __LINE__, u8Rejoin);
    if (u8Rejoin == 0) {
        ZDO_vPortDeviceLeave(u64Ieee);
    }
}

// IEEE (8)
void ZNXP_vRecvDeviceLeft(ZBUF_tsReader &r)
{
    ZDO_vPortDeviceLeave(r.be64());
}

// Network formed or joined: ask for the network parameters, report the formed network and start
// the coordinator's tasks again (the network is up whatever the report holds).
void ZNXP_vRecvNetworkUp(ZBUF_tsReader &r)
{
    ZNXP_iUartSend(ZNXP_MSG_GET_NWK_PARAMS, 0, NULL, 0);
    ZLINK_sUp.pfnNetFormedReport(r.here(), r.remaining());
    ZLINK_sUp.pfnCoordinatorInit();
}

// manufacturer code (2)
void ZNXP_vRecvCoorManuCode(ZBUF_tsReader &r)
{
    uint16_t u16Code = r.be16();
    log_output(ZLOG_LEVEL_INFO, "[%s]: %d coordinator manufacturer code 0x%04x", "ZNXP_iDataParse", __LINE__, u16Code);
    ZLINK_sUp.pfnManuCodeReport(u16Code);
}

// The coordinator restarted with its factory settings: after a manufacturer-code change, give it
// the code now.
void ZNXP_vRecvFactoryNewRestart(ZBUF_tsReader &)
{
    uint8_t u8Flags = ZNXP_u8GetFlags();
    if (u8Flags & 0x01) {
        ZNXP_vSetFlags((uint8_t)(u8Flags & ~0x01));
        ZNXP_vSetManufactureCodeReq(ZLINK_sUp.pfnCoordinatorManuCode());
    }
}
