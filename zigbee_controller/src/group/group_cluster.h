// The Groups cluster (0x0004): the row of the cluster handler table that takes the devices' Groups
// responses, the Groups command senders, and the coordinator's own group response messages.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zcl/zcl.h"

#define ZCLGROUP_CMD_ADD 0x00
#define ZCLGROUP_CMD_VIEW 0x01
#define ZCLGROUP_CMD_MEMBERSHIP 0x02
#define ZCLGROUP_CMD_REMOVE 0x03

// Cluster handler table row (the cluster has no attributes described).
const ZCL_tsAttributeDataInfo *ZclGroup_psAttributeDataInfoFind(uint16_t u16AttributeId);
void ZclGroup_vClusterCmd(const ZCL_tsZclHeader *psHeader, ZCL_tuClusterPayload *puPayload);

// Senders: the command key keeps one queued command per group (per address for membership).
int ZclGroupCtrl_vClusterCmdAdd(ZCL_tsAddress sAddr, uint8_t u8EndPoint, uint16_t u16GroupId);
int ZclGroupCtrl_vClusterCmdView(ZCL_tsAddress sAddr, uint8_t u8EndPoint, uint16_t u16GroupId);
int ZclGroupCtrl_vClusterCmdGetMembership(ZCL_tsAddress sAddr, uint8_t u8EndPoint);
int ZclGroupCtrl_vClusterCmdRemove(ZCL_tsAddress sAddr, uint8_t u8EndPoint, uint16_t u16GroupId);

// The coordinator's group response messages (0x8060 to 0x8065): 1 when the type is one of them
// (handled or dropped as too short), 0 otherwise.
int ZclGroup_iNxpMessage(uint16_t u16MsgType, const uint8_t *pu8Payload, size_t len);
