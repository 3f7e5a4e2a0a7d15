// Upgrade reports north: the status (property 0x801D) and progress (0x801E) of a device's or the
// coordinator's firmware upgrade, and the status of an image delivered through a device property
// (0x8029, with its resource name). Event-loop thread only; the coordinator upgrade thread hands
// its reports over through the timer list (see coor_upgrade.h).
#pragma once

#include <stdint.h>

// What a report carries; tests install a sink to see them, NULL restores the northbound report.
typedef struct {
    uint64_t u64Mac;
    uint16_t u16PropertyId;
    uint8_t u8Value;
    const char *pcResource;  // 0x8029 only, else NULL
} ZdevOta_tsReport;
typedef void (*ZdevOta_tpfnReportSink)(const ZdevOta_tsReport *psReport);
void ZdevOta_vSetReportSink(ZdevOta_tpfnReportSink pfnSink);

void ZdevOta_vDevUpgradeStatusReport(uint64_t u64Mac, uint8_t u8Status);
void ZdevOta_vDevUpgradeProgressReport(uint64_t u64Mac, uint8_t u8Progress);
void ZdevOta_vUpgradeStatusReport(uint64_t u64Mac, uint8_t u8Status, const char *pcResource);
