// The Scenes cluster (0x0005): the row of the cluster handler table that takes the devices' Scenes
// responses and recall acknowledgements, the Scenes command senders, the coordinator's own scene
// response messages, and the hooks through which the links report sequence numbers of sent group
// and scene commands.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zcl/zcl.h"

#define ZCLSCENE_CMD_ADD 0x00
#define ZCLSCENE_CMD_VIEW 0x01
#define ZCLSCENE_CMD_REMOVE 0x02
#define ZCLSCENE_CMD_REMOVE_ALL 0x03
#define ZCLSCENE_CMD_STORE 0x04
#define ZCLSCENE_CMD_RECALL 0x05
#define ZCLSCENE_CMD_MEMBERSHIP 0x06

const ZCL_tsAttributeDataInfo *ZclScene_psAttributeDataInfoFind(uint16_t u16AttributeId);
void ZclScene_vClusterCmd(const ZCL_tsZclHeader *psHeader, ZCL_tuClusterPayload *puPayload);

// Senders (the gateway sends no scene name). Extension fields beyond 256 bytes are refused (-1).
int ZclScene_vSendAddSceneCmd(ZCL_tsAddress sAddr, uint8_t u8EndPoint, uint16_t u16GroupId, uint8_t u8SceneId,
                              uint16_t u16TransTime, const uint8_t *pu8Ext, size_t extLen);
// As above with a scene name (at most 15 characters are sent; none when the name is absent).
int ZclScene_vSendAddSceneNamedCmd(ZCL_tsAddress sAddr, uint8_t u8EndPoint, uint16_t u16GroupId, uint8_t u8SceneId,
                                   uint16_t u16TransTime, const char *pcName, const uint8_t *pu8Ext, size_t extLen);
int ZclScene_vSendViewSceneCmd(ZCL_tsAddress sAddr, uint8_t u8EndPoint, uint16_t u16GroupId, uint8_t u8SceneId);
int ZclScene_vSendRemoveSceneCmd(ZCL_tsAddress sAddr, uint8_t u8EndPoint, uint16_t u16GroupId, uint8_t u8SceneId);
int ZclScene_vSendRemoveAllScenesCmd(ZCL_tsAddress sAddr, uint8_t u8EndPoint, uint16_t u16GroupId);
int ZclScene_vSendStoreSceneCmd(ZCL_tsAddress sAddr, uint8_t u8EndPoint, uint16_t u16GroupId, uint8_t u8SceneId);
int ZclScene_vSendRecallSceneCmd(ZCL_tsAddress sAddr, uint8_t u8EndPoint, uint16_t u16GroupId, uint8_t u8SceneId,
                                 uint16_t u16TransTime, uint8_t u8Tag);
int ZclScene_vSendGetSceneMembershipCmd(ZCL_tsAddress sAddr, uint8_t u8EndPoint, uint16_t u16GroupId);

// The coordinator's scene response messages (0x80A0 to 0x80A2): 1 when the type is one of them
// (handled, or dropped as too short), 0 otherwise.
int ZclScene_iNxpMessage(uint16_t u16MsgType, const uint8_t *pu8Payload, size_t len);

// Installs the group and scene handling into the NXP link's and the ZCL core's tables of calls.
void ZclGroupScene_vLinksInstall(void);
