// Model-to-template list and "hovo.info". The file is one JSON object {"template":[{"id":
// "0x0000c803","model":["..."]}, ...]}, written whole through the file store (temporary file and
// rename), compactly. Every model stands under exactly the id last written for it.
#include "spec/spec_template.h"

#include <cJSON.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "file_store.h"
#include "tool/utility.h"
#include "zlog.h"

namespace {

// Maps device model ids to template ids through a list in memory, backed by a JSON file and a
// built-in table. Loading fills the list from the file and stamps the ids onto the devices; adding
// a template updates the file first and then the list. A lookup for a device takes the id it
// already carries, then the list, then the built-in table by numeric model key. Loading and adding
// both move a file of the wrong form aside before going on.
struct TemplateEntry {
    TemplateEntry *psNext;
    char acModel[BACNET_TEMPLATE_MODEL_SIZE];
    uint32_t u32Id;
};
TemplateEntry *s_psTemplateHead = nullptr;

// One template id with up to four model keys; slots not given in the table are zero.
struct Builtin {
    uint32_t id;
    uint32_t keys[4];
};
const Builtin k_asBuiltins[] = {
    {0xC80E, {350, 451, 1011}},      {0xC80D, {351, 450, 1015}}, {0xC806, {353, 1010}},
    {0xC803, {355, 357, 424, 1033}}, {0xC804, {356, 358, 1034}}, {0xC808, {359, 361, 1024}},
    {0xC809, {360, 362, 1025}},      {0xC807, {366, 367, 1022}},
};

const char k_acEmpty[] = "{\"template\":[]}";

// The file's text, NUL-terminated (malloc'd), or nullptr when nothing was read.
char *read_file()
{
    int size = ZFLS_iHovoInfoGetSize();
    // An unknown size falls back to 1024 bytes. The buffer is one byte larger than cap, so the
    // terminator fits even after a full read: size 100 gives cap 101 and a buffer of 102.
    int cap = size > 0 ? size + 1 : 1024;
    char *buf = (char *)calloc((size_t)cap + 1, 1);
    if (buf == nullptr) return nullptr;
    int n = ZFLS_iHovoInfoRead((uint8_t *)buf, cap);
    if (n <= 0) {
        free(buf);
        return nullptr;
    }
    buf[n < cap ? n : cap] = '\0';
    return buf;
}

// The file's text parsed; a text that does not parse is logged with the place it went wrong (read
// while the text is still there) and gives nullptr.
cJSON *parse_file(const char *pcText)
{
    const char *pcEnd = nullptr;
    cJSON *root = cJSON_ParseWithOpts(pcText, &pcEnd, 0);
    if (root == nullptr) ZLOG_WARN("%s: Error before: [%.32s]", ZFLS_FILE_HOVO, pcEnd != nullptr ? pcEnd : "");
    return root;
}

// A file that does not parse is moved aside so a later write cannot erase what it held.
void template_keep_aside(const char *pcWhy)
{
    char path[ZFLS_PATH_SIZE], bad[ZFLS_PATH_SIZE];
    if (ZFLS_iBuildPath(ZFLS_FILE_HOVO, path, sizeof path) != 0) return;
    // snprintf returns the length it needed, so a path too long for the suffix is left alone
    // instead of being renamed to a cut name.
    if (snprintf(bad, sizeof bad, "%s.bad", path) >= (int)sizeof bad) return;
    // On POSIX, rename replaces an existing target, so only the latest damaged file is kept.
    if (rename(path, bad) == 0) {
        ZLOG_WARN("%s: %s damaged (%s), kept as %s", __func__, ZFLS_FILE_HOVO, pcWhy, bad);
    }
}

void write_tree(const cJSON *psRoot)
{
    char *text = cJSON_PrintUnformatted(psRoot);
    // Without a printed text nothing is written and the file stays as it was.
    if (text == nullptr) return;
    ZFLS_vHovoInfoWrite(text, (int)strlen(text));
    free(text);
}

// Base 16 accepts the text with or without 0x, so "0x0000c803" gives 0xC803. A missing, non-text
// or non-hex id gives 0.
uint32_t id_of(const cJSON *psId)
{
    if (!cJSON_IsString(psId) || psId->valuestring == nullptr) return 0;
    return (uint32_t)strtoul(psId->valuestring, nullptr, 16);
}

// Stops at a shared NUL or at the size limit, so a full, unterminated acModel can be compared.
// Longer ids that agree up to the limit count as one model.
bool model_same(const char *a, const char *b) { return strncmp(a, b, BACNET_TEMPLATE_MODEL_SIZE) == 0; }

}  // namespace

uint32_t BACNET_u32BuiltinTpid(uint32_t u32ModelKey)
{
    for (const Builtin &b : k_asBuiltins) {
        for (uint32_t k : b.keys) {
            // Zero is skipped so that a model key of 0 does not match an unused slot. Key 1010
            // finds the entry {353, 1010, 0, 0} and returns 0xC806.
            if (k != 0 && k == u32ModelKey) return b.id;
        }
    }
    return 0;
}

