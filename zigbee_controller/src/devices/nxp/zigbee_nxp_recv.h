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
