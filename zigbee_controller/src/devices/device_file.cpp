// Device files.
#include "devices/device_file.h"

#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "file_store.h"
#include "storage.h"
#include "tool/utility.h"
#include "zconfig.h"
#include "zlog.h"

// Result of reading one JSON document.
enum { DOC_OK = 0, DOC_EMPTY = 1, DOC_DAMAGED = 2 };

// Writer for one whole file. It takes the text and its length and returns the number of bytes
// written; iDocWrite takes a count other than iLen as a failed write.
typedef int (*tpfnSave)(const char *pcText, int iLen);

// ---------------------------------------------------------------------------------------------
// Small helpers

void ZDEV_vMacText(uint64_t u64Mac, char *pcBuf, int iSize)
{
    // No width is given, so leading zeros are dropped: 0x00158d0001020304 becomes
    // "0x158d0001020304". The longest result is 18 characters plus the terminator, which fits the
    // 24-byte buffers used here. The storage lists are searched by this text, so its form matters
    // there, while the searches in the JSON arrays compare numbers.
    snprintf(pcBuf, (size_t)iSize, "0x%" PRIx64, u64Mac);
}

// A hex text with or without "0x"; 0 for anything that is not one.
static uint64_t u64HexText(const cJSON *psItem)
{
    // cJSON_IsString is false for NULL too, so a member that is missing or has another type reads
    // as 0 without a check at the caller.
    if (!cJSON_IsString(psItem) || psItem->valuestring == NULL) {
        return 0;
    }
    return UTLT_u64HexStringToU64(psItem->valuestring);
}

// A missing member and a text of zero both give 0, which is why the loaders refuse a MAC of 0.
// Comparing the result instead of the text makes "0x158d01" and "0x0000158d01" the same key.
static uint64_t u64MemberHex(const cJSON *psObj, const char *pcName)
{
    return u64HexText(cJSON_GetObjectItemCaseSensitive(psObj, pcName));
}

// The default covers a missing member and one of the wrong type: a number written as the text "3"
// gives iDefault, not 3.
static int iMemberNumber(const cJSON *psObj, const char *pcName, int iDefault)
{
    const cJSON *psItem = cJSON_GetObjectItemCaseSensitive(psObj, pcName);
    return cJSON_IsNumber(psItem) ? psItem->valueint : iDefault;
}

// The text still belongs to the parsed document and is gone after cJSON_Delete, so a caller that
// keeps it has to copy it, as vCopyText does.
static const char *pcMemberText(const cJSON *psObj, const char *pcName)
{
    const cJSON *psItem = cJSON_GetObjectItemCaseSensitive(psObj, pcName);
    return cJSON_IsString(psItem) ? psItem->valuestring : NULL;
}

// Cuts the text to size - 1 characters and always terminates it; NULL becomes an empty text.
static void vCopyText(char *pcDst, size_t size, const char *pcSrc)
{
    snprintf(pcDst, size, "%s", pcSrc ? pcSrc : "");
}

// Reads a whole file of at most iCap - 1 bytes and parses it. A longer file counts as damaged,
// like one that does not parse.
// bSecret: the file may hold key material, so a parse error names the position, not the text.
static int iDocRead(const char *pcPath, int iCap, cJSON **ppsDoc, bool bSecret = false)
{
    *ppsDoc = NULL;
    int iSize = ZFLS_iGetFileSize(pcPath);
    // Zero and negative sizes both count as empty. That is the state on which iDocLoad writes the
    // empty document.
    if (iSize <= 0) {
        return DOC_EMPTY;
    }
    // With an iCap of 1024, 1023 bytes are accepted and 1024 are refused. The result is damaged
    // and not empty, so a start-up load does not write the empty document over a large file.
    if (iSize > iCap - 1) {
        ZLOG_ERROR("%s: %d bytes, more than %d", pcPath, iSize, iCap - 1);
        return DOC_DAMAGED;
    }
    uint8_t *pu8Buf = (uint8_t *)malloc((size_t)iSize + 1);
    // Reported as damaged for the same reason: the file has content, it just could not be looked
    // at.
    if (pu8Buf == NULL) {
        return DOC_DAMAGED;
    }
    int iRead = ZFLS_iReadAll(pcPath, pu8Buf, iSize);
    if (iRead != iSize) {
        // The file has content that cannot be read (access, I/O): it is not an empty file, and
        // treating it as one would let a loader write the empty document over it.
        ZLOG_ERROR("%s: read %d of %d bytes", pcPath, iRead, iSize);
        free(pu8Buf);
        return DOC_DAMAGED;
    }
    pu8Buf[iRead] = '\0';
    const char *pcEnd = NULL;
    // The last argument, 0, lets text follow the first complete JSON value without failing the
    // parse. pcEnd points into pu8Buf, so it can be used only until the buffer is freed.
    cJSON *psDoc = cJSON_ParseWithLengthOpts((const char *)pu8Buf, (size_t)iRead, &pcEnd, 0);
    // Every caller looks up members by name, so a valid document whose root is an array or a plain
    // value is refused as well. It has no error position and is logged with position 0 or an empty
    // excerpt.
    if (psDoc == NULL || !cJSON_IsObject(psDoc)) {
        // On a parse error the end pointer marks where the text went wrong.
        const char *pcErr = psDoc == NULL ? pcEnd : NULL;
        // One past the last byte is still accepted, because that is where the terminator stands
        // and printing from there gives an empty text. A pointer outside that range is dropped
        // before it is printed or subtracted.
        if (pcErr != NULL && (pcErr < (const char *)pu8Buf || pcErr > (const char *)pu8Buf + iRead)) {
            pcErr = NULL;
        }
        if (bSecret) {
            ZLOG_ERROR("%s: Error before: [%s at %d]", pcPath, ZLOG_SECRET_MASK,
                       pcErr ? (int)(pcErr - (const char *)pu8Buf) : 0);
        } else {
            // The excerpt stops after 32 characters or at the terminator set behind the data,
            // whichever comes first.
            ZLOG_ERROR("%s: Error before: [%.32s]", pcPath, pcErr ? pcErr : "");
        }
        // Takes both failures: cJSON_Delete does nothing for NULL, and a root that is not an
        // object is released here.
        cJSON_Delete(psDoc);
        free(pu8Buf);
        return DOC_DAMAGED;
    }
    // The parsed tree holds its own copies of names and texts, so the raw buffer is not needed any
    // more.
    free(pu8Buf);
    *ppsDoc = psDoc;
    return DOC_OK;
}

// A path that cannot be built gives DOC_EMPTY, as a missing file does. bSecret keeps its default
// of false, so parse errors in files read by name show a piece of their text in the log.
static int iDocReadNamed(const char *pcName, int iCap, cJSON **ppsDoc)
{
    char acPath[ZFLS_PATH_SIZE];
    if (ZFLS_iBuildPath(pcName, acPath, sizeof(acPath)) != 0) {
        *ppsDoc = NULL;
        return DOC_EMPTY;
    }
    return iDocRead(acPath, iCap, ppsDoc);
}

// For "devInfo" this builds {"devInfo":[]}. The array belongs to the returned document, so callers
// look it up again by name and delete only the document. NULL means memory ran out.
static cJSON *psEmptyDoc(const char *pcArrayName)
{
    cJSON *psDoc = cJSON_CreateObject();
    if (psDoc != NULL && cJSON_AddArrayToObject(psDoc, pcArrayName) == NULL) {
        cJSON_Delete(psDoc);
        return NULL;
    }
    return psDoc;
}

