// Defaults of the NXP link's calls into the rest of the controller (see zigbee_nxp_port.h).
#include "links/nxp/zigbee_nxp_port.h"
#include "links/link.h"

#include <string.h>

#include "devices/device_join.h"
#include "devices/device_status.h"
#include "zcl/packet_record.h"
#include "zcl/zcl.h"
#include "zconfig.h"
#include "zlog.h"

// Routes the NXP link's calls into the rest of the controller through one shared table of function
// pointers. Each wrapper looks up its entry at call time: a set entry is called, and an empty one
// leads to a built-in module call, a fixed result or no action. Static storage starts zeroed, so
// the defaults hold before anything is installed. Installing a table affects the next call of
// every wrapper.
static ZNXP_tsPort s_sPort;

void ZNXP_vSetPort(const ZNXP_tsPort *psPort)
{
    if (psPort) {
        // The whole table is copied, so the caller's struct need not outlive the call. Entries are
        // not merged: one left NULL here goes back to its default even if an earlier table had set
        // it.
        s_sPort = *psPort;
    } else {
        memset(&s_sPort, 0, sizeof(s_sPort));
    }
}

// Returns the live table, not a snapshot, so a later ZNXP_vSetPort changes what the pointer shows.
// To replace one entry, copy the table, edit the copy and install that.
const ZNXP_tsPort *ZNXP_psGetPort(void)
{
    return &s_sPort;
}

void ZNXP_vPortInsertZclClusterSeq(uint16_t u16ShortAddr, uint16_t u16ClusterId, uint8_t u8Seq)
{
    if (s_sPort.pfnInsertZclClusterSeq) {
        s_sPort.pfnInsertZclClusterSeq(u16ShortAddr, u16ClusterId, u8Seq);
    } else {
        ZWLH_iInsertZclClusterSeq(u16ShortAddr, u16ClusterId, u8Seq);
    }
}

void ZNXP_vPortInsertZclGeneralSeq(uint16_t u16ShortAddr, uint8_t u8Command, uint8_t u8Seq)
{
    if (s_sPort.pfnInsertZclGeneralSeq) {
        s_sPort.pfnInsertZclGeneralSeq(u16ShortAddr, u8Command, u8Seq);
    } else {
        ZWLH_iInsertZclGeneralSeq(u16ShortAddr, u8Command, u8Seq);
    }
}

int ZNXP_iPortPublishNorth(const char *pcJson)
{
    if (s_sPort.pfnPublishNorth) {
        return s_sPort.pfnPublishNorth(pcJson);
    }
    // The length leaves out the terminating zero, so "{}" is passed as 2; strlen needs a non-null
    // string on this path.
    return ZLINK_sUp.pfnPublishNorth(2, pcJson, (int)strlen(pcJson));
}

uint32_t ZNXP_u32PortNextPacketId(void)
{
    return s_sPort.pfnNextPacketId ? s_sPort.pfnNextPacketId() : ZLINK_sUp.pfnNextPacketId();
}

int ZNXP_iPortRecvRssi(void)
{
    return s_sPort.pfnRecvRssi ? s_sPort.pfnRecvRssi() : (int)ZCL_iGetRecvRssi();
}

void ZNXP_vPortLqiTimeCheckOnRead(uint16_t u16ShortAddr)
{
    if (s_sPort.pfnLqiTimeCheckOnRead) {
        s_sPort.pfnLqiTimeCheckOnRead(u16ShortAddr);
    }
}

// Outputs are cleared before the hook runs, so fields it leaves alone read as zero or an empty
// string. The three number pointers must be valid; pcVersion is written here only when versionSize
// is above 0.
void ZNXP_vPortCoordinatorInfo(uint8_t *pu8Channel, uint16_t *pu16PanId, uint64_t *pu64Mac, char *pcVersion,
                               size_t versionSize)
{
    *pu8Channel = 0;
    *pu16PanId = 0;
    *pu64Mac = 0;
    if (versionSize) {
        pcVersion[0] = '\0';
    }
    if (s_sPort.pfnCoordinatorInfo) {
        s_sPort.pfnCoordinatorInfo(pu8Channel, pu16PanId, pu64Mac, pcVersion, versionSize);
    }
}

