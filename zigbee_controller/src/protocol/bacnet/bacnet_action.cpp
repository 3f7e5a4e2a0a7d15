// "action" commands (see bacnet_action.h).
#include "protocol/bacnet/bacnet_action.h"

#include <stdlib.h>
#include <string.h>

#include "protocol/bacnet/bacnet_match.h"
#include "protocol/bacnet/bacnet_report.h"
#include "protocol/bacnet/zapi.h"
#include "tool/byte_buffer.h"
#include "zcl/zcl.h"
#include "zlog.h"

// Matches a JSON command's object and method against a table and runs the operation found there,
// which calls registered hooks, queues Zigbee cluster commands, or both. Scene add and remove
// resolve the device and the numeric scene id, split the resource list by endpoint and give a hook
// one record per endpoint; add also encodes the values as extension fields. Scene recall and the
// group commands build their cluster command here. The hook table is the only state kept between
// commands and starts empty, so it has to be filled before the operations that depend on it have
// any effect.
ZDEV_tsDevListItem *BACNET_psDeviceFindByCommandDid(const char *pcDid);

static BACNET_tsActionHooks s_sActionHooks;

// Copies the table by value, so the caller's struct need not outlive the call. The whole table is
// replaced: passing one with a single slot filled drops the hooks set before.
void BACNET_vSetActionHooks(const BACNET_tsActionHooks *psHooks)
{
    if (psHooks == nullptr) {
        memset(&s_sActionHooks, 0, sizeof s_sActionHooks);
    } else {
        s_sActionHooks = *psHooks;
    }
}

// Hands out the live table, not a snapshot, so what the pointer shows changes with the next
// BACNET_vSetActionHooks call.
const BACNET_tsActionHooks *BACNET_psGetActionHooks(void)
{
    return &s_sActionHooks;
}

void BACNET_vGroupIgnore(const char *pcDid, const char *pcResName)
{
    // Null texts are accepted because the write handler calls this for an entry before it has
    // checked that the entry has a resource name.
    if (s_sActionHooks.pfnGroupIgnore != nullptr && pcDid != nullptr && pcResName != nullptr) {
        s_sActionHooks.pfnGroupIgnore(pcDid, pcResName);
    }
}

// ---------------------------------------------------------------- scene extension fields

static bool put_field(ZBUF_tsWriter &w, uint16_t u16Cluster, const uint8_t *pu8Data, uint8_t len)
{
    // Three bytes go with the data: two for the cluster and one for the length. In a 255-byte
    // buffer, fifteen 13-byte colour entries take 15 * 16 = 240 bytes, and a sixteenth needs 16
    // where 15 are left. Testing before the first write keeps a half-written field out of the set.
    if ((size_t)len + 3 > w.cap - w.len) {
        ZLOG_WARN("scene entry of cluster 0x%04x does not fit the extension fields: skipped", u16Cluster);
        return false;
    }
    w.le16(u16Cluster);
    w.u8(len);
    w.bytes(pu8Data, len);
    return true;
}