// Prints the document compactly and hands it to the file's writer: 0, or -1 when not written.
static int iDocWrite(const cJSON *psDoc, tpfnSave pfnSave)
{
    // The printed text is a separate allocation made by cJSON; it goes back through cJSON_free so
    // that the allocator matches. The document stays with the caller.
    char *pcText = cJSON_PrintUnformatted(psDoc);
    if (pcText == NULL) {
        return -1;
    }
    int iLen = (int)strlen(pcText);
    int iWritten = pfnSave(pcText, iLen);
    cJSON_free(pcText);
    // A short write counts as failure: 90 of 100 bytes gives -1.
    return iWritten == iLen ? 0 : -1;
}

// Deletes every item of the array whose "mac" is that MAC; the number deleted.
static int iArrayDeleteMac(cJSON *psArray, uint64_t u64Mac)
{
    int n = 0;
    // The child chain is walked directly because items are removed on the way; a NULL array gives
    // a count of 0.
    cJSON *psItem = psArray ? psArray->child : NULL;
    while (psItem != NULL) {
        // Taken before the delete, since psItem and its link are freed by it. The walk goes on
        // after a match, so repeated entries of one MAC all go.
        cJSON *psNext = psItem->next;
        if (u64MemberHex(psItem, "mac") == u64Mac) {
            cJSON_Delete(cJSON_DetachItemViaPointer(psArray, psItem));
            ++n;
        }
        psItem = psNext;
    }
    return n;
}

// Returns the first match, still owned by the array: it must not be deleted by itself and ends
// with the document. A NULL array gives NULL, as the loop then has no items.
static cJSON *psArrayFindMac(const cJSON *psArray, uint64_t u64Mac)
{
    cJSON *psItem = NULL;
    cJSON_ArrayForEach(psItem, psArray)
    {
        if (u64MemberHex(psItem, "mac") == u64Mac) {
            return psItem;
        }
    }
    return NULL;
}

// Reads a document at start-up. A missing or empty file gets the empty document written; a damaged
// one is left as it is for the next rewrite to repair. DOC_OK hands the document back.
static int iDocLoad(const char *pcName, int iCap, const char *pcEmpty, const char *pcCreatMsg, tpfnSave pfnSave,
                    cJSON **ppsDoc)
{
    int iState = iDocReadNamed(pcName, iCap, ppsDoc);
    if (iState == DOC_EMPTY) {
        ZLOG_INFO("%s", pcCreatMsg);
        // The result of this write is not looked at. The caller still gets DOC_EMPTY, and a file
        // that stays empty is tried again at the next load.
        pfnSave(pcEmpty, (int)strlen(pcEmpty));
    }
    // In the empty and damaged states *ppsDoc is NULL, so a caller may return right away with
    // nothing to delete.
    return iState;
}

// Reads a document of one array for a rewrite: a missing, empty or damaged file, or one without
// its array, starts from the empty document. Returns the document (NULL only without memory) and
// its array in *ppsArray.
static cJSON *psDocForRewrite(const char *pcName, int iCap, const char *pcArrayName, const char *pcCreatMsg,
                              cJSON **ppsArray)
{
    cJSON *psDoc = NULL;
    int iState = iDocReadNamed(pcName, iCap, &psDoc);
    if (iState == DOC_EMPTY) {
        ZLOG_INFO("%s", pcCreatMsg);
    }
    cJSON *psArray = psDoc ? cJSON_GetObjectItemCaseSensitive(psDoc, pcArrayName) : NULL;
    // One test covers three cases, as cJSON_IsArray is false for NULL: no document, no such
    // member, and a member of another type. In the last two the whole document is replaced,
    // including its other members.
    if (!cJSON_IsArray(psArray)) {
        cJSON_Delete(psDoc);
        psDoc = psEmptyDoc(pcArrayName);
        // Without memory both the document and the array end up NULL; callers test the two
        // together before they touch either.
        psArray = psDoc ? cJSON_GetObjectItemCaseSensitive(psDoc, pcArrayName) : NULL;
    }
    *ppsArray = psArray;
    return psDoc;
}

// ---------------------------------------------------------------------------------------------
// "device.info"

static cJSON *psDevInfoEntryBuild(const ZDEV_tsDevObject *ps)
{
    // One buffer serves the MAC and both codes, because cJSON_AddStringToObject copies the text
    // before the next snprintf overwrites it.
    char acText[24];
    cJSON *psEntry = cJSON_CreateObject();
    if (psEntry == NULL) {
        return NULL;
    }
    ZDEV_vMacText(ps->u64MacAddr, acText, sizeof(acText));
    cJSON_AddStringToObject(psEntry, "mac", acText);
    snprintf(acText, sizeof(acText), "0x%04x", ps->u16ShortId);
    cJSON_AddStringToObject(psEntry, "shortId", acText);
    snprintf(acText, sizeof(acText), "0x%04x", ps->u16ManufacturerCode);
    cJSON_AddStringToObject(psEntry, "manuCode", acText);
    cJSON_AddStringToObject(psEntry, "model", ps->au8ModelId);
    cJSON_AddStringToObject(psEntry, "did", ps->au8DevDid);
    cJSON_AddNumberToObject(psEntry, "devType", ps->iDeviceType);
    cJSON_AddNumberToObject(psEntry, "appVer", ps->u8AppVer);
    cJSON_AddNumberToObject(psEntry, "hardVer", ps->u8HardVer);
    cJSON_AddNumberToObject(psEntry, "devID", ps->u16DeviceID);
    cJSON_AddNumberToObject(psEntry, "status", ps->u8DevStatus);
    cJSON_AddNumberToObject(psEntry, "model_ver", ps->u8ModelVersion);
    cJSON_AddNumberToObject(psEntry, "preLeave", ps->u8PreLeave);
    cJSON_AddNumberToObject(psEntry, "preLevSiid", ps->u8PreLevSiid);
    cJSON_AddNumberToObject(psEntry, "preLevPiid", ps->u8PreLevPiid);
    // The results of the single adds are not checked; the count does it for all of them: 5 texts
    // and 9 numbers make 14. A member added to or taken from this entry must change the 14 too, or
    // no entry is built any more.
    if (cJSON_GetArraySize(psEntry) != 14) {  // an allocation failed on the way
        cJSON_Delete(psEntry);
        return NULL;
    }
    return psEntry;
}

// The device file rebuilt from the registry: used when the file on storage is missing, empty or
// damaged while devices are listed, so repairing it never drops the devices the registry holds.
static cJSON *psDevInfoFromList(void)
{
    cJSON *psDoc = psEmptyDoc("devInfo");
    cJSON *psArray = psDoc ? cJSON_GetObjectItemCaseSensitive(psDoc, "devInfo") : NULL;
    for (ZDEV_tsDevListItem *ps = ZDEV_psGetDeviceListHead(); psArray != NULL && ps != NULL; ps = ps->next) {
        // One entry that cannot be built gives up the whole document. A partial list would be
        // written over the file and would drop the devices left out of it.
        cJSON *psEntry = psDevInfoEntryBuild(ps->psDevObject);
        if (psEntry == NULL) {
            cJSON_Delete(psDoc);
            return NULL;
        }
        cJSON_AddItemToArray(psArray, psEntry);
    }
    return psDoc;
}

