// Entry-list document ("ostrel.info") and its file helpers.
#include "storage.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_store.h"
#include "zlog.h"

// Keeps one JSON object in memory as the entry list and mirrors it to a file, next to helpers that
// read and write whole files. Functions that add or replace entries create the document when there
// is none; lookups and deletions give up without it. Some edits save at once, while
// storage_entry_add_mem_item and storage_entry_replace_item change memory only and need a later
// storage_entry_list_save. The document pointer is shared without a lock, so calls must not
// overlap.
static cJSON *s_psEntryList = NULL;

static int iEntryListPath(char *pcOut, size_t size)
{
    return ZFLS_iBuildPath(STORAGE_ENTRY_LIST_FILE, pcOut, size);
}

int storage_writeFile(const char *pcPath, const char *pcData, int iLen)
{
    // Empty content is allowed: pcData may be NULL when iLen is 0.
    if (pcPath == NULL || iLen < 0 || (pcData == NULL && iLen > 0)) {
        return -1;
    }
    // The file store's writer: a temporary file in the same directory, synced, renamed over the
    // old one and the directory synced, so a reader sees the old document or the new one whole.
    return ZFLS_iWriteMode(pcPath, (const uint8_t *)pcData, iLen, ZFLS_MODE_PUBLIC) == iLen ? 0 : -1;
}

