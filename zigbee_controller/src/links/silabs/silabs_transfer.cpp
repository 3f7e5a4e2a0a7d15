// Silicon Labs firmware transfer tracking (see silabs_transfer.h).
#include "links/silabs/silabs_transfer.h"
#include "links/link.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "devices/device.h"
#include "links/silabs/silabs_link.h"
#include "links/silabs/silabs_recv.h"
#include "zlog.h"
#include "ztimer.h"

// Turns the host's JSON messages into status and progress calls through ZLINK_sUp, with the static
// record below as the only state. A coordinator load begins in ZSICL_iZdoNcpUpgrade, which stores
// the image name; the FileManagement and upgradeNCP handlers act only while that name is held. A
// device transfer is armed by ZSICL_vTransferArm and followed by the otaEvent handler, which
// relies on the addresses stored there. Both kinds share the MAC and the watchdog, so arming one
// replaces the values of the other.
static ZSICL_tsUpgradeInfo s_sTransferInfo;

// The pointer leads to the live record: later messages and timers change it and may free
// pcNcpImageName, so a caller that needs the text for longer must copy it.
const ZSICL_tsUpgradeInfo *ZSICL_psUpgradeInfo(void)
{
    return &s_sTransferInfo;
}

static void stop_watchdog(void)
{
    ZTIMER_vRemove(s_sTransferInfo.u16WatchdogTimer);
    s_sTransferInfo.u16WatchdogTimer = 0;
}

// The record has room for one watchdog id, so the running timer is removed before its id is
// overwritten; otherwise it could no longer be cancelled.
static void start_watchdog(uint32_t u32Ms)
{
    stop_watchdog();
    s_sTransferInfo.u16WatchdogTimer = ZTIMER_vCreat(u32Ms, 1, 0, ZSICL_vDeviceUpgradeTask, 0);
}

// Null in the pointer is what marks that no coordinator load is pending. Repeated calls are fine,
// since free accepts null.
static void forget_name(void)
{
    free(s_sTransferInfo.pcNcpImageName);
    s_sTransferInfo.pcNcpImageName = nullptr;
}

// The timers and the name must go before the memset, which wipes the ids and the pointer needed to
// release them.
void ZSICL_vUpgradeInfoClear(void)
{
    stop_watchdog();
    ZSICL_vUpgradeProgressTimerStop();
    forget_name();
    memset(&s_sTransferInfo, 0, sizeof s_sTransferInfo);
}

// Id 0 stands for no timer, so a call with nothing running has no effect.
void ZSICL_vUpgradeProgressTimerStop(void)
{
    if (s_sTransferInfo.u16ProgressTimer != 0) {
        ZTIMER_vRemove(s_sTransferInfo.u16ProgressTimer);
        s_sTransferInfo.u16ProgressTimer = 0;
    }
}

// Texts the host sends are compared over their own length.
static bool same_over_received(const char *pcReceived, const char *pcStored)
{
    // The received text may be shorter than the stored one: "ncp.o" matches "ncp.ota", while
    // "ncp.ota.bak" does not. Null on either side is no match.
    return pcReceived && pcStored && strncmp(pcReceived, pcStored, strlen(pcReceived)) == 0;
}

// Gives null both for a missing field and for one that is not a string. The text belongs to the
// cJSON tree and lives only as long as psJson.
static const char *text(const cJSON *psJson, const char *pcName)
{
    const cJSON *it = cJSON_GetObjectItemCaseSensitive(psJson, pcName);
    return cJSON_IsString(it) ? it->valuestring : nullptr;
}

static int publish_one(const char *pcText, const char *pcLogName)
{
    ZSICL_tsCommandList l;
    l.add("commandcli", pcText);
    return l.publish(pcLogName);
}

// ---------------------------------------------------------------- coordinator image