// The device file for a rewrite: the file on storage, or the registry's devices when that is
// missing, empty, damaged or without its array.
static cJSON *psDevInfoForRewrite(const char *pcCreatMsg, const char *pcDestroyMsg, cJSON **ppsArray)
{
    cJSON *psDoc = NULL;
    int iState = iDocReadNamed(ZFLS_FILE_DEVICE_INFO, ZDEV_DEVICE_INFO_READ_MAX, &psDoc);
    if (iState == DOC_EMPTY) {
        ZLOG_INFO("%s", pcCreatMsg);
    }
    cJSON *psArray = psDoc ? cJSON_GetObjectItemCaseSensitive(psDoc, "devInfo") : NULL;
    if (!cJSON_IsArray(psArray)) {
        // This message is for a file that parsed but has no "devInfo" array. The empty state is
        // logged above and unreadable content in iDocRead.
        if (iState == DOC_OK) {
            ZLOG_ERROR("%s", pcDestroyMsg);
        }
        cJSON_Delete(psDoc);
        // Entries built from the registry carry the members psDevInfoEntryBuild writes; whatever
        // else the old document held is not taken over.
        psDoc = psDevInfoFromList();
        psArray = psDoc ? cJSON_GetObjectItemCaseSensitive(psDoc, "devInfo") : NULL;
    }
    *ppsArray = psArray;
    return psDoc;
}

// Fills the registry from the device file: each usable entry becomes a list item with its device
// object, gets its model data and attribute list, and is added. Unusable entries are skipped one
// by one, so a bad entry does not cost the others. A device loaded here is what the attribute and
// remove functions later work on.
int ZDEV_iDeviceInfoLoad(void)
{
    cJSON *psDoc = NULL;
    int iState = iDocLoad(ZFLS_FILE_DEVICE_INFO, ZDEV_DEVICE_INFO_READ_MAX, ZDEV_DEVICE_INFO_EMPTY,
                          "device zero, creat file", ZFLS_iDevInfoSave, &psDoc);
    if (iState != DOC_OK) {
        // An empty file is the normal first start with no devices and counts as success; only a
        // damaged one is reported as -1.
        return iState == DOC_EMPTY ? 0 : -1;
    }
    const cJSON *psArray = cJSON_GetObjectItemCaseSensitive(psDoc, "devInfo");
    if (!cJSON_IsArray(psArray)) {
        cJSON_Delete(psDoc);
        return 0;
    }
    ZLOG_INFO("iDevNum:%d", cJSON_GetArraySize(psArray));
    // Stands in for entries that carry no "manuCode" text, see below.
    const uint16_t u16MakerCode = ZCFG_psGetSettings()->u16ManufacturerCode;
    const cJSON *psEntry = NULL;
    cJSON_ArrayForEach(psEntry, psArray)
    {
        uint64_t u64Mac = u64MemberHex(psEntry, "mac");
        const char *pcModel = pcMemberText(psEntry, "model");
        const char *pcDid = pcMemberText(psEntry, "did");
        // MAC and "did" must have content, while "model" only has to be a text: an empty model
        // passes and is then sorted out by the model lookup.
        if (u64Mac == 0 || pcModel == NULL || pcDid == NULL || pcDid[0] == '\0') {
            ZLOG_ERROR("invalid data!");
            continue;
        }
        // The first entry of a MAC wins here. It works because each device is added to the
        // registry before the next entry is read.
        if (ZDEV_psDeviceFindByMac(u64Mac) != NULL) {
            ZLOG_ERROR("invalid data! 0x%" PRIx64 " listed twice", u64Mac);
            continue;
        }
        // calloc leaves the fields the file does not carry at zero, and both pointers are checked
        // together because free accepts NULL for the one that failed.
        ZDEV_tsDevListItem *psItem = (ZDEV_tsDevListItem *)calloc(1, sizeof(*psItem));
        ZDEV_tsDevObject *ps = (ZDEV_tsDevObject *)calloc(1, sizeof(*ps));
        if (psItem == NULL || ps == NULL) {
            free(psItem);
            free(ps);
            ZLOG_ERROR("out of memory loading 0x%" PRIx64, u64Mac);
            // Ends the loop and not the function: devices added so far stay listed and the
            // document is still deleted.
            break;
        }
        psItem->psDevObject = ps;
        ps->u64MacAddr = u64Mac;
        ps->u16ShortId = (uint16_t)u64MemberHex(psEntry, "shortId");
        // Looked up by hand to tell a missing code from a code of zero: a missing one takes the
        // configured manufacturer code, while the text "0x0000" stays 0.
        const cJSON *psManu = cJSON_GetObjectItemCaseSensitive(psEntry, "manuCode");
        ps->u16ManufacturerCode = cJSON_IsString(psManu) ? (uint16_t)u64HexText(psManu) : u16MakerCode;
        vCopyText(ps->au8ModelId, sizeof(ps->au8ModelId), pcModel);
        vCopyText(ps->au8DevDid, sizeof(ps->au8DevDid), pcDid);
        // Provisional, like the device ID below: a model found in the table replaces both.
        ps->iDeviceType = (uint8_t)iMemberNumber(psEntry, "devType", 0);
        ps->u8AppVer = (uint8_t)iMemberNumber(psEntry, "appVer", 0);
        ps->u8HardVer = (uint8_t)iMemberNumber(psEntry, "hardVer", 0);
        ps->u16DeviceID = (uint16_t)iMemberNumber(psEntry, "devID", 0);
        // The cast is applied first, then the two low bits are kept, so a stored 5 is read as 1.
        ps->u8DevStatus = (uint8_t)iMemberNumber(psEntry, "status", 0) & 0x3;
        ps->u8ModelVersion = (uint8_t)iMemberNumber(psEntry, "model_ver", 0);
        ps->u8PreLeave = (uint8_t)iMemberNumber(psEntry, "preLeave", 0) & 0x3;
        ps->u8PreLevSiid = (uint8_t)iMemberNumber(psEntry, "preLevSiid", 0);
        ps->u8PreLevPiid = (uint8_t)iMemberNumber(psEntry, "preLevPiid", 0);
        ps->iStdFlag = iMemberNumber(psEntry, "stdFlag", 0) & 0x1;

        const ZDEV_tsModelInfo *psModel = ZDEV_psModelInfoFindById(ps->au8ModelId);
        // The model table wins over the file for type and device ID, so a changed table takes
        // effect at the next load without rewriting the file. The prefix branch sets key and
        // device ID but keeps the file's type, and an unknown model keeps both from the file.
        if (psModel != NULL) {
            ps->iDeviceType = psModel->u8Class;
            ps->u16DeviceID = psModel->u16DeviceID;
            ps->u32ModelKey = psModel->u32ModelKey;
        } else if (strncmp(ps->au8ModelId, ZDEV_TESKO_PREFIX, strlen(ZDEV_TESKO_PREFIX)) == 0) {
            ps->u32ModelKey = ZDEV_MODEL_KEY_TESKO;
            ps->u16DeviceID = ZDEV_TESKO_DEVICE_ID;
        } else {
            ps->u32ModelKey = ZDEV_MODEL_KEY_UNKNOWN;
        }
        // A device saved with a non-zero status starts with its offline time already at the
        // threshold and not at zero. The model fields are filled in before this, as the threshold
        // is asked for with the whole device object.
        if (ps->u8DevStatus != 0) {
            ps->u16OfflineTime = ZDEV_u16OfflineThreshold(ps);
        }
        ZLOG_INFO("mac:0x%" PRIx64 " shortId:0x%04x manuCode:0x%04x model:%s did:%s devType:%d devID:0x%04x "
                  "key:%u status:%d appVer:%d",
                  ps->u64MacAddr, ps->u16ShortId, ps->u16ManufacturerCode, ps->au8ModelId, ps->au8DevDid,
                  ps->iDeviceType, ps->u16DeviceID, ps->u32ModelKey, ps->u8DevStatus, ps->u8AppVer);
        // A failure here does not drop the device: it stays listed with an empty attribute list.
        if (ZDEV_iDevAttributeCreat(ps, &psItem->psAttributeList) != 0) {
            psItem->psAttributeList = NULL;
        }
        // From here on the registry holds psItem and its device object, so neither may be freed in
        // this function. Later entries with this MAC are now caught by the lookup above.
        ZDEV_vDeviceListAdd(psItem);
    }
    cJSON_Delete(psDoc);
    return 0;
}

