// Device firmware upgrade server: records, step timer and the device's requests (see ota_server.h).
#include "ota/ota_server.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "coordinator/coordinator.h"
#include "links/link.h"
#include "links/nxp/zigbee_nxp_port.h"
#include "file_store.h"
#include "ota/coor_upgrade.h"
#include "ota/ota_report.h"
#include "links/silabs/silabs_transfer.h"
#include "links/silabs/silabs_recv.h"
#include "tool/utility.h"
#include "zcl/zcl.h"
#include "zlog.h"
#include "ztimer.h"

// Drives one device upgrade at a time as a state machine on a heap record kept in a linked list.
// Starting checks the file, lists the record and arms a step timer, whose first run announces the
// image and whose later runs repeat the notice until the device reacts. Next-image and block
// requests move the record to the transfer state and renew its timer, while block reads serve
// bytes from the image file. Success, timeout, removal of the device or an image that cannot be
// opened unlists and frees the record. The list, counter and report time have no lock, so calls
// must not run in parallel.
#define OTA_HEADER_READ 69
#define MULTI_MAGIC "TPXH"

static ZdevOta_tsOtaInfo *s_psOtaHead;
// Counts the records on the list; a start is refused while it is not zero, and only the removal of
// a listed record lowers it.
static uint8_t s_u8Running;
// Time of the last repeated progress report, kept across upgrades and not per record.
static uint64_t s_u64LastForcedReport;

