// ZCL and ZDO command senders of the NXP link: link-neutral command records turned into
// control-bridge messages and queued on the link.
#pragma once

#include <stdint.h>

#include "zcl/zcl_records.h"

// Short address of a ZCL address: the 16-bit value for group, short and broadcast modes, the
// registry's short id for an IEEE address; -1 when unknown.
int ZNXP_iShortIdByAddr(const ZCL_tsAddress *psAddr);

// The retransmission form of a message type, or the type itself when it has none.
uint16_t ZNXP_iRetransMsgType(uint16_t u16MsgType);

// Data-type length used for a reporting configuration's reportable change (0 when not fixed).
uint8_t ZNXP_u8DataTypeLength(uint8_t u8DataType);

int ZNXP_iZclSendGeneralCmdInstance(const ZCL_tsGeneralCmd *psCmd);
int ZNXP_iZclSendClusterCmdInstance(ZCL_tsClusterCmd *psCmd);
int ZNXP_iZdoSendMessageInstance(const ZDO_tsZdoCmd *psCmd);