// Writes one device into the device file by reading the whole document, replacing the entry and
// writing the document back. The entry is rebuilt from the object, so the object must hold its
// final values before the call.
int ZDEV_iDevInfoFlashDeviveUpdate(const ZDEV_tsDevObject *psDevObject)
{
    if (psDevObject == NULL) {
        return -1;
    }
    cJSON *psArray = NULL;
    cJSON *psDoc = psDevInfoForRewrite("creat file", "devInfo json destory", &psArray);
    cJSON *psEntry = psDevInfoEntryBuild(psDevObject);
    // Nothing has been written at this point, so a failure leaves the file as it was. psEntry is
    // not yet part of the document and has to be deleted separately.
    if (psDoc == NULL || psArray == NULL || psEntry == NULL) {
        cJSON_Delete(psDoc);
        cJSON_Delete(psEntry);
        return -1;
    }
    // Deleting before adding keeps one entry per MAC and moves the updated device to the end. It
    // is needed after a rebuild from the registry too, since that list may already contain this
    // device.
    iArrayDeleteMac(psArray, psDevObject->u64MacAddr);
    // The array now owns psEntry, so deleting the document frees it as well.
    cJSON_AddItemToArray(psArray, psEntry);
    int iRet = iDocWrite(psDoc, ZFLS_iDevInfoSave);
    cJSON_Delete(psDoc);
    return iRet;
}

// Takes a device out of the device file and moves its entry to the list of deleted devices. The
// file's entry is preferred; the registry is used when the file has none. The registry itself is
// not changed here, so the device can still be found in it after the call.
int ZDEV_iDevInfoFlashDeviveRemove(uint64_t u64Mac)
{
    cJSON *psArray = NULL;
    cJSON *psDoc = psDevInfoForRewrite("creat file", "device info json destroy", &psArray);
    if (psDoc == NULL || psArray == NULL) {
        cJSON_Delete(psDoc);
        return -1;
    }
    cJSON *psEntry = psArrayFindMac(psArray, u64Mac);
    if (psEntry != NULL) {
        // Keep the entry's own "mac" text: the lists are searched by that text.
        const char *pcMac = pcMemberText(psEntry, "mac");
        char acMac[24];
        if (pcMac == NULL) {
            ZDEV_vMacText(u64Mac, acMac, sizeof(acMac));
            pcMac = acMac;
        } else {
            // Both branches leave the text in acMac, which does not depend on the document, so
            // pcMac stays usable after the entry is gone.
            vCopyText(acMac, sizeof(acMac), pcMac);
            pcMac = acMac;
        }
        // Clearing an earlier record of this MAC first keeps a device that was deleted, joined
        // again and is deleted once more from being listed twice.
        storage_entry_list_del(ZDEV_LIST_DEL_DEVICES, "mac", pcMac);
        storage_entry_list_del(ZDEV_LIST_GW_NET_STATUS, "mac", pcMac);
        // Must come before iArrayDeleteMac, which frees psEntry.
        storage_entry_list_add(ZDEV_LIST_DEL_DEVICES, psEntry);
        iArrayDeleteMac(psArray, u64Mac);
    } else if (ZDEV_psDeviceFindByMac(u64Mac) != NULL) {
        // Listed but missing from the file (its last write failed): the registry's entry is kept.
        cJSON *psOwn = psDevInfoEntryBuild(ZDEV_psDeviceFindByMac(u64Mac));
        char acMac[24];
        // psDevInfoEntryBuild writes its "mac" with the same function, so this text equals the one
        // in psOwn and the list search by text finds earlier records made that way.
        ZDEV_vMacText(u64Mac, acMac, sizeof(acMac));
        storage_entry_list_del(ZDEV_LIST_DEL_DEVICES, "mac", acMac);
        storage_entry_list_del(ZDEV_LIST_GW_NET_STATUS, "mac", acMac);
        if (psOwn != NULL) {
            storage_entry_list_add(ZDEV_LIST_DEL_DEVICES, psOwn);
            // psOwn was built here and never became part of psDoc, so it needs its own delete.
            cJSON_Delete(psOwn);
        }
    }
    // Written even when no entry was removed, which also stores a document that was just rebuilt
    // from the registry. The return value tells only about this file, not about the two lists.
    int iRet = iDocWrite(psDoc, ZFLS_iDevInfoSave);
    cJSON_Delete(psDoc);
    return iRet;
}

// ---------------------------------------------------------------------------------------------
// Attribute files

// The value of a node in its file form.
static cJSON *psAttributeValue(const ZCL_tsDevAttribute *psAttr)
{
    // "%f" writes every integer digit: the largest double takes 309 of them, a sign and 7 more.
    char acText[328];
    const uint8_t u8Type = psAttr->u8DataType;
    if (ZCL_bIs64BitType(u8Type)) {
        // Stored as a quoted hex text because a JSON number is held as a double, which is exact
        // only up to 53 bits. cJSON_CreateRaw copies the text unchanged, so the quotes are part of
        // it: 255 becomes "0xff" and is parsed back as a string.
        snprintf(acText, sizeof(acText), "\"0x%" PRIx64 "\"", psAttr->uValue.u64Value);
        return cJSON_CreateRaw(acText);
    }
    if (ZCL_bIsFloatType(u8Type) || ZCL_bIsDoubleType(u8Type)) {
        double d = ZCL_bIsFloatType(u8Type) ? (double)psAttr->uValue.fValue : psAttr->uValue.dValue;
        if (!isfinite(d)) {
            // When such a file is loaded, null is not a number, so vAttributeValueLoad leaves the
            // node's value alone.
            return cJSON_CreateNull();  // JSON has no form for NaN or infinity
        }
        // Fixed notation with six decimals, so 21.5 is written as 21.500000. The raw item keeps
        // this text and bypasses cJSON's own number format.
        snprintf(acText, sizeof(acText), "%f", d);
        return cJSON_CreateRaw(acText);
    }
    if (ZCL_bIsStringType(u8Type)) {
        const uint8_t *pu8Data = psAttr->uValue.sArray.pu8Data;
        int iStored = psAttr->uValue.sArray.u8Length;
        // A node without a buffer is treated as holding nothing, whatever its length says, so the
        // code below never reads through NULL.
        if (pu8Data == NULL) {
            iStored = 0;
        }
        if (u8Type == 0x42) {
            // The characters behind the length byte.
            int n = iStored > 0 ? pu8Data[0] : 0;
            // The length byte may claim more than is stored: with a length byte of 20 and 11
            // stored bytes, n becomes 10, the bytes that really follow it. With only the length
            // byte stored, n is 0.
            if (n > iStored - 1) {
                n = iStored > 0 ? iStored - 1 : 0;
            }
            char acChars[256];
            // An empty literal is the source when n is 0, because memcpy needs a valid pointer
            // even for zero bytes and pu8Data may be NULL. n comes from one byte, so at most 255
            // characters and the terminator fill acChars.
            memcpy(acChars, n > 0 ? pu8Data + 1 : (const uint8_t *)"", (size_t)n);
            acChars[n] = '\0';
            return cJSON_CreateString(acChars);
        }
        // Octet strings: every stored byte, the length byte first; an empty one is its zero length byte.
        char acHex[2 + 2 * 256 + 1];
        int iPos = snprintf(acHex, sizeof(acHex), "0x");
        if (iStored == 0) {
            iPos += snprintf(acHex + iPos, sizeof(acHex) - (size_t)iPos, "00");
        }
        for (int i = 0; i < iStored; ++i) {
            // Stored bytes 02 AB CD come out as "0x02abcd"; the loader reads the leading 02 as the
            // length again.
            iPos += snprintf(acHex + iPos, sizeof(acHex) - (size_t)iPos, "%02x", pu8Data[i]);
        }
        return cJSON_CreateString(acHex);
    }
    // Printed as signed, so a sign-extended -1 (0xFFFFFFFF) is written as -1. An unsigned
    // 4294967295 has the same bits and is written as -1 too; the loader turns it back into the
    // same 32 bits.
    snprintf(acText, sizeof(acText), "%d", (int32_t)psAttr->uValue.u32Value);
    return cJSON_CreateRaw(acText);
}

