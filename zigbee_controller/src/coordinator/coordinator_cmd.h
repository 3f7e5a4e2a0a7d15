// The coordinator's commands (vendor commands 0xFF00.. and the permit-join request, each one ZDO
// record through the ZDO layer) and the request scheduler: a one-shot timer that reads the channel
// back after a change, pushes the local time to the chip and repeats the light-level report
// configuration until the chip confirms it.
#pragma once

#include <stdint.h>

#include "zcl/zcl_records.h"

// Request bits of the scheduler.
#define ZCDEV_REQ_CHANNEL_READ 0x0001
#define ZCDEV_REQ_TIME_SET 0x0002
#define ZCDEV_REQ_ILL_CFG 0x0004

#define ZCDEV_SCHED_BUSY_MS 500
#define ZCDEV_SCHED_IDLE_MS 1800000
#define ZCDEV_SCHED_NO_CLOCK_MS 60000
// Local time (seconds) below which the clock counts as not set: 2020-01-01 00:00 at UTC+8.
#define ZCDEV_CLOCK_VALID_FROM 1577808000u

// Each returns the ZDO layer's result (0, or -1 when nothing could be sent).
int ZCDEV_iCreatNetwork(void);
int ZCDEV_iDeleteNetwork(void);
int ZCDEV_iSetChangeChannel(uint8_t u8Channel);
int ZCDEV_iGetChangeChannel(void);
int ZCDEV_iSetCoordinatorTime(uint32_t u32LocalTime);
int ZCDEV_iSetCoordinatorIllCfg(uint16_t u16ReportTime, uint16_t u16Threshold);
int ZCDEV_iCreatNetworkParams(uint8_t u8Channel, uint16_t u16PanId);
int ZCDEV_iSetTxPower(uint8_t u8Power);
// To the coordinator's IEEE address; NULL texts are refused (-1).
int ZCDEV_iCoorUpgrade(const char *pcVersion, const char *pcPath);
int ZCDEV_iFactoryPermitJoin(uint8_t u8Duration, uint8_t u8LqiThreshold);
// At most 32 install-code bytes; the code is never logged.
int ZCDEV_iFactoryInstallCodePermitJoin(uint8_t u8Duration, uint8_t u8LqiThreshold, uint64_t u64Mac,
                                        const uint8_t *pu8Code, uint8_t u8Len);
int ZCDEV_iFactoryTestLqi(uint8_t u8Channel);
int ZCDEV_iSetCoorNwkInfo(uint8_t u8Enable);
int ZCDEV_iQueryLQIReq(uint16_t u16ShortId, uint8_t u8StartIndex);
int ZCDEV_vCoorResetReq(void);
int ZCDEV_vGetCoorTemperatureReq(void);
int ZCDEV_vGetCoordinatorVoltageReq(void);
int ZCDEV_vCoordinatorPAReq(uint8_t u8Value, uint8_t u8Operation);

// Permit join: the ZDO permit-joining request to all routers (0xFFFC). Modes: 1 open, 2 open with
// the install code set earlier, 3 open without install code, 4 deliver the network key to a device
// whose install code came from the cloud. Mode 1 with a stored install code goes out as mode 2; a
// duration of 0 closes the network and forgets the stored install code.
int ZCDEV_iPermitJoin(uint8_t u8Duration, uint8_t u8Mode);
int ZCDEV_iSetCloudInstallCode(uint64_t u64Mac, const uint8_t *pu8Code, uint8_t u8Len);
// The join module's install code for the next permit join (held until a close); at most 32 bytes.
int ZCDEV_iSetJoinInstallCode(uint64_t u64Mac, const uint8_t *pu8Code, uint8_t u8Len);
// The stored install code (NULL and length 0 when none) and its target device.
const uint8_t *ZCDEV_psGetJoinInstallCode(uint8_t *pu8Len);
uint64_t ZCDEV_u64GetJoinInstallCodeMac(void);

// Start of the module's tasks: clears the requests, restores the record, asks for the time and
// (when configured) the light-level configuration, and runs the scheduler 200 ms later.
int ZCDEV_iCoordinatorInit(void);
// The configured light-level report time and change threshold (0: none).
void ZCDEV_vSetIllCfg(uint16_t u16ReportTime, uint16_t u16Threshold);
// The chip's echo of the light-level configuration: clears the request when it matches.
void ZCDEV_vSetIllCfgRsp(uint16_t u16ReportTime, uint16_t u16Threshold);

// Scheduler inspection and its clock of local seconds (tests).
uint16_t ZCDEV_u16GetRequests(void);
uint32_t ZCDEV_u32SchedulerInterval(void);  // of the armed timer, 0 when none
void ZCDEV_vSchedulerTask(void);
typedef uint32_t (*ZCDEV_tpfnLocalTime)(void);
void ZCDEV_vSetLocalTimeSource(ZCDEV_tpfnLocalTime pfn);
// Local time in seconds from that source (the record's time zone applied).
uint32_t ZCDEV_u32LocalTime(void);  // NULL: the wall clock and the record's zone