// Changes memory only and keeps one entry per model, the last id given winning. A model that
// stands under two ids in the file thus ends up with the later one.
int BACNET_iHovoTemplateListAdd(uint32_t u32TemplateId, const char *pcModelId)
{
    if (pcModelId == nullptr) return -1;
    TemplateEntry **pp = &s_psTemplateHead;
    for (; *pp != nullptr; pp = &(*pp)->psNext) {
        if (model_same((*pp)->acModel, pcModelId)) {
            (*pp)->u32Id = u32TemplateId;
            return 0;
        }
    }
    TemplateEntry *e = (TemplateEntry *)calloc(1, sizeof(TemplateEntry));
    if (e == nullptr) return -1;
    // Compared over 32 characters: not terminated when full.
    memcpy(e->acModel, pcModelId, strnlen(pcModelId, BACNET_TEMPLATE_MODEL_SIZE));
    e->u32Id = u32TemplateId;
    *pp = e;
    return 0;
}

// The id pointer may be null when only the presence of the model matters; on -1 it is not written.
int BACNET_iHovoTemplateGetId(const char *pcModelId, uint32_t *pu32TemplateId)
{
    if (pcModelId == nullptr) return -1;
    for (TemplateEntry *e = s_psTemplateHead; e != nullptr; e = e->psNext) {
        if (model_same(e->acModel, pcModelId)) {
            if (pu32TemplateId != nullptr) *pu32TemplateId = e->u32Id;
            return 0;
        }
    }
    return -1;
}

void BACNET_vHovoTemplateListClear(void)
{
    while (s_psTemplateHead != nullptr) {
        TemplateEntry *e = s_psTemplateHead;
        s_psTemplateHead = e->psNext;
        free(e);
    }
}

void BACNET_vHovoTemplateDevUpdata(ZDEV_tsDevListItem *psHead)
{
    for (ZDEV_tsDevListItem *p = psHead; p != nullptr; p = p->next) {
        ZDEV_tsDevObject *o = p->psDevObject;
        if (o == nullptr || o->u32ModelKey < BACNET_TEMPLATE_MODEL_KEY_MIN) continue;
        // The device's field may be filled to its last byte, so it is copied into a buffer one
        // larger and terminated before the lookup.
        char model[ZDEV_MODEL_ID_SIZE + 1];
        memcpy(model, o->au8ModelId, ZDEV_MODEL_ID_SIZE);
        model[ZDEV_MODEL_ID_SIZE] = '\0';
        uint32_t id = 0;
        // A listed id replaces whatever the device carried; without a listing its id is kept.
        if (BACNET_iHovoTemplateGetId(model, &id) == 0) o->u32Tpid = id;
    }
}

// Merges the file into the list without emptying it first. Devices are updated on both ways out,
// so ids already in the list apply even without a readable file.
void BACNET_vHovoTemplateLoad(ZDEV_tsDevListItem *psHead)
{
    ZLOG_INFO("BACNET_vHovoTemplateFlashRecord");
    char *text = read_file();
    if (text == nullptr) {
        // A missing file reads as an empty list; it is created by the first template written, so a
        // first start leaves only the registry's own files.
        ZLOG_INFO("hovo template zero");
        BACNET_vHovoTemplateDevUpdata(psHead);
        return;
    }
    cJSON *root = parse_file(text);
    if (root == nullptr) {
        template_keep_aside("not JSON");
    } else {
        const cJSON *arr = cJSON_GetObjectItemCaseSensitive(root, "template");
        if (!cJSON_IsArray(arr)) {
            ZLOG_WARN("can not get json item");
            template_keep_aside("no template array");
        } else {
            ZLOG_INFO("template %d", cJSON_GetArraySize(arr));
            int t = 0;
            const cJSON *entry = nullptr;
            cJSON_ArrayForEach(entry, arr)
            {
                uint32_t id = id_of(cJSON_GetObjectItemCaseSensitive(entry, "id"));
                const cJSON *models = cJSON_GetObjectItemCaseSensitive(entry, "model");
                // An entry whose model is not an array counts as empty and is passed over, while
                // the entries after it are still read.
                int cnt = cJSON_IsArray(models) ? cJSON_GetArraySize(models) : 0;
                ZLOG_DEBUG("modelCnt %d", cnt);
                const cJSON *m = nullptr;
                int i = 0;
                if (cnt > 0) {
                    cJSON_ArrayForEach(m, models)
                    {
                        if (!cJSON_IsString(m) || m->valuestring == nullptr) continue;
                        ZLOG_DEBUG("template%d, modelCnt%d,id: 0x%08x, moedl:%s", t, i++, id, m->valuestring);
                        BACNET_iHovoTemplateListAdd(id, m->valuestring);
                    }
                }
                t++;
            }
        }
        cJSON_Delete(root);
    }
    free(text);
    BACNET_vHovoTemplateDevUpdata(psHead);
}