// Goes over the entries once per cluster in the order table, so fields come out by cluster and,
// within a cluster, in input order. A level entry followed by an on/off entry is written on/off
// first. A field that does not fit does not end the loop, since a shorter one may still fit.
size_t BACNET_uSceneExtensionBuild(const BACNET_tsSceneEntry *psEntries, size_t count, uint8_t *pu8Out, size_t size)
{
    if (psEntries == nullptr || pu8Out == nullptr) return 0;
    ZBUF_tsWriter w(pu8Out, size);
    static const uint16_t order[] = {0x0006, 0x0008, 0x0300, 0x000D, 0x0013};
    for (uint16_t cluster : order) {
        for (size_t i = 0; i < count; i++) {
            const BACNET_tsSceneEntry &e = psEntries[i];
            if (e.u16Cluster != cluster) continue;
            // Cleared for each entry, so the colour bytes that are not set below, 4 to 10, go out
            // as zero.
            uint8_t data[13] = {0};
            uint8_t len = 0;
            if (cluster == 0x0006 || cluster == 0x0013) {
                data[0] = (uint8_t)e.u64Value;
                len = 1;
            } else if (cluster == 0x0008) {
                // Scales a percentage to 0..255. Multiplying first matters in integer arithmetic:
                // 50 gives 12750 / 100 = 127, while 50 / 100 would already be 0.
                data[0] = (uint8_t)(e.u64Value * 255 / 100);
                len = 1;
            } else if (cluster == 0x0300) {
                uint16_t x = 0x1234, y = 0, ct = (uint16_t)e.u64Value;
                // Property 6 puts its value in the last two bytes and uses fixed x and y. For
                // other properties the value packs x above y: 0x56789ABC gives x = 0x5678 and y =
                // 0x9ABC, and the last two bytes become 0xFFFF.
                if (e.u16PropertyId != 6) {
                    x = (uint16_t)(e.u64Value >> 16);
                    y = (uint16_t)e.u64Value;
                    ct = 0xFFFF;
                }
                // Low byte first, the order Zigbee uses for integers: x = 0x5678 is stored as
                // 0x78, 0x56.
                data[0] = (uint8_t)x, data[1] = (uint8_t)(x >> 8), data[2] = (uint8_t)y, data[3] = (uint8_t)(y >> 8);
                data[11] = (uint8_t)ct, data[12] = (uint8_t)(ct >> 8);
                len = 13;
            } else {
                float f = (float)e.u64Value;
                memcpy(data, &f, 4);
                len = 4;
            }
            put_field(w, cluster, data, len);
        }
    }
    // A separate pass, because the loop above visits each entry once per row of the order table
    // and would repeat the warning for the same entry.
    for (size_t i = 0; i < count; i++) {
        uint16_t c = psEntries[i].u16Cluster;
        if (c != 0x0006 && c != 0x0008 && c != 0x0300 && c != 0x000D && c != 0x0013) {
            ZLOG_WARN("unsupport clusters 0x%04x", c);
        }
    }
    return w.len;
}

// ---------------------------------------------------------------- helpers

// Endpoint and cluster of a resource of the device, through its handler's describe rows.
static bool endpoint_of(const ZDEV_tsDevListItem *psDev, const char *pcRes, uint16_t *pu16Pid, uint8_t *pu8Ep,
                        uint16_t *pu16Cluster)
{
    const ZDEV_tsDevObject *o = psDev->psDevObject;
    // The id depends on the model as well as on the resource text, and 0 means there is none. The
    // caller's property id is written even if no row is found below; endpoint and cluster are
    // written only on success.
    uint16_t pid = getPropertyID_Bacnet(pcRes, o->u32ModelKey);
    if (pid == 0) return false;
    *pu16Pid = pid;
    const ZSDEV_tsSubDevDefine *def = ZSDEV_psSubDevDefineFind(o->u16DeviceID);
    const ZDEV_tsDevHandler *h = def ? def->psDevHandler : nullptr;
    // A missing definition, handler or count function gives zero rows, so the search ends in the
    // warning instead of a null access.
    int rows = (h && h->iDescribeCount) ? h->iDescribeCount() : 0;
    for (int i = 0; h && h->psDevAttributeDescribe && i < rows; i++) {
        const ZDEV_tsDevAttributeDescribe &r = h->psDevAttributeDescribe[i];
        // The first row with this property and a matching model wins, so the order of the rows
        // decides when several would match.
        if (r.u16DevPropertyId == pid && h->bModelKeyMatch && h->bModelKeyMatch(r.u32ModelKey, o->u32ModelKey)) {
            *pu8Ep = r.u8EndPoint;
            *pu16Cluster = r.u16Cluster;
            return true;
        }
    }
    ZLOG_WARN("endpoint and cluster not found");
    return false;
}

// The text belongs to the JSON tree and is valid only as long as the tree is. A null object, a
// missing key and a value of another type all give null, so callers may pass a params that is
// absent.
static const char *action_text_of(const cJSON *ps, const char *pcName)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(ps, pcName);
    return cJSON_IsString(v) ? v->valuestring : nullptr;
}

// A missing, non-numeric, zero or negative time gives 0. Fractions are cut off: 2.9 becomes 2.
static uint16_t trans_time(const cJSON *psParams)
{
    const cJSON *t = cJSON_GetObjectItemCaseSensitive(psParams, "transTime");
    return (cJSON_IsNumber(t) && t->valuedouble > 0) ? (uint16_t)t->valuedouble : 0;
}