#define OTA_LOG(level, fmt, ...) OTA_LOG_AS(__func__, level, fmt, ##__VA_ARGS__)
// A line of a helper under the name of the function it was split from.
#define OTA_LOG_AS(func, level, fmt, ...)                                                                              \
    do {                                                                                                               \
        logger_affix(logger_inst, 1, "%s: ", (func));                                                                  \
        logger_affix(logger_inst, 0, " (%s:%d)", __FILE__, __LINE__);                                                  \
        logger_stamp(logger_inst, (level), fmt, ##__VA_ARGS__);                                                        \
    } while (0)

// ---------------------------------------------------------------- lookups and timers

ZdevOta_tsOtaInfo *ZdevOta_psFindByShort(uint16_t u16ShortAddr)
{
    for (ZdevOta_tsOtaInfo *p = s_psOtaHead; p; p = p->psNext) {
        if (p->u16ShortAddr == u16ShortAddr) {
            return p;
        }
    }
    return nullptr;
}

uint8_t ZdevOta_u8RunningCount(void)
{
    return s_u8Running;
}

// The image index is 1-based, so 0, the value of a record still being set up, gives no bin, as
// does an index past the count. NULL is accepted, which lets callers pass a failed lookup straight
// in.
static ZdevOta_tsBinInfo *current_bin(const ZdevOta_tsOtaInfo *p)
{
    return p && p->u8CurrentImage >= 1 && p->u8CurrentImage <= p->u8ImageCount ? p->psBin : nullptr;
}

// The old timer goes first, so a record has one pending step at most. The new id is stored because
// the task ignores a callback whose id differs from the record's.
static void step_timer(ZdevOta_tsOtaInfo *p, uint32_t u32Ms)
{
    ZTIMER_vRemove(p->u16TimerId);
    p->u16TimerId = ZTIMER_vCreat(u32Ms, 1, 0, ZdevOta_vDevOTATask, (uintptr_t)p);
}

static void stop_timer(ZdevOta_tsOtaInfo *p)
{
    ZTIMER_vRemove(p->u16TimerId);
    p->u16TimerId = 0;
}

// Images delivered through a device property get their own fixed wait, whichever normal wait the
// caller offers.
static uint32_t transfer_ms(const ZdevOta_tsOtaInfo *p, uint32_t u32Normal)
{
    return p->u8DeliveryMode == 1 ? ZDEVOTA_PROPERTY_MS : u32Normal;
}

static void host_link_path(const char *pcImage, char *pcOut, size_t size)
{
    char acName[ZFLS_PATH_SIZE] = {0};
    // Cleared before the checks, so an overlong path or one without a file name leaves an empty
    // string, which callers test for before they touch the file system.
    pcOut[0] = '\0';
    if (strlen(pcImage) >= sizeof acName) {
        return;
    }
    UTLT_vGetFileName(pcImage, acName);
    if (!acName[0]) {
        return;
    }
    snprintf(pcOut, size, "%s/ota-files/%s", ZSICL_pcHostDir(), acName);
}

// ---------------------------------------------------------------- record life

void ZdevOta_vOtaDevFree(ZdevOta_tsOtaInfo *psOta)
{
    // Copes with half-built records, since a failed start passes whatever exists by then: NULL, a
    // path without a version, or no bin. The record must already be off the list, because nothing
    // here unlinks it.
    if (!psOta) {
        return;
    }
    stop_timer(psOta);
    if (psOta->pcPath) {
        // A property-delivered image belongs to its upgrade, so the file itself is deleted with
        // the record; otherwise only the path string is freed.
        if (psOta->u8DeliveryMode == 1) {
            ZFLS_iRemoveFile(psOta->pcPath);
        }
        free(psOta->pcPath);
    }
    free(psOta->pcVersion);
    if (psOta->psBin) {
        // The file is open only if a block was read before.
        if (psOta->psBin->psFile) {
            fclose(psOta->psBin->psFile);
        }
        free(psOta->psBin->pcPath);
        free(psOta->psBin);
    }
    free(psOta);
}

// Takes a record out of service completely: list, counter, host link, timer, journal entry and
// memory. The pointer is invalid afterwards, so whatever the caller still needs from it, such as
// the MAC for a report, must be used before the call.
void ZdevOta_vOtaInfoListRemove(ZdevOta_tsOtaInfo *psOta)
{
    if (!s_psOtaHead || !psOta) {
        return;
    }
    bool bListed = false;
    // Walking the link fields instead of the records lets the head and a later record be unlinked
    // by the same assignment.
    for (ZdevOta_tsOtaInfo **pp = &s_psOtaHead; *pp; pp = &(*pp)->psNext) {
        if (*pp == psOta) {
            *pp = psOta->psNext;
            bListed = true;
            break;
        }
    }
    // The counter drops only for a record that was found, so one that was never listed cannot make
    // room for a second upgrade.
    if (bListed && s_u8Running > 0) {
        s_u8Running--;
    }
    OTA_LOG(ZLOG_LEVEL_INFO, "[OTA] DEVICE:%llx OTA COUNT:%d", (unsigned long long)psOta->u64MacAddr, s_u8Running);
    const ZLINK_tsOps *psLink = ZCDEV_psLink();
    if (psLink->bHostProcess && psOta->pcPath) {
        char acLink[ZFLS_PATH_SIZE * 2];
        // The link name is derived from pcPath and must therefore be built before the record is
        // freed.
        host_link_path(psOta->pcPath, acLink, sizeof acLink);
        if (acLink[0]) {
            unlink(acLink);
            OTA_LOG(ZLOG_LEVEL_INFO, "[OTA] REMOVE BIN FILE:%s", acLink);
        }
        if (psLink->pfnUpgradeEnd) {
            psLink->pfnUpgradeEnd();
        }
    }
    stop_timer(psOta);
    // Without this the entry would stay in the journal with status 4 and the next start-up would
    // report the upgrade as failed.
    ZdevOta_vOtaDevRemove(psOta->u64MacAddr);
    ZdevOta_vOtaDevFree(psOta);
}

// Drops the records silently: no report is sent, and the journal and host links are not touched.
// The head moves on before its record is freed.
void ZdevOta_vResetForTest(void)
{
    while (s_psOtaHead) {
        ZdevOta_tsOtaInfo *p = s_psOtaHead;
        s_psOtaHead = p->psNext;
        ZdevOta_vOtaDevFree(p);
    }
    s_u8Running = 0;
    s_u64LastForcedReport = 0;
}

// Reports the final status and then removes the record. The order matters because removal frees p,
// and callers must not use p afterwards. Property-delivered images report with their resource
// name, others through the plain upgrade status.
static void end_with(ZdevOta_tsOtaInfo *p, uint8_t u8Status)
{
    if (p->u8DeliveryMode == 1) {
        ZdevOta_vUpgradeStatusReport(p->u64MacAddr, u8Status, p->pcResource);
    } else {
        ZdevOta_vDevUpgradeStatusReport(p->u64MacAddr, u8Status);
    }
    ZdevOta_vOtaInfoListRemove(p);
}

// The multi-MCU file check (MultiDevOta_iCheckOtaFileInfo) lives with the device handlers.

// ---------------------------------------------------------------- start

// The image a device is to get: one bin of the whole file, and the manufacturer code, image type and
// file version it is offered with. False when the file is no image or its bin cannot be set up.
static bool image_info(ZdevOta_tsOtaInfo *p, const ZDEV_tsDevObject *o, const char *pcPath)
{
    MultiDevOta_tsHeaderInfo sMulti = {};
    int iCheck = MultiDevOta_iCheckOtaFileInfo(p, &sMulti);
    if (iCheck != MULTIOTA_PLAIN) {
        OTA_LOG_AS("ZdevOta_vSubDeviceUpgrade", ZLOG_LEVEL_WARN, "[OTA] OTA FILE CHECK RESULT:%d", iCheck);
    }
    // Only a plain image or a multi-MCU package goes on. On any false return the pieces already
    // attached to p stay there for the caller, which frees them with the record.
    if (iCheck != MULTIOTA_PLAIN && iCheck != MULTIOTA_PACKAGE) return false;
    p->u8ImageCount = 1;
    p->psBin = (ZdevOta_tsBinInfo *)calloc(1, sizeof(ZdevOta_tsBinInfo));
    if (!p->psBin || !(p->psBin->pcPath = strdup(pcPath))) return false;
    p->psBin->u32BinType = ZDEVOTA_BIN_TYPE_ZIGBEE;
    p->psBin->u32ImageSize = p->u32ImageSize;
    if (iCheck == MULTIOTA_PLAIN) {
        uint8_t au8Head[32];
        // Zeroed first, so a short read leaves the missing fields at 0 rather than at stack
        // content.
        memset(au8Head, 0, sizeof au8Head);
        ZFLS_iRead(pcPath, au8Head, 0, sizeof au8Head);
        // Fields are little-endian at offsets 10, 12 and 14: bytes 34 12 at offset 10 give
        // manufacturer code 0x1234, and 01 02 00 00 at offset 14 give file version 0x00000201.
        p->u16ManufacturerCode = (uint16_t)(au8Head[10] | au8Head[11] << 8);
        p->u16ImageType = (uint16_t)(au8Head[12] | au8Head[13] << 8);
        p->u32FileVersion = (uint32_t)au8Head[14] | (uint32_t)au8Head[15] << 8 | (uint32_t)au8Head[16] << 16 |
                            (uint32_t)au8Head[17] << 24;
    } else {
        // A multi-MCU file is served whole, block by block, like a Zigbee image: the device's
        // own manufacturer code, the file's model number as image type and its build time as
        // file version let the device tell it from what it runs; it checks the file itself.
        p->bMultiMcu = 1;
        p->u16ManufacturerCode = o->u16ManufacturerCode;
        // Only the low 16 bits fit the image type, so a model id of 0x00012345 is offered as
        // 0x2345.
        p->u16ImageType = (uint16_t)sMulti.u32ModelId;
        p->u32FileVersion = sMulti.u32BuildTime;
    }
    return true;
}

void ZdevOta_vSubDeviceUpgrade(ZDEV_tsDevListItem *psDev, const char *pcVersion, const char *pcPath,
                               uint8_t u8DeliveryMode)
{
    if (!psDev || !psDev->psDevObject || !pcVersion || !pcPath) {
        return;
    }
    ZDEV_tsDevObject *o = psDev->psDevObject;
    OTA_LOG(ZLOG_LEVEL_INFO, "[OTA] DEVICE UPGRADE START! VERSION:%s FILE:%s COUNT:%d", pcVersion, pcPath, s_u8Running);
    ZdevOta_tsOtaInfo *p = nullptr;
    uint8_t u8Fail = 0;
    const char *pcReason = nullptr;
    // The checks form one chain that stops at the first failure and leaves its status in u8Fail,
    // so there is a single failure exit. For a busy server or a duplicate, p is still NULL there,
    // which the free function accepts.
    if (s_u8Running != 0) {
        u8Fail = ZDEVOTA_STATUS_BUSY;
        pcReason = "OVER MAX NUMBER";
    } else if (ZdevOta_psFindByShort(o->u16ShortId)) {
        u8Fail = ZDEVOTA_STATUS_DUPLICATE;
        pcReason = "NOT FOND OTA INFO";
    } else if (!(p = (ZdevOta_tsOtaInfo *)calloc(1, sizeof *p))) {
        u8Fail = ZDEVOTA_STATUS_MEMORY;
        pcReason = "MALLOC OTAINFO STRUCT FAILED";
    } else if (!(p->pcPath = strdup(pcPath)) || !(p->pcVersion = strdup(pcVersion))) {
        u8Fail = ZDEVOTA_STATUS_MEMORY;
        pcReason = "MALLOC FAILED";
    }
    if (!u8Fail) {
        p->u8DeliveryMode = u8DeliveryMode;
        int iSize = ZFLS_iGetFileSize(pcPath);
        p->u16ShortAddr = o->u16ShortId;
        p->u64MacAddr = o->u64MacAddr;
        // Below 1 covers both an empty file and a negative size, so the cast to unsigned only sees
        // positive values.
        if (iSize < 1) {
            u8Fail = ZDEVOTA_STATUS_FILE;
            pcReason = "GET FILE SIZE FAILED";
        } else {
            p->u32ImageSize = (uint32_t)iSize;
        }
    }
    if (!u8Fail && !image_info(p, o, pcPath)) {
        u8Fail = ZDEVOTA_STATUS_ENTRIES;
        pcReason = "GET BIN INFO FAILED";
    }
    if (u8Fail) {
        OTA_LOG(ZLOG_LEVEL_WARN, "[OTA] OTA DEVICE FAILED! DEVICE:%llx REASON: %s", (unsigned long long)o->u64MacAddr,
                pcReason);
        // A failed start is reported through the plain upgrade status in either delivery mode. The
        // record was not listed yet, so it is freed directly and the counter stays as it was.
        ZdevOta_vDevUpgradeStatusReport(o->u64MacAddr, u8Fail);
        ZdevOta_vOtaDevFree(p);
        return;
    }
    p->u32CurrentOffset = 0;
    ZdevOta_tsOtaInfo **pp = &s_psOtaHead;
    while (*pp) {
        pp = &(*pp)->psNext;
    }
    *pp = p;
    s_u8Running++;
    // Status 4 is what the power-on check looks for; writing it before the first step means a
    // restart from here on is noticed.
    ZdevOta_vOtaDevSave(p->u64MacAddr, pcPath, 4);
    // From here on current_bin finds the image; until now the index was 0.
    p->u8CurrentImage = 1;
    p->u8State = ZDEVOTA_STATE_UPGRADE_NEXT;
    // The first step is left to the timer, because the task accepts only an id already stored in
    // the record. It also lets ZdevOta_vOtaFile add the resource name after this function returns.
    step_timer(p, 0);
}

// Reports and logs a link failure but ends no upgrade. The function name and line are the
// caller's, so the log shows where the link failed.
static void host_link_failed(ZDEV_tsDevListItem *psDev, const char *pcPath, const char *pcFunc, int iLine)
{
    ZdevOta_vDevUpgradeStatusReport(psDev->psDevObject->u64MacAddr, ZDEVOTA_STATUS_LINK);
    log_output(ZLOG_LEVEL_INFO, "[%s]: %d create soft linker error,filePath:%s \n", pcFunc, iLine, pcPath);
}

ZdevOta_teHostLink ZdevOta_eHostImageLink(ZDEV_tsDevListItem *psDev, const char *pcPath)
{
    char acDir[ZFLS_PATH_SIZE];
    snprintf(acDir, sizeof acDir, "%s/ota-files", ZSICL_pcHostDir());
    log_output(ZLOG_LEVEL_INFO, "[%s]: %d ota directory:%s\n", __func__, __LINE__, acDir);
    struct stat st;
    if (stat(acDir, &st) != 0) {
        log_output(ZLOG_LEVEL_INFO, "[%s]: %d ota directory not exist, will create!\n", __func__, __LINE__);
        // The result is not looked at here; the second stat below decides, and it also catches a
        // plain file that occupies the directory's name.
        mkdir(acDir, 0755);
    }
    char acLink[ZFLS_PATH_SIZE * 2];
    host_link_path(pcPath, acLink, sizeof acLink);
    log_output(ZLOG_LEVEL_INFO, "[%s]: %d ota file path:%s\n", __func__, __LINE__, acLink);
    if (stat(acDir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        return ZDEVOTA_LINK_NO_DIRECTORY;
    }
    // An entry of that name, a dangling link included, is never followed nor replaced.
    if (acLink[0] && lstat(acLink, &st) == 0) {
        log_output(ZLOG_LEVEL_INFO, "[%s]: %d ota file path access fail!\n", __func__, __LINE__);
        return ZDEVOTA_LINK_EXISTS;
    }
    // An empty link name counts as a failure too. This case is reported here, while a missing
    // directory and an existing entry are left to the caller through the return value.
    if (!acLink[0] || symlink(pcPath, acLink) != 0) {
        host_link_failed(psDev, pcPath, __func__, __LINE__);
        return ZDEVOTA_LINK_FAILED;
    }
    log_output(ZLOG_LEVEL_INFO, "[%s]: %d create soft linker success!\n", __func__, __LINE__);
    return ZDEVOTA_LINK_MADE;
}

void ZdevOta_vOtaFile(ZDEV_tsDevListItem *psDev, const char *pcPath, const char *pcResource)
{
    if (!psDev || !psDev->psDevObject || !pcPath) {
        return;
    }
    // An image given by a device property goes to the device whatever became of its link; without
    // the directory the link cannot be made, which is reported as such.
    if (ZCDEV_psLink()->bHostProcess && ZdevOta_eHostImageLink(psDev, pcPath) == ZDEVOTA_LINK_NO_DIRECTORY) {
        host_link_failed(psDev, pcPath, __func__, __LINE__);
    }
    // Mode 1 marks property delivery: it selects the resource-name reports, the separate wait and
    // notify limit, and the deletion of the image file at the end.
    ZdevOta_vSubDeviceUpgrade(psDev, "xxx", pcPath, 1);
    ZdevOta_tsOtaInfo *p = ZdevOta_psFindByShort(psDev->psDevObject->u16ShortId);
    if (p) {
        // The pointer is stored without a copy and is not freed with the record, so the string
        // must live as long as the upgrade.
        p->pcResource = pcResource;
    }
}

// ---------------------------------------------------------------- step timer

int ZdevOta_iZibgeeOta(ZDEV_tsDevObject *psDev, ZdevOta_tsOtaInfo *psOta)
{
    if (!psDev || !psOta) {
        return -1;
    }
    // A new announcement starts the transfer over, so requests from offset 0 must not be taken for
    // a step backwards.
    ZdevOta_iZigbeeOtaBlockReset(psOta->u16ShortAddr);
    OTA_LOG(ZLOG_LEVEL_INFO, "[OTA] OTA IMAGE NOTIFY! DEVICE:%llx VERSION:%08x IMAGETYPE:%04x MANUCODE:%04x QUERYJITTER:%d",
            (unsigned long long)psOta->u64MacAddr, psOta->u32FileVersion, psOta->u16ImageType,
            psOta->u16ManufacturerCode, ZDEVOTA_QUERY_JITTER);
    ZCL_tsZclHeader h;
    memset(&h, 0, sizeof h);
    h.u8SrcEndpoint = 1;
    h.u8DstEndpoint = 1;
    h.u16ClusterId = ZCL_CLUSTER_OTA;
    // The notice is addressed by IEEE address, unlike the answer to a query, which goes to the
    // short address the request came from.
    h.sAddress.u32Mode = ZCL_ADDR_MODE_IEEE;
    h.sAddress.u64Value = psDev->u64MacAddr;
    ZCL_tuClusterPayload u;
    memset(&u, 0, sizeof u);
    u.sOtaImageNotify.u32CmdId = 0x00;
    u.sOtaImageNotify.u32PayloadType = 0;
    u.sOtaImageNotify.u32FileVersion = psOta->u32FileVersion;
    u.sOtaImageNotify.u16ImageType = psOta->u16ImageType;
    u.sOtaImageNotify.u16ManufacturerCode = psOta->u16ManufacturerCode;
    u.sOtaImageNotify.u8QueryJitter = ZDEVOTA_QUERY_JITTER;
    ZCL_iInsertSendClusterCmd(&h, &u);
    // Returns 0 once the command has been handed over; the result of queuing it is not passed on.
    return 0;
}

// Compares addresses and never reads through p, so it can also be asked about a record that has
// already been freed.
static int ota_listed(const ZdevOta_tsOtaInfo *p)
{
    for (ZdevOta_tsOtaInfo *q = s_psOtaHead; q; q = q->psNext) {
        if (q == p) {
            return 1;
        }
    }
    return 0;
}

// Runs one step of the record's state machine and arms the next one if the upgrade goes on. The
// cases that call end_with free the record, so nothing may read p after them.
void ZdevOta_vDevOTATask(uint16_t u16TimerId, uintptr_t uRecord)
{
    ZdevOta_tsOtaInfo *p = (ZdevOta_tsOtaInfo *)uRecord;
    log_output(ZLOG_LEVEL_INFO, "[%s]: %d id:%d\n", __func__, __LINE__, u16TimerId);
    // The list check must come first, since the timer argument may point to freed memory. The id
    // check then drops a callback from a timer that has since been replaced or stopped.
    if (!ota_listed(p) || p->u16TimerId != u16TimerId) {
        return;
    }
    p->u16TimerId = 0;  // one-shot: it has fired
    ZDEV_tsDevListItem *psDev = ZDEV_psDeviceListFindByMac(p->u64MacAddr);
    if (!psDev || !psDev->psDevObject) {
        return;
    }
    log_output(ZLOG_LEVEL_INFO, "[%s]: %d id:%d, status:%d\n", __func__, __LINE__, u16TimerId, p->u8State);
    switch (p->u8State) {
    case ZDEVOTA_STATE_UPGRADE_NEXT: {
        OTA_LOG(ZLOG_LEVEL_INFO, "[OTA] OTA STATUS: UPGRADE NEXT");
        if (p->u8CurrentImage > p->u8ImageCount) {
            return;
        }
        ZdevOta_tsBinInfo *b = current_bin(p);
        if (b && b->u32BinType == ZDEVOTA_BIN_TYPE_ZIGBEE) {
            // The first notice counts as one. With a limit of 3, notices go out at counts 1 and 2,
            // and the third step finds 3 < 3 false and ends the upgrade as timed out.
            p->u8NotifyCount++;
            ZdevOta_iZibgeeOta(psDev->psDevObject, p);
            p->u8State = ZDEVOTA_STATE_IMAGE_NOTIFY;
            p->u8NotifyLimit = p->u8DeliveryMode == 1 ? ZDEVOTA_NOTIFY_LIMIT_PROPERTY : ZDEVOTA_NOTIFY_LIMIT;
            step_timer(p, ZDEVOTA_NOTIFY_MS);
        } else {
            OTA_LOG(ZLOG_LEVEL_INFO, "[OTA] OTA SUCCESSED! DEVICE:%llx", (unsigned long long)p->u64MacAddr);
            end_with(p, ZDEVOTA_STATUS_DONE);
        }
        break;
    }
    case ZDEVOTA_STATE_IMAGE_NOTIFY:
        OTA_LOG(ZLOG_LEVEL_INFO, "[OTA] OTA STATUS: IMAGE NOTIFY");
        p->u8NotifyCount++;
        if (p->u8NotifyCount < p->u8NotifyLimit) {
            ZdevOta_iZibgeeOta(psDev->psDevObject, p);
            step_timer(p, ZDEVOTA_NOTIFY_MS);
        } else {
            vLogMessagePrint("OTA", __func__, __FILE__, __LINE__, ZLOG_LEVEL_ERROR,
                             "[OTA] OTA FAILED! DEVICE:%llx REASON: IMAGE NOTIFY OVERTIME",
                             (unsigned long long)p->u64MacAddr);
            end_with(p, ZDEVOTA_STATUS_TIMEOUT);
        }
        break;
    // Block requests restart this timer, so reaching this state's step means the device has been
    // silent for the whole wait.
    case ZDEVOTA_STATE_TRANSFER:
        vLogMessagePrint("OTA", __func__, __FILE__, __LINE__, ZLOG_LEVEL_ERROR,
                         "[OTA] OTA FAILED! DEVICE:%llx REASON: IMAGE OR BLOCK REQUEST OVERTIME",
                         (unsigned long long)p->u64MacAddr);
        end_with(p, ZDEVOTA_STATUS_TIMEOUT);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------- device requests

static void query_answer(uint16_t u16Short, uint8_t u8Seq, uint8_t u8Status, const ZdevOta_tsOtaInfo *p)
{
    ZCL_tsZclHeader h;
    memset(&h, 0, sizeof h);
    h.u8SrcEndpoint = 1;
    h.u8DstEndpoint = 1;
    h.u8Seq = u8Seq;
    h.u16ClusterId = ZCL_CLUSTER_OTA;
    h.sAddress.u32Mode = ZCL_ADDR_MODE_SHORT;
    h.sAddress.u64Value = u16Short;
    ZCL_tuClusterPayload u;
    memset(&u, 0, sizeof u);
    u.sOtaQueryNextImageRsp.u32CmdId = 0x02;
    u.sOtaQueryNextImageRsp.u8TransactionSeq = u8Seq;
    u.sOtaQueryNextImageRsp.u8Status = u8Status;
    if (p && u8Status == 0) {
        u.sOtaQueryNextImageRsp.u16ManufacturerCode = p->u16ManufacturerCode;
        u.sOtaQueryNextImageRsp.u16ImageType = p->u16ImageType;
        u.sOtaQueryNextImageRsp.u32FileVersion = p->u32FileVersion;
        u.sOtaQueryNextImageRsp.u32ImageSize = p->u32ImageSize;
    }
    ZCL_iInsertSendClusterCmd(&h, &u);
}

// Decides whether the device gets the image. Without a record or a Zigbee bin it is told there is
// none; otherwise the pending notify timer is stopped and either the notices resume or the
// transfer begins.
void ZdevOta_iZigbeeOtaNextImageReq(uint16_t u16ShortAddr, uint32_t u32FileVersion, uint8_t u8Seq)
{
    ZdevOta_tsOtaInfo *p = ZdevOta_psFindByShort(u16ShortAddr);
    ZdevOta_tsBinInfo *b = current_bin(p);
    if (!p || !b) {
        OTA_LOG(ZLOG_LEVEL_WARN, "[OTA] not fond ota device!\n");
        query_answer(u16ShortAddr, u8Seq, ZDEVOTA_NO_IMAGE, nullptr);
        return;
    }
    if (b->u32BinType != ZDEVOTA_BIN_TYPE_ZIGBEE) {
        OTA_LOG(ZLOG_LEVEL_WARN, "[OTA] not E_BIN_TYPE_ZIGBEE!\n");
        query_answer(u16ShortAddr, u8Seq, ZDEVOTA_NO_IMAGE, nullptr);
        return;
    }
    stop_timer(p);
    // The device has answered, so a later round of notices gets the full limit again.
    p->u8NotifyCount = 0;
    OTA_LOG(ZLOG_LEVEL_INFO, "[OTA] OTA VERSION %d:%d", (int)p->u32FileVersion, (int)u32FileVersion);
    // A device that already runs the offered version gets no answer; the record goes back to the
    // notify state and its timer repeats the announcement.
    if (p->u32FileVersion == u32FileVersion) {
        OTA_LOG(ZLOG_LEVEL_INFO, "[OTA] NEXT IMAGE REQUEST REPORT SAME VERSION %d:%d\n", (int)p->u32FileVersion,
                (int)u32FileVersion);
        p->u8State = ZDEVOTA_STATE_IMAGE_NOTIFY;
        step_timer(p, ZDEVOTA_NOTIFY_MS);
    } else {
        query_answer(u16ShortAddr, u8Seq, 0, p);
        p->u8State = ZDEVOTA_STATE_TRANSFER;
        // Shows the start of the transfer north, before any block has been asked for.
        ZdevOta_vDevUpgradeProgressReport(p->u64MacAddr, 0);
        step_timer(p, transfer_ms(p, ZDEVOTA_TRANSFER_MS));
    }
    ZdevOta_iZigbeeOtaBlockReset(u16ShortAddr);
}

int ZdevOta_iZigbeeOtaRequestBlock(uint16_t u16ShortAddr, uint32_t u32Offset, uint8_t u8MaxSize)
{
    (void)u8MaxSize;
    ZdevOta_tsOtaInfo *p = ZdevOta_psFindByShort(u16ShortAddr);
    ZdevOta_tsBinInfo *b = current_bin(p);
    // -2 means there is no image for this device, while -1 below refuses a single request; 0 lets
    // the block be read.
    if (!b || b->u32BinType != ZDEVOTA_BIN_TYPE_ZIGBEE) {
        return -2;
    }
    // Offsets may repeat or grow but not fall: after 5000, a request for 5000 passes and one for
    // 4950 is refused.
    if (u32Offset < p->u32CurrentOffset) {
        OTA_LOG(ZLOG_LEVEL_WARN, "[OTA] REQUEST OFFSET IS SMALLER THAN CURRENT OFFSET %d:%d", (int)u32Offset,
                (int)p->u32CurrentOffset);
        // After a long enough pause since the last accepted offset, the device is taken to start
        // over. This request is still refused, but the next one is compared with 0 and passes.
        if (ZTIMER_u64Now() - p->u64LastRequestMs >= ZDEVOTA_REWIND_MS) {
            p->u32CurrentOffset = 0;
        }
        return -1;
    }
    p->u32CurrentOffset = u32Offset;
    p->u64LastRequestMs = ZTIMER_u64Now();
    if (u32Offset > p->u32ImageSize) {
        OTA_LOG(ZLOG_LEVEL_WARN, "[OTA] DEVICE REQUEST OFFSET ERROR! OFFSET:%d FILESIZE:%d", (int)u32Offset,
                (int)p->u32ImageSize);
        return -1;
    }
    // A block request can be the first sign of a transfer when no next-image query was seen, so it
    // also ends the notices.
    if (p->u8State == ZDEVOTA_STATE_IMAGE_NOTIFY) {
        p->u8State = ZDEVOTA_STATE_TRANSFER;
        step_timer(p, transfer_ms(p, ZDEVOTA_TRANSFER_MS));
    } else if (p->u8State == ZDEVOTA_STATE_TRANSFER) {
        // The same timer starts again under its old id, so the wait counts from the latest
        // request.
        ZTIMER_vRestart(p->u16TimerId);
        ZdevOta_vUpgradeProgressUpdate(u16ShortAddr, u32Offset);
    }
    return 0;
}

// Copies part of the image into the caller's buffer and returns the byte count. -1 means no
// record, no image or a file that does not open; 0 means that nothing was read.
int ZdevOTa_iGetImageBloack(uint16_t u16ShortAddr, uint8_t *pu8Buf, uint32_t u32Offset, uint32_t u32Len)
{
    ZdevOta_tsOtaInfo *p = ZdevOta_psFindByShort(u16ShortAddr);
    if (!pu8Buf || !p) {
        return -1;
    }
    ZdevOta_tsBinInfo *b = current_bin(p);
    if (!b) {
        return -1;
    }
    OTA_LOG(ZLOG_LEVEL_DEBUG, "[OTA] request offset:%d, file size:%d\n", (int)u32Offset, (int)p->u32ImageSize);
    if (b->u32BinType != ZDEVOTA_BIN_TYPE_ZIGBEE) {
        return 0;
    }
    // Opened at the first block and kept for the following ones; freeing the record closes it.
    if (!b->psFile) {
        OTA_LOG(ZLOG_LEVEL_DEBUG, "[OTA] START OPEN OTA FILE");
        // Only read: a read-only image (mode 0444, read-only mount) serves as well.
        b->psFile = fopen(b->pcPath, "rb");
        if (!b->psFile) {
            OTA_LOG(ZLOG_LEVEL_WARN, "[OTA] OTA FILE OPEN FAILED! NAME:%s\n", b->pcPath);
            ZdevOta_vOtaEndHandle(u16ShortAddr, ZDEVOTA_STATUS_FILE);
            // the end handling keeps the record for other statuses; a file that cannot be opened
            // ends it here
            if (ZdevOta_psFindByShort(u16ShortAddr) == p) {
                ZdevOta_vOtaInfoListRemove(p);
            }
            return -1;
        }
    }
    int n = ZFLS_iReadByFd(b->psFile, pu8Buf, (int)u32Offset, (int)u32Len);
    // A read error is returned as 0 bytes, which keeps -1 for the cases above.
    return n < 0 ? 0 : n;
}

int ZdevOta_iZigbeeRequestBlockProcess(uint16_t u16ShortAddr)
{
    ZdevOta_tsOtaInfo *p = ZdevOta_psFindByShort(u16ShortAddr);
    if (!p) {
        return -1;
    }
    // Reached when the link reports a query without handing over its details: the first one ends
    // the notices and starts the transfer wait, later ones only renew it. Offset and progress stay
    // as they are.
    if (p->u8State == ZDEVOTA_STATE_IMAGE_NOTIFY) {
        p->u8State = ZDEVOTA_STATE_TRANSFER;
        step_timer(p, transfer_ms(p, ZDEVOTA_TRANSFER_SEEN_MS));
        OTA_LOG(ZLOG_LEVEL_INFO, "[OTA] DEVICE REQUEST OTA STATUS:%d", p->u8State);
    } else if (p->u8State == ZDEVOTA_STATE_TRANSFER) {
        ZTIMER_vRestart(p->u16TimerId);
    }
    return 0;
}

int ZdevOta_iZigbeeOtaBlockReset(uint16_t u16ShortAddr)
{
    ZdevOta_tsOtaInfo *p = ZdevOta_psFindByShort(u16ShortAddr);
    if (!p) {
        return -1;
    }
    // Lets the next request begin at 0; with the old offset kept, it would be refused as a step
    // backwards.
    p->u32CurrentOffset = 0;
    OTA_LOG(ZLOG_LEVEL_INFO, "[OTA] OTA BLOK RESET! OFFSET:%d", 0);
    return 0;
}

void ZdevOta_vOtaEndHandle(uint16_t u16ShortAddr, uint8_t u8Status)
{
    ZdevOta_tsOtaInfo *p = ZdevOta_psFindByShort(u16ShortAddr);
    // Covers an unknown device as well, because current_bin gives NULL for a failed lookup.
    if (!current_bin(p)) {
        return;
    }
    if (u8Status == ZDEVOTA_STATUS_DONE) {
        // Success before the last image does not end the upgrade. Records are set up with one
        // image, so 1 < 1 is false and the upgrade ends here.
        if (p->u8CurrentImage < p->u8ImageCount) {
            return;
        }
        end_with(p, ZDEVOTA_STATUS_DONE);
        return;
    }
    // Another status is reported but keeps the record and its timer, so the device may go on
    // asking until the wait runs out. Only a removed device also loses its record.
    if (p->u8DeliveryMode == 1) {
        ZdevOta_vUpgradeStatusReport(p->u64MacAddr, u8Status, p->pcResource);
    } else {
        ZdevOta_vDevUpgradeStatusReport(p->u64MacAddr, u8Status);
    }
    if (u8Status == ZDEVOTA_STATUS_REMOVED) {
        ZdevOta_vOtaInfoListRemove(p);
    }
}

void ZdevOta_vUpgradeProgressUpdate(uint16_t u16ShortAddr, uint32_t u32Offset)
{
    ZdevOta_tsOtaInfo *p = ZdevOta_psFindByShort(u16ShortAddr);
    // Property-delivered images report no percentage here, and a size of 0 would make the division
    // below fail.
    if (!current_bin(p) || p->u8DeliveryMode == 1 || p->u32ImageSize == 0) {
        return;
    }
    // Widened to 64 bits because the product can pass 32 bits: offset 50,000,000 times 100 is
    // 5,000,000,000. Offset 150,000 of 600,000 gives 25.
    uint32_t u32Percent = (uint32_t)((uint64_t)u32Offset * 100 / p->u32ImageSize);
    uint64_t now = ZTIMER_u64Now();
    // More than 30 s after the last repeat, the known value goes north again even if it has not
    // grown. This does not update u8LastProgress, so a higher value can follow in the same call.
    if (now - s_u64LastForcedReport > 30000) {
        ZdevOta_vDevUpgradeProgressReport(p->u64MacAddr, p->u8LastProgress);
        s_u64LastForcedReport = now;
    }
    // Only growth is reported, so further blocks within 25 percent stay quiet and the first one at
    // 26 is sent.
    if (u32Percent > p->u8LastProgress) {
        p->u8LastProgress = (uint8_t)(u32Percent > 100 ? 100 : u32Percent);
        ZdevOta_vDevUpgradeProgressReport(p->u64MacAddr, p->u8LastProgress);
    }
}

// Produces the image header in a fixed 69-byte layout with the most significant byte first.
// Optional fields that the image lacks keep their place in the output as zeros, so a reader can
// use constant offsets. The caller must provide room for 69 bytes.
int ZdevOta_iImageHeader(uint16_t u16ShortAddr, uint8_t *pu8Out69)
{
    ZdevOta_tsOtaInfo *p = ZdevOta_psFindByShort(u16ShortAddr);
    ZdevOta_tsBinInfo *b = current_bin(p);
    if (!b || !pu8Out69) {
        return -1;
    }
    uint8_t in[OTA_HEADER_READ];
    // The zeros matter for the built header, whose control field, text and optional part are not
    // written explicitly.
    memset(in, 0, sizeof in);
    if (p->bMultiMcu) {
        // No Zigbee OTA header in the file: the one the notify announces, little-endian as in a file
        // (identifier, header version 1.0, length 56, no options, the record's fields, stack 2, no
        // text, the whole file as the image).
        const uint32_t au32[] = {0x0BEEF11E, 0x0100 | 56u << 16, (uint32_t)p->u16ManufacturerCode << 16,
                                 p->u16ImageType};
        for (size_t i = 0; i < 4; i++) {
            for (int k = 0; k < 4; k++) in[4 * i + k] = (uint8_t)(au32[i] >> (8 * k));
        }
        // Written after the four words because the last of them also covers bytes 14 and 15, which
        // it set to 0.
        for (int k = 0; k < 4; k++) in[14 + k] = (uint8_t)(p->u32FileVersion >> (8 * k));
        in[18] = 2;
        // The size sits behind the version (4 bytes at 14), the stack version (2) and the text
        // (32): 14 + 4 + 2 + 32 = 52.
        for (int k = 0; k < 4; k++) in[52 + k] = (uint8_t)(p->u32ImageSize >> (8 * k));
    } else if (ZFLS_iRead(b->pcPath, in, 0, sizeof in) < 56) {
        return -1;
    }
    // Little-endian fields of the file in, the same fields most significant byte first out.
    static const uint8_t s_au8Widths[] = {4, 2, 2, 2, 2, 2, 4, 2, 0 /* 32-byte text */, 4, 1, 8, 2, 2};
    // Bits 0, 1 and 2 of this field tell which optional fields follow the 56 mandatory bytes.
    uint16_t u16Control = (uint16_t)(in[8] | in[9] << 8);
    // Two positions are needed because an absent field takes no room in the file but does in the
    // output.
    size_t iIn = 0, iOut = 0;
    memset(pu8Out69, 0, OTA_HEADER_READ);
    for (size_t f = 0; f < sizeof s_au8Widths; f++) {
        uint8_t w = s_au8Widths[f];
        if (w == 0) {
            memcpy(pu8Out69 + iOut, in + iIn, 32);
            iIn += 32;
            iOut += 32;
            continue;
        }
        // Entries 0 to 9 are mandatory, 10 hangs on bit 0, 11 on bit 1, and 12 and 13 on bit 2.
        // With only bit 2 set, the last two are read from bytes 56 to 59 and land at 65 to 68.
        bool bPresent = f < 10 || (f == 10 && (u16Control & 1)) || (f == 11 && (u16Control & 2)) ||
                        (f >= 12 && (u16Control & 4));
        if (bPresent && iIn + w <= sizeof in) {
            for (uint8_t k = 0; k < w; k++) {
                // Reverses the bytes within one field: 1E F1 EE 0B becomes 0B EE F1 1E.
                pu8Out69[iOut + k] = in[iIn + w - 1 - k];
            }
            iIn += w;
        }
        // Advances for absent fields too, which is what keeps the later ones at their fixed
        // offsets.
        iOut += w;
    }
    return 0;
}

// Sources may be compiled in batches: this file's macros end here.
#undef OTA_HEADER_READ
#undef MULTI_MAGIC
#undef OTA_LOG
#undef OTA_LOG_AS
