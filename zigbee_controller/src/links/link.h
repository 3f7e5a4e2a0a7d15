// The coordinator link: the NXP link (links/nxp/, a serial line) and the Silicon Labs link
// (links/silabs/, a host process on the broker) each fill one operations table (zcl/zcl_link.h);
// the configured chip picks one of them, here and nowhere else.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zcl/zcl_link.h"

// The link of the configured chip (a table of no operations when the chip is unknown). The choice
// is made on the first call and again only when the configured chip changes (tests change it).
const ZLINK_tsOps *ZLINK_psGet(void);

// Each link's table, filled by the link itself.
extern const ZLINK_tsOps ZNXP_sLinkOps;
extern const ZLINK_tsOps ZSICL_sLinkOps;
extern const ZLINK_tsOps ZLINK_sNoLinkOps;

// What a link hands up to the layers above it: the coordinator's record and answers, device
// upgrades and the broker. The links call through this table only; it is composed above them
// (compose/link_up.cpp) from the modules it names, so a link includes nothing of theirs.
typedef struct {
    // The configured chip's link, logging an unknown chip (the coordinator's choice).
    const ZLINK_tsOps *(*pfnConfiguredLink)(void);
    // The coordinator record: what it holds, and the setters that store and save a change.
    uint64_t (*pfnCoordinatorMac)(void);
    uint8_t (*pfnCoordinatorChannel)(void);
    uint16_t (*pfnCoordinatorPanId)(void);
    uint16_t (*pfnCoordinatorManuCode)(void);
    const char *(*pfnTimeZone)(void);
    const char *(*pfnHostDir)(void);
    int (*pfnSetChannel)(uint8_t u8Channel);
    int (*pfnSetPanId)(uint16_t u16PanId);
    int (*pfnSetMac)(uint64_t u64Mac);
    int (*pfnSetVersion)(const char *pcVersion);
    int (*pfnSetTxPower)(float fPower);
    int (*pfnSetHostVersion)(const char *pcVersion);
    int (*pfnSetHostDir)(const char *pcDir);
    int (*pfnSetTime)(uint32_t u32LocalTime);
    // The coordinator's answers and reports.
    int (*pfnCoordinatorInit)(void);
    void (*pfnNetFormedReport)(const uint8_t *pu8Payload, size_t len);
    int (*pfnManuCodeReport)(uint16_t u16Reported);
    int (*pfnReportVersion)(const char *pcVersion);
    int (*pfnReportNwkInfo)(const char *pcJson);
    void (*pfnReportAssociationMac)(uint64_t u64Ieee);
    void (*pfnReportChipVersion)(const char *pcText);
    void (*pfnLqiTimeCheckOnRead)(uint16_t u16ShortId);
    // Device firmware upgrades served by the controller.
    void (*pfnOtaNextImageReq)(uint16_t u16ShortAddr, uint32_t u32FileVersion, uint8_t u8Seq);
    int (*pfnOtaRequestBlock)(uint16_t u16ShortAddr);
    int (*pfnOtaBlockReset)(uint16_t u16ShortAddr);
    void (*pfnUpgradeStatusReport)(uint64_t u64Mac, uint8_t u8Status);
    void (*pfnUpgradeProgressReport)(uint64_t u64Mac, uint8_t u8Progress);
    // The broker: the controller's client, and the northbound messages with their packet ids.
    int (*pfnSubscribe)(const char *pcTopic, uint8_t u8Qos);
    void (*pfnPublish)(const char *pcTopic, const char *pcPayload, int iLen, uint8_t u8Qos);
    int (*pfnPublishNorth)(uint32_t u32Kind, const char *pcText, int iLen);
    uint32_t (*pfnNextPacketId)(void);
} ZLINK_tsUp;

extern const ZLINK_tsUp ZLINK_sUp;