// Sends the command back as its own answer. The message is const, so a deep copy is altered;
// fields such as seq return to the sender as they came.
static void answer_action(const cJSON *psMsg)
{
    cJSON *copy = cJSON_Duplicate(psMsg, 1);
    if (copy == nullptr) return;
    cJSON_ReplaceItemInObjectCaseSensitive(copy, "cmd", cJSON_CreateString("actionResp"));
    cJSON *params = cJSON_GetObjectItemCaseSensitive(copy, "params");
    if (cJSON_IsObject(params)) {
        // cJSON adds a key without looking for an existing one, so an errorCode already in the
        // command is removed first to avoid having two.
        cJSON_DeleteItemFromObjectCaseSensitive(params, "errorCode");
        cJSON_AddNumberToObject(params, "errorCode", 0);
    }
    char *text = cJSON_PrintUnformatted(copy);
    cJSON_Delete(copy);
    if (text == nullptr) return;
    ZLOG_INFO("resp %s", text);
    BACNET_iMqttPublish(BACNET_MSG_KIND_ACTION_RSP, text, (int)strlen(text));
    cJSON_free(text);
}

// The entries of a resList grouped by endpoint in order of first appearance.
typedef struct {
    uint8_t u8EndPoint;
    BACNET_tsSceneEntry asEntries[BACNET_SCENE_ENTRIES_MAX];
    size_t count;
    cJSON *psCommand;  // copy of the command holding only this endpoint's resList entries
} tsEndpointGroup;

// The caller's array needs BACNET_SCENE_ENDPOINTS_MAX elements; the result is the number in use.
// Resources on endpoints 1, 2 and 1 give two groups, the first holding entries one and three. The
// caller must release the command copies with free_groups.
static size_t group_by_endpoint(const cJSON *psMsg, const ZDEV_tsDevListItem *psDev, tsEndpointGroup *psGroups)
{
    const cJSON *params = cJSON_GetObjectItemCaseSensitive(psMsg, "params");
    const cJSON *list = cJSON_GetObjectItemCaseSensitive(params, "resList");
    size_t groups = 0, seen = 0;
    const cJSON *entry = nullptr;
    cJSON_ArrayForEach(entry, list)
    {
        // Counts the entries looked at, including those skipped below. This also bounds asEntries:
        // even if all 20 land in one group, its 20 slots are enough.
        if (seen++ >= BACNET_SCENE_ENTRIES_MAX) {
            ZLOG_WARN("scene entries after the %dth ignored", BACNET_SCENE_ENTRIES_MAX);
            break;
        }
        const char *res = action_text_of(entry, "res_name");
        BACNET_tsSceneEntry e = {};
        if (res == nullptr || !endpoint_of(psDev, res, &e.u16PropertyId, &e.u8EndPoint, &e.u16Cluster)) continue;
        const char *val = action_text_of(entry, "value");
        const cJSON *num = cJSON_GetObjectItemCaseSensitive(entry, "value");
        if (val != nullptr) {
            // The base is given explicitly, so a leading zero does not mean octal: "0x1F" gives 31
            // and "010" gives 10.
            e.u64Value = (val[0] == '0' && (val[1] == 'x' || val[1] == 'X')) ? strtoull(val + 2, nullptr, 16)
                                                                               : strtoull(val, nullptr, 10);
        } else if (cJSON_IsNumber(num) && num->valuedouble > 0) {
            e.u64Value = (uint64_t)num->valuedouble;
        }
        size_t g = 0;
        while (g < groups && psGroups[g].u8EndPoint != e.u8EndPoint) g++;
        if (g == groups) {
            // Only an entry that would open an eleventh group is dropped. Later entries for an
            // endpoint that already has a group are still taken, hence continue and not break.
            if (groups >= BACNET_SCENE_ENDPOINTS_MAX) {
                ZLOG_WARN("scene endpoint %d beyond the %dth ignored", e.u8EndPoint, BACNET_SCENE_ENDPOINTS_MAX);
                continue;
            }
            psGroups[g].u8EndPoint = e.u8EndPoint;
            psGroups[g].count = 0;
            // The copy keeps the command's other fields, while its resList is emptied and refilled
            // with this endpoint's entries. If the copy fails, psCommand is null and the lookups
            // on it below give null, so the values are still collected.
            psGroups[g].psCommand = cJSON_Duplicate(psMsg, 1);
            cJSON *p = cJSON_GetObjectItemCaseSensitive(psGroups[g].psCommand, "params");
            if (p != nullptr) cJSON_ReplaceItemInObjectCaseSensitive(p, "resList", cJSON_CreateArray());
            groups++;
        }
        psGroups[g].asEntries[psGroups[g].count++] = e;
        cJSON *p = cJSON_GetObjectItemCaseSensitive(psGroups[g].psCommand, "params");
        cJSON *l = cJSON_GetObjectItemCaseSensitive(p, "resList");
        if (l != nullptr) cJSON_AddItemToArray(l, cJSON_Duplicate(entry, 1));
    }
    return groups;
}

