// The On/Off and Identify cluster command senders that the handlers, the group records and the
// spec properties use: 0 queued, < 0 not.
#pragma once

#include <stdint.h>

#include "zcl/zcl.h"

int ZclOnOff_vSendOnCmd(ZCL_tsAddress sAddr, uint8_t u8EndPoint, const ZCL_tsRequestInfo *psRequest);
int ZclOnOff_vSendOffCmd(ZCL_tsAddress sAddr, uint8_t u8EndPoint, const ZCL_tsRequestInfo *psRequest);
int ZclOnOff_vSendToggleCmd(ZCL_tsAddress sAddr, uint8_t u8EndPoint, const ZCL_tsRequestInfo *psRequest);
int ZclIdentify_vSendIdentifyCmd(ZCL_tsAddress sAddr, uint8_t u8EndPoint, uint16_t u16Seconds);
