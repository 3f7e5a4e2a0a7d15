// The coordinator (see coordinator.h).
#include "coordinator/coordinator.h"

#include <cJSON.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "links/link.h"
#include "protocol/bacnet/zapi.h"
#include "file_store.h"
#include "zconfig.h"
#include "zdo/zdo.h"
#include "zlog.h"

namespace {

// Keeps the coordinator's one record, device object and registry entry in static storage and
// mirrors much of them in a JSON file. Reset sets the defaults and hands the entry to the
// registry; restore renews the object and lays the file's members over it. The setters that save
// first check the value, then store it and rewrite the whole file, and those for channel, PAN id
// and TX power also send a report. The plain setters change memory only, so their caller has to
// save.
constexpr size_t COOR_INFO_READ_MAX = 2048;

ZCDEV_tsCoordinatorInfo s_sInfo;
ZDEV_tsDevObject s_sObject;
// What the registry receives; its object pointer leads to s_sObject, so both must outlive every
// user of the entry.
ZDEV_tsDevListItem s_sEntry;
uint8_t s_u8PreLeave;  // 0..3
bool s_bSaveEnable = true;

// Starts from zeroed memory, so it also drops the MAC address and the object's prevent-leave mode;
// values from the file must be applied after it.
void object_defaults(void)
{
    memset(&s_sObject, 0, sizeof(s_sObject));
    s_sObject.iStdFlag = 1;  // router capable
    s_sObject.u16ShortId = 0x0000;
    s_sObject.u16DeviceID = 0x0050;
    snprintf(s_sObject.au8ModelId, sizeof(s_sObject.au8ModelId), "%s", "velk.gateway.tqn07");
    snprintf(s_sObject.au8DevDid, sizeof(s_sObject.au8DevDid), "%s", "velk.0");
    s_sObject.u16ManufacturerCode = 0;
    s_sObject.u64MacAddr = 0;
    memset(&s_sEntry, 0, sizeof(s_sEntry));
    s_sEntry.psDevObject = &s_sObject;
}

// Cuts text that is too long and still terminates it: 40 characters for the 32-byte time zone
// leave the first 31. A null source gives an empty string.
void copy_text(char *pcDst, size_t size, const char *pcSrc)
{
    snprintf(pcDst, size, "%s", pcSrc ? pcSrc : "");
}

const cJSON *member(const cJSON *psRoot, const char *pcName)
{
    return cJSON_GetObjectItemCaseSensitive(psRoot, pcName);
}

// A missing or non-string member returns false and leaves the destination as it was, so the
// caller's earlier value stands.
bool text_member(const cJSON *psRoot, const char *pcName, char *pcDst, size_t size)
{
    const cJSON *p = member(psRoot, pcName);
    if (!cJSON_IsString(p) || !p->valuestring) {
        return false;
    }
    copy_text(pcDst, size, p->valuestring);
    return true;
}

// Accepts JSON numbers only; a quoted \"11\" is refused. The range is left to the caller.
bool number_member(const cJSON *psRoot, const char *pcName, double *pd)
{
    const cJSON *p = member(psRoot, pcName);
    if (!cJSON_IsNumber(p)) {
        return false;
    }
    *pd = p->valuedouble;
    return true;
}

// Base 16 takes the text with or without the 0x prefix: \"0x1a2b\" gives 6699. Text with no hex
// digits still returns true, with the value 0.
bool hex_member(const cJSON *psRoot, const char *pcName, uint64_t *pu64)
{
    const cJSON *p = member(psRoot, pcName);
    if (!cJSON_IsString(p) || !p->valuestring) {
        return false;
    }
    *pu64 = strtoull(p->valuestring, NULL, 16);
    return true;
}

}  // namespace

uint8_t ZCDEV_vGetChipPlatform(void)
{
    uint8_t u8Platform = ZLINK_psGet()->u8Platform;
    if (u8Platform == 0) {
        // Only logged: the 0 is returned all the same, and the caller decides what to do with it.
        log_output(ZLOG_LEVEL_CRIT, "[%s]: %d nonsupport chip platform:%d", __func__, __LINE__, ZCFG_u8GetChip());
    }
    return u8Platform;
}

const ZLINK_tsOps *ZCDEV_psLink(void)
{
    ZCDEV_vGetChipPlatform();
    return ZLINK_psGet();
}