int ZSICL_iZdoNcpUpgrade(const ZDO_tsZdoCmd *psCmd)
{
    // A command without an address is looked up as mode 0, value 0.
    ZCL_tsAddress sAddr = psCmd->psAddress ? psCmd->psAddress->sAddress : ZCL_tsAddress{0, 0};
    s_sTransferInfo.u64Mac = ZDEV_u64GetMacByAddr(sAddr);
    if (s_sTransferInfo.u64Mac == 0 && sAddr.u32Mode == ZCL_ADDR_MODE_IEEE) {
        s_sTransferInfo.u64Mac = sAddr.u64Value;  // the coordinator is not in the device list
    }
    start_watchdog(ZSICL_NCP_WATCHDOG_MS);
    log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d %s.%d\n", __func__, __LINE__, __func__, psCmd->u16Code);
    // A held name means a coordinator load is already pending.
    if (s_sTransferInfo.pcNcpImageName) {
        return -1;
    }
    const char *pcPath = psCmd->uPayload.sUpgrade.pcPath;
    const char *pcVersion = psCmd->uPayload.sUpgrade.pcVersion;
    if (!pcPath) {
        return -1;
    }
    const char *pcSlash = strrchr(pcPath, '/');
    // Only the last path component is kept, because the host's replies are compared with a bare
    // file name: "/tmp/ota/ncp.ota" becomes "ncp.ota".
    const char *pcName = pcSlash ? pcSlash + 1 : pcPath;
    log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d %s.%d: verison: %s\n", __func__, __LINE__, __func__, __LINE__,
               pcVersion ? pcVersion : "");
    log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d %s.%d: file name: %s, %s\n", __func__, __LINE__, __func__, __LINE__, pcPath,
               pcName);
    // The record needs its own copy, as the replies arrive after this call has returned;
    // forget_name frees it.
    s_sTransferInfo.pcNcpImageName = strdup(pcName);
    if (!s_sTransferInfo.pcNcpImageName) {
        return -1;
    }
    // This only starts the load. The upgradeNCP command follows when a reply names the stored
    // file.
    return publish_one("plugin ota-storage-common reload", "ZSICL_iZdoNcpUpgrade");
}

// Ends a coordinator load with a status. Dropping the name makes both coordinator handlers ignore
// whatever the host still sends about it.
static void fail(uint8_t u8Status)
{
    ZLINK_sUp.pfnUpgradeStatusReport(s_sTransferInfo.u64Mac, u8Status);
    stop_watchdog();
    forget_name();
}

void ZSICL_iMqttTopicFileManagement(const cJSON *psJson)
{
    log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d start \n", __func__, __LINE__);
    if (!s_sTransferInfo.pcNcpImageName) {
        return;
    }
    const char *pcName = text(psJson, "ReloadFileName");
    if (pcName) {
        log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d %s,%d: %s, %s\n", __func__, __LINE__, __func__, __LINE__, pcName,
                   s_sTransferInfo.pcNcpImageName);
        if (same_over_received(pcName, s_sTransferInfo.pcNcpImageName)) {
            // The watchdog keeps running here; the "Prepare NCP upgrade" state stops it later.
            publish_one("plugin ota-storage-common upgradeNCP", __func__);
        } else {
            fail(ZSICL_UG_RELOAD_FAILED);
        }
        return;
    }
    const char *pcFail = text(psJson, "ReloadFileFail");
    if (pcFail) {
        log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d %s,%d: %s, %s\n", __func__, __LINE__, __func__, __LINE__, pcFail,
                   s_sTransferInfo.pcNcpImageName);
        // Other failure texts leave the load pending, so the watchdog still covers it.
        if (same_over_received(pcFail, "NotFindOtaFile")) {
            fail(ZSICL_UG_RELOAD_FAILED);
        } else if (same_over_received(pcFail, "ImageTypeNotMatch")) {
            fail(ZSICL_UG_IMAGE_TYPE);
        }
    }
}

// Reads at most three leading digits and stops at the first other character: "45%" gives 45, and
// text without a leading digit gives 0.
static int decimal3(const char *pcText, size_t len)
{
    int v = 0;
    for (size_t i = 0; i < len && i < 3 && pcText[i] >= '0' && pcText[i] <= '9'; i++) {
        v = v * 10 + (pcText[i] - '0');
    }
    return v;
}

int ZSICL_iMqttTopicUpgradeNcp(const cJSON *psJson)
{
    log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d start \n", __func__, __LINE__);
    if (!s_sTransferInfo.pcNcpImageName) {
        return 0;
    }
    const char *pcReload = text(psJson, "reloadFile");
    const char *pcProgress = text(psJson, "upgradeProgress");
    const char *pcState = text(psJson, "state");
    // One field is handled per message, in the order reloadFile, upgradeProgress, state.
    if (pcReload) {
        log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d %s,%d: %s, %s\n", __func__, __LINE__, __func__, __LINE__, pcReload,
                   s_sTransferInfo.pcNcpImageName);
        if (same_over_received(pcReload, s_sTransferInfo.pcNcpImageName)) {
            return publish_one("plugin ota-storage-common upgradeNCP", __func__);
        }
        ZLINK_sUp.pfnUpgradeStatusReport(s_sTransferInfo.u64Mac, ZSICL_UG_FOREIGN_FILE);
        forget_name();
    } else if (pcProgress) {
        ZLINK_sUp.pfnUpgradeProgressReport(s_sTransferInfo.u64Mac, (uint8_t)decimal3(pcProgress, strlen(pcProgress)));
    } else if (pcState) {
        // Only the first 19 characters count here, and 31 below, so the host may append more text
        // to either state.
        if (strncmp(pcState, "Prepare NCP upgrade", 19) == 0) {
            stop_watchdog();
        } else if (strncmp(pcState, "Transfer completed successfully", 31) == 0) {
            ZLINK_sUp.pfnUpgradeStatusReport(s_sTransferInfo.u64Mac, ZSICL_UG_DONE);
            // The path is built from the stored name, so this has to come before forget_name. The
            // image is deleted from the host directory once the transfer is done.
            std::string path = ZSICL_sFormat("%s/ota-files/%s", ZSICL_pcHostDir(),
                                             s_sTransferInfo.pcNcpImageName);
            unlink(path.c_str());
            forget_name();
        }
    }
    return 0;
}

