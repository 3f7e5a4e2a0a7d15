// Device files: the registry's state across restarts. "device.info" (one entry per device), one
// attribute file "%llx.data" per device, "deviceObject.info" (object-name records),
// "fastJoindev.info" (install-code joins not yet complete) and the lists "delDevices" and
// "GwNetStatus" of the entry-list document. Each file is one compact JSON document, read whole,
// changed in memory and written back whole.
#pragma once

#include <cJSON.h>
#include <stdint.h>

#include "devices/device.h"
#include "zcl/zcl_velk_object_name.h"

// Read limits (bytes, the terminating NUL included).
#define ZDEV_DEVICE_INFO_READ_MAX (128 * 1024)
#define ZDEV_DEVICE_OBJECT_READ_MAX (128 * 1024)
#define ZDEV_FAST_JOIN_READ_MAX (4 * 1024)
// Attribute files grow with the model's attributes and string values: read whole up to this cap.
#define ZDEV_ATTRIBUTE_READ_MAX (64 * 1024)

#define ZDEV_DEVICE_INFO_EMPTY "{\"devInfo\":[]}"
#define ZDEV_ATTRIBUTE_EMPTY "{\"attributeValue\":[]}"
#define ZDEV_DEVICE_OBJECT_EMPTY "{\"deviceObjectInfo\":[]}"
#define ZDEV_FAST_JOIN_EMPTY "{\"fastJoindev\":[]}"

#define ZDEV_LIST_DEL_DEVICES "delDevices"
#define ZDEV_LIST_GW_NET_STATUS "GwNetStatus"

// "device.info"
int ZDEV_iDeviceInfoLoad(void);
int ZDEV_iDevInfoFlashDeviveUpdate(const ZDEV_tsDevObject *psDevObject);
int ZDEV_iDevInfoFlashDeviveRemove(uint64_t u64Mac);

// Attribute files
int ZDEV_iDeviceAttributeFlashCreat(uint64_t u64Mac, const ZCL_tsDevAttribute *psList);
int ZDEV_iDeviceAttributeFlashSave(const ZDEV_tsDevObject *psDevObject, const ZCL_tsDevAttribute *psAttribute);
int ZDEV_iDeviceAttributeLoad(ZDEV_tsDevListItem *psEntry);
int ZDEV_iDeviceAttributeFlashRemove(uint64_t u64Mac);
int ZDEV_iGetPropertyItemIndex(const cJSON *psArray, int iLen, const cJSON *psItem);

// "deviceObject.info"
int ZDEV_iDeviceObjectInfoLoad(void);
int ZDEV_iDevObjectInfoFlashSave(const ZSDEV_tsVelkDevObjectName *psRecord);
int ZDEV_iDevObjectInfoRemove(uint64_t u64Mac);

// "fastJoindev.info" (the install code is never written nor logged)
int ZDEV_iDevFastJoinInfoFlashSave(uint64_t u64Mac, const char *pcInstallCode);
int ZDEV_iDevFastJoinInfoFind(uint64_t u64Mac);
uint16_t ZDEV_psGetDevFastJoinInfoShortID(uint64_t u64Mac);
int ZDEV_iDevFastJoinInfoUpdata(uint64_t u64Mac, uint16_t u16ShortId);
int ZDEV_iDevFastJoinInfoRemove(uint64_t u64Mac);

// The "mac" text of the entry-list lists and of "device.info": "0x" and lowercase hex, no leading
// zeros. The buffer holds at least 19 characters.
void ZDEV_vMacText(uint64_t u64Mac, char *pcBuf, int iSize);
