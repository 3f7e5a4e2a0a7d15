// Gateway properties 0x6001..0x8000: the northbound API routes every read, write and ioctl of the
// gateway's own device here. Each property is one row of a table (read and write handler); a read
// of an id without a read handler is not answered, a write of an id without a write handler is
// answered with an empty value and result 0. Reads answered by the chip are answered north when
// its answer arrives, under the id of the read that asked. Event-loop thread only.
#pragma once

#include <cJSON.h>
#include <stdint.h>

#include "protocol/bacnet/zapi.h"

#define ZCDEV_PPTID_NWK_CREATE 0x6001
#define ZCDEV_PPTID_PERMIT_JOIN_CODE 0x6002
#define ZCDEV_PPTID_CHANNEL 0x6003
#define ZCDEV_PPTID_DEVICE_REMOVE 0x6006
#define ZCDEV_PPTID_REMOVE_ALL 0x6007
#define ZCDEV_PPTID_VERSION 0x6009
#define ZCDEV_PPTID_TX_POWER 0x600A
#define ZCDEV_PPTID_INSTALL_CODE 0x600B
#define ZCDEV_PPTID_FACTORY_JOIN 0x600C
#define ZCDEV_PPTID_FACTORY_LQI 0x600D
#define ZCDEV_PPTID_ILL_CFG 0x600E
#define ZCDEV_PPTID_TEMPLATE 0x6011
#define ZCDEV_PPTID_PERMIT_JOIN 0x6014
#define ZCDEV_PPTID_CLOUD_INSTALL_CODE 0x6016
#define ZCDEV_PPTID_NWK_DELETE 0x6017
#define ZCDEV_PPTID_MANU_CODE 0x6018
#define ZCDEV_PPTID_FACTORY_CODE_JOIN 0x6019
#define ZCDEV_PPTID_PA 0x601A
#define ZCDEV_PPTID_SUB_DEVICE 0x601B
#define ZCDEV_PPTID_PRE_LEAVE 0x601C
#define ZCDEV_PPTID_SUB_PRE_LEAVE 0x601D
#define ZCDEV_PPTID_CLOUD 0x601E
#define ZCDEV_PPTID_VOLTAGE 0x601F
#define ZCDEV_PPTID_CLOUD_STATUS 0x6021
#define ZCDEV_PPTID_SCAN_CHANNEL 0x6022
#define ZCDEV_PPTID_WIFI_FREQ 0x6023
#define ZCDEV_PPTID_NWK_INFO 0x6025
#define ZCDEV_PPTID_LOG_SETTING 0x6026
#define ZCDEV_PPTID_NWK_INFO_REQ 0x6028
#define ZCDEV_PPTID_NWK_RESTORE 0x6029
#define ZCDEV_PPTID_FAST_JOIN 0x602E
#define ZCDEV_PPTID_DELAY_JOIN 0x602F
#define ZCDEV_PPTID_LQI_TIME 0x6030
#define ZCDEV_PPTID_AUTOMATION 0x6031
#define ZCDEV_PPTID_LED_BREATH 0x7001
#define ZCDEV_PPTID_LED_BLINK 0x7002
#define ZCDEV_PPTID_LED_RESULT 0x7004
#define ZCDEV_PPTID_TEMPERATURE 0x8006
// Longest install code the join store holds (bytes).
#define ZCDEV_INSTALL_CODE_MAX 18

// Route handlers of the gateway properties (installed by ZCDEV_vPropertyHandlersInstall).
int ZCDEV_iCoorPropertyRead(ZDEV_tsDevListItem *psDev, ZAPI_tsPropertyItem *psItem);
int ZCDEV_iCoorPropertyWrite(ZDEV_tsDevListItem *psDev, ZAPI_tsPropertyItem *psItem);
int ZCDEV_iCoorIOControl(ZDEV_tsDevListItem *psDev, ZAPI_tsPropertyItem *psItem);
void ZCDEV_vPropertyHandlersInstall(void);

// Merges one device's description into the device file and into that device's object in memory.
// 0, -1 for NULL, no "mac" or a file that cannot be written.
int ZCDEV_iSetSubDeviceInfo(const cJSON *psObject);
// The coordinator's LED: mode 1 breath, 2 blink; the answer ends the ioctl of that request id.
void ZCDEV_vSetCoordinatorLight(const cJSON *psValue, uint32_t u32RequestId, uint8_t u8Mode);
void ZCDEV_vCoorLightRsp(uint8_t u8Status, uint8_t u8Kind, uint16_t u16RequestId);

// The chip's answers.
int ZCDEV_iCoordinatorPARsp(uint8_t u8Value, uint8_t u8Operation);
int ZCDEV_iGetCoordinatorVoltageRsp(uint16_t u16Voltage);
int ZCDEV_iGetCoorTemperatureRsp(int32_t i32Temperature);
int ZCDEV_iReportCoordinatorVersion(const char *pcVersion);
// Version forwarding: 0 none, 1 the next answer once, 2 every answer.
void ZCDEV_vSetVersionReport(uint8_t u8State);
uint8_t ZCDEV_u8GetVersionReport(void);
