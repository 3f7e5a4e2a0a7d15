// Network backup and restore (see coordinator_backup.h).
#include "coordinator/coordinator_backup.h"

#include <cJSON.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "coordinator/coordinator.h"
#include "coordinator/coordinator_report.h"
#include "coordinator/coordinator_tasks.h"
#include "devices/device.h"
#include "links/link.h"
#include "links/nxp/zigbee_nxp.h"
#include "file_store.h"
#include "storage.h"
#include "tool/byte_buffer.h"
#include "tool/utility.h"
#include "zconfig.h"
#include "zdo/zdo.h"
#include "zlog.h"
#include "ztimer.h"

namespace {

// Upper bound for the text of the network copy; backup_parse allocates one byte more, so the
// zeroed buffer still ends in a terminator when the read fills it.
constexpr size_t kFileMax = 2048;
// Sum of the fields ZCDEV_iDecodeStartUpInfo reads: 1 state, 10 skipped, 1 channel, 2 PAN id, 8
// extended PAN id, 4 frame counter, 8 MAC, 16 key, 1 key sequence and 1 key type make 52.
constexpr size_t kStartUpInfoLen = 52;
// The 14 bytes taken off match the values send_frame_to_coor passes ahead of the data: five of 16
// bits and one CRC of 32 bits.
constexpr uint16_t kTxFrameMax = ZNXP_TX_PAYLOAD_MAX - 14;

// Working record, filled field by field from the backup file. ZCDEV_vModifyNetworkParams writes
// the file and leaves this record alone, so a reload has to follow before the new values show
// here. It also carries the handle of the check timer.
ZCDEV_tsNetworkParams s_sNwk;
// Mismatches in the current window, shared by the periodic check and the start-up comparison, so
// both draw on one allowance.
uint8_t s_u8Mismatches;
// Handle of the running window timer; 0 means no window is open and the next mismatch below the
// limit opens one.
uint16_t s_u16WindowTimer;
// Failed restore results since the last ZCDEV_iNetworkRestore, which sets it back to 0.
uint8_t s_u8RestoreTries;
int s_iBakWriteErr;  // errno of the last write of the network copy that did not land, else 0

// State of one child table transfer. Towards the host, u16Index is the last frame accepted and
// u16Offset the bytes received; towards the coordinator, u16Index is the frame awaiting its
// acknowledgement and u16Offset the bytes already handed out. In both directions u16Offset must
// stay at or below u16Size, and u16Size at or below ZCDEV_CHILD_TABLE_MAX, or the copies run past
// au8Data.
struct Transfer {
    uint16_t u16ReqId;
    uint16_t u16Size;
    uint16_t u16Count;
    uint16_t u16Index;
    uint32_t u32Crc;
    uint16_t u16Offset;
    uint16_t u16Frame;
    // Answers that arrive while this is false, or with another request id, change no data and send
    // nothing, which keeps late frames of a finished transfer out.
    bool bActive;
    uint8_t au8Data[ZCDEV_CHILD_TABLE_MAX];
};
Transfer s_sToHost;
Transfer s_sToCoor;

void wipe(void *pv, size_t n)
{
    // Writing through a volatile pointer keeps the compiler from dropping the stores as dead when
    // the buffer is freed or goes out of scope right afterwards.
    volatile uint8_t *p = (volatile uint8_t *)pv;
    while (n--) {
        *p++ = 0;
    }
}

// Best effort: neither a path that does not fit nor a failed write is reported, so this suits the
// diagnostic logs and not data that must survive.
void write_data_file(const char *pcName, const char *pcText)
{
    char acPath[ZFLS_PATH_SIZE];
    if (ZFLS_iBuildPath(pcName, acPath, sizeof(acPath)) >= 0) {
        ZFLS_iWrite(acPath, (const uint8_t *)pcText, (int)strlen(pcText));
    }
}

bool data_file_exists(const char *pcName)
{
    char acPath[ZFLS_PATH_SIZE];
    // Through the file store, so a copy whose write is still pending counts as there.
    return ZFLS_iBuildPath(pcName, acPath, sizeof(acPath)) >= 0 && ZFLS_iGetFileExit(acPath) == 0;
}

// "channel:%d,panId:0x%04x,..." of a record with the key masked.
void params_text(const ZCDEV_tsNetworkParams *p, char *pcOut, size_t size)
{
    snprintf(pcOut, size,
             "channel:%d,panId:0x%04x,extPanId:0x%llx,outFC:%u,mac:0x%llx,nwkKey:%s,keySeqNum:%d,keyType:%d",
             p->u8Channel, p->u16PanId, (unsigned long long)p->u64ExtPanId, (unsigned)p->u32OutFC,
             (unsigned long long)p->u64Mac, ZLOG_SECRET_MASK, p->u8KeySeqNum, p->u8KeyType);
}

void window_cb(uint16_t, uintptr_t)
{
    // The handle is cleared together with the count, so the next mismatch starts at 1 and opens a
    // fresh window.
    s_u16WindowTimer = 0;
    ZLOG_INFO("network backup info ok ...");
    s_u8Mismatches = 0;
}

void check_cb(uint16_t, uintptr_t)
{
    // Cleared before the check runs, because ZCDEV_vCheckNetworkTimerStart would otherwise try to
    // remove a timer that has already fired.
    s_sNwk.u16CheckTimer = 0;
    ZCDEV_vCheckNetworkTask();
}

void child_retry_cb(uint16_t, uintptr_t)
{
    ZCDEV_vCheckChildTableTask();
}

// A mismatch: counted, and the coordinator reset while the window allows.
void mismatch_and_reset(void)
{
    if (ZCDEV_vCheckNetworkCntErroHandle() == 0) {
        ZNXP_vCoorReset();
    }
}

// The frame counter is left out because it moves on with normal traffic;
// ZCDEV_vSaveNetworkBackupResp compares it separately. Key sequence number and key type are not
// compared either.
bool same_network(const ZCDEV_tsNetworkParams *a, const ZCDEV_tsNetworkParams *b)
{
    return a->u16PanId == b->u16PanId && a->u8Channel == b->u8Channel && a->u64ExtPanId == b->u64ExtPanId &&
           a->u64Mac == b->u64Mac && memcmp(a->au8NwkKey, b->au8NwkKey, sizeof(a->au8NwkKey)) == 0;
}

// Hands the record to the coordinator, short address 0x0000. The caller must have stored the
// raised frame counter first, as ZCDEV_iNetworkRestore does.
void send_restore(const ZCDEV_tsNetworkParams *p)
{
    ZDO_tsZdoCmd c;
    memset(&c, 0, sizeof(c));
    c.u16Code = ZDO_COOR_NWK_RESTORE;
    auto &r = c.uPayload.sNwkRestore;
    r.u8Channel = p->u8Channel;
    r.u16PanId = p->u16PanId;
    r.u64Mac = p->u64Mac;
    r.u64ExtPanId = p->u64ExtPanId;
    r.u32FrameCounter = p->u32OutFC;
    memcpy(r.au8NetworkKey, p->au8NwkKey, sizeof(r.au8NetworkKey));
    r.u8KeySeq = p->u8KeySeqNum;
    r.u8KeyType = p->u8KeyType;
    ZDO_tsZdoAddr sAddr = {0, 0, {ZCL_ADDR_MODE_SHORT, 0x0000}};
    // Points to a local variable, so the address is valid just until this function returns.
    c.psAddress = &sAddr;
    ZDO_iSendMessage(&c);
    // The command holds a plain copy of the network key.
    wipe(&c, sizeof(c));
}

// Sends the next piece of the table and moves the offset on at once, without waiting for the
// acknowledgement. A second call for the same index would therefore send the following bytes under
// the old number, which is why ZCDEV_vChildTableTransToCoor drops repeated acknowledgements.
void send_frame_to_coor(void)
{
    Transfer &t = s_sToCoor;
    uint16_t u16Frame = t.u16Frame;
    if (t.u16Offset >= t.u16Size) {
        return;
    }
    // The last frame is cut to what is left: 500 bytes in frames of 200 go out as 200, 200 and
    // 100. The check above guarantees that the difference is positive.
    if (u16Frame > t.u16Size - t.u16Offset) {
        u16Frame = (uint16_t)(t.u16Size - t.u16Offset);
    }
    ZNXP_iChildTableMsgSend0D03(t.u16ReqId, t.u16Size, t.u16Count, t.u16Index, t.u32Crc, u16Frame,
                                t.au8Data + t.u16Offset);
    t.u16Offset = (uint16_t)(t.u16Offset + u16Frame);
}

void log_transfer(const Transfer &t)
{
    ZLOG_INFO("u16ReqId:%d u16PacketSize:%d  u16PacketNum:%d u16PacketIdx:%d u16FrmSize:%d u16Offset:%d",
              t.u16ReqId, t.u16Size, t.u16Count, t.u16Index, t.u16Frame, t.u16Offset);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The provisioned key

int ZCDEV_iLoadCoordinatorKey(void)
{
    char acPath[ZFLS_PATH_SIZE];
    if (ZFLS_iBuildPath(ZCDEV_COOR_KEY_FILE, acPath, sizeof(acPath)) < 0) {
        return -1;
    }
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so the key
    // has to be a real file in the data directory.
    int fd = open(acPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ZLOG_WARN("no coordinator key provisioned (%s): the coordinator's start-up key cannot be read", acPath);
        return -1;
    }
    struct stat st;
    // Checked on the open descriptor and not on the path, so the file examined is the one read
    // below. The mask 077 covers the group and other permission bits; 0600 passes, 0640 is
    // refused.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
        close(fd);
        ZLOG_ERROR("coordinator key file %s refused: it must be a file for its owner only (0600)", acPath);
        return -1;
    }
    char acText[80];
    // One byte is kept back for the terminator set below.
    ssize_t n = read(fd, acText, sizeof(acText) - 1);
    close(fd);
    int iRet = -1;
    if (n > 0) {
        acText[n] = '\0';
        // The key ends at the first blank or line end, so a trailing newline is accepted, while 31
        // or 33 digits fail the length test.
        size_t len = strcspn(acText, " \t\r\n");
        uint8_t au8Key[16];
        bool bHex = len == 32;
        for (size_t i = 0; bHex && i < 32; i++) {
            // Every digit is checked before conversion, so the shift below never works on a
            // negative result.
            bHex = UTLT_iHexDigitValue(acText[i]) >= 0;
        }
        if (bHex) {
            for (size_t i = 0; i < 16; i++) {
                // Two digits make one byte, high half first: '9' and 'a' give 0x9a.
                au8Key[i] = (uint8_t)(UTLT_iHexDigitValue(acText[2 * i]) << 4 | UTLT_iHexDigitValue(acText[2 * i + 1]));
            }
            // The settings are touched after the whole text has passed, so a refused file leaves
            // the earlier key in place.
            memcpy(ZCFG_psGetSettings()->au8CoordinatorKey, au8Key, sizeof(au8Key));
            iRet = 0;
        }
        wipe(au8Key, sizeof(au8Key));
    }
    wipe(acText, sizeof(acText));
    if (iRet != 0) {
        ZLOG_ERROR("coordinator key file %s refused: 32 hex digits expected", acPath);
    }
    return iRet;
}

// ---------------------------------------------------------------------------------------------
// The record and its file

const ZCDEV_tsNetworkParams *ZCDEV_psGetNetworkParams(void)
{
    // Points at the live record with the unmasked network key. Its contents change with the next
    // reload or restore, so a caller that needs a stable value has to copy it.
    return &s_sNwk;
}

// The backup file's JSON object, or none when the file is empty or no object. The text holds the
// network key and is wiped before it is freed.
static cJSON *backup_parse(void)
{
    // The caller owns the object this returns and must wipe its "nwkKey" string before deleting
    // it, as ZCDEV_vReloadNetworkBackup does.
    char *pcBuf = (char *)calloc(1, kFileMax + 1);
    if (!pcBuf) {
        return nullptr;
    }
    int n = ZFLS_iNetworkBakRead((uint8_t *)pcBuf, (int)kFileMax);
    if (n <= 0) {
        free(pcBuf);
        ZLOG_PRINT_AS("ZCDEV_vReloadNetworkBackup", ZLOG_LEVEL_INFO, "The network backup file is null!");
        return nullptr;
    }
    const char *pcEnd = nullptr;
    // The length bounds the parse to the bytes read; on failure pcEnd tells where the parser
    // stopped.
    cJSON *psRoot = cJSON_ParseWithLengthOpts(pcBuf, (size_t)n, &pcEnd, 0);
    // The position is taken while the text is still there; the text itself holds the key, so the
    // log names where the file went wrong, not what it says.
    long lErrAt = psRoot == nullptr && pcEnd >= pcBuf && pcEnd <= pcBuf + n ? (long)(pcEnd - pcBuf) : 0;
    wipe(pcBuf, kFileMax);
    free(pcBuf);
    // Also catches text that is valid JSON but no object, such as an array; the logged position is
    // then 0. cJSON accepts a null root both here and in the delete below.
    if (!cJSON_IsObject(psRoot)) {
        ZLOG_PRINT_AS("ZCDEV_vReloadNetworkBackup", ZLOG_LEVEL_WARN, "%s: Error before: [%s at %ld]",
                      ZFLS_FILE_NETWORK_BAK, ZLOG_SECRET_MASK, lErrAt);
        cJSON_Delete(psRoot);
        return nullptr;
    }
    return psRoot;
}

// The record's fields from the backup (those present). True when one holds a value no network has.
static bool backup_fields(const cJSON *psRoot)
{
    // Fields go straight into s_sNwk. A missing one keeps its earlier value, and the good ones are
    // taken even when another turns out invalid, so a true result does not mean the record is
    // unchanged.
    bool bInvalid = false;
    double d = 0;
    const cJSON *p = cJSON_GetObjectItemCaseSensitive(psRoot, "channel");
    if (cJSON_IsNumber(p)) {
        d = p->valuedouble;
        // 11 to 26 are the Zigbee channels of the 2.4 GHz band.
        if (d >= 11 && d <= 26) {
            s_sNwk.u8Channel = (uint8_t)d;
        } else {
            bInvalid = true;
        }
    }
    uint64_t u64 = 0;
    // The PAN id is taken without a range check; 0 and 0xFFFF are refused by the functions that
    // use the record.
    if (UTLT_iJsonGetHexU64(psRoot, "panId", &u64) == 0) {
        s_sNwk.u16PanId = (uint16_t)u64;
    }
    if (UTLT_iJsonGetHexU64(psRoot, "extPanId", &u64) == 0) {
        if (u64 != 0) {
            s_sNwk.u64ExtPanId = u64;
        } else {
            bInvalid = true;
        }
    }
    p = cJSON_GetObjectItemCaseSensitive(psRoot, "outFC");
    // The range is tested before the cast because converting a double outside the range of
    // uint32_t is undefined in C++. A value out of range is skipped and does not mark the file
    // invalid.
    if (cJSON_IsNumber(p) && p->valuedouble >= 0 && p->valuedouble <= 4294967295.0) {
        s_sNwk.u32OutFC = (uint32_t)p->valuedouble;
    }
    if (UTLT_iJsonGetHexU64(psRoot, "mac", &u64) == 0) {
        if (u64 != 0) {
            s_sNwk.u64Mac = u64;
        } else {
            bInvalid = true;
        }
    }
    p = cJSON_GetObjectItemCaseSensitive(psRoot, "nwkKey");
    if (cJSON_IsString(p) && p->valuestring) {
        // Converted in a scratch buffer first, so text that is no valid key leaves the record's
        // key as it was.
        uint8_t au8Key[16] = {0};
        if (UTLT_iHexStringToArray(p->valuestring, au8Key, 32) >= 0) {
            memcpy(s_sNwk.au8NwkKey, au8Key, sizeof(au8Key));
        }
        wipe(au8Key, sizeof(au8Key));
    }
    p = cJSON_GetObjectItemCaseSensitive(psRoot, "keySeqNum");
    if (cJSON_IsNumber(p)) {
        s_sNwk.u8KeySeqNum = (uint8_t)p->valueint;
    }
    p = cJSON_GetObjectItemCaseSensitive(psRoot, "keyType");
    if (cJSON_IsNumber(p)) {
        if (p->valueint != 0) {
            s_sNwk.u8KeyType = (uint8_t)p->valueint;
        } else {
            bInvalid = true;
        }
    }
    return bInvalid;
}

int ZCDEV_vReloadNetworkBackup(void)
{
    ZLOG_DEBUG("start ");
    // Without a file the function returns before touching the record, so the values of an earlier
    // load stay in s_sNwk.
    if (!data_file_exists(ZFLS_FILE_NETWORK_BAK)) {
        ZLOG_INFO("The network backup file does not exist!");
        return -1;
    }
    cJSON *psRoot = backup_parse();
    if (psRoot == nullptr) return -1;
    bool bInvalid = backup_fields(psRoot);
    cJSON *psKey = cJSON_GetObjectItemCaseSensitive(psRoot, "nwkKey");
    if (psKey && psKey->valuestring) {
        // The parsed tree has its own copy of the key text, which cJSON_Delete would free without
        // clearing.
        wipe(psKey->valuestring, strlen(psKey->valuestring));
    }
    cJSON_Delete(psRoot);
    // The result is still 0 after the file is removed: the record keeps the fields that were good,
    // and the next reload returns -1 because the file is gone. Callers about to restore must
    // therefore check the record for themselves.
    if (bInvalid) {
        ZLOG_WARN("network backup file holds an invalid channel, extended PAN id, MAC or key type: deleted");
        ZFLS_vNetworkBakRemove();
    }
    ZLOG_INFO("mac:0x%llx, channel:%d, nwkKey:%s panid:0x%04x ,KeyType:%d", (unsigned long long)s_sNwk.u64Mac,
              s_sNwk.u8Channel, ZLOG_SECRET_MASK, s_sNwk.u16PanId, s_sNwk.u8KeyType);
    return 0;
}

// Writes the given parameters to the backup file and does not update s_sNwk. It returns -1 both
// for refused parameters and for a write that did not land; a write failure also leaves its cause
// in s_iBakWriteErr.
int ZCDEV_vModifyNetworkParams(const ZCDEV_tsNetworkParams *psParams)
{
    ZLOG_DEBUG("start ");
    if (!psParams) {
        return -1;
    }
    if (psParams->u16PanId == 0 || psParams->u16PanId == 0xFFFF) {
        ZLOG_INFO("Invalid panid ! ");
        return -1;
    }
    if (psParams->u64Mac == 0) {
        ZLOG_INFO("Invalid mac ! ");
        return -1;
    }
    if (psParams->u8KeyType != 1) {
        return -1;
    }
    cJSON *psRoot = cJSON_CreateObject();
    if (!psRoot) {
        ZLOG_INFO("create json failed! ");
        return -1;
    }
    char acText[40];
    cJSON_AddStringToObject(psRoot, "sdkVer", ZCDEV_SDK_VERSION);
    cJSON_AddStringToObject(psRoot, "manufacturer", ZCDEV_psLink()->pcManufacturer);
    cJSON_AddNumberToObject(psRoot, "channel", psParams->u8Channel);
    snprintf(acText, sizeof(acText), "0x%04x", psParams->u16PanId);
    cJSON_AddStringToObject(psRoot, "panId", acText);
    // Extended PAN id and MAC are stored as hex text because cJSON keeps numbers as doubles, which
    // cannot hold every 64-bit value exactly.
    snprintf(acText, sizeof(acText), "0x%.16llx", (unsigned long long)psParams->u64ExtPanId);
    cJSON_AddStringToObject(psRoot, "extPanId", acText);
    cJSON_AddNumberToObject(psRoot, "outFC", psParams->u32OutFC);
    snprintf(acText, sizeof(acText), "0x%.16llx", (unsigned long long)psParams->u64Mac);
    cJSON_AddStringToObject(psRoot, "mac", acText);
    char acKey[33];
    UTLT_vArrayToHexString(psParams->au8NwkKey, acKey, 16);
    acKey[32] = '\0';
    // The key is stored in lower case whatever case the conversion gives.
    for (char &c : acKey) {
        c = (char)((c >= 'A' && c <= 'F') ? c - 'A' + 'a' : c);
    }
    cJSON_AddStringToObject(psRoot, "nwkKey", acKey);
    // cJSON has duplicated the string, so the local copy can go.
    wipe(acKey, sizeof(acKey));
    cJSON_AddNumberToObject(psRoot, "keySeqNum", psParams->u8KeySeqNum);
    cJSON_AddNumberToObject(psRoot, "keyType", psParams->u8KeyType);
    ZLOG_INFO("backup Network key is normal!");
    char *pcText = cJSON_PrintUnformatted(psRoot);
    // The tree's copy of the key is wiped as well, once the text has been printed from it.
    cJSON *psKey = cJSON_GetObjectItemCaseSensitive(psRoot, "nwkKey");
    wipe(psKey->valuestring, strlen(psKey->valuestring));
    cJSON_Delete(psRoot);
    if (!pcText) {
        return -1;
    }
    // The length is taken before the wipe, after which strlen would give 0. Anything but a full
    // write counts as not stored.
    const int iLen = (int)strlen(pcText);
    const bool bStored = ZFLS_iNetworkBakWrite(pcText, iLen) == iLen;
    wipe(pcText, strlen(pcText));
    cJSON_free(pcText);
    if (!bStored) {
        // Kept pending by the file store; the caller learns that it is not on storage yet.
        s_iBakWriteErr = ZFLS_iLastWriteError();
        return -1;
    }
    ZLOG_INFO("modify zigbee network info to config");
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Network check and the coordinator's parameters

void ZCDEV_vCheckNetworkTimerStart(uint32_t u32DelayMs)
{
    // At most one check is pending: a new call replaces the earlier timer, so the delay counts
    // from the latest call.
    if (s_sNwk.u16CheckTimer) {
        ZTIMER_vRemove(s_sNwk.u16CheckTimer);
    }
    s_sNwk.u16CheckTimer = ZTIMER_vCreat(u32DelayMs, 1, 0, check_cb, 0);
}

void ZCDEV_vCheckNetworkTask(void)
{
    ZLOG_INFO("get network info...");
    const ZLINK_tsOps *psLink = ZCDEV_psLink();
    // A link type may come without this request; the check then does nothing.
    if (psLink->pfnNetworkBackupReq) {
        psLink->pfnNetworkBackupReq();
    }
}

int ZCDEV_vCheckNetworkCntErroHandle(void)
{
    // Held at 255 so that the count cannot wrap to 0 and allow resets again while the window is
    // open.
    if (s_u8Mismatches < 0xFF) {
        s_u8Mismatches++;
    }
    ZLOG_INFO("get u8NwkBakCnt %d", s_u8Mismatches);
    // With a limit of 6, mismatches 1 to 5 return 0 and let the caller act; the sixth and later
    // ones report the error and return -1 until window_cb clears the count. The window starts with
    // the first mismatch and later ones do not extend it.
    if (s_u8Mismatches < ZCDEV_MISMATCH_LIMIT) {
        if (!s_u16WindowTimer) {
            s_u16WindowTimer = ZTIMER_vCreat(ZCDEV_MISMATCH_WINDOW_MS, 1, 0, window_cb, 0);
        }
        return 0;
    }
    const char *pcText = "backup Network erro : continue BakCnt!";
    ZNXP_vCoorInfoStringReport(pcText);
    ZNXP_vCoorErrorReport(2600, pcText, ZCDEV_pcGetGwDid());
    return -1;
}

uint8_t ZCDEV_u8GetMismatchCount(void)
{
    return s_u8Mismatches;
}

// Takes the parameters the coordinator reports. Bad values count as a mismatch and return -1. Good
// ones are compared with the copy when there are devices to protect, and otherwise become the
// copy. A network that differs from the copy also counts as a mismatch, but the result is still 0.
int ZCDEV_vSaveNetworkBackupResp(const ZCDEV_tsNetworkParams *p)
{
    ZLOG_DEBUG("start ");
    if (!p) {
        return -1;
    }
    char acParams[256];
    // The texts that go to the log file and the report are built from this string, in which the
    // key is masked.
    params_text(p, acParams, sizeof(acParams));
    char acText[320];
    snprintf(acText, sizeof(acText), "update nwk params time:%s,%s", UTLT_pcGetTimeString(), acParams);
    if (p->u8KeyType != 1) {
        char acShort[96];
        snprintf(acShort, sizeof(acShort), "update nwk params time:%s, key type %d is not normal",
                 UTLT_pcGetTimeString(), p->u8KeyType);
        ZNXP_vCoorInfoStringReport(acShort);
        mismatch_and_reset();
        return -1;
    }
    ZLOG_INFO("backup Network key is normal!");
    write_data_file("updateNwkInfo.log", acText);
    ZNXP_vCoorInfoStringReport(acText);
    const char *pcBad = nullptr;
    if (p->u8Channel < 11 || p->u8Channel > 26) {
        pcBad = "Invalid u8Channel ! ";
    } else if (p->u16PanId == 0 || p->u16PanId == 0xFFFF) {
        pcBad = "Invalid panid ! ";
    } else if (p->u64ExtPanId == 0 || p->u64ExtPanId == UINT64_MAX) {
        pcBad = "Invalid ExtendPanID ! ";
    } else if (p->u64Mac == 0 || p->u64Mac == UINT64_MAX) {
        pcBad = "Invalid IeeeAddr ! ";
    }
    if (pcBad) {
        ZLOG_INFO("%s", pcBad);
        mismatch_and_reset();
        return -1;
    }
    // With no devices joined there is nothing to lose by adopting the coordinator's network, so an
    // existing copy is then overwritten.
    if (ZDEV_u16GetDeviceNum() > 0 && data_file_exists(ZFLS_FILE_NETWORK_BAK)) {
        ZCDEV_vReloadNetworkBackup();
        ZLOG_INFO("cfg_u32OutFC: %u curr_u32OutFC: %u ", (unsigned)s_sNwk.u32OutFC, (unsigned)p->u32OutFC);
        if (!same_network(p, &s_sNwk)) {
            mismatch_and_reset();
        } else if (p->u32OutFC > s_sNwk.u32OutFC) {
            ZCDEV_vModifyNetworkParams(p);
        }
        ZLOG_INFO("zigbee network info: %s", acParams);
    } else {
        ZCDEV_vModifyNetworkParams(p);
        ZLOG_INFO("backup zigbee network info to config");
    }
    // Must be taken before the reload below, which may replace the PAN id in s_sNwk with the one
    // just written.
    bool bSamePan = s_sNwk.u16PanId == p->u16PanId;
    ZCDEV_vReloadNetworkBackup();
    // After a change of PAN id an existing child table copy is kept and not replaced by the
    // coordinator's present table; otherwise the table is fetched anew.
    if (!bSamePan && data_file_exists(ZFLS_FILE_CHILD_TABLE_BAK)) {
        return 0;
    }
    ZCDEV_vCheckChildTableTask();
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Restore

int ZCDEV_iNetworkRestore(ZCDEV_tsNetworkParams *psParams)
{
    if (!psParams || psParams->u16PanId == 0 || psParams->u16PanId == 0xFFFF) {
        ZLOG_INFO("Invalid panid ! ");
        return -1;
    }
    // Stepped in the caller's record, so 10000 becomes 12000. The step stays there even when the
    // store below fails and nothing is sent.
    psParams->u32OutFC += ZCDEV_FC_RESTORE_STEP;
    // The raised counter is on storage before the coordinator gets it: stopped in between, or with
    // the copy unwritten, the next restore would hand out counters the coordinator may already
    // have sent, and neighbours drop those frames as replays. Not stored: no restore.
    s_iBakWriteErr = 0;
    if (ZCDEV_vModifyNetworkParams(psParams) != 0) {
        const int iErr = s_iBakWriteErr;
        char acText[160];
        snprintf(acText, sizeof(acText), "restore nwk info failed: frame counter %u not stored (%s)",
                 (unsigned)psParams->u32OutFC, iErr ? ZFLS_pcWriteErrorText(iErr) : "network copy refused");
        ZLOG_ERROR("%s", acText);
        ZNXP_vCoorInfoStringReport(acText);
        return -1;
    }
    send_restore(psParams);
    s_u8RestoreTries = 0;
    // The result is ignored on purpose of the flow: without a saved child table the network
    // parameters alone still count as a restore.
    ZCDEV_iStartChildTableRestore();
    return 0;
}

int ZCDEV_iNetworkRestoreFromBackup(void)
{
    if (ZCDEV_vReloadNetworkBackup() != 0) {
        return -1;
    }
    return ZCDEV_iNetworkRestore(&s_sNwk);
}

int ZCDEV_iDecodeStartUpInfo(const uint8_t *pu8Payload, size_t len, ZCDEV_tsNetworkParams *psOut,
                             uint8_t *pu8NodeState)
{
    // Longer payloads are accepted and their extra bytes ignored.
    if (!pu8Payload || len < kStartUpInfoLen || !psOut) {
        return -1;
    }
    ZBUF_tsReader r(pu8Payload, len);
    memset(psOut, 0, sizeof(*psOut));
    uint8_t u8State = r.u8();
    // These ten bytes are not used, but have to be passed over to reach the channel at offset 11.
    r.skip(10);
    psOut->u8Channel = r.u8();
    psOut->u16PanId = r.be16();
    psOut->u64ExtPanId = r.be64();
    psOut->u32OutFC = r.be32();
    psOut->u64Mac = r.be64();
    uint8_t au8Encrypted[16];
    r.bytes(au8Encrypted, sizeof(au8Encrypted), sizeof(au8Encrypted));
    psOut->u8KeySeqNum = r.u8();
    psOut->u8KeyType = r.u8();
    if (!r.ok()) {
        return -1;
    }
    // The key is a single 16-byte AES block, decrypted with the key that ZCDEV_iLoadCoordinatorKey
    // puts into the settings.
    UTLT_vAesEcbDecrypt(au8Encrypted, psOut->au8NwkKey, 16, ZCFG_psGetSettings()->au8CoordinatorKey);
    wipe(au8Encrypted, sizeof(au8Encrypted));
    if (pu8NodeState) {
        *pu8NodeState = u8State;
    }
    return 0;
}

// Compares what the coordinator reports at start with the saved copy and restores the copy when
// they differ. It returns 0 when they agree or the restore was sent, and -1 when the payload is
// short, the copy is missing or unusable, the mismatch limit is reached or the restore fails.
int ZCDEV_vStartUpCoorInfoReport(const uint8_t *pu8Payload, size_t len)
{
    ZCDEV_tsNetworkParams sCoor;
    uint8_t u8State = 0;
    if (ZCDEV_iDecodeStartUpInfo(pu8Payload, len, &sCoor, &u8State) != 0) {
        ZLOG_ERROR("coordinator start-up information of %zu bytes, needs %zu: dropped", len, kStartUpInfoLen);
        return -1;
    }
    ZLOG_DEBUG("au8AesNwkKey:%s", ZLOG_SECRET_MASK);
    ZLOG_INFO("mac:0x%llx, channel:%d, panid:0x%04x u8KeyType:%d", (unsigned long long)sCoor.u64Mac,
              sCoor.u8Channel, sCoor.u16PanId, sCoor.u8KeyType);
    char acParams[256];
    params_text(&sCoor, acParams, sizeof(acParams));
    char acText[360];
    snprintf(acText, sizeof(acText), "CoorInfo params time:%s ,nodeNetState:%d,%s", UTLT_pcGetTimeString(), u8State,
             acParams);
    ZNXP_vCoorInfoStringReport(acText);
    write_data_file("CoorInfoRestore.log", acText);
    ZCDEV_iReportCoorStatus(1);
    if (ZCDEV_vReloadNetworkBackup() != 0) {
        memset(&s_sNwk, 0, sizeof(s_sNwk));
        ZLOG_INFO("reload network backup file failed!");
        wipe(&sCoor, sizeof(sCoor));
        return -1;
    }
    // The comparison below uses PAN id, channel and key type, so the decrypted key is not needed
    // any further.
    wipe(sCoor.au8NwkKey, sizeof(sCoor.au8NwkKey));
    if (s_sNwk.u16PanId == 0 || s_sNwk.u16PanId == 0xFFFF) {
        ZLOG_INFO("Invalid panid ! ");
        ZNXP_vCoorInfoStringReport("network backup copy refused: invalid PAN id");
        return -1;
    }
    if (s_sNwk.u8KeyType == 0) {
        ZLOG_INFO("Invalid u8KeyType ! ");
        ZNXP_vCoorInfoStringReport("network backup copy refused: key type 0");
        return -1;
    }
    // A key type of 0 from the coordinator forces a restore even when PAN id and channel agree.
    if (sCoor.u16PanId == s_sNwk.u16PanId && sCoor.u8KeyType != 0 && sCoor.u8Channel == s_sNwk.u8Channel) {
        return 0;
    }
    // Counted before restoring. A completed child table transfer resets the coordinator, which
    // then reports again at start; without the limit, one that does not keep the restored values
    // would go round endlessly.
    if (ZCDEV_vCheckNetworkCntErroHandle() != 0) {
        return -1;
    }
    if (ZCDEV_iNetworkRestore(&s_sNwk) != 0) {
        return -1;
    }
    ZNXP_vSetManufactureCodeReq(ZCDEV_u16GetSecondManuCode());
    // Formatted after the restore, so the text shows the frame counter already raised.
    char acCopy[256];
    params_text(&s_sNwk, acCopy, sizeof(acCopy));
    char acRestore[640];
    snprintf(acRestore, sizeof(acRestore), "restore nwk info time:%s,%s;new nwk params:%s", UTLT_pcGetTimeString(),
             acCopy, acParams);
    write_data_file("nwkRestore.log", acRestore);
    ZNXP_vCoorInfoStringReport(acRestore);
    return 0;
}

// Restores without any comparison, so this path does not add to the mismatch count.
void ZCDEV_vStartUpCoorNetWorkInfoReport(void)
{
    ZLOG_DEBUG("start ");
    if (ZCDEV_vReloadNetworkBackup() != 0) {
        ZLOG_INFO("no network backup to restore the coordinator from");
        return;
    }
    if (ZCDEV_iNetworkRestore(&s_sNwk) != 0) {
        return;  // the restore said why
    }
    char acCopy[256];
    params_text(&s_sNwk, acCopy, sizeof(acCopy));
    char acRestore[320];
    snprintf(acRestore, sizeof(acRestore), "restore nwk info time:%s,%s", UTLT_pcGetTimeString(), acCopy);
    write_data_file("nwkRestore.log", acRestore);
    ZNXP_vCoorInfoStringReport(acRestore);
}

// ---------------------------------------------------------------------------------------------
// Child table to the host

void ZCDEV_vCheckChildTableTask(void)
{
    ZLOG_INFO("get coor childtable...");
    ZNXP_iChildTableReq(1);
}

void ZCDEV_vGetChildTableResp(const uint8_t *pu8Payload, size_t len)
{
    ZBUF_tsReader r(pu8Payload, len);
    Transfer &t = s_sToHost;
    uint16_t u16ReqId = r.be16();
    uint16_t u16Size = r.be16();
    uint16_t u16Count = r.be16();
    uint32_t u32Crc = r.be32();
    // The transfer is replaced after the whole header has been read, so a short answer leaves a
    // running one undisturbed.
    if (!r.ok()) {
        ZLOG_ERROR("child table answer of %zu bytes, needs 10: dropped", len);
        return;
    }
    memset(&t, 0, sizeof(t));
    t.u16ReqId = u16ReqId;
    t.u16Size = u16Size;
    t.u16Count = u16Count;
    t.u32Crc = u32Crc;
    ZLOG_INFO("u16ReqId:%d u16PacketSize:%d  u16PacketNum:%d u16PacketIdx:%d", u16ReqId, u16Size, u16Count, 0);
    // No frames means the coordinator has no children, and the saved copy is removed to match.
    if (u16Count == 0) {
        ZFLS_vChildTableBakRemove();
        return;
    }
    // This bound is what keeps the later copies inside au8Data, because frames are checked against
    // u16Size and not against the buffer.
    if (u16Size > ZCDEV_CHILD_TABLE_MAX) {
        ZLOG_ERROR("child table of %u bytes beyond the %d this controller keeps: not fetched", u16Size,
                   ZCDEV_CHILD_TABLE_MAX);
        return;
    }
    t.bActive = true;
    ZNXP_iChildTableMsgSend0D00(u16ReqId, u16Size, u16Count, u32Crc);
}

// Collects the table frame by frame. Frames before the last are acknowledged; the last one ends
// the transfer, and the table is saved if length and CRC match. For three frames, 1 and 2 are
// acknowledged and 3 leads to the check.
void ZCDEV_vChildTableTransToHost(const uint8_t *pu8Payload, size_t len)
{
    ZBUF_tsReader r(pu8Payload, len);
    Transfer &t = s_sToHost;
    uint16_t u16ReqId = r.be16();
    uint16_t u16Size = r.be16();
    uint16_t u16Count = r.be16();
    uint16_t u16Index = r.be16();
    uint32_t u32Crc = r.be32();
    uint16_t u16Len = r.be16();
    if (!r.ok()) {
        ZLOG_ERROR("child table frame of %zu bytes: dropped", len);
        return;
    }
    if (!t.bActive || u16ReqId != t.u16ReqId) {
        return;
    }
    // The index starts at 0, so the first frame is 1. A repeated frame is acknowledged again but
    // not copied twice. A gap in the numbers is not noticed here; the length and CRC test at the
    // end catches the missing bytes.
    bool bNew = u16Index > t.u16Index;
    // The first test keeps the copy from reading past the payload, the second from writing past
    // the announced size.
    if (u16Len > r.remaining() || (bNew && u16Len > t.u16Size - t.u16Offset)) {
        ZLOG_ERROR("child table frame %u of %u bytes beyond the frame or the table: dropped", u16Index, u16Len);
        return;
    }
    (void)u16Size;
    (void)u32Crc;
    if (bNew) {
        memcpy(t.au8Data + t.u16Offset, r.here(), u16Len);
        t.u16Offset = (uint16_t)(t.u16Offset + u16Len);
        t.u16Index = u16Index;
    }
    if (u16Index != u16Count) {
        ZNXP_iChildTableMsgSend0D02(t.u16ReqId, t.u16Size, t.u16Count, u16Index, t.u32Crc);
        return;
    }
    uint32_t u32Got = crc32_compute(0, t.au8Data, t.u16Offset);
    ZLOG_INFO("trans child table to host finish!");
    t.bActive = false;
    // Both must match before anything is written, so a damaged transfer leaves the previous copy
    // in place.
    if (u32Got == t.u32Crc && t.u16Offset == t.u16Size) {
        // The raw bytes are what a later restore sends back; the call after it keeps the same
        // table in readable form.
        ZFLS_vChildTableBakWrite(t.au8Data, t.u16Offset);
        ZCDEV_iChildTableStore(t.au8Data, t.u16Offset);
        return;
    }
    ZLOG_INFO("child table crc error,update after one hour!");
    ZTIMER_vCreat(ZCDEV_CHILD_RETRY_MS, 1, 0, child_retry_cb, 0);
}

int ZCDEV_iChildTableStore(const uint8_t *pu8Data, size_t len)
{
    cJSON *psList = cJSON_CreateArray();
    if (!psList) {
        return -1;
    }
    int iCount = 0;
    // Walks whole 12-byte records and ignores a partial one at the end: 30 bytes give two entries.
    // Null data gives an empty list, which still replaces the stored one.
    for (size_t o = 0; pu8Data && o + ZCDEV_CHILD_RECORD <= len; o += ZCDEV_CHILD_RECORD) {
        const uint8_t *p = pu8Data + o;
        cJSON *psItem = cJSON_CreateObject();
        if (!psItem) {
            break;
        }
        char acText[24];
        cJSON_AddNumberToObject(psItem, "index", p[0]);
        // Record layout: byte 0 index, 1 and 2 short address, 3 to 10 MAC, 11 flags, with the
        // addresses in big-endian order.
        snprintf(acText, sizeof(acText), "0x%04x", UTLT_u16ReadBigEndian(p + 1));
        cJSON_AddStringToObject(psItem, "shortId", acText);
        snprintf(acText, sizeof(acText), "0x%llx", (unsigned long long)UTLT_u64ReadBigEndian(p + 3));
        cJSON_AddStringToObject(psItem, "mac", acText);
        cJSON_AddNumberToObject(psItem, "flags", p[11]);
        cJSON_AddItemToArray(psList, psItem);
        iCount++;
    }
    // The old list is removed before the new one is added under the same name.
    storage_entry_del_item("childTables");
    storage_entry_add_mem_item("childTables", psList);
    storage_entry_list_save();
    return iCount;
}

// ---------------------------------------------------------------------------------------------
// Child table to the coordinator

int ZCDEV_iStartChildTableRestore(void)
{
    ZLOG_DEBUG("start ");
    Transfer &t = s_sToCoor;
    memset(&t, 0, sizeof(t));
    int n = ZFLS_iChildTableBakRead(t.au8Data, (int)sizeof(t.au8Data));
    // The cleared transfer stays inactive here, so a late answer to an earlier attempt sends
    // nothing.
    if (n <= 0) {
        ZLOG_INFO("child table is null ,send msg reset coordinator...!");
        return -1;
    }
    t.u16ReqId = ZCDEV_CHILD_REQ_ID;
    t.u16Size = (uint16_t)n;
    // Rounded up: 500 bytes give (500 + 199) / 200 = 3 frames.
    t.u16Count = (uint16_t)((n + ZCDEV_CHILD_FRAME - 1) / ZCDEV_CHILD_FRAME);
    t.u32Crc = crc32_compute(0, t.au8Data, (size_t)n);
    t.bActive = true;
    ZNXP_iChildTableMsgSend0C16(t.u16ReqId, t.u16Size, t.u16Count, t.u32Crc);
    return 0;
}

void ZCDEV_vStartChildTableRestoreResp(const uint8_t *pu8Payload, size_t len)
{
    ZBUF_tsReader r(pu8Payload, len);
    uint16_t u16ReqId = r.be16();
    uint16_t u16Frame = r.be16();
    uint16_t u16Third = r.be16();
    r.be32();
    if (!r.ok()) {
        ZLOG_ERROR("child table restore answer of %zu bytes, needs 10: dropped", len);
        return;
    }
    Transfer &t = s_sToCoor;
    t.u16Frame = u16Third < 2 ? u16Frame : ZCDEV_CHILD_FRAME;
    // A size of 0 would never move the offset forward, and one above kTxFrameMax would not fit a
    // transmit frame, so both fall back to 200.
    if (t.u16Frame == 0 || t.u16Frame > kTxFrameMax) {
        t.u16Frame = ZCDEV_CHILD_FRAME;
    }
    // Frames are numbered from 1. A repeated answer starts the table again from its first byte.
    t.u16Index = 1;
    t.u16Offset = 0;
    log_transfer(t);
    if (t.bActive && u16ReqId == t.u16ReqId) {
        send_frame_to_coor();
    }
}

// One frame is outstanding at a time: its acknowledgement releases the next one. For 500 bytes,
// acknowledgements 1 and 2 send frames 2 and 3, and acknowledgement 3 finds the offset at the size
// and ends the transfer.
void ZCDEV_vChildTableTransToCoor(const uint8_t *pu8Payload, size_t len)
{
    ZBUF_tsReader r(pu8Payload, len);
    uint16_t u16ReqId = r.be16();
    r.be16();
    r.be16();
    uint16_t u16Acked = r.be16();
    r.be32();
    if (!r.ok()) {
        ZLOG_ERROR("child table acknowledgement of %zu bytes, needs 12: dropped", len);
        return;
    }
    Transfer &t = s_sToCoor;
    if (!t.bActive || u16ReqId != t.u16ReqId) {
        return;
    }
    // Without this test a repeated acknowledgement would push out the next piece too early.
    if (u16Acked != t.u16Index) {
        ZLOG_INFO("child table acknowledgement of frame %u, frame %u was sent: ignored", u16Acked, t.u16Index);
        return;
    }
    t.u16Index = (uint16_t)(u16Acked + 1);
    t.u16Frame = ZCDEV_CHILD_FRAME;
    log_transfer(t);
    if (t.u16Offset < t.u16Size) {
        send_frame_to_coor();
        return;
    }
    t.bActive = false;
    ZLOG_INFO("child table send success, send msg reset coordinator...!");
    // The reset waits for the last acknowledgement, since an earlier one would cut the transfer
    // short.
    ZNXP_vCoorReset();
}

void ZCDEV_vNetworkRestoreRsp(const uint8_t *pu8Payload, size_t len)
{
    ZBUF_tsReader r(pu8Payload, len);
    uint16_t u16Status = r.be16();
    if (!r.ok()) {
        ZLOG_ERROR("restore result of %zu bytes: dropped", len);
        return;
    }
    char acParams[256];
    params_text(&s_sNwk, acParams, sizeof(acParams));
    char acText[320];
    if (u16Status != 0) {
        // With three tries, the first and second failures send the child table again and the third
        // gives up. The network parameters are not sent again, so the frame counter is not stepped
        // a second time.
        if (++s_u8RestoreTries < ZCDEV_RESTORE_TRIES) {
            ZLOG_WARN("network restore failed (status %u), child table sent again (%d of %d)", u16Status,
                      s_u8RestoreTries + 1, ZCDEV_RESTORE_TRIES);
            ZCDEV_iStartChildTableRestore();
            return;
        }
        snprintf(acText, sizeof(acText), "restore nwk info failed time:%s,status:%u,%s", UTLT_pcGetTimeString(),
                 u16Status, acParams);
        ZLOG_ERROR("%s", acText);
        ZNXP_vCoorInfoStringReport(acText);
        write_data_file("nwkRestoreStatus.log", acText);
        // Stops a transfer still under way, so later acknowledgements neither send frames nor
        // reset the coordinator.
        s_sToCoor.bActive = false;
        return;
    }
    snprintf(acText, sizeof(acText), "restore nwk info success time:%s,%s", UTLT_pcGetTimeString(), acParams);
    ZNXP_vCoorInfoStringReport(acText);
    write_data_file("nwkRestoreStatus.log", acText);
}

// ---------------------------------------------------------------------------------------------
// Published parameters

int ZCDEV_vReportNetworkParams(void)
{
    // Publishes the record as last loaded, without reading the file. Unlike params_text this
    // carries the real key, so the array must not be written to a log.
    cJSON *psParams = cJSON_CreateArray();
    if (!psParams) {
        return -1;
    }
    char acText[40];
    ZCDEV_vParamAdd(psParams, "8.0.2024", cJSON_CreateNumber(s_sNwk.u8Channel));
    ZCDEV_vParamAdd(psParams, "8.0.2157", cJSON_CreateNumber(s_sNwk.u16PanId));
    snprintf(acText, sizeof(acText), "%016llx", (unsigned long long)s_sNwk.u64ExtPanId);
    ZCDEV_vParamAdd(psParams, "8.0.2193", cJSON_CreateString(acText));
    char acKey[33];
    for (int i = 0; i < 16; i++) {
        // Each call writes two digits and a terminator that the next one overwrites; the last
        // terminator lands in acKey[32].
        snprintf(acKey + 2 * i, 3, "%02x", s_sNwk.au8NwkKey[i]);
    }
    ZCDEV_vParamAdd(psParams, "8.0.2194", cJSON_CreateString(acKey));
    wipe(acKey, sizeof(acKey));
    snprintf(acText, sizeof(acText), "%016llx", (unsigned long long)s_sNwk.u64Mac);
    ZCDEV_vParamAdd(psParams, "8.0.2195", cJSON_CreateString(acText));
    return ZCDEV_iPublishGatewayParams(psParams);
}

void ZCDEV_vBackupReset(void)
{
    // Clears the check timer's handle along with the key. s_iBakWriteErr needs no reset, because
    // ZCDEV_iNetworkRestore clears it before the one place that reads it.
    wipe(&s_sNwk, sizeof(s_sNwk));
    s_u8Mismatches = 0;
    s_u16WindowTimer = 0;
    s_u8RestoreTries = 0;
    memset(&s_sToHost, 0, sizeof(s_sToHost));
    wipe(&s_sToCoor, sizeof(s_sToCoor));
}