// Frees only the command copies the groups own; the array itself remains the caller's to free.
static void free_groups(tsEndpointGroup *psGroups, size_t n)
{
    for (size_t i = 0; i < n; i++) cJSON_Delete(psGroups[i].psCommand);
}

// ---------------------------------------------------------------- operations

static void scene_add(const cJSON *psMsg, const cJSON *psParams, int)
{
    // A device returned here has a non-null psDevObject, which is why it is used below without a
    // test.
    ZDEV_tsDevListItem *dev = BACNET_psDeviceFindByCommandDid(action_text_of(psParams, "did"));
    if (dev == nullptr) {
        ZLOG_WARN("did %s not found", action_text_of(psParams, "did") ? action_text_of(psParams, "did") : "");
        return;
    }
    const char *snapshot = action_text_of(psParams, "snapshotID");
    // The 1 allows the hook to create a mapping for a new snapshot; recall and remove pass 0. The
    // comparison with BACNET_SCENE_NONE has to come before the id is narrowed to 8 bits, where
    // 0xFFFF would turn into 0xFF.
    uint16_t scene = (s_sActionHooks.pfnSceneMap && snapshot) ? s_sActionHooks.pfnSceneMap(snapshot, 1) : BACNET_SCENE_NONE;
    if (scene == BACNET_SCENE_NONE) return;
    tsEndpointGroup *groups = (tsEndpointGroup *)calloc(BACNET_SCENE_ENDPOINTS_MAX, sizeof *groups);
    if (groups == nullptr) return;
    size_t n = group_by_endpoint(psMsg, dev, groups);
    for (size_t g = 0; g < n; g++) {
        uint8_t ext[BACNET_SCENE_EXT_SIZE];
        size_t len = BACNET_uSceneExtensionBuild(groups[g].asEntries, groups[g].count, ext, sizeof ext);
        if (s_sActionHooks.pfnSceneAddRecord != nullptr) {
            // The command copy and ext are gone once this function returns, so the hook must copy
            // whatever it wants to keep.
            s_sActionHooks.pfnSceneAddRecord(dev->psDevObject->u16ShortId, groups[g].u8EndPoint, (uint8_t)scene,
                                       trans_time(psParams), groups[g].psCommand, ext, len);
        }
    }
    free_groups(groups, n);
    free(groups);
}

static void scene_recall(const cJSON *psMsg, const cJSON *psParams, int)
{
    ZLOG_INFO("write recall scene");
    const char *snapshot = action_text_of(psParams, "snapshotID");
    uint16_t scene = (s_sActionHooks.pfnSceneMap && snapshot) ? s_sActionHooks.pfnSceneMap(snapshot, 0) : BACNET_SCENE_NONE;
    if (scene == BACNET_SCENE_NONE) {
        ZLOG_WARN("snapshot id error");
        return;
    }
    uint16_t t = trans_time(psParams);
    if (s_sActionHooks.pfnSceneExecRecord != nullptr) {
        s_sActionHooks.pfnSceneExecRecord(snapshot, (uint8_t)scene, t,
                                    cJSON_GetObjectItemCaseSensitive(psParams, "actionList"));
    }
    ZCL_tsZclHeader h = {};
    // Group addressing reaches the members with one command, so recall needs no did and looks up
    // no device.
    h.sAddress.u32Mode = ZCL_ADDR_MODE_GROUP;
    h.sAddress.u64Value = BACNET_SCENE_GROUP;
    h.u8SrcEndpoint = 1;
    h.u8DstEndpoint = 0xFF;
    h.u16ClusterId = ZCL_CLUSTER_SCENES;
    ZCL_tuClusterPayload p;
    memset(&p, 0, sizeof p);
    p.sScene.u32CmdId = 5;  // Recall Scene
    p.sScene.u16GroupId = BACNET_SCENE_GROUP;
    p.sScene.u8SceneId = (uint8_t)scene;
    p.sScene.u16TransitionTime = t;
    ZCL_iInsertSendClusterCmd(&h, &p);
    // Answers right after the command has been handed over. The errorCode 0 therefore means
    // accepted, not that the devices have reached the scene.
    answer_action(psMsg);
}