// Builds the file item of one node: cluster, attribute and endpoint form its key, followed by the
// data type and the value. NULL is returned if any part is missing, so callers never add an
// incomplete item.
static cJSON *psAttributeItemBuild(const ZCL_tsDevAttribute *psAttr)
{
    char acText[8];
    cJSON *psItem = cJSON_CreateObject();
    if (psItem == NULL) {
        return NULL;
    }
    snprintf(acText, sizeof(acText), "0x%04x", psAttr->u16ClusterId);
    cJSON_AddStringToObject(psItem, "cluster", acText);
    snprintf(acText, sizeof(acText), "0x%04x", psAttr->u16AttributeId);
    cJSON_AddStringToObject(psItem, "attribute", acText);
    cJSON_AddNumberToObject(psItem, "ep", psAttr->u8Endpoint);
    snprintf(acText, sizeof(acText), "0x%02x", psAttr->u8DataType);
    cJSON_AddStringToObject(psItem, "dataType", acText);
    cJSON *psValue = psAttributeValue(psAttr);
    // The value is added last and the count then covers all five members, including the earlier
    // adds whose results were not checked. A sixth member would need a 6 here.
    if (psValue == NULL || !cJSON_AddItemToObject(psItem, "value", psValue) || cJSON_GetArraySize(psItem) != 5) {
        cJSON_Delete(psItem);
        return NULL;
    }
    return psItem;
}

// Stores an item's value into the node, read by the node's data type. A value whose JSON form
// does not fit the type leaves the node as it is.
static void vAttributeValueLoad(ZCL_tsDevAttribute *psList, ZCL_tsDevAttribute *psAttr, const cJSON *psValue)
{
    // The node's own type decides how the value is read, not the item's "dataType". The typed
    // setters get the list and the key instead of the node, so they look it up again; the caller
    // has already sorted out endpoint 0 for that reason.
    const uint8_t u8Type = psAttr->u8DataType;
    const uint16_t u16C = psAttr->u16ClusterId;
    const uint16_t u16A = psAttr->u16AttributeId;
    const uint8_t u8Ep = psAttr->u8Endpoint;
    if (ZCL_bIs64BitType(u8Type)) {
        if (cJSON_IsString(psValue)) {
            ZDEV_psDevAttributeSetU64(psList, u16C, u16A, u8Ep, u64HexText(psValue));
        }
    } else if (ZCL_bIsFloatType(u8Type)) {
        if (cJSON_IsNumber(psValue)) {
            ZDEV_psDevAttributeSetFloat(psList, u16C, u16A, u8Ep, (float)psValue->valuedouble);
        }
    } else if (ZCL_bIsDoubleType(u8Type)) {
        if (cJSON_IsNumber(psValue)) {
            ZDEV_psDevAttributeSetDouble(psList, u16C, u16A, u8Ep, psValue->valuedouble);
        }
    } else if (u8Type == 0x42) {
        if (cJSON_IsString(psValue) && psValue->valuestring) {
            uint8_t au8Buf[256];
            // 255 is the most a one-byte length can tell, and with the length byte in front it
            // fills au8Buf exactly.
            size_t n = strnlen(psValue->valuestring, 255);
            au8Buf[0] = (uint8_t)n;
            memcpy(au8Buf + 1, psValue->valuestring, n);
            // Cut to the node's room so the length byte tells what is stored.
            size_t room = psAttr->uValue.sArray.u8Capacity;
            // A text of 20 characters for a node with room for 17 bytes is cut to 16 characters
            // plus the length byte. A room of 0 skips the cut.
            if (room > 0 && n + 1 > room) {
                n = room - 1;
                au8Buf[0] = (uint8_t)n;
            }
            ZDEV_psDevAttributeSetArray(psList, u16C, u16A, u8Ep, au8Buf, (int)n + 1);
        }
    } else if (ZCL_bIsStringType(u8Type)) {
        if (cJSON_IsString(psValue) && psValue->valuestring) {
            uint8_t au8Buf[128];
            int n = UTLT_iHexStringToArray(psValue->valuestring, au8Buf, 2 * (int)sizeof(au8Buf));
            if (n > 0) {
                // Bytes 02 AB CD give iLen 3, all of them. Bytes 05 AB CD would give 6 and are cut
                // to the 3 that were decoded, since the rest of au8Buf holds no data.
                int iLen = au8Buf[0] + 1;  // the length byte and that many bytes
                if (iLen > n) {
                    iLen = n;
                }
                ZDEV_psDevAttributeSetArray(psList, u16C, u16A, u8Ep, au8Buf, iLen);
            }
        }
    } else if (cJSON_IsNumber(psValue)) {
        // Written as a signed 32-bit number; a value beyond 32 bits is not one of ours.
        double d = psValue->valuedouble;
        // The step over int64_t is needed because converting a negative double straight to an
        // unsigned type is undefined. This way -1 becomes 0xFFFFFFFF, and 4294967295 is accepted
        // as the unsigned form of the same bits.
        if (d >= -2147483648.0 && d <= 4294967295.0) {
            ZDEV_psDevAttributeSetU32(psList, u16C, u16A, u8Ep, (uint32_t)(int64_t)d);
        }
    }
}

static int iAttributeDocRead(uint64_t u64Mac, cJSON **ppsDoc)
{
    char acPath[ZFLS_PATH_SIZE];
    // The name is the MAC in hex without "0x" and without leading zeros, followed by ".data".
    // Nothing is put between the data path and the name, so the path has to bring its own
    // separator.
    snprintf(acPath, sizeof(acPath), "%s%" PRIx64 ".data", ZFLS_pcGetDataPath(), u64Mac);
    int iSize = ZFLS_iGetFileSize(acPath);
    ZLOG_DEBUG("size: %d, cnt:%d", iSize, iSize > 0 ? iSize / ZFLS_READ_PIECE : 0);
    // The last argument marks the content as possibly secret, so a parse error in an attribute
    // file logs a position and no text.
    return iDocRead(acPath, ZDEV_ATTRIBUTE_READ_MAX, ppsDoc, true);
}

// Works like iDocWrite, but the writer needs the MAC to choose the file and so does not fit
// tpfnSave.
static int iAttributeDocWrite(uint64_t u64Mac, const cJSON *psDoc)
{
    char *pcText = cJSON_PrintUnformatted(psDoc);
    if (pcText == NULL) {
        return -1;
    }
    int iLen = (int)strlen(pcText);
    int iWritten = ZFLS_iDevAttributeSave(u64Mac, pcText, iLen);
    cJSON_free(pcText);
    return iWritten == iLen ? 0 : -1;
}