void ZCDEV_vCoordinatorReset(void)
{
    memset(&s_sInfo, 0, sizeof(s_sInfo));
    copy_text(s_sInfo.acTimeZone, sizeof(s_sInfo.acTimeZone), ZCDEV_DEFAULT_TIME_ZONE);
    s_u8PreLeave = 0;
    s_bSaveEnable = true;
    object_defaults();
    // Comes after object_defaults, which links the entry to its object; the registry would
    // otherwise receive an entry without one.
    ZDEV_vSetCoordinatorEntry(&s_sEntry);
}

ZDEV_tsDevListItem *ZCDEV_psGetCoordinator(void)
{
    return &s_sEntry;
}

const ZCDEV_tsCoordinatorInfo *ZCDEV_psGetCoordinatorInfo(void)
{
    return &s_sInfo;
}

uint64_t ZCDEV_u64GetCoordinatorMac(void)
{
    return s_sObject.u64MacAddr;
}

uint8_t ZCDEV_u8GetCoordinatorChannel(void)
{
    return s_sInfo.u8Channel;
}

uint16_t ZCDEV_u16GetCoordinatorPanId(void)
{
    return s_sInfo.u16PanId;
}

const char *ZCDEV_pcGetCoordinatorVersion(void)
{
    return s_sInfo.acCoorVer;
}

const char *ZCDEV_pcGetTimeZone(void)
{
    return s_sInfo.acTimeZone;
}

uint16_t ZCDEV_u16GetSecondManuCode(void)
{
    return ZCFG_psGetSettings()->u16SecondManufacturerCode;
}

void ZCDEV_vSetSaveEnable(int bEnable)
{
    s_bSaveEnable = bEnable != 0;
}

void ZCDEV_vSetCloudLink(uint8_t u8Link)
{
    s_sInfo.u8CloudLink = u8Link;
}

uint32_t ZCDEV_u32GetCloudLink(void)
{
    return s_sInfo.u8CloudLink;
}

void ZCDEV_vSetTimeZone(const char *pcZone)
{
    copy_text(s_sInfo.acTimeZone, sizeof(s_sInfo.acTimeZone), pcZone);
}

void ZCDEV_vSetGwDid(const char *pcDid)
{
    copy_text(s_sInfo.acGwDid, sizeof(s_sInfo.acGwDid), pcDid);
}

const char *ZCDEV_pcGetGwDid(void)
{
    return s_sInfo.acGwDid;
}

void ZCDEV_vSetDebugStatus(uint8_t u8Status)
{
    s_sInfo.u8DebugStatus = u8Status;
}

void ZCDEV_vSetRouteState(uint8_t u8State)
{
    s_sInfo.u8RouteState = u8State;
}

void ZCDEV_vSetPreLeave(uint8_t u8Mode)
{
    // Keeps the two low bits, so 5 is stored as 1. The mode is held twice, here for the file and
    // in the device object, and the two are set together.
    s_u8PreLeave = u8Mode & 0x03;
    s_sObject.u8PreLeave = s_u8PreLeave;
}

uint8_t ZCDEV_u8GetPreLeave(void)
{
    return s_u8PreLeave;
}

// ---------------------------------------------------------------------------------------------
// coordinator.info

namespace {

// Chains up to three items, channel, PAN id and power, into one report. Without the channel there
// is no report; if a later item can't be created, the report goes out with those before it.
int report_network(void)
{
    ZAPI_tsPropertyItem *psFirst = NULL;
    ZAPI_tsPropertyItem *psPan = NULL;
    ZAPI_tsPropertyItem *psPower = NULL;
    uint8_t u8Channel = s_sInfo.u8Channel;
    uint16_t u16Pan = s_sInfo.u16PanId;
    float fPower = s_sInfo.fTxPower;
    if (ZAPI_iPropertyItemCreat(&psFirst, 0x20, 0, 0, 0, 0x6003, &u8Channel) != 0) {
        return -1;
    }
    if (ZAPI_iPropertyItemCreat(&psPan, 0x21, 0, 0, 0, 0x6004, &u16Pan) == 0) {
        psFirst->psNext = psPan;
        if (ZAPI_iPropertyItemCreat(&psPower, 0x39, 0, 0, 0, 0x600A, &fPower) == 0) {
            psPan->psNext = psPower;
        }
    }
    int iRet = ZAPI_iReport(&s_sObject, psFirst, 0);
    ZAPI_vPropertyItemFree(psFirst);
    return iRet;
}

}  // namespace

int ZCDEV_iCoorInfoFlashSaveReport(int bReport)
{
    int iRet = ZCDEV_iCoorInfoFlashSave();
    // Reports only what was saved. The result of the report is dropped, so the return value speaks
    // for the save alone.
    if (iRet == 0 && bReport) {
        report_network();
    }
    return iRet;
}

