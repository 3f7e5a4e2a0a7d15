// Coordinator start, network-formed report and manufacturer-code change (see coordinator_net.h).
#include "coordinator/coordinator_net.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "coordinator/coordinator.h"
#include "coordinator/coordinator_backup.h"
#include "coordinator/coordinator_channel.h"
#include "coordinator/coordinator_cmd.h"
#include "coordinator/coordinator_nxp_msgs.h"
#include "coordinator/coordinator_tasks.h"
#include "coordinator/coordinator_property.h"
#include "coordinator/coordinator_report_netstatus.h"
#include "links/link.h"
#include "links/silabs/silabs_link.h"
#include "links/nxp/zigbee_nxp.h"
#include "links/nxp/zigbee_nxp_port.h"
#include "file_store.h"
#include "tool/byte_buffer.h"
#include "tool/utility.h"
#include "zconfig.h"
#include "zdo/zdo.h"
#include "zevent.h"
#include "zlog.h"

namespace {

// Set once a manufacturer-code change has been sent. It limits the automatic change, which removes
// the network backups, to one until ZCDEV_vManuCodeChangeReset().
bool s_bManuCodeAsked;

void remove_data_file(const char *pcName)
{
    char acPath[ZFLS_PATH_SIZE];
    if (ZFLS_iBuildPath(pcName, acPath, sizeof(acPath)) >= 0) {
        ZFLS_iRemoveFile(acPath);
    }
}

bool net_data_file_exists(const char *pcName)
{
    char acPath[ZFLS_PATH_SIZE];
    // A path that cannot be built counts as a missing file.
    return ZFLS_iBuildPath(pcName, acPath, sizeof(acPath)) >= 0 && access(acPath, F_OK) == 0;
}

}  // namespace

void ZCDEV_vCoordinatorTextValue(const uint8_t *pu8Payload, uint16_t u16Len)
{
    // Room for 16 characters and the terminator: a 20-byte payload without a zero byte is cut to
    // its first 16.
    char acText[17];
    size_t n = 0;
    // The pointer and both limits are tested before the byte is read. A null or empty payload
    // gives an empty text, which is still passed on as the version.
    while (pu8Payload && n < u16Len && n < 16 && pu8Payload[n] != 0) {
        acText[n] = (char)pu8Payload[n];
        n++;
    }
    acText[n] = '\0';
    ZLOG_INFO("coordinator text value:%s", acText);
    ZCDEV_iSetCoordintorVersion(acText);
}

// Starts the link first, then installs the handlers and settings, and last starts the scheduler
// and the periodic checks. Returns -1 if a stop was requested during the link start, with none of
// the later steps done.
int ZCDEV_iCoordinatorEnable(void)
{
    const ZLINK_tsOps *psLink = ZCDEV_psLink();
    if (psLink->pfnStart) {
        psLink->pfnStart();
    }
    // Stopped while waiting for the line: nothing more to start.
    if (ZEVENT_bStopRequested()) return -1;
    ZCDEV_vPropertyHandlersInstall();
    ZCDEV_vNxpMessagesInstall();
    ZCDEV_vServiceHooksInstall();
    ZCDEV_vSetDisableScan((uint8_t)ZCFG_psGetSettings()->iDisableScan);
    ZCDEV_iLoadCoordinatorKey();
    // This call already sends the version request and arms the scheduler, so the handlers, the
    // scan setting and the key above have to be in place before it.
    ZCDEV_iCoordinatorInit();
    ZCDEV_vReloadNetworkBackup();
    ZCDEV_vCheckNetworkTimerStart(ZCDEV_NWK_CHECK_START_MS);
    ZCDEV_vPeriodicStart();
    return 0;
}

void ZCDEV_vCoordinatorDisable(void)
{
    const ZLINK_tsOps *psLink = ZCDEV_psLink();
    if (psLink->pfnStop) {
        psLink->pfnStop();
    }
}