// ---------------------------------------------------------------- device image

void ZSICL_vTransferArm(uint64_t u64Mac, uint16_t u16Short)
{
    // The short address is kept for the otaEvent handler, which passes it to pfnOtaRequestBlock.
    s_sTransferInfo.u16Short = u16Short;
    stop_watchdog();
    s_sTransferInfo.u64Mac = u64Mac;
    start_watchdog(ZSICL_DEVICE_WATCHDOG_MS);
}

int ZSICL_iZclSendOtaNotify(uint64_t u64Mac, uint16_t u16Short, const ZCL_tsZclHeader *psHeader,
                            const ZCL_tuClusterPayload &uPayload)
{
    (void)u64Mac;
    const auto &n = uPayload.sOtaImageNotify;
    // Only command 0 can be expressed as the host's notify command; others are turned down before
    // anything is published.
    if (n.u32CmdId != 0) {
        return -1;
    }
    ZSICL_tsCommandList l;
    l.add("commandcli", "plugin ota-storage-common reload", false);
    // For short address 0x1A2B, endpoint 1, jitter 100, manufacturer 0x1234, image type 0x0101 and
    // version 5 the text ends in "notify 0x1a2b 1 0 100 0x1234 0x0101 0x00000005".
    l.add("commandcli", ZSICL_sFormat("plugin ota-server notify 0x%04x %d 0 %d 0x%04x 0x%04x 0x%08x", u16Short,
                                      psHeader->u8DstEndpoint, n.u8QueryJitter, n.u16ManufacturerCode,
                                      n.u16ImageType, n.u32FileVersion));
    return l.publish(nullptr);
}

void ZSICL_iMqttTopicOtaEventHandle(const cJSON *psJson)
{
    log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d start \n", __func__, __LINE__);
    const char *pcProgress = text(psJson, "otaProgress");
    if (!pcProgress) {
        return;
    }
    size_t len = strlen(pcProgress);
    if (len > 0) {
        // The last character goes whatever it is: "45%" is read as 45, but "45" would be read as
        // 4.
        len--;  // the host ends it with a percent sign
    }
    s_sTransferInfo.u8Progress = (uint8_t)decimal3(pcProgress, len);
    ZLINK_sUp.pfnUpgradeProgressReport(s_sTransferInfo.u64Mac, s_sTransferInfo.u8Progress);
    // Progress shows that the device has responded, so the watchdog set by ZSICL_vTransferArm is
    // no longer needed.
    stop_watchdog();
    ZLINK_sUp.pfnOtaRequestBlock(s_sTransferInfo.u16Short);
    ZSICL_vUpgradeProgressTimerStop();
    // Each event replaces the timer, so the wait of 30 seconds counts from the latest progress
    // message.
    s_sTransferInfo.u16ProgressTimer = ZTIMER_vCreat(ZSICL_PROGRESS_REPEAT_MS, 0, 1, ZSICL_vUpgradeProgressTask, 0);
}

// Repeats the last stored percentage while the host sends nothing new.
void ZSICL_vUpgradeProgressTask(uint16_t, uintptr_t)
{
    ZLINK_sUp.pfnUpgradeProgressReport(s_sTransferInfo.u64Mac, s_sTransferInfo.u8Progress);
}

// Watchdog expiry for coordinator and device transfers alike. The report comes first because it
// needs the MAC that is cleared below.
void ZSICL_vDeviceUpgradeTask(uint16_t u16TimerId, uintptr_t)
{
    log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d %s.%d: %d\n", __func__, __LINE__, __func__, __LINE__, u16TimerId);
    ZLINK_sUp.pfnUpgradeStatusReport(s_sTransferInfo.u64Mac, ZSICL_UG_TIMEOUT);
    s_sTransferInfo.u16WatchdogTimer = 0;
    s_sTransferInfo.u64Mac = 0;
    forget_name();
}
