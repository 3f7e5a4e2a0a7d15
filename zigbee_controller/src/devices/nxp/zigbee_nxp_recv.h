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
