// "ota.info": the upgrades under way, so that a restart reports them as failed (see ota_server.h).
// A JSON array of {"mac": "0x<hex>", "file_path": text, "status": 4}, written whole and compact.
#include <cJSON.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "coordinator/coordinator.h"
#include "file_store.h"
#include "links/link.h"
#include "ota/ota_report.h"
#include "ota/ota_server.h"
#include "links/silabs/silabs_recv.h"
#include "tool/utility.h"
#include "zlog.h"

// Keeps a small JSON journal of upgrades in progress. A starting upgrade appends an entry and a
// finished one takes its entry out; at power-on, entries left with status 4 are reported as failed
// and dropped. Each change loads the whole array, edits it in memory and writes it back, with no
// lock around these steps, so calls must not overlap.
#define OTA_INFO_MAX (64 * 1024)

// The array in the file: a new one when the file is empty or missing; NULL (logged) when the file
// is not JSON, which is then left as it is.
static cJSON *load(bool bCreate)
{
    int iSize = ZFLS_iOtaInfoGetSize();
    if (iSize <= 0) {
        return bCreate ? cJSON_CreateArray() : nullptr;
    }
    // The limit bounds the allocation below; a larger file is handled like one that is not JSON
    // and stays untouched.
    if (iSize > OTA_INFO_MAX) {
        ZLOG_WARN("[OTA] OTA FILE NOT JSON");
        return nullptr;
    }
    uint8_t *pu8Buf = (uint8_t *)calloc(1, (size_t)iSize + 1);
    if (!pu8Buf) {
        return nullptr;
    }
    int n = ZFLS_iOtaInfoRead(pu8Buf, iSize);
    cJSON *psRoot = n > 0 ? cJSON_ParseWithLength((const char *)pu8Buf, (size_t)n) : nullptr;
    free(pu8Buf);
    // Valid JSON of another type, such as an object, is refused too, because callers walk the root
    // as an array; cJSON_Delete accepts the NULL of a failed parse.
    if (!cJSON_IsArray(psRoot)) {
        ZLOG_WARN("[OTA] OTA FILE NOT JSON");
        cJSON_Delete(psRoot);
        return nullptr;
    }
    return psRoot;
}

static void save(cJSON *psRoot)
{
    // When printing fails nothing is written and the file keeps its former content.
    char *pcText = cJSON_PrintUnformatted(psRoot);
    if (pcText) {
        ZFLS_vOtaInfoWrite(pcText, (int)strlen(pcText));
        free(pcText);
    }
}

// Writes no leading zeros, so 0x00158D01 becomes "0x158d01". Removal compares the text exactly, so
// saving and removing must share this form.
static void mac_text(uint64_t u64Mac, char *pcOut, size_t size)
{
    snprintf(pcOut, size, "0x%llx", (unsigned long long)u64Mac);
}

void ZdevOta_vOtaDevSave(uint64_t u64Mac, const char *pcPath, uint8_t u8Status)
{
    cJSON *psRoot = load(true);
    if (!psRoot) {
        return;
    }
    char acMac[24];
    mac_text(u64Mac, acMac, sizeof acMac);
    cJSON *psItem = cJSON_CreateObject();
    if (psItem) {
        cJSON_AddStringToObject(psItem, "mac", acMac);
        cJSON_AddStringToObject(psItem, "file_path", pcPath ? pcPath : "");
        cJSON_AddNumberToObject(psItem, "status", u8Status);
        cJSON_AddItemToArray(psRoot, psItem);
        save(psRoot);
    }
    cJSON_Delete(psRoot);
}

void ZdevOta_vOtaDevRemove(uint64_t u64Mac)
{
    cJSON *psRoot = load(false);
    if (!psRoot) {
        return;
    }
    char acMac[24];
    mac_text(u64Mac, acMac, sizeof acMac);
    int i = 0;
    // The index advances with the walk because deletion goes by index; the loop must stop after
    // it, since the deleted item is freed.
    for (cJSON *it = psRoot->child; it; it = it->next, i++) {
        const cJSON *m = cJSON_GetObjectItemCaseSensitive(it, "mac");
        if (cJSON_IsString(m) && m->valuestring && strcmp(m->valuestring, acMac) == 0) {
            cJSON_DeleteItemFromArray(psRoot, i);
            break;
        }
    }
    save(psRoot);
    cJSON_Delete(psRoot);
}

void ZdevOta_vOtaDevPowerOn(void)
{
    cJSON *psRoot = load(false);
    if (!psRoot) {
        return;
    }
    cJSON *it = psRoot->child;
    while (it) {
        // Fetched first, because the current item may be detached and freed below.
        cJSON *next = it->next;
        const cJSON *m = cJSON_GetObjectItemCaseSensitive(it, "mac");
        const cJSON *s = cJSON_GetObjectItemCaseSensitive(it, "status");
        const cJSON *f = cJSON_GetObjectItemCaseSensitive(it, "file_path");
        // A missing or mistyped MAC becomes 0 and such a status becomes -1; an entry with status
        // -1 is kept and not reported.
        uint64_t u64Mac = cJSON_IsString(m) && m->valuestring ? UTLT_u64HexStringToU64(m->valuestring) : 0;
        int iStatus = cJSON_IsNumber(s) ? s->valueint : -1;
        log_output(ZLOG_LEVEL_INFO, "[%s]: %d >>>>%llx, %d\n", __func__, __LINE__, (unsigned long long)u64Mac, iStatus);
        if (iStatus == 4) {
            ZLOG_WARN("[OTA] ota fail! reason: program restart!\n");
            ZdevOta_vDevUpgradeStatusReport(u64Mac, ZDEVOTA_STATUS_RESTARTED);
            if (ZCDEV_psLink()->bHostProcess && cJSON_IsString(f) && f->valuestring &&
                strlen(f->valuestring) < ZFLS_PATH_SIZE) {
                char acName[ZFLS_PATH_SIZE] = {0};
                UTLT_vGetFileName(f->valuestring, acName);
                char acLink[ZFLS_PATH_SIZE * 2];
                snprintf(acLink, sizeof acLink, "%s/ota-files/%s", ZSICL_pcHostDir(), acName);
                ZLOG_INFO("[OTA] REMOVE OTA FILE! FILEPATH:%s", acLink);
                unlink(acLink);
            }
            // Comes last in the branch, since m, s and f point into this item.
            cJSON_Delete(cJSON_DetachItemViaPointer(psRoot, it));
        }
        it = next;
    }
    save(psRoot);
    cJSON_Delete(psRoot);
}

// Sources may be compiled in batches: this file's macros end here.
#undef OTA_INFO_MAX