void ZCDEV_vCoorNetFormedReport(const uint8_t *pu8Payload, size_t len)
{
    // Done before the payload is parsed, so a missing backup starts the network check even when
    // the report is too short.
    if (!net_data_file_exists(ZFLS_FILE_NETWORK_BAK)) {
        ZCDEV_vCheckNetworkTimerStart(ZCDEV_NWK_CHECK_START_MS);
        ZLOG_INFO("con't fined backup zigbee network info file!");
    }
    // The layout is big-endian: 1 byte form/join, 2 bytes short address, 8 bytes MAC and 1 byte
    // channel, 12 in all.
    ZBUF_tsReader r(pu8Payload, len);
    uint8_t u8FormJoin = r.u8();
    uint16_t u16Short = r.be16();
    uint64_t u64Mac = r.be64();
    uint8_t u8Channel = r.u8();
    // One check after the four reads covers them all; the values must not be used before it.
    if (!r.ok()) {
        ZLOG_ERROR("network formed report of %zu bytes, needs 12: not reported", len);
        return;
    }
    char acText[192];
    snprintf(acText, sizeof(acText),
             "report time:%s coordinator net formed info,u8FormJoin:%d u16ShortId:0x%04x u64MacAddr:0x%llx "
             "u8Channel:%d",
             UTLT_pcGetTimeString(), u8FormJoin, u16Short, (unsigned long long)u64Mac, u8Channel);
    ZNXP_vCoorInfoStringReport(acText);
    ZLOG_INFO("%s", acText);
}

int ZCDEV_iZdoSetCoordintorManuCode(uint16_t u16Code)
{
    ZLOGGER(ZLOG_LEVEL_INFO, "[COOR] SET MANUFACTURER CODE!:%04x", u16Code);
    const ZCFG_tsSettings *ps = ZCFG_psGetSettings();
    // Accepts a nonzero code that equals either the configured or the second manufacturer code.
    // Since 0 is refused first, an unset second code cannot match. A refusal returns before any
    // file is removed.
    if (u16Code == 0 || (u16Code != ps->u16ManufacturerCode && u16Code != ZCDEV_u16GetSecondManuCode())) {
        ZLOG_CRIT("set coordinator manufactory code fail, get code:0x%04x", u16Code);
        return -1;
    }
    // The saved network and child table are removed before the change is sent, and they stay
    // removed even if the send fails.
    remove_data_file(ZFLS_FILE_NETWORK_BAK);
    remove_data_file(ZFLS_FILE_CHILD_TABLE_BAK);
    char acText[128];
    snprintf(acText, sizeof(acText), "update time:%s change manu code :0x%04x ", UTLT_pcGetTimeString(), u16Code);
    ZNXP_vCoorInfoStringReport(acText);
    char acPath[ZFLS_PATH_SIZE];
    if (ZFLS_iBuildPath("updateManuCode.log", acPath, sizeof(acPath)) >= 0) {
        ZFLS_iWrite(acPath, (const uint8_t *)acText, (int)strlen(acText));
    }
    ZLOG_INFO("change manu code :0x%04x", u16Code);
    ZCDEV_iSetCoordintorManuCode(u16Code);
    ZDO_tsZdoCmd c;
    memset(&c, 0, sizeof(c));
    c.u16Code = ZDO_COOR_MANU_CODE;
    c.uPayload.sManuCode.u16Code = ZCDEV_u16GetSecondManuCode();
    ZDO_tsZdoAddr sAddr = {0, 0, {ZCL_ADDR_MODE_SHORT, 0x0000}};
    c.psAddress = &sAddr;
    return ZDO_iSendMessage(&c);
}

// Compares the chip's code with the second manufacturer code and returns 1 if a change was sent,
// otherwise 0. With a second code of 0x0002, a first report of 0x0001 sends the change and returns
// 1; if 0x0001 is reported again, it is logged, recorded and not acted on.
int ZCDEV_iCoordinatorManuCodeReport(uint16_t u16Reported)
{
    uint16_t u16Second = ZCDEV_u16GetSecondManuCode();
    int iAsked = 0;
    if (u16Reported != u16Second) {
        if (u16Second == 0) {
            // Zero means that no second code is set, so there is nothing to change to and the
            // reported code is kept.
            ZLOG_WARN("coordinator manufacturer code 0x%04x kept: no second manufacturer code is set", u16Reported);
        } else if (s_bManuCodeAsked) {
            ZLOG_ERROR("coordinator still reports manufacturer code 0x%04x after the change to 0x%04x: not erased again",
                       u16Reported, u16Second);
        } else if (ZCDEV_iZdoSetCoordintorManuCode(u16Second) == 0) {
            // Set just after a successful send, so a failed attempt is made again with the next
            // report.
            s_bManuCodeAsked = true;
            iAsked = 1;
        }
    }
    // After a change the coordinator object keeps the asked code: the factory-new restart that
    // follows the erase sends the code only when the object holds the second manufacturer code.
    if (!iAsked) {
        // Also covers a failed send: the change had already put the new code into the coordinator
        // object, and this puts the reported one back.
        ZCDEV_iSetCoordintorManuCode(u16Reported);
    }
    return iAsked;
}

void ZCDEV_vManuCodeChangeReset(void)
{
    // Allows the next differing report to start a change again.
    s_bManuCodeAsked = false;
}
