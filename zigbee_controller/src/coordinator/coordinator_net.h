// Start and stop of the coordinator module, the network-formed report and the manufacturer-code
// change (which wipes the coordinator's network, so it is guarded against repeating itself).
#pragma once

#include <stddef.h>
#include <stdint.h>

// A join, leave or removal restarts the network check after this delay.
#define ZCDEV_MEMBERSHIP_CHECK_MS 300000

// Opens the coordinator link of the configured platform (blocking until it is up) and starts the
// module's tasks. 0.
int ZCDEV_iCoordinatorEnable(void);
// The coordinator module's services in the modules that call them: the private cluster's router
// neighbour reports and cloud-link confirmations, the heartbeat's cloud-link wish, the registry's
// joins, leaves and removals (network check and neighbour collection restarted), the links' LQI
// check on a sent read, and the NXP text value 0x9FFD (the coordinator's version text).
void ZCDEV_vServiceHooksInstall(void);
// NXP message 0x9FFD: the text (up to its first NUL, 16 characters at most) becomes the version.
void ZCDEV_vCoordinatorTextValue(const uint8_t *pu8Payload, uint16_t u16Len);
// With an NXP coordinator, closes its serial device.
void ZCDEV_vCoordinatorDisable(void);

// The coordinator formed or joined its network. Payload: form/join flag (1), short id (2), MAC (8),
// channel (1), big-endian; a shorter payload is logged and not reported.
void ZCDEV_vCoorNetFormedReport(const uint8_t *pu8Payload, size_t len);

// Asks the coordinator to use a manufacturer code: both backup files are deleted (a coordinator of
// another code must not be restored from them), the change is logged to "updateManuCode.log" and
// 0xFF10 is sent. -1 for a code that is 0 or not one of the two configured codes.
int ZCDEV_iZdoSetCoordintorManuCode(uint16_t u16Code);

// The manufacturer code the coordinator reports. When it differs from the second manufacturer
// code the coordinator is asked to take that code, but only when the setting is not 0 (unset)
// and at most once per run: the change erases the coordinator's network, and a coordinator that
// keeps reporting another code must not lose its network at every report. Without a change the
// reported code is stored when it is one of the configured codes. 1 when a change was asked.
int ZCDEV_iCoordinatorManuCodeReport(uint16_t u16Reported);
void ZCDEV_vManuCodeChangeReset(void);  // forgets the change of this run (tests)
