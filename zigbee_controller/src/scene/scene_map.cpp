// Scene map and its file. The file is written through the file store (temporary file and rename),
// so a crash leaves the old or the new map, never a mix.
#include "scene/scene_map.h"

#include <cJSON.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "file_store.h"
#include "protocol/bacnet/bacnet_action.h"
#include "zlog.h"

namespace {

// The index is the scene id and the text its snapshot id; an empty string marks a free entry.
// Lookups cover 1 to ZCLSCENE_LAST, and each assignment or removal is followed at once by a save
// of the whole table.
char s_aacMap[ZCLSCENE_MAP_ENTRIES][ZCLSCENE_ID_SIZE];
const int k_iMapFileMax = 16 * 1024 * 1024;

bool map_path(char *pcOut, size_t size) { return ZFLS_iBuildPath(ZCLSCENE_FILE, pcOut, size) == 0; }

void map_save()
{
    cJSON *root = cJSON_CreateObject();
    cJSON *arr = root != nullptr ? cJSON_AddArrayToObject(root, "map") : nullptr;
    if (arr == nullptr) {
        cJSON_Delete(root);
        return;
    }
    // Free entries are written too, as empty strings, because loading takes the scene id from the
    // position in the array.
    for (const auto &e : s_aacMap) cJSON_AddItemToArray(arr, cJSON_CreateString(e));
    char *text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    char path[ZFLS_PATH_SIZE];
    if (text == nullptr || !map_path(path, sizeof path)) {
        free(text);
        return;
    }
    // A failed write is only logged: the change stays in memory and reaches the file with the next
    // successful save.
    if (ZFLS_iWrite(path, (const uint8_t *)text, (int)strlen(text)) <= 0) {
        ZLOG_WARN("[%s]: %d open file fail\n", __func__, __LINE__);
    } else {
        ZLOG_DEBUG("[%s]: %d save scene %s\n", __func__, __LINE__, text);
    }
    free(text);
}

// Moves an unusable file out of the way, so the next save does not overwrite its content.
void keep_aside(const char *pcPath)
{
    char bad[ZFLS_PATH_SIZE + 8];
    snprintf(bad, sizeof bad, "%s.bad", pcPath);
    if (rename(pcPath, bad) == 0) ZLOG_WARN("[%s]: %d scene map damaged, kept as %s\n", __func__, __LINE__, bad);
}

uint16_t map_hook(const char *pcSnapshotId, int bCreate) { return mappingId_Scene(pcSnapshotId, bCreate ? 1 : 0); }

}  // namespace

uint16_t mappingId_Scene(const char *pcSnapshotId, uint8_t bAllowNew)
{
    // An id that does not fit is refused rather than cut, since a cut copy would never match the
    // full id again.
    if (pcSnapshotId == nullptr || pcSnapshotId[0] == '\0' || strlen(pcSnapshotId) >= ZCLSCENE_ID_SIZE) {
        ZLOG_WARN("[%s]: %d snapshot id error\n", __func__, __LINE__);
        return ZCLSCENE_NONE;
    }
    int freeId = -1;
    for (int i = 1; i <= ZCLSCENE_LAST; i++) {
        if (strcmp(s_aacMap[i], pcSnapshotId) == 0) return (uint16_t)i;
        // Remembers the first free entry but keeps searching, because the id may be stored further
        // on: with entry 20 free and the id in entry 25, the answer is 25. Entries below
        // ZCLSCENE_FIRST_NEW can be found but are never assigned here.
        if (bAllowNew && freeId < 0 && i >= ZCLSCENE_FIRST_NEW && s_aacMap[i][0] == '\0') freeId = i;
    }
    if (freeId < 0) {
        if (bAllowNew) ZLOG_WARN("[%s]: %d no available scene\n", __func__, __LINE__);
        return ZCLSCENE_NONE;
    }
    snprintf(s_aacMap[freeId], ZCLSCENE_ID_SIZE, "%s", pcSnapshotId);
    map_save();
    return (uint16_t)freeId;
}

int removeId_Scene(const char *pcSnapshotId)
{
    if (pcSnapshotId == nullptr || pcSnapshotId[0] == '\0') return 0;
    for (int i = 1; i <= ZCLSCENE_LAST; i++) {
        if (strcmp(s_aacMap[i], pcSnapshotId) == 0) {
            // Clearing the first byte frees the entry, and its scene number can be given to
            // another snapshot from then on.
            s_aacMap[i][0] = '\0';
            map_save();
            return 1;
        }
    }
    return 0;
}

const char *ZclScene_pcMapEntry(uint16_t u16SceneId)
{
    return u16SceneId < ZCLSCENE_MAP_ENTRIES ? s_aacMap[u16SceneId] : "";
}

void ZclScene_vMapClear(void) { memset(s_aacMap, 0, sizeof s_aacMap); }

void ZclScene_vMapLoad(void)
{
    // Cleared first, so every early return below leaves an empty map and not remains of an earlier
    // one.
    ZclScene_vMapClear();
    char path[ZFLS_PATH_SIZE];
    if (!map_path(path, sizeof path)) return;
    ZLOG_INFO("[%s]: %d load scene %s\n", __func__, __LINE__, path);
    int size = ZFLS_iGetFileSize(path);
    if (size <= 0) {
        ZLOG_INFO("[%s]: %d scene map open fail\n\n", __func__, __LINE__);
        return;
    }
    if (size > k_iMapFileMax) size = k_iMapFileMax;
    char *text = (char *)calloc((size_t)size + 1, 1);
    if (text == nullptr) return;
    int n = ZFLS_iReadAll(path, (uint8_t *)text, size);
    // A failed read or parse leaves root null, for which cJSON finds no array; this ends in the
    // same branch as a file without "map".
    cJSON *root = n > 0 ? cJSON_ParseWithLength(text, (size_t)n) : nullptr;
    free(text);
    const cJSON *arr = cJSON_GetObjectItemCaseSensitive(root, "map");
    if (!cJSON_IsArray(arr)) {
        keep_aside(path);
        cJSON_Delete(root);
        return;
    }
    int i = 0;
    const cJSON *e = nullptr;
    cJSON_ArrayForEach(e, arr)
    {
        // Stops at the first entry that is not a string: those before it are kept, the rest stay
        // free. The index still advances past an over-long id, so later entries keep their scene
        // numbers.
        if (i >= ZCLSCENE_MAP_ENTRIES || !cJSON_IsString(e)) break;
        // Over-long ids are not a snapshot this gateway assigned: the entry stays free.
        if (strlen(e->valuestring) < ZCLSCENE_ID_SIZE) snprintf(s_aacMap[i], ZCLSCENE_ID_SIZE, "%s", e->valuestring);
        i++;
    }
    cJSON_Delete(root);
}

void ZclScene_vInit(void)
{
    // Loaded before the hooks are set, so a request through them does not meet an empty table and
    // assign numbers already in use. The hooks are changed on a copy, which preserves the other
    // modules' entries.
    ZclScene_vMapLoad();
    BACNET_tsActionHooks sHooks = *BACNET_psGetActionHooks();
    sHooks.pfnSceneMap = map_hook;
    sHooks.pfnSceneUnmap = removeId_Scene;
    BACNET_vSetActionHooks(&sHooks);
}
