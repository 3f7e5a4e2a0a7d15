// What the modules below the device handlers call in them, apart from the dispatch that
// protocol/bacnet/zapi.h declares: the installation of the read and write routes, the hooks the
// upgrade and coordinator modules fill, and the private transport in Basic attribute 0xFFF0 (its
// frame codec, sender, pending list and the device mode check). Defined with the handlers
// (handlers/sub_device_dispatch.cpp, common_property.cpp, transport.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "devices/device.h"
#include "zcl/zcl.h"

// Installs the common-property and device-type read and write routes (BACNET_iInit calls it).
void ZSDEV_vHandlersInstall(void);

// Where a firmware-upgrade write goes (the OTA module installs them; none: logged and dropped).
typedef struct {
    void (*pfnCoordinatorUpgrade)(const char *pcVersion, const char *pcFile);
    void (*pfnSubDeviceUpgrade)(ZDEV_tsDevListItem *psDev, const char *pcVersion, const char *pcFile);
    void (*pfnUpgradeStatus)(uint64_t u64Mac, uint8_t u8Status);
    int (*pfnOtaPolicy)(uint8_t u8Policy);
    int (*pfnAutoTest)(const char *pcJson);
    void (*pfnCoordinatorReset)(void);
    void (*pfnCoordinatorTemperature)(uint32_t u32PacketId);  // the read's id, for its answer
} ZSDEV_tsCommonHooks;
void ZSDEV_vSetCommonHooks(const ZSDEV_tsCommonHooks *psHooks);  // NULL: none
// The coordinator module's three hooks, set apart from the table above: a whole-table set keeps
// them wherever it leaves those members NULL, so the order of the modules' start does not matter.
void ZSDEV_vSetCoordinatorHooks(int (*pfnAutoTest)(const char *pcJson), void (*pfnCoordinatorReset)(void),
                                void (*pfnCoordinatorTemperature)(uint32_t u32PacketId));

// ---- private transport in Basic attribute 0xFFF0 ----
#define ZSDEV_TRANSPORT_MARKER 0xAA
#define ZSDEV_TRANSPORT_CHECK 0x56
#define ZSDEV_TRANSPORT_DATA_MAX 249  // what a 256-byte frame with its 7 head bytes holds
#define ZSDEV_TRANSPORT_TABLE_TYPE 7
#define ZSDEV_TRANSPORT_OP_ANSWER 1
#define ZSDEV_TRANSPORT_OP_REQUEST 2
#define ZSDEV_TRANSPORT_OP_WRITE_ANSWER 0x11
#define ZSDEV_TRANSPORT_PENDING_MS 15000

typedef struct {
    uint8_t u8DataLen;
    uint8_t u8MsgType;
    uint8_t u8OperatorType;
    uint8_t u8TableType;
    uint8_t u8MulFrame;
    uint8_t u8SequeNum;
    uint32_t u32PacketID;
    const uint8_t *pu8Data;  // u8DataLen bytes
} ZSDEV_tsVelkTransportPayload;

typedef enum {
    ZSDEV_TRANSPORT_OK = 0,
    ZSDEV_TRANSPORT_SHORT = -1,  // fewer bytes than the frame's lengths claim
    ZSDEV_TRANSPORT_MARKER_BAD = -2,
    ZSDEV_TRANSPORT_CHECK_BAD = -3,
    ZSDEV_TRANSPORT_LENGTH_BAD = -4,  // the two lengths disagree
} ZSDEV_teTransportResult;

// Decodes one frame (bytes from the octet-string length byte on, len bytes received); every length
// is checked against the other and against the bytes received before a field is read.
ZSDEV_teTransportResult ZSDEV_eVelkTransportDecode(const uint8_t *pu8Frame, size_t len,
                                                   ZSDEV_tsVelkTransportPayload *psOut);
// Builds a frame (length byte first) into pu8Out; the frame's length, or -1 when the data would
// not fit (more than ZSDEV_TRANSPORT_DATA_MAX bytes) or the buffer is too small.
int ZSDEV_iVelkTransportEncode(uint8_t u8MsgType, uint8_t u8OperatorType, uint8_t u8Seq, const uint8_t *pu8Data,
                               size_t len, uint8_t *pu8Out, size_t size);
int ZSDEV_iVelkTransportPayloadSend(ZCL_tsAddress sAddr, uint8_t u8MsgType, uint8_t u8OperatorType, uint8_t u8DataLen,
                                    const uint8_t *pu8Data, uint16_t u16ManufacturerCode,
                                    const ZCL_tsRequestInfo *psRequest);
// pu8Frame starts at the length byte; len is the number of bytes received.
int ZSDEV_iVelkTransportPayloadHandle(ZDEV_tsDevListItem *psDev, const uint8_t *pu8Frame, size_t len,
                                      uint8_t u8WriteRsp);
void ZSDEV_vVelkTransportPayloadTimeout(uint32_t u32LimitMs);
int ZSDEV_iVelkTransportPayloadPending(void);  // non-zero while a frame waits for its answer
uint8_t ZSDEV_u8VelkTransportNextSeq(void);  // the sequence number the next frame takes
void ZSDEV_vVelkTransportReset(void);        // counter to 0, pending list emptied (tests)
size_t ZSDEV_uVelkTransportPendingCount(void);
int ZSDEV_iDevModeCheck(const ZDEV_tsDevObject *psDevObject);
