// The coordinator's periodic tasks and unsolicited reports: the start-up reports (cloud link,
// custom value, channel and PAN id), the collection of every router's neighbour table (sent north
// as a compact record in hex: format, count, extended PAN id or router address, 13 bytes per
// neighbour, CRC-32), the daily maintenance at 03:00 local time, and the NXP health check that
// resets the coordinator and ends the process after six unanswered network checks. Event-loop
// thread only; every delay runs on the controller's timer list and its clock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define ZCDEV_PPTID_CLOUD_LINK 0x601E
#define ZCDEV_PPTID_CUSTOM_VALUE 0x8019
#define ZCDEV_PPTID_COOR_STATUS 0x8023
#define ZCDEV_PPTID_NEIGHBOURS 0x8055

#define ZCDEV_CLOUD_LINK_REPORT_MS 5000
#define ZCDEV_NWK_REPORT_DELAY_MS 30000
#define ZCDEV_ROUTE_FIRST_MS 1800000
#define ZCDEV_ROUTE_WAIT_MS 30000
#define ZCDEV_ROUTE_POLL_MS 3000
#define ZCDEV_ROUTE_NEXT_MS 20000
#define ZCDEV_DAILY_PERIOD_MS 1800000
#define ZCDEV_DAILY_HOUR 3
#define ZCDEV_DAILY_NWK_CHECK_MS 10000
#define ZCDEV_HEALTH_PERIOD_MS 5000
#define ZCDEV_HEALTH_SPACING_MS 60000
#define ZCDEV_HEALTH_MAX_UNANSWERED 5
// Neighbour records are addressed with one-byte offsets: 10 + 13 x 18 + 4 bytes at most.
#define ZCDEV_ROUTER_NEIGHBOURS_MAX 18
#define ZCDEV_NEIGHBOUR_BUF 2048

// Starts the timers that run for the life of the process: the cloud-link report after 5 s, the
// daily task every 30 minutes and, with an NXP coordinator, the health check every 5 s.
void ZCDEV_vPeriodicStart(void);

// Start-up reports.
void ZCDEV_vReportCloudLinkTask(void);
int ZCDEV_iReportCloudLinkValue(uint32_t u32Value);
void ZCDEV_vReportCustomValueTask(void);
int ZCDEV_vDelayReportNwkInfo(uint32_t u32DelayMs);
void ZCDEV_vDelayReportNwkInfoTask(void);

// Neighbour-table collection.
int ZCDEV_vSetRouteUpdateEnable(uint32_t u32DelayMs);
void ZCDEV_vRouteUpdateTask(uint8_t u8StartFlag);
void ZCDEV_vReoprtRouteInfo(uint16_t u16ShortId, const char *pcHex, size_t len);
// The coordinator's answer to an LQI query (information type 0x9F8C). 0, or -1 when dropped.
int ZCDEV_ibackup_router_nt_to_cloud(const uint8_t *pu8Data, size_t len);
// A router's own neighbour report: total, start index, count n, then 4-byte entries. Entries
// beyond the bytes received or beyond 18 are cut with a log line. -1 for missing bytes.
int ZCDEV_Router_Neighbor_to_cloud(uint32_t u32IeeeHigh, uint32_t u32IeeeLow, uint16_t u16RouterShort,
                                   const uint8_t *pu8Report, size_t len);
// Builds a router's record (exposed for tests): its byte count, 0 for missing bytes.
size_t ZCDEV_szRouterNeighbourRecord(uint64_t u64RouterIeee, const uint8_t *pu8Report, size_t len, uint8_t *pu8Out,
                                     size_t outSize);

// Daily maintenance and the NXP health check.
void ZCDEV_vNwkTimerTask(void);
int ZCDEV_iCheckCoorNwkInfo(void);
// The coordinator answered a network check (resets the unanswered count).
void ZCDEV_vNwkCheckAnswered(void);
uint8_t ZCDEV_u8GetNwkCheckCount(void);
// What ends the process after the health check failed (tests replace it; NULL: exit(-1)).
typedef void (*ZCDEV_tpfnExit)(int iStatus);
void ZCDEV_vSetExitHook(ZCDEV_tpfnExit pfn);

// Delayed joining: after the delay the text (a device's stored join data) is replayed as if the
// device had announced itself. The fast-join text needs "fwVer" with "_" before the version.
#define ZCDEV_DELAY_JOIN_MS 3000
int ZCDEV_vDelayCfgJoining(uint32_t u32DelayMs, const char *pcJson);
int ZCDEV_DevFsatJoin(const char *pcJson);

// LQI round-trip time check: the JSON names the target device's did ("targetId") and the cloud's
// "tid", "nextNodeId", "t1" and "serialNum"; a record is kept and a Basic read sent under the
// request id. The links call ZCDEV_vLqiTimeCheckOnRead when they send a read to a device: the
// first time for a record its send time ("t2") is published under "200.1.14". -1 for no JSON.
struct ZDEV_tsDevLqiTimeCheck;
int ZDEV_vReadDeviceLqiTime(const char *pcJson, uint32_t u32RequestId);
void ZCDEV_vReportLqiTimeCheck(struct ZDEV_tsDevLqiTimeCheck *psCheck, uint8_t u8Phase);
void ZCDEV_vLqiTimeCheckOnRead(uint16_t u16ShortId);

// Unsolicited coordinator reports.
int ZCDEV_iReportCoorStatus(uint8_t u8Status);
void ZCDEV_vCoorStackStateReport(const uint8_t *pu8Payload, size_t len);
void ZCDEV_vReportCoordinatorInfoByte(uint8_t u8Value);
int ZCDEV_iReportCoordinatorIll(uint32_t u32Value);
int ZCDEV_iReportCoordinatorVoltage(uint16_t u16Value);
void ZCDEV_vReportAssociationMac(uint64_t u64Ieee);
int ZCDEV_iReportCoordinatorNwkInfo(const char *pcJson);
void ZCDEV_vReportChipVersion(const char *pcText);
int ZCDEV_iEnergy_detection_indication(uint16_t u16Type, const uint8_t *pu8Payload, size_t len);

// Forgets the collection and health-check state and the timers' handles (tests).
void ZCDEV_vTasksReset(void);
