// Spec templates of devices: the model-to-template list that the gateway application writes (kept
// in "hovo.info" in the data directory), each device's template id, and the built-in template ids
// of some model keys for devices whose own id is unknown.
#pragma once

#include <stdint.h>

#include "devices/device.h"

#define BACNET_TEMPLATE_MODEL_SIZE 32
// Devices of model keys from here on take their template id from the list.
#define BACNET_TEMPLATE_MODEL_KEY_MIN 300u

// Loads the file (a missing or empty one is an empty list; a damaged one is kept aside as
// "hovo.info.bad" and logged) and applies the list to the devices of the list head.
void BACNET_vHovoTemplateLoad(ZDEV_tsDevListItem *psHead);
// Puts the model under the template id in the file and the list. 0, or -1 without a model id.
int BACNET_iHovoTemplateAdd(uint32_t u32TemplateId, const char *pcModelId);
// Sets the template id of every device of model key 300 or above whose model is listed.
void BACNET_vHovoTemplateDevUpdata(ZDEV_tsDevListItem *psHead);
int BACNET_iHovoTemplateListAdd(uint32_t u32TemplateId, const char *pcModelId);
int BACNET_iHovoTemplateGetId(const char *pcModelId, uint32_t *pu32TemplateId);
// Template id of a device: its own, else the listed one of its model, else the built-in one of its
// model key; 0 when the device is unknown.
uint32_t BACNET_u32GetdevTpid(const char *pcDid);
uint32_t BACNET_u32BuiltinTpid(uint32_t u32ModelKey);
// Empties the in-memory list (tests).
void BACNET_vHovoTemplateListClear(void);