uint16_t ZNXP_u16PortCoordinatorManuCode(void)
{
    return s_sPort.pfnCoordinatorManuCode ? s_sPort.pfnCoordinatorManuCode()
                                          : ZCFG_psGetSettings()->u16SecondManufacturerCode;
}

void ZNXP_vPortRestartNetworkCheck(uint32_t u32IntervalMs)
{
    if (s_sPort.pfnRestartNetworkCheck) {
        s_sPort.pfnRestartNetworkCheck(u32IntervalMs);
    }
}

int ZNXP_iPortOtaImageHeader(uint16_t u16ShortAddr, uint8_t *pu8Out69)
{
    return s_sPort.pfnOtaImageHeader ? s_sPort.pfnOtaImageHeader(u16ShortAddr, pu8Out69) : -1;
}

int ZNXP_iPortCoorUpgradeStart(const char *pcVersion, const char *pcPath)
{
    return s_sPort.pfnCoorUpgradeStart ? s_sPort.pfnCoorUpgradeStart(pcVersion, pcPath) : -1;
}

void ZNXP_vPortDataParse(uint16_t u16MsgType, const uint8_t *pu8Payload, uint16_t u16Len)
{
    // ZNXP_iDataParse sends types without a table row here, and a null payload arrives with length
    // 0. It returns 0 whether or not a hook is installed.
    if (s_sPort.pfnDataParse) {
        s_sPort.pfnDataParse(u16MsgType, pu8Payload, u16Len);
    }
}

const uint8_t *ZNXP_pu8DefaultLinkKey(void)
{
    // Exactly 16 characters with no terminating zero, so use it as bytes, not as a C string.
    static const uint8_t s_au8Key[16] = {'Z', 'i', 'g', 'B', 'e', 'e', 'A', 'l',
                                         'l', 'i', 'a', 'n', 'c', 'e', '0', '9'};
    return s_au8Key;
}

int ZNXP_iPortOtaRequestBlock(uint16_t u16ShortAddr, uint32_t u32Offset, uint8_t u8MaxSize)
{
    return s_sPort.pfnOtaRequestBlock ? s_sPort.pfnOtaRequestBlock(u16ShortAddr, u32Offset, u8MaxSize) : -1;
}

int ZNXP_iPortOtaReadBlock(uint16_t u16ShortAddr, uint32_t u32Offset, uint8_t *pu8Out, uint8_t u8MaxSize)
{
    // The default differs from the request's -1 because this result is a byte count: 0 means
    // nothing was read.
    return s_sPort.pfnOtaReadBlock ? s_sPort.pfnOtaReadBlock(u16ShortAddr, u32Offset, pu8Out, u8MaxSize) : 0;
}

void ZNXP_vPortOtaEnd(uint16_t u16ShortAddr, int iResult)
{
    if (s_sPort.pfnOtaEnd) {
        s_sPort.pfnOtaEnd(u16ShortAddr, iResult);
    }
}

void ZNXP_vPortAppVersionReport(uint16_t u16ShortAddr, uint8_t u8Version)
{
    if (s_sPort.pfnAppVersionReport) {
        s_sPort.pfnAppVersionReport(u16ShortAddr, u8Version);
    } else {
        ZDEV_vDevAppVersionReport(u16ShortAddr, u8Version);
    }
}

void ZNXP_vPortSceneStatus(uint16_t u16AnsweredType, uint8_t u8Seq)
{
    if (s_sPort.pfnSceneStatus) {
        s_sPort.pfnSceneStatus(u16AnsweredType, u8Seq);
    }
}

void ZNXP_vPortJoinVersion(uint16_t u16ShortAddr, uint8_t u8Version)
{
    if (s_sPort.pfnJoinVersion) {
        s_sPort.pfnJoinVersion(u16ShortAddr, u8Version);
    } else {
        // The join procedure takes a tagged address, so the short address is wrapped with its mode
        // first.
        ZNWKS_iJoinVersion({ZCL_ADDR_MODE_SHORT, u16ShortAddr}, u8Version);
    }
}
