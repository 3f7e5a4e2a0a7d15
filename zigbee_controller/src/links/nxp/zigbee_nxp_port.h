// What the NXP link needs from the rest of the controller (packet records, device registry,
// coordinator record, northbound publishing, device OTA images, coordinator upgrade). Each call
// goes through one table of functions so that the link builds and runs on its own; the start-up
// installs the real operations as their modules come in, and tests install recorders. An entry
// left NULL falls back to the documented default.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct {
    // Packet records: the coordinator-assigned ZCL sequence number of a sent command (default:
    // the packet records' stamping).
    void (*pfnInsertZclClusterSeq)(uint16_t u16ShortAddr, uint16_t u16ClusterId, uint8_t u8Seq);
    void (*pfnInsertZclGeneralSeq)(uint16_t u16ShortAddr, uint8_t u8Command, uint8_t u8Seq);
    // Northbound: publish one message of kind 2 and the packet ids (default: the northbound API's).
    int (*pfnPublishNorth)(const char *pcJson);
    uint32_t (*pfnNextPacketId)(void);
    int (*pfnRecvRssi)(void);           // default: the ZCL core's RSSI of the frame being handled
    // The device read by short address has an LQI time-check record: publish its second point.
    void (*pfnLqiTimeCheckOnRead)(uint16_t u16ShortAddr);
    // Coordinator record: channel, PAN id, IEEE address and firmware version (default: zeros).
    void (*pfnCoordinatorInfo)(uint8_t *pu8Channel, uint16_t *pu16PanId, uint64_t *pu64Mac, char *pcVersion,
                               size_t versionSize);
    uint16_t (*pfnCoordinatorManuCode)(void);  // default: the second manufacturer code setting
    // Restart the network-check task with a new interval (network backup).
    void (*pfnRestartNetworkCheck)(uint32_t u32IntervalMs);
    // The device's OTA image header fields sent before an image notify, big-endian in the order
    // file identifier .. maximum hardware version (69 bytes); 0 or -1 (default: -1, nothing is sent).
    int (*pfnOtaImageHeader)(uint16_t u16ShortAddr, uint8_t *pu8Out69);
    // Start the coordinator firmware upgrade (default: -1).
    int (*pfnCoorUpgradeStart)(const char *pcVersion, const char *pcPath);
    // Received-message handling beyond the link's own messages (default: ignored).
    void (*pfnDataParse)(uint16_t u16MsgType, const uint8_t *pu8Payload, uint16_t u16Len);
    // Device firmware upgrade server: may the device have the block at this offset (0; -2 no
    // image; other negative: error), the image bytes there (count read), the end of an upgrade
    // with its result, and the application version a device reports after one (defaults: -1, 0,
    // nothing, the registry's version report).
    int (*pfnOtaRequestBlock)(uint16_t u16ShortAddr, uint32_t u32Offset, uint8_t u8MaxSize);
    int (*pfnOtaReadBlock)(uint16_t u16ShortAddr, uint32_t u32Offset, uint8_t *pu8Out, uint8_t u8MaxSize);
    void (*pfnOtaEnd)(uint16_t u16ShortAddr, int iResult);
    void (*pfnAppVersionReport)(uint16_t u16ShortAddr, uint8_t u8Version);
    // Scene records: the coordinator confirmed a scene recall (0x00A5) or view (0x00A0) with this
    // ZCL sequence number (default: nothing).
    void (*pfnSceneStatus)(uint16_t u16AnsweredType, uint8_t u8Seq);
    // Join procedure: the application version a joining device reported (default: the join
    // procedure's version entry).
    void (*pfnJoinVersion)(uint16_t u16ShortAddr, uint8_t u8Version);
} ZNXP_tsPort;

void ZNXP_vSetPort(const ZNXP_tsPort *psPort);  // NULL restores every default
const ZNXP_tsPort *ZNXP_psGetPort(void);

// Calls with defaults, used by the link and the senders.
void ZNXP_vPortInsertZclClusterSeq(uint16_t u16ShortAddr, uint16_t u16ClusterId, uint8_t u8Seq);
void ZNXP_vPortInsertZclGeneralSeq(uint16_t u16ShortAddr, uint8_t u8Command, uint8_t u8Seq);
int ZNXP_iPortPublishNorth(const char *pcJson);
uint32_t ZNXP_u32PortNextPacketId(void);
int ZNXP_iPortRecvRssi(void);
void ZNXP_vPortLqiTimeCheckOnRead(uint16_t u16ShortAddr);
void ZNXP_vPortCoordinatorInfo(uint8_t *pu8Channel, uint16_t *pu16PanId, uint64_t *pu64Mac, char *pcVersion,
                               size_t versionSize);
uint16_t ZNXP_u16PortCoordinatorManuCode(void);
void ZNXP_vPortRestartNetworkCheck(uint32_t u32IntervalMs);
int ZNXP_iPortOtaImageHeader(uint16_t u16ShortAddr, uint8_t *pu8Out69);
int ZNXP_iPortCoorUpgradeStart(const char *pcVersion, const char *pcPath);
void ZNXP_vPortDataParse(uint16_t u16MsgType, const uint8_t *pu8Payload, uint16_t u16Len);
int ZNXP_iPortOtaRequestBlock(uint16_t u16ShortAddr, uint32_t u32Offset, uint8_t u8MaxSize);
int ZNXP_iPortOtaReadBlock(uint16_t u16ShortAddr, uint32_t u32Offset, uint8_t *pu8Out, uint8_t u8MaxSize);
void ZNXP_vPortOtaEnd(uint16_t u16ShortAddr, int iResult);
void ZNXP_vPortAppVersionReport(uint16_t u16ShortAddr, uint8_t u8Version);
void ZNXP_vPortSceneStatus(uint16_t u16AnsweredType, uint8_t u8Seq);
void ZNXP_vPortJoinVersion(uint16_t u16ShortAddr, uint8_t u8Version);

// The published Zigbee default trust-centre link key ("ZigBeeAlliance09").
const uint8_t *ZNXP_pu8DefaultLinkKey(void);
