// Gateway properties whose reads and writes are carried out by the coordinator: the channel and TX
// power read from the record, and the properties that become vendor commands to the chip (network
// form and delete, channel change, light-level configuration, energy scan, network information,
// power amplifier, supply voltage, firmware version). Reads answered by the chip are answered north
// when its answer arrives, under the id of the read that asked. Event-loop thread only.
#pragma once

#include <stdint.h>

#include "protocol/bacnet/zapi.h"

#define ZCDEV_PPTID_NWK_CREATE 0x6001
#define ZCDEV_PPTID_CHANNEL 0x6003
#define ZCDEV_PPTID_VERSION 0x6009
#define ZCDEV_PPTID_TX_POWER 0x600A
#define ZCDEV_PPTID_ILL_CFG 0x600E
#define ZCDEV_PPTID_NWK_DELETE 0x6017
#define ZCDEV_PPTID_PA 0x601A
#define ZCDEV_PPTID_VOLTAGE 0x601F
#define ZCDEV_PPTID_SCAN_CHANNEL 0x6022
#define ZCDEV_PPTID_NWK_INFO_REQ 0x6028

// Route handlers of the gateway properties (installed by ZCDEV_vPropertyHandlersInstall).
int ZCDEV_iCoorPropertyRead(ZDEV_tsDevListItem *psDev, ZAPI_tsPropertyItem *psItem);
int ZCDEV_iCoorPropertyWrite(ZDEV_tsDevListItem *psDev, ZAPI_tsPropertyItem *psItem);
void ZCDEV_vPropertyHandlersInstall(void);

// The chip's answers.
int ZCDEV_iCoordinatorPARsp(uint8_t u8Value, uint8_t u8Operation);
int ZCDEV_iGetCoordinatorVoltageRsp(uint16_t u16Voltage);
int ZCDEV_iReportCoordinatorVersion(const char *pcVersion);
// Version forwarding: 0 none, 1 the next answer once, 2 every answer.
void ZCDEV_vSetVersionReport(uint8_t u8State);
