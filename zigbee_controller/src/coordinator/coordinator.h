// The coordinator: the chip platform, the coordinator's own device object (outside the device
// list), the coordinator record and its file "coordinator.info" (read by the gateway application:
// its members and their order are an outside interface), and the handlers of the coordinator's
// network-information and version answers. Everything runs on the event-loop thread.
#pragma once

#include <stdint.h>

#include "devices/device.h"
#include "zcl/zcl_records.h"

#define ZCDEV_SDK_VERSION "1.3.33"
#define ZCDEV_DEFAULT_TIME_ZONE "GMT+08:00"

typedef struct {
    uint8_t u8Channel;
    uint16_t u16PanId;
    uint8_t u8CloudLink;
    float fTxPower;
    char acCoorVer[17];
    char acHostVer[9];
    char acHostDir[129];
    char acTimeZone[32];
    uint8_t u8VersionReport;
    uint8_t u8DebugStatus;
    uint8_t u8RouteState;
    char acGwDid[32];
} ZCDEV_tsCoordinatorInfo;

// Platform of the configured chip: 2 NXP (jn5169, jn5189), 1 Silicon Labs (efr32mg), else 0.
uint8_t ZCDEV_vGetChipPlatform(void);
// The link of the configured chip (links/link.h); an unknown chip is logged as by the call above.
const struct ZLINK_tsOps *ZCDEV_psLink(void);

// Sets the record and the coordinator's device object to their defaults and hands the entry to
// the device registry (start-up, before anything reads them).
void ZCDEV_vCoordinatorReset(void);
ZDEV_tsDevListItem *ZCDEV_psGetCoordinator(void);
const ZCDEV_tsCoordinatorInfo *ZCDEV_psGetCoordinatorInfo(void);
uint64_t ZCDEV_u64GetCoordinatorMac(void);
uint8_t ZCDEV_u8GetCoordinatorChannel(void);
uint16_t ZCDEV_u16GetCoordinatorPanId(void);
const char *ZCDEV_pcGetCoordinatorVersion(void);
const char *ZCDEV_pcGetTimeZone(void);
uint16_t ZCDEV_u16GetSecondManuCode(void);
// Whether the file may be written (tests and the factory paths clear it).
void ZCDEV_vSetSaveEnable(int bEnable);

// Record fields written by the gateway properties; each only stores (the caller saves).
void ZCDEV_vSetCloudLink(uint8_t u8Link);
uint32_t ZCDEV_u32GetCloudLink(void);
void ZCDEV_vSetTimeZone(const char *pcZone);  // 31 characters at most
void ZCDEV_vSetGwDid(const char *pcDid);      // 31 characters at most
const char *ZCDEV_pcGetGwDid(void);
void ZCDEV_vSetDebugStatus(uint8_t u8Status);
void ZCDEV_vSetRouteState(uint8_t u8State);
// The coordinator's own prevent-leave mode (0..3).
void ZCDEV_vSetPreLeave(uint8_t u8Mode);
uint8_t ZCDEV_u8GetPreLeave(void);

// "coordinator.info": restore (0, or -1 when missing, empty or not JSON; the defaults stay) and
// save (0, -1 when nothing could be built or written).
int ZCDEV_iCoorInfoFlashRestore(void);
int ZCDEV_iCoorInfoFlashSave(void);
// The save, then (bReport) one report of channel (0x6003), PAN id (0x6004) and TX power (0x600A).
int ZCDEV_iCoorInfoFlashSaveReport(int bReport);

// Setters: a changed value is stored and saved; 0, or -1 for a refused value.
int ZCDEV_iSetCoordintorChannel(uint8_t u8Channel);
int ZCDEV_iSetCoordintorPanId(uint16_t u16PanId);
int ZCDEV_iSetCoordintorMacAddr(uint64_t u64Mac);
int ZCDEV_iSetCoordintorVersion(const char *pcVersion);
int ZCDEV_iSetCoordintorManuCode(uint16_t u16Code);
// The Silicon Labs host's version (8 characters) and directory (128): stored and saved on a change.
int ZCDEV_iSetSiliconHostVersion(const char *pcVersion);
int ZCDEV_iSetSiliconHostDir(const char *pcDir);
const char *ZCDEV_pcGetSiliconHostDir(void);
// A power that differs by more than 0.000001 is stored, saved and reported.
int ZCDEV_iSetCoordinatorTxPower(float fPower);