// Writes the record as a whole, never a single member. TX power and route state have no member in
// the file, so a restore can't bring them back.
int ZCDEV_iCoorInfoFlashSave(void)
{
    ZLOG_DEBUG("start ");
    cJSON *psRoot = cJSON_CreateObject();
    if (!psRoot) {
        return -1;
    }
    const ZLINK_tsOps *psLink = ZCDEV_psLink();
    char acText[40];
    cJSON_AddStringToObject(psRoot, "sdkVer", ZCDEV_SDK_VERSION);
    cJSON_AddStringToObject(psRoot, "manufacturer", psLink->pcManufacturer);
    // The host members exist only for a link that runs a host process; restore applies the same
    // condition.
    if (psLink->bHostProcess) {
        cJSON_AddStringToObject(psRoot, "hostVer", s_sInfo.acHostVer);
        cJSON_AddStringToObject(psRoot, "hostDir", s_sInfo.acHostDir);
    }
    // Zero means no code is set, and the member is then left out. cJSON copies each string it is
    // given, which is why acText can be reused for the next one.
    if (s_sObject.u16ManufacturerCode != 0) {
        snprintf(acText, sizeof(acText), "0x%04x", s_sObject.u16ManufacturerCode);
        cJSON_AddStringToObject(psRoot, "manuCode", acText);
    }
    // Padded to 16 digits, so 0x1234 is written as 0x0000000000001234; with prefix and terminator
    // that takes 19 of the 40 bytes.
    snprintf(acText, sizeof(acText), "0x%.16llx", (unsigned long long)s_sObject.u64MacAddr);
    cJSON_AddStringToObject(psRoot, "mac", acText);
    cJSON_AddNumberToObject(psRoot, "channel", s_sInfo.u8Channel);
    snprintf(acText, sizeof(acText), "0x%04x", s_sInfo.u16PanId);
    cJSON_AddStringToObject(psRoot, "panId", acText);
    cJSON_AddNumberToObject(psRoot, "cloudLink", s_sInfo.u8CloudLink);
    cJSON_AddStringToObject(psRoot, "timeZone", s_sInfo.acTimeZone);
    cJSON_AddStringToObject(psRoot, "coorVer", s_sInfo.acCoorVer);
    cJSON_AddNumberToObject(psRoot, "preLeave", s_u8PreLeave);
    cJSON_AddNumberToObject(psRoot, "debugStatus", s_sInfo.u8DebugStatus);
    cJSON_AddStringToObject(psRoot, "gw_did", s_sInfo.acGwDid);
    char *pcText = cJSON_PrintUnformatted(psRoot);
    // The printed text is separate from the tree, so the tree goes first and the failure path
    // below has nothing left to free.
    cJSON_Delete(psRoot);
    if (!pcText) {
        return -1;
    }
    // With saving disabled the text is still built and 0 returned, so callers carry on as after a
    // real save, including the network report.
    if (s_bSaveEnable) {
        ZFLS_vCoorInfoWrite(pcText, (int)strlen(pcText));
    }
    cJSON_free(pcText);
    return 0;
}

