// Device firmware upgrade server: one OTA record per device being upgraded (at most one at a
// time), the Image Notify offers, the answers to the device's Query Next Image Request, the image
// blocks read from the file, a step timer that watches every phase, and the result reported north.
// "ota.info" in the data directory lists the upgrades under way so that a restart reports them as
// failed. Event-loop thread only.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "devices/device.h"

// Upgrade status values reported north.
typedef enum {
    ZDEVOTA_STATUS_DONE = 0,
    ZDEVOTA_STATUS_TIMEOUT = 6,
    ZDEVOTA_STATUS_DUPLICATE = 7,
    ZDEVOTA_STATUS_FILE = 8,
    ZDEVOTA_STATUS_MEMORY = 9,
    ZDEVOTA_STATUS_BUSY = 11,
    ZDEVOTA_STATUS_REMOVED = 12,
    ZDEVOTA_STATUS_RESTARTED = 13,
    ZDEVOTA_STATUS_LINK = 15,
    ZDEVOTA_STATUS_ENTRIES = 32,
} ZdevOta_teStatus;

// Results of the multi-image package check.
typedef enum {
    MULTIOTA_PACKAGE = 0,
    MULTIOTA_UNREADABLE = 8,
    MULTIOTA_PLAIN = 33,
    MULTIOTA_DAMAGED = 34,  // a multi-MCU file whose header or body CRC is wrong
} MultiDevOta_teCheck;

// What a valid multi-MCU file's header tells the image notify: its model number and build time.
typedef struct {
    uint32_t u32ModelId;
    uint32_t u32BuildTime;
} MultiDevOta_tsHeaderInfo;

#define ZDEVOTA_BIN_TYPE_ZIGBEE 16
#define ZDEVOTA_STATE_UPGRADE_NEXT 0x01
#define ZDEVOTA_STATE_IMAGE_NOTIFY 0x20
#define ZDEVOTA_STATE_TRANSFER 0x21

#define ZDEVOTA_NOTIFY_MS 7000
#define ZDEVOTA_TRANSFER_MS 180000
#define ZDEVOTA_TRANSFER_SEEN_MS 240000
#define ZDEVOTA_PROPERTY_MS 10000
#define ZDEVOTA_REWIND_MS 15000
#define ZDEVOTA_NOTIFY_LIMIT 26
#define ZDEVOTA_NOTIFY_LIMIT_PROPERTY 2
#define ZDEVOTA_QUERY_JITTER 48
#define ZDEVOTA_NO_IMAGE 0x98

typedef struct {
    uint32_t u32BinType;
    uint32_t u32ImageSize;
    char *pcPath;
    FILE *psFile;  // opened read-only at the first block read
} ZdevOta_tsBinInfo;

typedef struct ZdevOta_tsOtaInfo {
    struct ZdevOta_tsOtaInfo *psNext;
    uint8_t u8DeliveryMode;  // 1: image delivered through a device property
    uint8_t u8ImageCount;
    uint8_t u8CurrentImage;
    uint8_t u8State;
    uint8_t u8NotifyCount;
    uint8_t u8NotifyLimit;
    uint8_t u8LastProgress;
    uint16_t u16TimerId;
    uint16_t u16ManufacturerCode;
    uint16_t u16ImageType;
    uint16_t u16ShortAddr;
    uint32_t u32ImageSize;
    uint32_t u32FileVersion;
    const char *pcResource;  // delivery mode 1: borrowed from the caller
    uint32_t u32CurrentOffset;
    uint64_t u64MacAddr;
    uint64_t u64LastRequestMs;
    char *pcPath;
    char *pcVersion;
    ZdevOta_tsBinInfo *psBin;  // the one image entry (a plain Zigbee OTA file or a multi-MCU file)
    uint8_t bMultiMcu;         // the image is a multi-MCU file: it has no Zigbee OTA header of its own
} ZdevOta_tsOtaInfo;

// Start-up: installs the server and the coordinator upgrade into the NXP link, then turns the
// upgrades that a restart interrupted into status 13.
void ZdevOta_vInit(void);

void ZdevOta_vSubDeviceUpgrade(ZDEV_tsDevListItem *psDev, const char *pcVersion, const char *pcPath,
                               uint8_t u8DeliveryMode);
void ZdevOta_vOtaFile(ZDEV_tsDevListItem *psDev, const char *pcPath, const char *pcResource);

// The Silicon Labs host reads device images from "ota-files" under its directory: the image's link
// there, named for the last path component of the image, is made unless an entry of that name is
// there already (which is left as it is). A link that cannot be made reports status 15 for the
// device.
typedef enum {
    ZDEVOTA_LINK_MADE = 0,
    ZDEVOTA_LINK_EXISTS,        // an entry of the link's name was there already
    ZDEVOTA_LINK_NO_DIRECTORY,  // "ota-files" is missing and could not be created: nothing made
    ZDEVOTA_LINK_FAILED,        // status 15 reported
} ZdevOta_teHostLink;
ZdevOta_teHostLink ZdevOta_eHostImageLink(ZDEV_tsDevListItem *psDev, const char *pcPath);
int ZdevOta_iZibgeeOta(ZDEV_tsDevObject *psDev, ZdevOta_tsOtaInfo *psOta);
void ZdevOta_iZigbeeOtaNextImageReq(uint16_t u16ShortAddr, uint32_t u32FileVersion, uint8_t u8Seq);
int ZdevOta_iZigbeeOtaRequestBlock(uint16_t u16ShortAddr, uint32_t u32Offset, uint8_t u8MaxSize);
int ZdevOTa_iGetImageBloack(uint16_t u16ShortAddr, uint8_t *pu8Buf, uint32_t u32Offset, uint32_t u32Len);
int ZdevOta_iZigbeeRequestBlockProcess(uint16_t u16ShortAddr);
int ZdevOta_iZigbeeOtaBlockReset(uint16_t u16ShortAddr);
void ZdevOta_vOtaEndHandle(uint16_t u16ShortAddr, uint8_t u8Status);
void ZdevOta_vDevOTATask(uint16_t u16TimerId, uintptr_t uRecord);
void ZdevOta_vOtaInfoListRemove(ZdevOta_tsOtaInfo *psOta);
void ZdevOta_vOtaDevFree(ZdevOta_tsOtaInfo *psOta);
void ZdevOta_vUpgradeProgressUpdate(uint16_t u16ShortAddr, uint32_t u32Offset);
// The image header fields of the device's image, each big-endian, file identifier through maximum
// hardware version (69 bytes; absent optional fields are 0): 0, or -1 when there is no record.
int ZdevOta_iImageHeader(uint16_t u16ShortAddr, uint8_t *pu8Out69);
int MultiDevOta_iCheckOtaFile(const ZdevOta_tsOtaInfo *psOta);
// The same check; with a valid multi-MCU file (MULTIOTA_PACKAGE) psInfo receives its header fields.
int MultiDevOta_iCheckOtaFileInfo(const ZdevOta_tsOtaInfo *psOta, MultiDevOta_tsHeaderInfo *psInfo);

// "ota.info"
void ZdevOta_vOtaDevSave(uint64_t u64Mac, const char *pcPath, uint8_t u8Status);
void ZdevOta_vOtaDevRemove(uint64_t u64Mac);
void ZdevOta_vOtaDevPowerOn(void);

// Inspection.
ZdevOta_tsOtaInfo *ZdevOta_psFindByShort(uint16_t u16ShortAddr);
uint8_t ZdevOta_u8RunningCount(void);
// Frees every record without reports (tests).
void ZdevOta_vResetForTest(void);