// Builds the complete attribute file from the node list and writes it over whatever is there. An
// empty list, or one without stored nodes, gives a file with an empty array, which later saves
// need to find.
int ZDEV_iDeviceAttributeFlashCreat(uint64_t u64Mac, const ZCL_tsDevAttribute *psList)
{
    cJSON *psDoc = psEmptyDoc("attributeValue");
    cJSON *psArray = psDoc ? cJSON_GetObjectItemCaseSensitive(psDoc, "attributeValue") : NULL;
    if (psArray == NULL) {
        cJSON_Delete(psDoc);
        return -1;
    }
    // Every stored node with its current value: a device that joins again keeps what it had.
    for (const ZCL_tsDevAttribute *ps = psList; ps != NULL; ps = ps->psNext) {
        if ((ps->u16Flags & ZDEV_ATTR_FLAG_STORED) == 0) {
            continue;
        }
        cJSON *psItem = psAttributeItemBuild(ps);
        // Gives up before the write, so a failure here leaves the file on storage unchanged.
        if (psItem == NULL) {
            cJSON_Delete(psDoc);
            return -1;
        }
        cJSON_AddItemToArray(psArray, psItem);
    }
    int iRet = iAttributeDocWrite(u64Mac, psDoc);
    cJSON_Delete(psDoc);
    return iRet;
}

// Finds the item with the same cluster, attribute and endpoint; data type and value play no part,
// so an item whose type changed is still found. Cluster and attribute are compared as numbers.
int ZDEV_iGetPropertyItemIndex(const cJSON *psArray, int iLen, const cJSON *psItem)
{
    const uint64_t u64Cluster = u64MemberHex(psItem, "cluster");
    const uint64_t u64Attribute = u64MemberHex(psItem, "attribute");
    // The two defaults differ on purpose of the comparison: items that both lack "ep" compare -1
    // with -2 and do not match.
    const int iEp = iMemberNumber(psItem, "ep", -1);
    for (int i = 0; i < iLen; ++i) {
        const cJSON *ps = cJSON_GetArrayItem(psArray, i);
        if (ps != NULL && u64MemberHex(ps, "cluster") == u64Cluster && u64MemberHex(ps, "attribute") == u64Attribute &&
            iMemberNumber(ps, "ep", -2) == iEp) {
            return i;
        }
    }
    return -1;
}

// Saves one node by reading the device's whole attribute file, replacing or adding the item and
// writing it all back. ZSDEV_iDevAttributeSave calls this only for a changed value, which spares a
// rewrite for each repeated report.
int ZDEV_iDeviceAttributeFlashSave(const ZDEV_tsDevObject *psDevObject, const ZCL_tsDevAttribute *psAttribute)
{
    if (psDevObject == NULL || psAttribute == NULL) {
        return -1;
    }
    // A node not marked as stored counts as success and the file is not touched.
    if ((psAttribute->u16Flags & ZDEV_ATTR_FLAG_STORED) == 0) {
        return 0;
    }
    cJSON *psDoc = NULL;
    int iState = iAttributeDocRead(psDevObject->u64MacAddr, &psDoc);
    // A missing file is an error here. It is created by ZDEV_iDeviceAttributeFlashCreat with all
    // stored nodes; starting it from this one node would leave the others out.
    if (iState == DOC_EMPTY) {
        ZLOG_ERROR("error not 0x%" PRIx64 " Property file", psDevObject->u64MacAddr);
        return -1;
    }
    cJSON *psArray = psDoc ? cJSON_GetObjectItemCaseSensitive(psDoc, "attributeValue") : NULL;
    // A damaged file, or one without its array, is not written over by a single value. psDoc can
    // still hold a document in the second case, hence the delete.
    if (iState != DOC_OK || !cJSON_IsArray(psArray)) {
        cJSON_Delete(psDoc);
        return -1;
    }
    cJSON *psItem = psAttributeItemBuild(psAttribute);
    if (psItem == NULL) {
        cJSON_Delete(psDoc);
        return -1;
    }
    // The item is built first because it serves as the search key as well as the new content.
    int iIndex = ZDEV_iGetPropertyItemIndex(psArray, cJSON_GetArraySize(psArray), psItem);
    if (iIndex >= 0) {
        // cJSON frees the old item and takes over psItem in its place, so the order of the file
        // stays the same.
        cJSON_ReplaceItemInArray(psArray, iIndex, psItem);
    } else {
        cJSON_AddItemToArray(psArray, psItem);
    }
    int iRet = iAttributeDocWrite(psDevObject->u64MacAddr, psDoc);
    cJSON_Delete(psDoc);
    return iRet;
}

// Brings stored values into the device's nodes. For a known model the nodes must exist before the
// call, and items without a node are ignored; for an unknown model the nodes are made from the
// file first. It returns 0 when a document was read and -1 when there was none to take values
// from.
int ZDEV_iDeviceAttributeLoad(ZDEV_tsDevListItem *psEntry)
{
    if (psEntry == NULL || psEntry->psDevObject == NULL) {
        return -1;
    }
    ZDEV_tsDevObject *psDev = psEntry->psDevObject;
    cJSON *psDoc = NULL;
    int iState = iAttributeDocRead(psDev->u64MacAddr, &psDoc);
    if (iState == DOC_EMPTY) {
        // The new file gets the nodes' present values. The return value is still -1, because
        // nothing was loaded.
        ZDEV_iDeviceAttributeFlashCreat(psDev->u64MacAddr, psEntry->psAttributeList);
        return -1;
    }
    if (iState == DOC_DAMAGED) {
        return -1;
    }
    const cJSON *psArray = cJSON_GetObjectItemCaseSensitive(psDoc, "attributeValue");
    if (!cJSON_IsArray(psArray)) {
        cJSON_Delete(psDoc);
        return 0;
    }
    const cJSON *psItem = NULL;
    // Two passes over the same array: this one only creates and appends nodes, and the next one
    // fills in values for every kind of model.
    if (psDev->u32ModelKey == ZDEV_MODEL_KEY_UNKNOWN) {
        // No handler describes this model: the nodes are the ones the file lists.
        cJSON_ArrayForEach(psItem, psArray)
        {
            uint16_t u16C = (uint16_t)u64MemberHex(psItem, "cluster");
            uint16_t u16A = (uint16_t)u64MemberHex(psItem, "attribute");
            uint8_t u8Ep = (uint8_t)iMemberNumber(psItem, "ep", 0);
            const ZCL_tsAttributeDataInfo *psInfo = ZCL_psAttributeDataInfoFind(u16C, u16A);
            ZCL_tsDevAttribute *psNew = NULL;
            // The order of the tests matters: the node is created only when the attribute is known
            // and not yet in the list. An item listed twice fails at the second test, so the list
            // gets no second node for it.
            if (psInfo == NULL || ZDEV_psDevAttributeFind(psEntry->psAttributeList, u16C, u16A, u8Ep) != NULL ||
                ZCL_iCreatAttribute(psInfo, &psNew) != 0) {
                ZLOG_ERROR("load dev[%" PRIx64 "] attribute creat fail", psDev->u64MacAddr);
                continue;
            }
            psNew->u8Endpoint = u8Ep;
            psNew->u16ClusterId = u16C;
            psNew->u16AttributeId = u16A;
            psNew->u16Flags = ZCL_ATTRIBUTE_FLAGS_DEFAULT;
            // The item's type may differ from the row's only for a numeric value; a string node
            // keeps the row's type so its buffer matches.
            uint8_t u8FileType = (uint8_t)u64MemberHex(psItem, "dataType");
            if (!ZCL_bIsStringType(psNew->u8DataType) && !ZCL_bIsStringType(u8FileType)) {
                // Set before the value pass, because vAttributeValueLoad picks the JSON form by
                // the node's type.
                psNew->u8DataType = u8FileType;
            }
            ZDEV_vDevAttributeAppend(&psEntry->psAttributeList, psNew);
        }
    }
    cJSON_ArrayForEach(psItem, psArray)
    {
        uint16_t u16C = (uint16_t)u64MemberHex(psItem, "cluster");
        uint16_t u16A = (uint16_t)u64MemberHex(psItem, "attribute");
        uint8_t u8Ep = (uint8_t)iMemberNumber(psItem, "ep", 0);
        if (u8Ep == 0) {
            continue;  // endpoint 0 would match any node
        }
        ZCL_tsDevAttribute *psAttr = ZDEV_psDevAttributeFind(psEntry->psAttributeList, u16C, u16A, u8Ep);
        // An item without a "value" member passes NULL on; no type check accepts that, so the node
        // keeps its value.
        if (psAttr != NULL) {
            vAttributeValueLoad(psEntry->psAttributeList, psAttr, cJSON_GetObjectItemCaseSensitive(psItem, "value"));
        }
    }
    cJSON_Delete(psDoc);
    return 0;
}