int BACNET_iHovoTemplateAdd(uint32_t u32TemplateId, const char *pcModelId)
{
    if (pcModelId == nullptr || pcModelId[0] == '\0') return -1;
    uint32_t old = 0;
    bool listed = BACNET_iHovoTemplateGetId(pcModelId, &old) == 0;
    // An unchanged pair returns early and spares the file a rewrite.
    if (listed && old == u32TemplateId) return 0;
    if (!listed) old = 0;
    char *text = read_file();
    if (text == nullptr) ZLOG_INFO("hovo template zero, creat file");
    cJSON *root = text != nullptr ? parse_file(text) : cJSON_Parse(k_acEmpty);
    // cJSON copies strings while parsing, so the text can go before the tree is edited.
    free(text);
    if (root == nullptr || !cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(root, "template"))) {
        // The damaged file is kept aside, and the list starts a new file.
        if (root != nullptr) ZLOG_WARN("can not get json item");
        template_keep_aside(root == nullptr ? "not JSON" : "no template array");
        cJSON_Delete(root);
        root = cJSON_Parse(k_acEmpty);
        if (root == nullptr) return 0;
    }
    cJSON *arr = cJSON_GetObjectItemCaseSensitive(root, "template");
    bool found = false;
    cJSON *entry = nullptr;
    cJSON_ArrayForEach(entry, arr)
    {
        uint32_t id = id_of(cJSON_GetObjectItemCaseSensitive(entry, "id"));
        cJSON *models = cJSON_GetObjectItemCaseSensitive(entry, "model");
        // A model moving from 0xC803 to 0xC804 is appended to the entry of 0xC804 and removed from
        // that of 0xC803 in this same pass, in whichever order they stand.
        if (id == u32TemplateId) {
            if (!cJSON_IsArray(models)) {
                // A model member of another type is replaced by an empty array, so the name can be
                // appended.
                cJSON_DeleteItemFromObjectCaseSensitive(entry, "model");
                models = cJSON_AddArrayToObject(entry, "model");
            }
            if (models != nullptr) cJSON_AddItemToArray(models, cJSON_CreateString(pcModelId));
            found = true;
        } else if (id == old && cJSON_IsArray(models) && cJSON_GetArraySize(models) > 0) {
            // Runs backwards because deleting an item shifts the later ones down; the indexes
            // still to be visited stay right.
            for (int i = cJSON_GetArraySize(models) - 1; i >= 0; i--) {
                const cJSON *m = cJSON_GetArrayItem(models, i);
                if (cJSON_IsString(m) && strcmp(m->valuestring, pcModelId) == 0) cJSON_DeleteItemFromArray(models, i);
            }
        }
    }
    // No entry carried the id yet, so one is appended, its id printed in the form id_of() reads
    // back, such as 0x0000c803.
    if (!found) {
        cJSON *e = cJSON_CreateObject();
        char idText[16];
        snprintf(idText, sizeof idText, "0x%08x", u32TemplateId);
        if (e != nullptr) {
            cJSON_AddStringToObject(e, "id", idText);
            cJSON *models = cJSON_AddArrayToObject(e, "model");
            if (models != nullptr) cJSON_AddItemToArray(models, cJSON_CreateString(pcModelId));
            cJSON_AddItemToArray(arr, e);
        }
    }
    write_tree(root);
    cJSON_Delete(root);
    // Only the list is updated here; ids already stamped on devices are not rewritten by this
    // call.
    BACNET_iHovoTemplateListAdd(u32TemplateId, pcModelId);
    return 0;
}

// Returns 0 for a null or unknown did, and also when no source knows the model.
uint32_t BACNET_u32GetdevTpid(const char *pcDid)
{
    ZDEV_tsDevObject *o = pcDid != nullptr ? ZDEV_psDeviceFindByDid(pcDid) : nullptr;
    if (o == nullptr) return 0;
    if (o->u32Tpid != 0) {
        ZLOG_DEBUG("0x%04x", o->u32Tpid);
        return o->u32Tpid;
    }
    // A device that joined after the list was applied takes its model's listed id now.
    if (o->u32ModelKey >= BACNET_TEMPLATE_MODEL_KEY_MIN) {
        char model[ZDEV_MODEL_ID_SIZE + 1];
        memcpy(model, o->au8ModelId, ZDEV_MODEL_ID_SIZE);
        model[ZDEV_MODEL_ID_SIZE] = '\0';
        uint32_t id = 0;
        // A listed id of 0 counts as none, so the built-in table still gets its turn.
        if (BACNET_iHovoTemplateGetId(model, &id) == 0 && id != 0) {
            o->u32Tpid = id;
            return id;
        }
    }
    // The built-in id is returned but not stored on the device, so a template listed later can
    // still take its place at the next lookup.
    return BACNET_u32BuiltinTpid(o->u32ModelKey);
}