static void scene_remove(const cJSON *psMsg, const cJSON *psParams, int)
{
    ZDEV_tsDevListItem *dev = BACNET_psDeviceFindByCommandDid(action_text_of(psParams, "did"));
    if (dev == nullptr) {
        ZLOG_WARN("did %s not found", action_text_of(psParams, "did") ? action_text_of(psParams, "did") : "");
        return;
    }
    const char *snapshot = action_text_of(psParams, "snapshotID");
    uint16_t scene = (s_sActionHooks.pfnSceneMap && snapshot) ? s_sActionHooks.pfnSceneMap(snapshot, 0) : BACNET_SCENE_NONE;
    if (scene == BACNET_SCENE_NONE) return;
    tsEndpointGroup *groups = (tsEndpointGroup *)calloc(BACNET_SCENE_ENDPOINTS_MAX, sizeof *groups);
    if (groups == nullptr) return;
    // Used here for the endpoints and the per-endpoint commands; the parsed values play no part in
    // a removal.
    size_t n = group_by_endpoint(psMsg, dev, groups);
    for (size_t g = 0; g < n; g++) {
        if (s_sActionHooks.pfnSceneRemoveRecord != nullptr) {
            s_sActionHooks.pfnSceneRemoveRecord(dev->psDevObject->u16ShortId, groups[g].u8EndPoint, (uint8_t)scene,
                                          groups[g].psCommand);
        }
    }
    free_groups(groups, n);
    free(groups);
}

static void scene_delete(const cJSON *psMsg, const cJSON *psParams, int)
{
    ZLOG_INFO("write delete scene");
    const char *snapshot = action_text_of(psParams, "snapshotID");
    // Only a return of 1 is answered. A missing id, an empty hook slot or another return value
    // just logs the warning.
    if (snapshot != nullptr && s_sActionHooks.pfnSceneUnmap != nullptr && s_sActionHooks.pfnSceneUnmap(snapshot) == 1) {
        answer_action(psMsg);
    } else {
        ZLOG_WARN("snapshot id not found");
    }
}

// Common body of group add, view and remove. iMethod indexes the commands table without a check,
// so it must be 0, 1 or 2; remove passes 2 and sends command 3.
static void group_cmd(int iMethod, const cJSON *psParams, int iSeq)
{
    ZDEV_tsDevListItem *dev = BACNET_psDeviceFindByCommandDid(action_text_of(psParams, "did"));
    if (dev == nullptr) {
        ZLOG_WARN("did %s not found", action_text_of(psParams, "did") ? action_text_of(psParams, "did") : "");
        return;
    }
    const cJSON *gid = cJSON_GetObjectItemCaseSensitive(psParams, "groupid");
    if (!cJSON_IsNumber(gid)) {
        ZLOG_WARN("groupid not found");
        return;
    }
    uint16_t group = (uint16_t)gid->valueint;
    uint8_t eps[BACNET_SCENE_ENDPOINTS_MAX];
    size_t n = 0;
    const cJSON *entry = nullptr;
    cJSON_ArrayForEach(entry, cJSON_GetObjectItemCaseSensitive(psParams, "resList"))
    {
        const char *res = action_text_of(entry, "res_name");
        if (res == nullptr) continue;
        uint16_t pid = 0, cluster = 0;
        uint8_t ep = 0;
        // These two resources take endpoint 1 directly instead of searching the describe rows, but
        // the model must still have a property id for them.
        if (strcmp(res, "14.46.85") == 0 || strcmp(res, "14.5.85") == 0) {
            if (getPropertyID_Bacnet(res, dev->psDevObject->u32ModelKey) == 0) continue;
            ep = 1;
        } else if (!endpoint_of(dev, res, &pid, &ep, &cluster)) {
            continue;
        }
        // Records are made per resource, commands per endpoint: two resources on endpoint 1 give
        // two record calls and one command. The records are complete before the first command is
        // queued.
        if (s_sActionHooks.pfnGroupRecord != nullptr) {
            s_sActionHooks.pfnGroupRecord(iMethod, dev->psDevObject->au8DevDid, res, dev->psDevObject->u16ShortId, ep, group,
                                    iSeq);
        }
        size_t i = 0;
        while (i < n && eps[i] != ep) i++;
        if (i == n && n < BACNET_SCENE_ENDPOINTS_MAX) eps[n++] = ep;
    }
    static const uint32_t commands[] = {0, 1, 3};  // Add Group, View Group, Remove Group
    for (size_t i = 0; i < n; i++) {
        ZCL_tsZclHeader h = {};
        h.sAddress.u32Mode = ZCL_ADDR_MODE_SHORT;
        h.sAddress.u64Value = dev->psDevObject->u16ShortId;
        h.u8SrcEndpoint = 1;
        h.u8DstEndpoint = eps[i];
        h.u16ClusterId = ZCL_CLUSTER_GROUPS;
        ZCL_tuClusterPayload p;
        memset(&p, 0, sizeof p);
        p.sGroup.u32CmdId = commands[iMethod];
        p.sGroup.u16GroupId = group;
        ZCL_iInsertSendClusterCmd(&h, &p);
    }
}