// Reduces every failure code of the file store to -1.
int ZDEV_iDeviceAttributeFlashRemove(uint64_t u64Mac)
{
    return ZFLS_iDevAttributeRemove(u64Mac) == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------------------------
// "deviceObject.info"

int ZDEV_iDeviceObjectInfoLoad(void)
{
    // Rebuilds the in-memory object name records from their file. Each record owns a linked list
    // with one element per entry of "ItemNum", which is an array despite its name. Records with no
    // MAC or no names are skipped; running out of memory ends the load with -1 and keeps the
    // records added so far.
    cJSON *psDoc = NULL;
    int iState = iDocLoad(ZFLS_FILE_DEVICE_OBJECT, ZDEV_DEVICE_OBJECT_READ_MAX, ZDEV_DEVICE_OBJECT_EMPTY,
                          "device object zero, creat file", ZFLS_iDevObjectInfoSave, &psDoc);
    if (iState != DOC_OK) {
        return iState == DOC_EMPTY ? 0 : -1;
    }
    const cJSON *psArray = cJSON_GetObjectItemCaseSensitive(psDoc, "deviceObjectInfo");
    if (!cJSON_IsArray(psArray)) {
        // The loop below then has no items, and the function still reaches the common delete and
        // returns 0.
        psArray = NULL;
    }
    const cJSON *psRecord = NULL;
    int iRet = 0;
    cJSON_ArrayForEach(psRecord, psArray)
    {
        uint64_t u64Mac = u64MemberHex(psRecord, "mac");
        const cJSON *psNames = cJSON_GetObjectItemCaseSensitive(psRecord, "ItemNum");
        // A missing "ItemNum" and one that is not an array count as 0 and end in the same skip as
        // an empty array.
        int iCount = cJSON_IsArray(psNames) ? cJSON_GetArraySize(psNames) : 0;
        if (u64Mac == 0) {
            ZLOG_ERROR("invalid data!");
            continue;
        }
        if (iCount == 0) {
            ZLOG_ERROR("this dev no object name!");
            continue;
        }
        // With 300 names the first 255 are kept; an uncut count would wrap to 44 in the byte while
        // the list held 300 elements.
        if (iCount > 255) {
            iCount = 255;  // the record counts its objects in one byte
        }
        ZSDEV_tsVelkDevObjectName *psNew = (ZSDEV_tsVelkDevObjectName *)calloc(1, sizeof(*psNew));
        if (psNew == NULL) {
            ZLOG_ERROR("psObjectNameList is null!");
            iRet = -1;
            break;
        }
        psNew->u64MacAddr = u64Mac;
        psNew->u16ShortId = (uint16_t)u64MemberHex(psRecord, "shortId");
        psNew->u16OnePacketLen = (uint16_t)u64MemberHex(psRecord, "onepacketLen");
        psNew->u8ItemNum = (uint8_t)iCount;
        // Points at the link to be filled next, first the list head and then each element's
        // psNext. Names are thus appended in file order without walking the list, and calloc has
        // already ended the chain with NULL.
        ZSDEV_tsVelkObjectName **ppsTail = &psNew->sObjectNameList;
        bool bOk = true;
        for (int i = 0; i < iCount; ++i) {
            const cJSON *psName = cJSON_GetArrayItem(psNames, i);
            ZSDEV_tsVelkObjectName *psObj = (ZSDEV_tsVelkObjectName *)calloc(1, sizeof(*psObj));
            if (psObj == NULL) {
                bOk = false;
                break;
            }
            psObj->u8ObjType = (uint8_t)iMemberNumber(psName, "objType", 0);
            psObj->u8ObjID = (uint8_t)iMemberNumber(psName, "objID", 0);
            psObj->u8DataType = (uint8_t)iMemberNumber(psName, "dataType", 0);
            psObj->u16BitSize = (uint16_t)iMemberNumber(psName, "bitSize", 0);
            psObj->u16BacnetPropertyId = (uint16_t)iMemberNumber(psName, "bacnetPropertyId", 0);
            psObj->u16DevPropertyId = (uint16_t)iMemberNumber(psName, "devPropertyId", 0);
            *ppsTail = psObj;
            ppsTail = &psObj->psNext;
        }
        if (!bOk) {
            ZLOG_ERROR("psObjectNameList is null!");
            // The record is not in the registry yet, so it is released here together with the
            // names linked so far.
            ZSDEV_vVelkDevObjectNameFree(psNew);
            iRet = -1;
            break;
        }
        // One record per device: a repeated MAC replaces the earlier record.
        ZSDEV_vVelkDevObjectNameRemove(u64Mac);
        // The record list holds psNew from here on.
        ZSDEV_vVelkDevObjectNameAdd(psNew);
    }
    cJSON_Delete(psDoc);
    return iRet;
}

// Writes one device's object names to the file, replacing its earlier record. The new record is
// built completely before the file is read, so a bad list or lack of memory leaves the file
// unchanged.
int ZDEV_iDevObjectInfoFlashSave(const ZSDEV_tsVelkDevObjectName *psRecord)
{
    if (psRecord == NULL || psRecord->sObjectNameList == NULL) {
        return -1;
    }
    if (psRecord->u8ItemNum == 0) {
        ZLOG_ERROR("this dev no object name!");
        return -1;
    }
    char acText[24];
    cJSON *psNew = cJSON_CreateObject();
    cJSON *psNames = psNew ? cJSON_CreateArray() : NULL;
    // psNames is also NULL when psNew could not be created, so one test covers both.
    if (psNames == NULL) {
        cJSON_Delete(psNew);
        return -1;
    }
    // Padded to 16 digits, unlike ZDEV_vMacText. Lookups in this file compare the number, so both
    // forms match.
    snprintf(acText, sizeof(acText), "0x%016" PRIx64, psRecord->u64MacAddr);
    cJSON_AddStringToObject(psNew, "mac", acText);
    snprintf(acText, sizeof(acText), "0x%04x", psRecord->u16ShortId);
    cJSON_AddStringToObject(psNew, "shortId", acText);
    snprintf(acText, sizeof(acText), "0x%04x", psRecord->u16OnePacketLen);
    cJSON_AddStringToObject(psNew, "onepacketLen", acText);
    // Attached before it is filled: psNew now owns the array, and the error returns in the loop
    // need to delete only psNew.
    cJSON_AddItemToObject(psNew, "ItemNum", psNames);
    const ZSDEV_tsVelkObjectName *psObj = psRecord->sObjectNameList;
    // The count rules the loop, not the end of the list: further elements are left out, and a list
    // shorter than u8ItemNum is refused.
    for (int i = 0; i < psRecord->u8ItemNum; ++i, psObj = psObj->psNext) {
        if (psObj == NULL) {
            ZLOG_ERROR("ObjectNameList is NULL !");
            cJSON_Delete(psNew);
            return -1;
        }
        cJSON *psName = cJSON_CreateObject();
        if (psName == NULL) {
            cJSON_Delete(psNew);
            return -1;
        }
        cJSON_AddNumberToObject(psName, "objType", psObj->u8ObjType);
        cJSON_AddNumberToObject(psName, "objID", psObj->u8ObjID);
        cJSON_AddNumberToObject(psName, "dataType", psObj->u8DataType);
        cJSON_AddNumberToObject(psName, "bitSize", psObj->u16BitSize);
        cJSON_AddNumberToObject(psName, "bacnetPropertyId", psObj->u16BacnetPropertyId);
        cJSON_AddNumberToObject(psName, "devPropertyId", psObj->u16DevPropertyId);
        cJSON_AddItemToArray(psNames, psName);
    }
    cJSON *psArray = NULL;
    cJSON *psDoc = psDocForRewrite(ZFLS_FILE_DEVICE_OBJECT, ZDEV_DEVICE_OBJECT_READ_MAX, "deviceObjectInfo",
                                   "device object creat file", &psArray);
    if (psDoc == NULL || psArray == NULL) {
        cJSON_Delete(psDoc);
        cJSON_Delete(psNew);
        return -1;
    }
    iArrayDeleteMac(psArray, psRecord->u64MacAddr);
    cJSON_AddItemToArray(psArray, psNew);
    int iRet = iDocWrite(psDoc, ZFLS_iDevObjectInfoSave);
    cJSON_Delete(psDoc);
    return iRet;
}

int ZDEV_iDevObjectInfoRemove(uint64_t u64Mac)
{
    cJSON *psArray = NULL;
    cJSON *psDoc = psDocForRewrite(ZFLS_FILE_DEVICE_OBJECT, ZDEV_DEVICE_OBJECT_READ_MAX, "deviceObjectInfo",
                                   "device object creat file", &psArray);
    if (psDoc == NULL || psArray == NULL) {
        cJSON_Delete(psDoc);
        return -1;
    }
    // The in-memory record is removed only if the file held one for this MAC.
    if (iArrayDeleteMac(psArray, u64Mac) > 0) {
        ZSDEV_vVelkDevObjectNameRemove(u64Mac);
    }
    // Written whether or not something was deleted, so a missing or damaged file is replaced by
    // one with an array.
    int iRet = iDocWrite(psDoc, ZFLS_iDevObjectInfoSave);
    cJSON_Delete(psDoc);
    return iRet;
}

// ---------------------------------------------------------------------------------------------
// "fastJoindev.info"

static cJSON *psFastJoinDoc(cJSON **ppsArray)
{
    // Common start of the fast join functions below. Nothing is written here: the lookups delete
    // the document again, and only the changing functions write it back.
    return psDocForRewrite(ZFLS_FILE_FAST_JOIN, ZDEV_FAST_JOIN_READ_MAX, "fastJoindev", "fast join device creat file",
                           ppsArray);
}

int ZDEV_iDevFastJoinInfoFlashSave(uint64_t u64Mac, const char *pcInstallCode)
{
    (void)pcInstallCode;  // admitted by the coordinator; never stored here
    cJSON *psArray = NULL;
    cJSON *psDoc = psFastJoinDoc(&psArray);
    cJSON *psEntry = cJSON_CreateObject();
    char acMac[24];
    snprintf(acMac, sizeof(acMac), "0x%016" PRIx64, u64Mac);
    // The "mac" text is added in the last test, when psEntry is known to exist. Until the entry is
    // in the array it has to be deleted separately.
    if (psDoc == NULL || psArray == NULL || psEntry == NULL || cJSON_AddStringToObject(psEntry, "mac", acMac) == NULL) {
        cJSON_Delete(psDoc);
        cJSON_Delete(psEntry);
        return -1;
    }
    // The new entry holds only the MAC, so saving a device again also drops its old "shortId"; it
    // reads as 0 until ZDEV_iDevFastJoinInfoUpdata sets one.
    iArrayDeleteMac(psArray, u64Mac);
    cJSON_AddItemToArray(psArray, psEntry);
    int iRet = iDocWrite(psDoc, ZFLS_iDevFastJoinInfoSave);
    cJSON_Delete(psDoc);
    return iRet;
}

// Three results: 1 when listed, 0 when not, -1 without a document. A plain test for non-zero would
// take the failure as found.
int ZDEV_iDevFastJoinInfoFind(uint64_t u64Mac)
{
    cJSON *psArray = NULL;
    cJSON *psDoc = psFastJoinDoc(&psArray);
    if (psDoc == NULL || psArray == NULL) {
        cJSON_Delete(psDoc);
        return -1;
    }
    int iFound = psArrayFindMac(psArray, u64Mac) != NULL ? 1 : 0;
    cJSON_Delete(psDoc);
    return iFound;
}

// 0 stands for several cases alike: no document, no entry for the MAC, or an entry without a short
// address yet.
uint16_t ZDEV_psGetDevFastJoinInfoShortID(uint64_t u64Mac)
{
    cJSON *psArray = NULL;
    cJSON *psDoc = psFastJoinDoc(&psArray);
    uint16_t u16ShortId = 0;
    const cJSON *psEntry = psArray ? psArrayFindMac(psArray, u64Mac) : NULL;
    const cJSON *psShort = psEntry ? cJSON_GetObjectItemCaseSensitive(psEntry, "shortId") : NULL;
    // In this file "shortId" is a JSON number, while the device and object files keep it as hex
    // text, so u64MemberHex would read 0 here.
    if (cJSON_IsNumber(psShort)) {
        ZLOG_INFO("has updata short addr");
        u16ShortId = (uint16_t)psShort->valueint;
    } else {
        ZLOG_INFO("no find short addr");
    }
    ZLOG_INFO("re_shortid:0x%04x", u16ShortId);
    cJSON_Delete(psDoc);
    return u16ShortId;
}

// Sets the short address of a device that is already listed. An unknown MAC is not added: the
// function then returns 0 and writes nothing.
int ZDEV_iDevFastJoinInfoUpdata(uint64_t u64Mac, uint16_t u16ShortId)
{
    cJSON *psArray = NULL;
    cJSON *psDoc = psFastJoinDoc(&psArray);
    if (psDoc == NULL || psArray == NULL) {
        cJSON_Delete(psDoc);
        return -1;
    }
    cJSON *psEntry = psArrayFindMac(psArray, u64Mac);
    int iRet = 0;
    if (psEntry != NULL) {
        cJSON *psShort = cJSON_CreateNumber(u16ShortId);
        // Adding without this check would give the entry two "shortId" members, and a lookup
        // returns the first, that is the old one.
        if (cJSON_GetObjectItemCaseSensitive(psEntry, "shortId") != NULL) {
            cJSON_ReplaceItemInObjectCaseSensitive(psEntry, "shortId", psShort);
        } else {
            cJSON_AddItemToObject(psEntry, "shortId", psShort);
        }
        iRet = iDocWrite(psDoc, ZFLS_iDevFastJoinInfoSave);
    }
    cJSON_Delete(psDoc);
    return iRet;
}

// Drops all entries of the MAC and writes the document back even if there were none, so the result
// tells whether the write worked and not whether the device was listed.
int ZDEV_iDevFastJoinInfoRemove(uint64_t u64Mac)
{
    cJSON *psArray = NULL;
    cJSON *psDoc = psFastJoinDoc(&psArray);
    if (psDoc == NULL || psArray == NULL) {
        cJSON_Delete(psDoc);
        return -1;
    }
    iArrayDeleteMac(psArray, u64Mac);
    int iRet = iDocWrite(psDoc, ZFLS_iDevFastJoinInfoSave);
    cJSON_Delete(psDoc);
    return iRet;
}
