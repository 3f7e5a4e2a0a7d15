// Translation of stored linkage rules (JSON) into the automation messages that devices run
// themselves: each condition and action names a device and a northbound resource, resolved to the
// device's endpoint, cluster, attribute and data type; attribute writes of the lighting clusters
// become cluster commands; gesture and button values become the numbers the devices compare with.
// The caller owns what the builders return and frees it with the matching free function.
#pragma once

#include <cJSON.h>
#include <stddef.h>
#include <stdint.h>

#include "automate_message.pb-c.h"

// What a condition or action resolves to.
typedef struct {
    uint8_t u8EndPoint;
    uint8_t u8DataType;
    uint16_t u16Cluster;
    uint16_t u16Attribute;
    uint16_t u16Command;
    uint8_t u8HasCommand;
    uint16_t u16PropertyId;
    uint16_t u16DeviceId;  // Zigbee device id
} Automate_tsDevFun;

// The device linkage id of a stored id and rule type.
static inline int32_t Automate_iDevLinkageId(uint32_t u32StoredId, uint32_t u32Type)
{
    return (int32_t)((u32StoredId & 0xFFFF) | ((u32Type & 0xF) << 12));
}

AutomateMessage *Automate_CreateAutomateMsg(const cJSON *psRule);
Conditions *Automate_CreateConditions(const cJSON *psSet);
Actions *Automate_CreateActions(const cJSON *psSet);
DeleteList *Automate_CreateDeleteList(const cJSON *psArray);
void Automate_vAutomateMsgFree(AutomateMessage *psMsg);
void Automate_vDeleteListFree(DeleteList *psList);
// Decodes a packed delete list and logs its ids; 0, or -1 when it does not decode.
int Automate_iDeleteListPrint(const uint8_t *pu8Data, size_t len);

// 0 when the device and resource resolve (psFun filled), else -1.
int Automate_vDevFunByResourceId(const char *pcDid, const char *pcResName, Automate_tsDevFun *psFun);
// Selects a cluster command for an attribute write of the lighting clusters.
void Automate_vDevFunCommand(Automate_tsDevFun *psFun, const char *pcValue);
// Special values of conditions by the device's model: 1 and *pu32Value (and maybe *pi32Op and the
// record changed), or 0 when the caller reads the value itself.
int Automate_vDevFunSpecialHandle(const char *pcDid, const char *pcResName, Automate_tsDevFun *psFun,
                                  const char *pcValue, uint32_t *pu32Value, int32_t *pi32Op, int *pbHasOp);
// The IEEE address of a device id text: the hex number after its first dot (0 when none).
uint64_t Automate_u64IeeeOfDid(const char *pcDid);