static void group_add(const cJSON *, const cJSON *psParams, int iSeq) { group_cmd(0, psParams, iSeq); }
static void group_view(const cJSON *, const cJSON *psParams, int iSeq) { group_cmd(1, psParams, iSeq); }
static void group_remove(const cJSON *, const cJSON *psParams, int iSeq) { group_cmd(2, psParams, iSeq); }

static void group_execute(const cJSON *, const cJSON *psParams, int iSeq)
{
    if (s_sActionHooks.pfnGroupExecute != nullptr) s_sActionHooks.pfnGroupExecute(psParams, iSeq);
}

static void linkage_add(const cJSON *, const cJSON *psParams, int)
{
    if (s_sActionHooks.pfnLinkage != nullptr) s_sActionHooks.pfnLinkage("add", psParams);
}
static void linkage_enable(const cJSON *, const cJSON *psParams, int)
{
    if (s_sActionHooks.pfnLinkage != nullptr) s_sActionHooks.pfnLinkage("enable", psParams);
}
static void linkage_delete(const cJSON *, const cJSON *psParams, int)
{
    if (s_sActionHooks.pfnLinkage != nullptr) s_sActionHooks.pfnLinkage("delete", psParams);
}
// Keeps "linkage scene" a known action, so it is ignored without the "not handled" log line.
static void nothing(const cJSON *, const cJSON *, int) {}

// Both texts must match a row exactly, including case. The operations share one signature and
// leave the parameters they do not use unnamed.
static const struct {
    const char *pcObject;
    const char *pcMethod;
    void (*pfn)(const cJSON *psMsg, const cJSON *psParams, int iSeq);
} s_asActions[] = {
    {"snapshot", "add", scene_add},      {"snapshot", "recall", scene_recall},
    {"snapshot", "remove", scene_remove}, {"snapshot", "delete", scene_delete},
    {"group", "add", group_add},         {"group", "view", group_view},
    {"group", "remove", group_remove},   {"group", "execute", group_execute},
    {"linkage", "add", linkage_add},     {"linkage", "enable", linkage_enable},
    {"linkage", "delete", linkage_delete}, {"linkage", "scene", nothing},
};

int BACNET_iMqttTopicActionHandle(const cJSON *psMsg)
{
    const char *object = action_text_of(psMsg, "object");
    const char *method = action_text_of(psMsg, "method");
    const cJSON *seq = cJSON_GetObjectItemCaseSensitive(psMsg, "seq");
    if (!cJSON_IsNumber(seq)) {
        ZLOG_WARN("seq not found");
        return 0;
    }
    if (object == nullptr || method == nullptr) return 0;
    // May be null. The scene operations and group add, view and remove then stop early, because
    // their lookups in it give null; group execute and the linkage operations pass the null on to
    // their hook.
    const cJSON *params = cJSON_GetObjectItemCaseSensitive(psMsg, "params");
    for (const auto &a : s_asActions) {
        if (strcmp(object, a.pcObject) == 0 && strcmp(method, a.pcMethod) == 0) {
            a.pfn(psMsg, params, seq->valueint);
            return 0;
        }
    }
    ZLOG_INFO("action %s %s not handled", object, method);
    return 0;
}