// Every failure returns before the first member is applied, so a bad file can't leave the record
// half updated.
int ZCDEV_iCoorInfoFlashRestore(void)
{
    ZLOG_DEBUG("start ");
    // Done before the file is read, so the registry has a usable entry even when the restore
    // fails.
    object_defaults();
    ZDEV_vSetCoordinatorEntry(&s_sEntry);
    s_sInfo.acHostDir[0] = '\0';
    char *pcBuf = (char *)calloc(1, COOR_INFO_READ_MAX);
    if (!pcBuf) {
        return -1;
    }
    // One byte less than the zeroed buffer, 2047 at most, so the text always ends in a NUL.
    int n = ZFLS_iCoorInfoRead((uint8_t *)pcBuf, (int)COOR_INFO_READ_MAX - 1);
    if (n <= 0) {
        free(pcBuf);
        return -1;
    }
    cJSON *psRoot = cJSON_ParseWithLength(pcBuf, (size_t)n);
    if (!psRoot || !cJSON_IsObject(psRoot)) {
        // The error pointer leads into pcBuf, so it has to be logged before the buffer is freed.
        const char *pcErr = cJSON_GetErrorPtr();
        ZLOG_DEBUG("%s,%d: Error before: [%.32s]", __func__, __LINE__, pcErr ? pcErr : "");
        cJSON_Delete(psRoot);
        free(pcBuf);
        return -1;
    }
    free(pcBuf);
    const ZLINK_tsOps *psLink = ZCDEV_psLink();
    uint64_t u64;
    double d;
    if (hex_member(psRoot, "mac", &u64)) {
        s_sObject.u64MacAddr = u64;
    }
    // Checked before the cast, because converting a double outside the target's range is
    // undefined. A fraction is cut: 11.9 becomes 11.
    if (number_member(psRoot, "channel", &d) && d >= 0 && d <= 255) {
        s_sInfo.u8Channel = (uint8_t)d;
    }
    if (hex_member(psRoot, "panId", &u64)) {
        // Only the low 16 bits are kept, so \"0x12345\" would give 0x2345.
        s_sInfo.u16PanId = (uint16_t)u64;
    }
    text_member(psRoot, "coorVer", s_sInfo.acCoorVer, sizeof(s_sInfo.acCoorVer));
    if (psLink->bHostProcess) {
        text_member(psRoot, "hostVer", s_sInfo.acHostVer, sizeof(s_sInfo.acHostVer));
        text_member(psRoot, "hostDir", s_sInfo.acHostDir, sizeof(s_sInfo.acHostDir));
    }
    const cJSON *psSdk = member(psRoot, "sdkVer");
    // Compares six characters, the full length of \"1.3.33\". Any difference counts, so a file
    // marked \"1.3.34\" is rewritten too, while one without sdkVer is not.
    bool bOlderFile =
        cJSON_IsString(psSdk) && psSdk->valuestring && strncmp(psSdk->valuestring, ZCDEV_SDK_VERSION, 6) != 0;
    // Whatever the file says, the coordinator uses the second manufacturer code.
    s_sObject.u16ManufacturerCode = ZCDEV_u16GetSecondManuCode();
    if (number_member(psRoot, "cloudLink", &d) && d >= 0 && d <= 255) {
        s_sInfo.u8CloudLink = (uint8_t)d;
    }
    if (!text_member(psRoot, "timeZone", s_sInfo.acTimeZone, sizeof(s_sInfo.acTimeZone))) {
        copy_text(s_sInfo.acTimeZone, sizeof(s_sInfo.acTimeZone), ZCDEV_DEFAULT_TIME_ZONE);
    }
    ZLOG_INFO("%d: timeZone:%s", 0, s_sInfo.acTimeZone);
    // A mode outside 0..3 is ignored here, whereas ZCDEV_vSetPreLeave masks it.
    if (number_member(psRoot, "preLeave", &d) && d >= 0 && d <= 3) {
        s_u8PreLeave = (uint8_t)d;
        s_sObject.u8PreLeave = s_u8PreLeave;
    }
    if (number_member(psRoot, "debugStatus", &d) && d >= 0 && d <= 255) {
        s_sInfo.u8DebugStatus = (uint8_t)d;
    }
    text_member(psRoot, "gw_did", s_sInfo.acGwDid, sizeof(s_sInfo.acGwDid));
    cJSON_Delete(psRoot);
    // A file of another version is rewritten once the whole record is read, so no member of it
    // is written back with a default.
    if (bOlderFile) {
        // The result is ignored: the record is already restored, and a failed rewrite doesn't
        // change that.
        ZCDEV_iCoorInfoFlashSave();
    }
    ZLOG_DEBUG("%s,%d: 0x%016llx, %d, %04x", __func__, __LINE__, (unsigned long long)s_sObject.u64MacAddr,
               s_sInfo.u8Channel, s_sInfo.u16PanId);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Setters

int ZCDEV_iSetCoordintorChannel(uint8_t u8Channel)
{
    // Each setter's line is info when the value changes, debug when the network check repeats it.
    ZLOGGER(s_sInfo.u8Channel == u8Channel ? ZLOG_LEVEL_DEBUG : ZLOG_LEVEL_INFO, "[COOR] SAVE COORDINATOR CHANNEL:%d!",
            u8Channel);
    if (s_sInfo.u8Channel == u8Channel) {
        return 0;
    }
    // Stored before the save, because the save and the report both read the record.
    s_sInfo.u8Channel = u8Channel;
    return ZCDEV_iCoorInfoFlashSaveReport(1);
}

int ZCDEV_iSetCoordintorPanId(uint16_t u16PanId)
{
    ZLOGGER(s_sInfo.u16PanId == u16PanId ? ZLOG_LEVEL_DEBUG : ZLOG_LEVEL_INFO, "[COOR] SAVE COORDINATOR PANID:%04x!",
            u16PanId);
    if (s_sInfo.u16PanId == u16PanId) {
        return 0;
    }
    s_sInfo.u16PanId = u16PanId;
    return ZCDEV_iCoorInfoFlashSaveReport(1);
}

int ZCDEV_iSetCoordintorMacAddr(uint64_t u64Mac)
{
    ZLOGGER(u64Mac == 0 || u64Mac == s_sObject.u64MacAddr ? ZLOG_LEVEL_DEBUG : ZLOG_LEVEL_INFO,
            "[COOR] SAVE COORDINATOR MAC:%llx!", (unsigned long long)u64Mac);
    // Zero is ignored and answered with 0, so it can't replace a known address. A real change is
    // saved without a report, as the network report carries no MAC.
    if (u64Mac == 0 || u64Mac == s_sObject.u64MacAddr) {
        return 0;
    }
    s_sObject.u64MacAddr = u64Mac;
    return ZCDEV_iCoorInfoFlashSave();
}

int ZCDEV_iSetCoordintorVersion(const char *pcVersion)
{
    if (!pcVersion) {
        return -1;
    }
    ZLOGGER(strncmp(s_sInfo.acCoorVer, pcVersion, 16) == 0 ? ZLOG_LEVEL_DEBUG : ZLOG_LEVEL_INFO,
            "[COOR] SAVE COORDINATOR VERSION! NEW VERSION:%.16s OLD VERSION:%s", pcVersion, s_sInfo.acCoorVer);
    // Compares the 16 characters that are kept, so a text that differs only from the 17th on
    // counts as unchanged.
    if (strncmp(s_sInfo.acCoorVer, pcVersion, 16) == 0) {
        return 0;
    }
    memset(s_sInfo.acCoorVer, 0, sizeof(s_sInfo.acCoorVer));
    snprintf(s_sInfo.acCoorVer, sizeof(s_sInfo.acCoorVer), "%.16s", pcVersion);
    return ZCDEV_iCoorInfoFlashSave();
}

int ZCDEV_iSetSiliconHostVersion(const char *pcVersion)
{
    if (!pcVersion) {
        return -1;
    }
    ZLOGGER(ZLOG_LEVEL_INFO, "[COOR] SAVE SILICON LAB HOST VERSION! NEW VERSION:%.8s OLD VERSION:%s", pcVersion,
            s_sInfo.acHostVer);
    // Eight characters are compared and eight stored, so a longer version text doesn't cause a
    // save on each call.
    if (strncmp(s_sInfo.acHostVer, pcVersion, 8) == 0) {
        return 0;
    }
    snprintf(s_sInfo.acHostVer, sizeof(s_sInfo.acHostVer), "%.8s", pcVersion);
    return ZCDEV_iCoorInfoFlashSave();
}

int ZCDEV_iSetSiliconHostDir(const char *pcDir)
{
    if (!pcDir) {
        return -1;
    }
    if (strncmp(s_sInfo.acHostDir, pcDir, 128) == 0) {
        return 0;
    }
    ZLOGGER(ZLOG_LEVEL_INFO, "[COOR] SAVE SILICON LAB HOST DIR:%.128s!", pcDir);
    snprintf(s_sInfo.acHostDir, sizeof(s_sInfo.acHostDir), "%.128s", pcDir);
    return ZCDEV_iCoorInfoFlashSave();
}

const char *ZCDEV_pcGetSiliconHostDir(void)
{
    return s_sInfo.acHostDir;
}

int ZCDEV_iSetCoordintorManuCode(uint16_t u16Code)
{
    ZLOGGER(ZLOG_LEVEL_INFO, "[COOR] SAVE MANUFACTURER CODE!:%04x", u16Code);
    // Only the two configured codes are accepted. The first one lasts until the next restore,
    // which always sets the second.
    if (u16Code != ZCFG_psGetSettings()->u16ManufacturerCode && u16Code != ZCDEV_u16GetSecondManuCode()) {
        return -1;
    }
    s_sObject.u16ManufacturerCode = u16Code;
    return ZCDEV_iCoorInfoFlashSave();
}

int ZCDEV_iSetCoordinatorTxPower(float fPower)
{
    // The tolerance absorbs rounding: near 10, neighbouring float values lie about 0.00000095
    // apart and count as equal, while a step from 8.0 to 8.5 is a change.
    if (fabs((double)fPower - (double)s_sInfo.fTxPower) <= 0.000001) {
        return 0;
    }
    s_sInfo.fTxPower = fPower;
    return ZCDEV_iCoorInfoFlashSaveReport(1);
}
