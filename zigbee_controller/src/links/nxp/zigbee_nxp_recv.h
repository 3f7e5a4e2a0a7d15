// Handlers of received NXP messages that feed the ZDO layer, for the dispatch table of
// zigbee_nxp_recv.cpp. Each reads its payload through the bounded reader; the table guarantees the
// fixed part of the layout, the handler checks every count against the bytes received.
#pragma once

#include "tool/byte_buffer.h"

void ZNXP_vRecvDeviceAnnounce(ZBUF_tsReader &r);  // 0x004D
void ZNXP_vRecvBindRsp(ZBUF_tsReader &r);         // 0x8030
void ZNXP_vRecvNwkAddrRsp(ZBUF_tsReader &r);      // 0x8040
void ZNXP_vRecvIeeeAddrRsp(ZBUF_tsReader &r);     // 0x8041
void ZNXP_vRecvNodeDescRsp(ZBUF_tsReader &r);     // 0x8042
void ZNXP_vRecvSimpleDescRsp(ZBUF_tsReader &r);   // 0x8043
void ZNXP_vRecvActiveEpRsp(ZBUF_tsReader &r);     // 0x8045

// Maker-specific and Basic-cluster reports, and the IAS zone status change, to the ZCL core.
void ZNXP_vRecvBasicFF02Report(ZBUF_tsReader &r);  // 0x0F02
void ZNXP_vRecvModelIdReport(ZBUF_tsReader &r);    // 0x8F02
void ZNXP_vRecvAppVersionReport(ZBUF_tsReader &r); // 0x8F03
void ZNXP_vRecvBasicFF01Report(ZBUF_tsReader &r);  // 0x8F06
void ZNXP_vRecvMakerReport(ZBUF_tsReader &r);      // 0xFFF0
void ZNXP_vRecvIasZoneStatus(ZBUF_tsReader &r);    // 0x8401

// Device firmware upgrade requests, answered on the link.
void ZNXP_vRecvOtaBlockReq(ZBUF_tsReader &r);      // 0x8501
void ZNXP_vRecvOtaEndReq(ZBUF_tsReader &r);        // 0x8503
void ZNXP_vRecvOtaNextImageReq(ZBUF_tsReader &r);  // 0x9F85

// Coordinator reports and answers, turned into the ZDO layer's vendor indications, and the
// leave indications for the join procedure.
void ZNXP_vRecvNetworkRecord(ZBUF_tsReader &r);   // 0x0C11
void ZNXP_vRecvLightRsp7EC2(ZBUF_tsReader &r);   // 0x7EC2
void ZNXP_vRecvLightRsp7EC8(ZBUF_tsReader &r);   // 0x7EC8
void ZNXP_vRecvLuxVoltage(ZBUF_tsReader &r);      // 0x7FF1
void ZNXP_vRecvLuxCfgRsp(ZBUF_tsReader &r);       // 0x7FF2
void ZNXP_vRecvPeakVoltage7FF3(ZBUF_tsReader &r); // 0x7FF3
void ZNXP_vRecvPeakVoltage7FF5(ZBUF_tsReader &r); // 0x7FF5
void ZNXP_vRecvVersion(ZBUF_tsReader &r);         // 0x8010
void ZNXP_vRecvNwkParams(ZBUF_tsReader &r);       // 0x801A
void ZNXP_vRecvCoorQuery(ZBUF_tsReader &r);       // 0x9F8A
void ZNXP_vRecvPaStatus9FE1(ZBUF_tsReader &r);    // 0x9FE1
void ZNXP_vRecvPaStatus9FE3(ZBUF_tsReader &r);    // 0x9FE3
void ZNXP_vRecvDeviceSeen(ZBUF_tsReader &r);      // 0x9F9B
void ZNXP_vRecvLeaveInd(ZBUF_tsReader &r);        // 0x8048
void ZNXP_vRecvDeviceLeft(ZBUF_tsReader &r);      // 0x804C
void ZNXP_vRecvNetworkUp(ZBUF_tsReader &r);        // 0x8024
void ZNXP_vRecvCoorManuCode(ZBUF_tsReader &r);     // 0x6FF4
void ZNXP_vRecvFactoryNewRestart(ZBUF_tsReader &r);  // 0x8007