// Works in two modes. With *ppcBuf NULL it allocates a buffer for the whole file, adds a
// terminator and leaves the free to the caller. Otherwise it reads exactly *piLen bytes into the
// caller's buffer and adds no terminator. The two outputs are set only in the first mode, and only
// on success.
int storage_readFile(const char *pcPath, char **ppcBuf, int *piLen)
{
    if (pcPath == NULL || ppcBuf == NULL || piLen == NULL) {
        return -1;
    }
    int fd = open(pcPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ZLOG_ERROR("Can't open file: %s", pcPath);
        return -1;
    }
    char *pcBuf = *ppcBuf;
    bool bAllocated = false;
    size_t want;
    if (pcBuf == NULL) {
        struct stat st;
        // The length must fit the int in *piLen with room for the terminator: the largest accepted
        // size, 2147483646, allocates 2147483647 bytes.
        if (fstat(fd, &st) != 0 || st.st_size < 0 || st.st_size > INT32_MAX - 1) {
            close(fd);
            return -1;
        }
        want = (size_t)st.st_size;
        pcBuf = (char *)malloc(want + 1);
        if (pcBuf == NULL) {
            close(fd);
            return -1;
        }
        bAllocated = true;
    } else {
        if (*piLen < 0) {
            close(fd);
            return -1;
        }
        want = (size_t)*piLen;
    }
    size_t got = 0;
    // One read may return fewer bytes than asked, so the loop goes on until the count is reached,
    // the file ends or an error other than EINTR occurs.
    while (got < want) {
        ssize_t n = read(fd, pcBuf + got, want - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += (size_t)n;
    }
    close(fd);
    // A short read is a failure: asking for 100 bytes of a 60-byte file returns -1, with the 60
    // bytes already in the caller's buffer. Asking for 100 of 150 succeeds and ignores the rest.
    if (got != want) {
        if (bAllocated) {
            free(pcBuf);
        }
        return -1;
    }
    if (bAllocated) {
        pcBuf[want] = '\0';
        *ppcBuf = pcBuf;
        *piLen = (int)want;
    }
    return 0;
}

int storage_entry_list_load(void)
{
    char acPath[ZFLS_PATH_SIZE];
    if (iEntryListPath(acPath, sizeof(acPath)) != 0 || ZFLS_iGetFileExit(acPath) != 0) {
        return -1;
    }
    char *pcText = NULL;
    int iLen = 0;
    if (storage_readFile(acPath, &pcText, &iLen) != 0) {
        ZLOG_ERROR("load dev list failed!");
        return -1;
    }
    cJSON *psDoc = cJSON_ParseWithLength(pcText, (size_t)iLen);
    // The parsed tree has its own copies of the strings, so the text is no longer needed.
    free(pcText);
    // From here the old document is gone, along with every pointer into it. A failure before this
    // point keeps it; text that does not parse to an object leaves no document at all.
    cJSON_Delete(s_psEntryList);
    s_psEntryList = NULL;
    if (psDoc == NULL || !cJSON_IsObject(psDoc)) {
        cJSON_Delete(psDoc);
        ZLOG_ERROR("Json Message Null..");
        return -1;
    }
    s_psEntryList = psDoc;
    return 0;
}

int storage_entry_list_init(void)
{
    if (s_psEntryList == NULL) {
        // A failed load is not reported to the caller: the document stays NULL and the first add
        // creates a new one.
        storage_entry_list_load();
    }
    return 0;
}

void storage_entry_list_reset(void)
{
    // Clears memory only; the file stays, and storage_entry_list_init can load it again.
    cJSON_Delete(s_psEntryList);
    s_psEntryList = NULL;
}

int storage_entry_list_save(void)
{
    if (s_psEntryList == NULL) {
        ZLOG_ERROR("device list is null !");
        return -1;
    }
    char *pcText = cJSON_PrintUnformatted(s_psEntryList);
    char acPath[ZFLS_PATH_SIZE];
    if (pcText == NULL || iEntryListPath(acPath, sizeof(acPath)) != 0 ||
        storage_writeFile(acPath, pcText, (int)strlen(pcText)) != 0) {
        ZLOG_ERROR("write dev list failed!");
        cJSON_free(pcText);
        return -1;
    }
    // The printed text comes from cJSON's allocator, so it goes back through cJSON_free.
    cJSON_free(pcText);
    return 0;
}

// The document, made as {"count":"0"} when there is none.
static cJSON *psEnsureDocument(void)
{
    if (s_psEntryList != NULL) {
        return s_psEntryList;
    }
    cJSON *psDoc = cJSON_CreateObject();
    if (psDoc == NULL || cJSON_AddStringToObject(psDoc, "count", "0") == NULL) {
        cJSON_Delete(psDoc);
        ZLOG_ERROR("Create obj error..");
        return NULL;
    }
    s_psEntryList = psDoc;
    return psDoc;
}

// Sets the member, replacing an existing one so a name never stands twice. Takes the value.
static int iSetMember(cJSON *psDoc, const char *pcName, cJSON *psValue)
{
    // On failure the value still belongs to the caller, whose error path must delete it.
    if (cJSON_GetObjectItemCaseSensitive(psDoc, pcName) != NULL) {
        return cJSON_ReplaceItemInObjectCaseSensitive(psDoc, pcName, psValue) ? 0 : -1;
    }
    return cJSON_AddItemToObject(psDoc, pcName, psValue) ? 0 : -1;
}

int storage_entry_add_item(const char *pcName, const char *pcText)
{
    if (pcName == NULL) {
        return -1;
    }
    cJSON *psDoc = psEnsureDocument();
    cJSON *psValue = cJSON_CreateString(pcText ? pcText : "");
    if (psDoc == NULL || psValue == NULL || iSetMember(psDoc, pcName, psValue) != 0) {
        cJSON_Delete(psValue);
        return -1;
    }
    // The save result is not passed on: 0 means the member is set in memory, even if the file
    // could not be written.
    storage_entry_list_save();
    return 0;
}

// Takes psValue whether it succeeds or fails, so the caller must not free it after -1.
int storage_entry_add_mem_item(const char *pcName, cJSON *psValue)
{
    cJSON *psDoc = psEnsureDocument();
    if (pcName == NULL || psValue == NULL || psDoc == NULL || iSetMember(psDoc, pcName, psValue) != 0) {
        cJSON_Delete(psValue);
        return -1;
    }
    return 0;
}

// Takes psValue on every path. A name that does not exist also returns 0, with the value freed, so
// 0 does not prove that it was stored.
int storage_entry_replace_item(const char *pcName, cJSON *psValue)
{
    cJSON *psDoc = psEnsureDocument();
    if (pcName == NULL || psValue == NULL || psDoc == NULL) {
        cJSON_Delete(psValue);
        return -1;
    }
    if (cJSON_GetObjectItemCaseSensitive(psDoc, pcName) == NULL) {
        cJSON_Delete(psValue);  // nothing to replace; the value was handed over
        return 0;
    }
    if (!cJSON_ReplaceItemInObjectCaseSensitive(psDoc, pcName, psValue)) {
        cJSON_Delete(psValue);
        return -1;
    }
    return 0;
}

int storage_entry_get_itemNum(const char *pcName, int iDefault)
{
    if (s_psEntryList == NULL) {
        ZLOG_ERROR("device list is null !");
        return iDefault;
    }
    cJSON *psItem = cJSON_GetObjectItemCaseSensitive(s_psEntryList, pcName);
    // Texts are not converted: the "count":"0" of a new document gives iDefault, not 0.
    return cJSON_IsNumber(psItem) ? psItem->valueint : iDefault;
}

cJSON *storage_entry_get_itemObject(const char *pcName)
{
    if (s_psEntryList == NULL || pcName == NULL) {
        return NULL;
    }
    // The document keeps ownership. The pointer ends when the member is replaced or deleted, or
    // when the document is reloaded or reset.
    return cJSON_GetObjectItemCaseSensitive(s_psEntryList, pcName);
}

int storage_entry_del_item(const char *pcName)
{
    if (s_psEntryList == NULL) {
        ZLOG_ERROR("device list is null !");
        return -1;
    }
    // An unknown name deletes nothing, yet the document is still saved and 0 returned.
    cJSON_DeleteItemFromObjectCaseSensitive(s_psEntryList, pcName);
    storage_entry_list_save();
    return 0;
}

int storage_entry_list_add(const char *pcListName, const cJSON *psItem)
{
    if (pcListName == NULL || psItem == NULL) {
        return -1;
    }
    cJSON *psDoc = psEnsureDocument();
    if (psDoc == NULL) {
        return -1;
    }
    cJSON *psList = cJSON_GetObjectItemCaseSensitive(psDoc, pcListName);
    // A missing member, or one that is not an array, is replaced by a new empty array.
    if (!cJSON_IsArray(psList)) {
        psList = cJSON_CreateArray();
        if (psList == NULL || iSetMember(psDoc, pcListName, psList) != 0) {
            cJSON_Delete(psList);
            ZLOG_ERROR("Create obj error..");
            return -1;
        }
    }
    // The list gets a deep copy, so the caller keeps psItem. Equal items are not filtered out.
    cJSON *psCopy = cJSON_Duplicate(psItem, 1);
    if (psCopy == NULL || !cJSON_AddItemToArray(psList, psCopy)) {
        cJSON_Delete(psCopy);
        return -1;
    }
    storage_entry_list_save();
    return 0;
}

// The item's text member, "" when it is missing or not a text.
static const char *pcStorageMemberText(const cJSON *psItem, const char *pcName)
{
    const cJSON *psMember = cJSON_GetObjectItemCaseSensitive(psItem, pcName);
    return cJSON_IsString(psMember) && psMember->valuestring ? psMember->valuestring : "";
}

int storage_entry_list_del(const char *pcListName, const char *pcItemName, const char *pcItemValue)
{
    if (s_psEntryList == NULL) {
        ZLOG_ERROR("device list is null !");
        return -1;
    }
    // A NULL value is compared as empty text, and so is a missing or non-text member, so NULL
    // matches items lacking that member.
    const char *pcValue = pcItemValue ? pcItemValue : "";
    cJSON *psList = cJSON_GetObjectItemCaseSensitive(s_psEntryList, pcListName);
    if (cJSON_IsArray(psList)) {
        cJSON *psItem = psList->child;
        while (psItem != NULL) {
            // The successor is read first because the item may be freed below. The walk then
            // continues to the end, so every match goes: deleting "a" from "a", "b", "a" leaves
            // "b".
            cJSON *psNext = psItem->next;
            if (strcmp(pcStorageMemberText(psItem, pcItemName), pcValue) == 0) {
                ZLOG_ERROR(" del %s list itemName:%s itemValue:%s", pcListName, pcItemName, pcValue);
                cJSON_Delete(cJSON_DetachItemViaPointer(psList, psItem));
            }
            psItem = psNext;
        }
    }
    storage_entry_list_save();
    return 0;
}

cJSON *storage_entry_list_query_string(const char *pcListName, const char *pcItemName,
                                       const char *pcItemValue)
{
    if (s_psEntryList == NULL) {
        ZLOG_ERROR("device list is null !");
        return NULL;
    }
    const char *pcValue = pcItemValue ? pcItemValue : "";
    cJSON *psList = cJSON_GetObjectItemCaseSensitive(s_psEntryList, pcListName);
    if (!cJSON_IsArray(psList)) {
        return NULL;
    }
    cJSON *psItem = NULL;
    // Stops at the first match in list order. The result stays part of the document, so the caller
    // must not delete it.
    cJSON_ArrayForEach(psItem, psList)
    {
        if (strcmp(pcStorageMemberText(psItem, pcItemName), pcValue) == 0) {
            ZLOG_ERROR(" query %s list itemName:%s itemValue:%s", pcListName, pcItemName, pcValue);
            return psItem;
        }
    }
    return NULL;
}
