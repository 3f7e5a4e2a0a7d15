// Scene records (see scene_records.h). Every entry point runs on the event-loop thread.
#include "scene/scene_records.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "devices/device.h"
#include "group/group_cluster.h"
#include "protocol/bacnet/bacnet_action.h"
#include "protocol/bacnet/bacnet_report.h"
#include "protocol/bacnet/zapi.h"
#include "scene/scene_cluster.h"
#include "scene/scene_map.h"
#include "tool/utility.h"
#include "zcl/zcl.h"
#include "zlog.h"
#include "ztimer.h"

namespace {

// An add or a remove of one scene in one device endpoint.
struct Record {
    uint8_t u8State;
    uint8_t u8SceneId;
    uint16_t u16TransTime;
    // Stays 0 until match_seq stores the number of the View Scene; head_matches then accepts only
    // the view response that carries the same number.
    uint8_t u8Seq;
    uint16_t u16Short;
    uint8_t u8EndPoint;
    // The extension bytes sent with an Add Scene, kept so that take_add can compare them with what
    // the device reads back; empty for a remove.
    std::vector<uint8_t> vExt;
    // Owned copy of the request. Record has no destructor that frees it and a move only copies the
    // pointer, so free_record must run exactly once before the record is erased or overwritten.
    cJSON *psRequest;
    // Set when the record is queued and again at each send, so the waits of 500 ms and 5 s count
    // from the last command.
    uint64_t u64Time;
};

// A recall in progress. It is tagged by matchTokenSeq_Scene, loses its device entries as the
// devices answer, and leaves the table by age or when a newer recall takes over its last
// resources.
struct SceneExecRecord {
    std::string sSnapshot;
    uint8_t u8SceneId;
    uint16_t u16TransTime;
    // 0 means that no sequence number has been assigned yet; such a record is not resent by the
    // check.
    uint8_t u8Tag;
    // Owned, and freed by free_exec. The entries still listed are the devices that get the recall
    // again.
    cJSON *psDevices;  // [{"did", "resList":[{"res_name", ...}]}]
    // Set once when the recall is recorded; a resend does not renew it, so both the retry times
    // and the 15 s lifetime count from the start.
    uint64_t u64Time;
    uint8_t u8Retries;
};

// Only the front record of this table and of the remove table is worked on; the others wait behind
// it in order of arrival.
std::vector<Record> s_vAdd;
std::vector<Record> s_vRemove;
std::vector<SceneExecRecord> s_vSceneExec;
// Handle of the periodic check. The timer sleeps while all three tables are empty, so code that
// puts a record into an empty table has to wake it.
uint16_t s_u16SceneTimer;

// The records own their JSON; at exit they are freed before the tables go (declared after them).
struct FreeAtExit {
    ~FreeAtExit() { ZclScene_vRecordsClear(); }
} s_sFreeAtExit;

const uint8_t k_u8StatusInvalidField = 0x85;
const uint8_t k_u8StatusNotFound = 0x8B;

uint64_t now() { return ZTIMER_u64Now(); }
// Gives 0 when the clock reads t or earlier; the plain unsigned difference would wrap to a huge
// age and expire the record at once.
uint64_t age(uint64_t t) { return now() > t ? now() - t : 0; }

ZCL_tsAddress scene_short_addr(uint16_t u16Short)
{
    ZCL_tsAddress a = {};
    a.u32Mode = ZCL_ADDR_MODE_SHORT;
    a.u64Value = u16Short;
    return a;
}

ZCL_tsAddress scene_group_addr(void)
{
    ZCL_tsAddress a = {};
    a.u32Mode = ZCL_ADDR_MODE_GROUP;
    a.u64Value = ZCLSCENE_GROUP;
    return a;
}

// Takes ownership of the message and deletes it even when it cannot be printed, so callers must
// not touch it afterwards.
void scene_publish(cJSON *psMsg)
{
    char *text = psMsg != nullptr ? cJSON_PrintUnformatted(psMsg) : nullptr;
    cJSON_Delete(psMsg);
    if (text == nullptr) return;
    ZLOG_INFO("scene resp %s", text);
    BACNET_iMqttPublish(BACNET_MSG_KIND_ACTION_RSP, text, (int)strlen(text));
    cJSON_free(text);
}

void free_record(Record &r)
{
    cJSON_Delete(r.psRequest);
    // With the pointer cleared, a second call on the same record deletes nothing.
    r.psRequest = nullptr;
}

void free_exec(SceneExecRecord &e)
{
    cJSON_Delete(e.psDevices);
    e.psDevices = nullptr;
}

// Takes over the request held by r: on each path it is either stored in the table or freed, so the
// caller never frees it.
int scene_queue(std::vector<Record> &table, Record &&r, bool bAdd)
{
    for (Record &old : table) {
        if (old.u16Short == r.u16Short && old.u8EndPoint == r.u8EndPoint && old.u8SceneId == r.u8SceneId) {
            // One record per device endpoint and scene: the older request goes unanswered.
            free_record(old);
            // The new record keeps the old one's place in the queue. It comes in as CMD_DUE with
            // sequence number 0, so a head replaced in the middle of its exchange starts again
            // from the send. This path works on a full table too.
            old = std::move(r);
            return ZCLSCENE_OK;
        }
    }
    if (table.size() >= ZCLSCENE_TABLE_MAX) {
        if (bAdd) {
            log_output(ZLOG_LEVEL_WARN, "[%s]: %d record table full\n", "recordReq_Scene", __LINE__);
        } else {
            log_output(ZLOG_LEVEL_WARN, "[%s]: %d remove table full\n", "addRemoveRecord_Scene", __LINE__);
        }
        free_record(r);
        return ZCLSCENE_FULL;
    }
    table.push_back(std::move(r));
    // The check may be asleep because the tables were empty. The replacement above needs no wake,
    // since the table already held a record.
    ZTIMER_vWake(s_u16SceneTimer);
    return ZCLSCENE_OK;
}

// References to the front taken before this call are no longer valid after it, so callers make it
// their last use of the record.
void drop_head(std::vector<Record> &table)
{
    if (table.empty()) return;
    free_record(table.front());
    table.erase(table.begin());
}

// Moves the head of the add (remove) table on by one step.
void scene_advance(std::vector<Record> &table, bool bAdd)
{
    // The table must not be empty; ZclScene_vCheckExecRecord tests that before it calls. Each call
    // makes at most one state change.
    Record &h = table.front();
    switch (h.u8State) {
    case ZCLSCENE_STATE_CMD_DUE:
        if (bAdd) {
            ZclScene_vSendAddSceneCmd(scene_short_addr(h.u16Short), h.u8EndPoint, ZCLSCENE_GROUP, h.u8SceneId,
                                      h.u16TransTime, h.vExt.data(), h.vExt.size());
        } else {
            ZclScene_vSendRemoveSceneCmd(scene_short_addr(h.u16Short), h.u8EndPoint, ZCLSCENE_GROUP, h.u8SceneId);
        }
        h.u8State = ZCLSCENE_STATE_CMD_SENT;
        h.u64Time = now();
        break;
    case ZCLSCENE_STATE_CMD_SENT:
        // A missing response is not a failure: after more than 500 ms the scene is viewed anyway,
        // and the view decides the result. A response that comes in time makes the same change
        // earlier.
        if (age(h.u64Time) > ZCLSCENE_STEP_WAIT_MS) h.u8State = ZCLSCENE_STATE_VIEW_DUE;
        break;
    case ZCLSCENE_STATE_VIEW_DUE:
        ZclScene_vSendViewSceneCmd(scene_short_addr(h.u16Short), h.u8EndPoint, ZCLSCENE_GROUP, h.u8SceneId);
        h.u8State = ZCLSCENE_STATE_VIEW_SENT;
        h.u64Time = now();
        break;
    default:
        // This is the VIEW_SENT state. Without a matching view answer for more than 5000 ms the
        // record is dropped and its request gets no answer, which lets the next record start. The
        // logged size leaves out the head still in the table: 3 records print as 2.
        if (age(h.u64Time) > ZCLSCENE_VIEW_WAIT_MS) {
            log_output(ZLOG_LEVEL_WARN, "[%s]: %d record timeout, addr 0x%04x, epid 0x%02x, recordSize %d\n",
                      bAdd ? "checkAddRecord" : "checkRemoveRecord", __LINE__, h.u16Short, h.u8EndPoint,
                      (int)table.size() - 1);
            drop_head(table);
        }
        break;
    }
}

// The request of the record answered: "cmd" becomes "actionResp" and every resList entry carries
// the result as its errorCode.
void scene_answer(const Record &r, int iResult)
{
    // Works on a copy because the record still owns its request, which drop_head frees afterwards.
    cJSON *msg = cJSON_Duplicate(r.psRequest, 1);
    if (msg == nullptr) return;
    // cJSON appends a member without looking for one of the same name, so the old "cmd" has to go
    // first or the message would hold two. The same holds for "errorCode" below.
    cJSON_DeleteItemFromObjectCaseSensitive(msg, "cmd");
    cJSON_AddStringToObject(msg, "cmd", "actionResp");
    cJSON *e = nullptr;
    // When "params" or "resList" is missing the loop runs zero times and the answer is still
    // published, without an errorCode.
    cJSON_ArrayForEach(e, cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(msg, "params"), "resList"))
    {
        if (!cJSON_IsObject(e)) continue;
        cJSON_DeleteItemFromObjectCaseSensitive(e, "errorCode");
        cJSON_AddNumberToObject(e, "errorCode", iResult);
    }
    scene_publish(msg);
}

// Whether the head of a table in the view-sent state is the one this view response answers.
bool head_matches(const Record &h, uint8_t u8Seq, uint8_t u8Ep, uint8_t u8Scene)
{
    // A mismatch in any of the four checks leaves the record as it is, still waiting for its own
    // answer until the view timeout.
    if (h.u8State != ZCLSCENE_STATE_VIEW_SENT) {
        log_output(ZLOG_LEVEL_WARN, "[%s]: %d state error %d\n", __func__, __LINE__, h.u8State);
        return false;
    }
    if (h.u8Seq != u8Seq) {
        log_output(ZLOG_LEVEL_WARN, "[%s]: %d seq error %d != %d\n", __func__, __LINE__, h.u8Seq, u8Seq);
        return false;
    }
    if (h.u8EndPoint != u8Ep) {
        log_output(ZLOG_LEVEL_WARN, "[%s]: %d epid error %d != %d\n", __func__, __LINE__, h.u8EndPoint, u8Ep);
        return false;
    }
    if (h.u8SceneId != u8Scene) {
        log_output(ZLOG_LEVEL_WARN, "[%s]: %d scene id error 0x%02x != 0x%02x\n", __func__, __LINE__, h.u8SceneId, u8Scene);
        return false;
    }
    return true;
}

// An add counts as done only when the device reads back what was sent: status 0, the same length
// and the same bytes. If 12 bytes were sent and the view returns 10, the errorCode is 0xFFFF
// (65535).
void take_add(uint8_t u8Seq, uint8_t u8Ep, uint8_t u8Status, uint8_t u8Scene, const uint8_t *pu8Data, size_t len)
{
    Record &h = s_vAdd.front();
    if (!head_matches(h, u8Seq, u8Ep, u8Scene)) return;
    int result = 0;
    if (u8Status != 0) {
        log_output(ZLOG_LEVEL_WARN, "[%s]: %d status error 0x%02x\n", __func__, __LINE__, u8Status);
        result = ZCLSCENE_RESULT_FAIL;
    } else if (len != h.vExt.size()) {
        log_output(ZLOG_LEVEL_WARN, "[%s]: %d len error %d != %d\n", __func__, __LINE__, (int)len, (int)h.vExt.size());
        // Two empty extension sets are equal; testing len first keeps memcmp away from a null
        // pointer.
        result = ZCLSCENE_RESULT_FAIL;
    } else if (len > 0 && (pu8Data == nullptr || memcmp(pu8Data, h.vExt.data(), len) != 0)) {
        log_output(ZLOG_LEVEL_WARN, "[%s]: %d diff data\n", __func__, __LINE__);
        result = ZCLSCENE_RESULT_FAIL;
    }
    scene_answer(h, result);
    // Comes after the answer, because h refers to the record removed here.
    drop_head(s_vAdd);
}

void take_remove(uint8_t u8Seq, uint8_t u8Ep, uint8_t u8Status, uint8_t u8Scene)
{
    Record &h = s_vRemove.front();
    if (!head_matches(h, u8Seq, u8Ep, u8Scene)) return;
    // The logic is turned round for a remove: the view has to say "not found" (0x8B). Status 0
    // means the scene is still stored, so it is answered as a failure like any other status.
    scene_answer(h, u8Status == k_u8StatusNotFound ? 0 : ZCLSCENE_RESULT_FAIL);
    drop_head(s_vRemove);
}

void match_seq(std::vector<Record> &table, uint8_t u8Seq, const char *pcWhat)
{
    if (table.empty()) {
        log_output(ZLOG_LEVEL_WARN, "[%s]: %d empty %s record, but recv %s scene resp msg\n", __func__, __LINE__, pcWhat, pcWhat);
        return;
    }
    Record &h = table.front();
    // Sequence numbers may also arrive for Add and Remove Scene commands; the state test leaves
    // those out. The test for 0 keeps the first number once one is stored, so a later command
    // cannot replace it.
    if (h.u8State != ZCLSCENE_STATE_VIEW_SENT || h.u8Seq != 0) {
        log_output(ZLOG_LEVEL_WARN, "[%s]: %d is not sending state, state %d, seq %d, recv seq %d\n", __func__, __LINE__, h.u8State,
                  h.u8Seq, u8Seq);
        return;
    }
    h.u8Seq = u8Seq;
    log_output(ZLOG_LEVEL_INFO, "[%s]: %d seq %02x matched, addr 0x%04x, epid %d, scene 0x%02x\n", __func__, __LINE__, u8Seq, h.u16Short,
              h.u8EndPoint, h.u8SceneId);
}

// Gives null for a missing member and for one that is not a string. The text belongs to the JSON
// and is valid only as long as that item exists.
const char *scene_text_of(const cJSON *ps, const char *pcName)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(ps, pcName);
    return cJSON_IsString(v) ? v->valuestring : nullptr;
}

// The entry returned is still linked in the list; to remove it, callers detach it before they
// delete it.
cJSON *scene_device_entry(cJSON *psDevices, const char *pcDid)
{
    cJSON *d = nullptr;
    cJSON_ArrayForEach(d, psDevices)
    {
        const char *did = scene_text_of(d, "did");
        if (did != nullptr && strcmp(did, pcDid) == 0) return d;
    }
    return nullptr;
}

bool named_in(const cJSON *psList, const char *pcRes)
{
    const cJSON *e = nullptr;
    cJSON_ArrayForEach(e, psList)
    {
        const char *n = scene_text_of(e, "res_name");
        if (n != nullptr && strcmp(n, pcRes) == 0) return true;
    }
    return false;
}

// Moves the resources of the device entry that psTaken names out of it; the moved entries are
// appended to psActions as {"did", "resList"}. Returns whether anything moved.
bool move_resources(cJSON *psEntry, const char *pcDid, const cJSON *psTaken, cJSON *psActions)
{
    // Example: an entry with resources a, b and c and a psTaken naming b and x keeps a and c, and
    // psActions gains one element whose resList holds b alone. The moved items are the originals
    // with all their members, not copies.
    cJSON *list = cJSON_GetObjectItemCaseSensitive(psEntry, "resList");
    if (!cJSON_IsArray(list)) return false;
    cJSON *moved = cJSON_CreateArray();
    if (moved == nullptr) return false;
    for (cJSON *e = list->child; e != nullptr;) {
        // Read before the detach, which unlinks e from its neighbours and would end the walk
        // early.
        cJSON *next = e->next;
        const char *n = scene_text_of(e, "res_name");
        if (n != nullptr && named_in(psTaken, n)) cJSON_AddItemToArray(moved, cJSON_DetachItemViaPointer(list, e));
        e = next;
    }
    if (cJSON_GetArraySize(moved) == 0) {
        cJSON_Delete(moved);
        return false;
    }
    cJSON *a = cJSON_CreateObject();
    if (a == nullptr) {
        cJSON_Delete(moved);
        // Still true: the resources have already left the entry, and the caller must handle it as
        // changed even though psActions gained nothing.
        return true;
    }
    cJSON_AddStringToObject(a, "did", pcDid);
    cJSON_AddItemToObject(a, "resList", moved);
    cJSON_AddItemToArray(psActions, a);
    return true;
}

// Takes ownership of psActions on both paths: it is deleted when the message cannot be built,
// otherwise it becomes part of the message that scene_publish deletes.
void publish_ignore_resend(const std::string &sSnapshot, cJSON *psActions)
{
    cJSON *msg = cJSON_CreateObject();
    cJSON *params = cJSON_CreateObject();
    if (msg == nullptr || params == nullptr) {
        cJSON_Delete(msg);
        cJSON_Delete(params);
        cJSON_Delete(psActions);
        return;
    }
    cJSON_AddStringToObject(msg, "cmd", "actionResp");
    cJSON_AddStringToObject(msg, "object", "snapshot");
    cJSON_AddStringToObject(msg, "method", "ignoreResend");
    cJSON_AddStringToObject(params, "snapshotID", sSnapshot.c_str());
    cJSON_AddItemToObject(params, "actionList", psActions);
    cJSON_AddNumberToObject(params, "time", (double)UTLT_u64GetTimeMs());
    cJSON_AddItemToObject(msg, "params", params);
    scene_publish(msg);
}

void send_recall_to_devices(const SceneExecRecord &e)
{
    const cJSON *d = nullptr;
    cJSON_ArrayForEach(d, e.psDevices)
    {
        const char *did = scene_text_of(d, "did");
        ZDEV_tsDevListItem *dev = did != nullptr ? ZDEV_psDeviceListFindByDid(did) : nullptr;
        // Devices no longer in the device list are skipped; their entries stay until the recall
        // expires.
        if (dev == nullptr || dev->psDevObject == nullptr) continue;
        // Sent to each device by its own address, not to the group, so devices whose entries are
        // already gone are left alone. The record's tag is used again, so acknowledgements still
        // find this record.
        ZclScene_vSendRecallSceneCmd(scene_short_addr(dev->psDevObject->u16ShortId), 0xFF, ZCLSCENE_GROUP, e.u8SceneId,
                                     e.u16TransTime, e.u8Tag);
    }
}

void tick(uint16_t, uintptr_t) { ZclScene_vCheckExecRecord(); }

// ------------------------------------------------------------------ northbound hook adapters

void hook_add(uint16_t u16Short, uint8_t u8Ep, uint8_t u8Scene, uint16_t u16Trans, cJSON *psCommand,
              const uint8_t *pu8Ext, size_t len)
{
    recordReq_Scene(u16Short, u8Ep, u8Scene, u16Trans, psCommand, pu8Ext, len);
}

void hook_exec(const char *pcSnapshot, uint8_t u8Scene, uint16_t u16Trans, const cJSON *psActions)
{
    addExecRecord_Scene(pcSnapshot, u8Scene, u16Trans, psActions);
}

void hook_remove(uint16_t u16Short, uint8_t u8Ep, uint8_t u8Scene, cJSON *psCommand)
{
    addRemoveRecord_Scene(u16Short, u8Ep, u8Scene, psCommand);
}

int hook_mapped(uint8_t u8Seq) { return findMapping_Scene(u8Seq) != nullptr ? 1 : 0; }

void hook_reported(const char *pcDid, uint8_t u8Seq)
{
    const char *s = findMapping_Scene(u8Seq);
    if (s == nullptr) return;
    // findMapping_Scene returns a pointer into the record's own string; the copy does not depend
    // on that record staying in place.
    std::string snapshot = s;
    removeExecDevice_Scene(pcDid, snapshot.c_str(), u8Seq);
}

}  // namespace

int recordReq_Scene(uint16_t u16Short, uint8_t u8Ep, uint8_t u8Scene, uint16_t u16Trans, const cJSON *psRequest,
                    const uint8_t *pu8Ext, size_t extLen)
{
    // 256 bytes are accepted and 257 refused. A null pointer is allowed only with length 0.
    if (psRequest == nullptr || extLen > ZCLSCENE_EXT_MAX || (extLen > 0 && pu8Ext == nullptr)) {
        log_output(ZLOG_LEVEL_WARN, "[%s]: %d scene add refused: no request or %u bytes of extension fields\n", __func__, __LINE__,
                  (unsigned)extLen);
        return ZCLSCENE_REFUSED;
    }
    // Zeroes the fields not set below; u8Seq must start at 0, or match_seq would refuse the number
    // of the view.
    Record r{};
    r.u8State = ZCLSCENE_STATE_CMD_DUE;
    r.u8SceneId = u8Scene;
    r.u16TransTime = u16Trans;
    r.u16Short = u16Short;
    r.u8EndPoint = u8Ep;
    if (extLen > 0) r.vExt.assign(pu8Ext, pu8Ext + extLen);
    // The caller keeps its own request; from here the copy belongs to the record.
    r.psRequest = cJSON_Duplicate(psRequest, 1);
    r.u64Time = now();
    if (r.psRequest == nullptr) return ZCLSCENE_REFUSED;
    return scene_queue(s_vAdd, std::move(r), true);
}

int addRemoveRecord_Scene(uint16_t u16Short, uint8_t u8Ep, uint8_t u8Scene, const cJSON *psRequest)
{
    if (psRequest == nullptr) return ZCLSCENE_REFUSED;
    // The transition time stays 0 and the extension fields stay empty; the remove path uses
    // neither.
    Record r{};
    r.u8State = ZCLSCENE_STATE_CMD_DUE;
    r.u8SceneId = u8Scene;
    r.u16Short = u16Short;
    r.u8EndPoint = u8Ep;
    r.psRequest = cJSON_Duplicate(psRequest, 1);
    r.u64Time = now();
    if (r.psRequest == nullptr) return ZCLSCENE_REFUSED;
    return scene_queue(s_vRemove, std::move(r), false);
}

int addExecRecord_Scene(const char *pcSnapshot, uint8_t u8Scene, uint16_t u16Trans, const cJSON *psDevices)
{
    if (pcSnapshot == nullptr) return 0;
    // Resources this recall takes over leave the older recalls, which answer them "ignoreResend".
    for (auto it = s_vSceneExec.begin(); it != s_vSceneExec.end();) {
        // Without two device lists there is nothing to compare, so the older recall stays
        // untouched.
        if (!cJSON_IsArray(it->psDevices) || !cJSON_IsArray(psDevices)) {
            ++it;
            continue;
        }
        cJSON *actions = cJSON_CreateArray();
        bool moved = false;
        for (cJSON *d = it->psDevices->child; d != nullptr && actions != nullptr;) {
            // Saved first because d may be deleted below.
            cJSON *next = d->next;
            const char *did = scene_text_of(d, "did");
            // The cast only fits the parameter type; the lookup does not change the list.
            const cJSON *newer = did != nullptr ? scene_device_entry((cJSON *)psDevices, did) : nullptr;
            if (newer != nullptr &&
                move_resources(d, did, cJSON_GetObjectItemCaseSensitive(newer, "resList"), actions)) {
                moved = true;
                // A device with no resources left is removed from the older recall, so it is no
                // longer resent that scene. For example, if the older recall sets a and b and the
                // new one names both, the entry goes; if it names only a, the entry stays with b.
                if (cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(d, "resList")) == 0) {
                    cJSON_Delete(cJSON_DetachItemViaPointer(it->psDevices, d));
                }
            }
            d = next;
        }
        if (moved) {
            // The actions pass to the message here; in the other branch they are still owned and
            // have to be deleted.
            publish_ignore_resend(it->sSnapshot, actions);
        } else {
            cJSON_Delete(actions);
        }
        // Only a list emptied by this takeover ends the record. One emptied earlier by device
        // reports stays until its lifetime is over.
        if (moved && cJSON_GetArraySize(it->psDevices) == 0) {
            log_output(ZLOG_LEVEL_INFO, "[%s]: %d record ignored, snapshot %s, count %d\n", __func__, __LINE__, it->sSnapshot.c_str(),
                      (int)s_vSceneExec.size() - 1);
            free_exec(*it);
            it = s_vSceneExec.erase(it);
        } else {
            ++it;
        }
    }
    // Tested after the loop because the takeover may just have freed a place.
    if (s_vSceneExec.size() >= ZCLSCENE_EXEC_MAX) {
        log_output(ZLOG_LEVEL_WARN, "[%s]: %d exec table full\n", __func__, __LINE__);
        return 0;
    }
    SceneExecRecord e;
    e.sSnapshot = pcSnapshot;
    e.u8SceneId = u8Scene;
    e.u16TransTime = u16Trans;
    // 0 marks the recall as waiting for matchTokenSeq_Scene.
    e.u8Tag = 0;
    // A recall without devices is recorded with an empty list, so it can still be tagged and found
    // by its sequence number.
    e.psDevices = psDevices != nullptr ? cJSON_Duplicate(psDevices, 1) : cJSON_CreateArray();
    e.u64Time = now();
    e.u8Retries = 0;
    s_vSceneExec.push_back(std::move(e));
    ZTIMER_vWake(s_u16SceneTimer);
    return 1;
}

const char *findMapping_Scene(uint8_t u8Seq)
{
    for (const SceneExecRecord &e : s_vSceneExec) {
        // The pointer refers to the string in the record and is valid only until the table
        // changes.
        if (e.u8Tag == u8Seq) return e.sSnapshot.c_str();
    }
    return nullptr;
}

void removeExecDevice_Scene(const char *pcDid, const char *pcSnapshot, uint8_t u8Seq)
{
    if (pcDid == nullptr || pcSnapshot == nullptr) return;
    for (SceneExecRecord &e : s_vSceneExec) {
        // Both the tag and the snapshot must match, since an 8-bit sequence number can come round
        // again while older records are alive.
        if (e.u8Tag != u8Seq || e.sSnapshot != pcSnapshot) continue;
        cJSON *d = scene_device_entry(e.psDevices, pcDid);
        // With its entry gone the device gets no more resends. The record itself remains, even
        // with an empty list.
        if (d != nullptr) cJSON_Delete(cJSON_DetachItemViaPointer(e.psDevices, d));
        return;
    }
}

void checkBacnetIgnore_Scene(const char *pcDid, const cJSON *psItems)
{
    if (pcDid == nullptr || psItems == nullptr) {
        log_output(ZLOG_LEVEL_WARN, "[%s]: %d check source is null\n", __func__, __LINE__);
        return;
    }
    for (SceneExecRecord &e : s_vSceneExec) {
        cJSON *d = scene_device_entry(e.psDevices, pcDid);
        if (d == nullptr) continue;
        cJSON *actions = cJSON_CreateArray();
        if (actions == nullptr) return;
        // Entries emptied this way stay in the list: the device has still to report the recall.
        if (move_resources(d, pcDid, psItems, actions)) {
            publish_ignore_resend(e.sSnapshot, actions);
        } else {
            cJSON_Delete(actions);
        }
    }
}

void recvAddResp_Scene(uint8_t u8Seq, uint8_t u8Ep, uint8_t u8Status, uint16_t u16Group, uint8_t u8Scene)
{
    ZLOG_INFO("[SCENE] add response seq:%02x ep:%d status:%d groupId:%04x sceneId:%02x", u8Seq, u8Ep, u8Status,
              u16Group, u8Scene);
    if (s_vAdd.empty()) return;
    Record &h = s_vAdd.front();
    if (u8Status == k_u8StatusInvalidField) {
        // The device is not in the scene group yet: join it, then send the add again.
        ZclGroupCtrl_vClusterCmdAdd(scene_short_addr(h.u16Short), u8Ep, ZCLSCENE_GROUP);
        h.u8State = ZCLSCENE_STATE_CMD_DUE;
        return;
    }
    // The status is not judged here: any status but 0x85 leads to the view, which decides the
    // result. A response that comes after the 500 ms wait has ended is only logged.
    if (h.u8State == ZCLSCENE_STATE_CMD_SENT) {
        h.u8State = ZCLSCENE_STATE_VIEW_DUE;
    } else {
        log_output(ZLOG_LEVEL_WARN, "[%s]: %d state error %d\n", __func__, __LINE__, h.u8State);
    }
}

void recvViewResp_Scene(uint8_t u8Seq, uint8_t u8Ep, uint8_t u8Status, uint16_t u16Group, uint8_t u8Scene,
                        const uint8_t *pu8Data, size_t len)
{
    ZLOG_INFO("[SCENE] view response seq:%02x ep:%d status:%d groupId:%04x sceneId:%02x", u8Seq, u8Ep, u8Status,
              u16Group, u8Scene);
    // Adds come before removes here, in matchSeq_Scene and in ZclScene_vCheckExecRecord. The three
    // must keep the same order, or an answer would be held against a record of the wrong table.
    if (!s_vAdd.empty()) {
        take_add(u8Seq, u8Ep, u8Status, u8Scene, pu8Data, len);
    } else if (!s_vRemove.empty()) {
        take_remove(u8Seq, u8Ep, u8Status, u8Scene);
    }
}

void recvRemoveResp_Scene(uint8_t u8Seq, uint8_t u8Ep, uint8_t u8Status, uint16_t u16Group, uint8_t u8Scene)
{
    ZLOG_INFO("[SCENE] remove response seq:%02x ep:%d status:%d groupId:%04x sceneId:%02x", u8Seq, u8Ep, u8Status,
              u16Group, u8Scene);
    if (s_vRemove.empty()) return;
    Record &h = s_vRemove.front();
    if (h.u8State == ZCLSCENE_STATE_CMD_SENT) {
        h.u8State = ZCLSCENE_STATE_VIEW_DUE;
    } else {
        log_output(ZLOG_LEVEL_WARN, "[%s]: %d state error %d\n", __func__, __LINE__, h.u8State);
    }
}

void matchSeq_Scene(uint8_t u8Seq)
{
    if (!s_vAdd.empty()) {
        match_seq(s_vAdd, u8Seq, "add");
    } else {
        match_seq(s_vRemove, u8Seq, "remove");
    }
}

void matchTokenSeq_Scene(uint8_t u8Seq)
{
    for (SceneExecRecord &e : s_vSceneExec) {
        // Numbers go to untagged recalls in the order these were recorded: with A and B waiting,
        // the first number tags A and the next one B.
        if (e.u8Tag != 0) continue;
        e.u8Tag = u8Seq;
        log_output(ZLOG_LEVEL_INFO, "[%s]: %d matched seq %d, scene 0x%02x, snapshot %s\n", __func__, __LINE__, u8Seq, e.u8SceneId,
                  e.sSnapshot.c_str());
        ZclScene_vSendRecallSceneCmd(scene_group_addr(), 0, ZCLSCENE_GROUP, e.u8SceneId, e.u16TransTime, u8Seq);
        return;
    }
}

void recvRecallDefaultResp_Scene(uint16_t u16Short, uint8_t, uint8_t u8Seq)
{
    ZDEV_tsDevListItem *dev = ZDEV_psDeviceListFindByShortId(u16Short);
    if (dev == nullptr || dev->psDevObject == nullptr) return;
    const char *did = dev->psDevObject->au8DevDid;
    for (SceneExecRecord &e : s_vSceneExec) {
        if (e.u8Tag != u8Seq) continue;
        cJSON *d = scene_device_entry(e.psDevices, did);
        // Goes on to the next record, because another recall with the same tag may list this
        // device.
        if (d == nullptr) continue;
        cJSON *msg = cJSON_CreateObject();
        cJSON *params = cJSON_CreateObject();
        cJSON *payload = cJSON_CreateObject();
        if (msg == nullptr || params == nullptr || payload == nullptr) {
            cJSON_Delete(msg);
            cJSON_Delete(params);
            cJSON_Delete(payload);
            return;
        }
        cJSON_AddStringToObject(msg, "cmd", "actionResp");
        cJSON_AddStringToObject(msg, "object", "snapshot");
        cJSON_AddStringToObject(msg, "method", "devReport");
        cJSON_AddStringToObject(params, "snapshotID", e.sSnapshot.c_str());
        cJSON_AddStringToObject(payload, "cmd", "report");
        cJSON_AddNumberToObject(payload, "id", BACNET_u32GetPacketId());
        cJSON_AddStringToObject(payload, "did", did);
        cJSON_AddStringToObject(payload, "dev_src", "18");
        cJSON_AddNumberToObject(payload, "time", (double)UTLT_u64GetTimeMs());
        cJSON_AddNumberToObject(payload, "rssi", ZCL_iGetRecvRssi());
        const cJSON *res = cJSON_GetObjectItemCaseSensitive(d, "resList");
        // The resources are copied because d still owns them and is deleted below. If
        // checkBacnetIgnore_Scene has emptied the list, the report goes out with empty params.
        cJSON_AddItemToObject(payload, "params", res != nullptr ? cJSON_Duplicate(res, 1) : cJSON_CreateArray());
        cJSON_AddItemToObject(params, "payload", payload);
        cJSON_AddItemToObject(msg, "params", params);
        scene_publish(msg);
        // Once the entry is gone, a repeated acknowledgement finds nothing to report in this
        // record, and the check no longer resends to the device.
        cJSON_Delete(cJSON_DetachItemViaPointer(e.psDevices, d));
        return;
    }
}

void ZclScene_vCheckExecRecord(void)
{
    // Removes advance only while no add is queued, so one add or remove at most moves on in each
    // pass.
    if (!s_vAdd.empty()) {
        scene_advance(s_vAdd, true);
    } else if (!s_vRemove.empty()) {
        scene_advance(s_vRemove, false);
    }
    for (auto it = s_vSceneExec.begin(); it != s_vSceneExec.end();) {
        uint64_t a = age(it->u64Time);
        // Devices still listed at this point get no further resend, and nothing is published for
        // them.
        if (a > ZCLSCENE_EXEC_LIFE_MS) {
            log_output(ZLOG_LEVEL_WARN, "[%s]: %d record timeout, snapshot %s, %d/%d\n", __func__, __LINE__, it->sSnapshot.c_str(),
                      (int)(it - s_vSceneExec.begin()), (int)s_vSceneExec.size());
            free_exec(*it);
            it = s_vSceneExec.erase(it);
            continue;
        }
        // The limits are 5000, 8000, 11000 and 14000 ms for 0 to 3 earlier resends. The next would
        // be 17000 ms, past the 15000 ms lifetime, so a recall is resent at most four times. If
        // the tag arrives only at 9 s, the first two limits have passed and two resends follow in
        // successive passes.
        if (it->u8Tag != 0 && a > 5000u + 3000u * it->u8Retries) {
            it->u8Retries++;
            send_recall_to_devices(*it);
        }
        ++it;
    }
    // Nothing waits for an answer or a retry: the check sleeps until a record comes.
    if (s_vAdd.empty() && s_vRemove.empty() && s_vSceneExec.empty()) ZTIMER_vSleep(s_u16SceneTimer);
}

size_t ZclScene_uAddCount(void) { return s_vAdd.size(); }
size_t ZclScene_uRemoveCount(void) { return s_vRemove.size(); }
size_t ZclScene_uExecCount(void) { return s_vSceneExec.size(); }
// -1 cannot be mistaken for a state, as the states start at 0.
int ZclScene_iAddHeadState(void) { return s_vAdd.empty() ? -1 : s_vAdd.front().u8State; }
int ZclScene_iRemoveHeadState(void) { return s_vRemove.empty() ? -1 : s_vRemove.front().u8State; }

void ZclScene_vRecordsClear(void)
{
    // The JSON is freed first because clear() destroys the records without deleting what their
    // pointers refer to.
    for (Record &r : s_vAdd) free_record(r);
    for (Record &r : s_vRemove) free_record(r);
    for (SceneExecRecord &e : s_vSceneExec) free_exec(e);
    s_vAdd.clear();
    s_vRemove.clear();
    s_vSceneExec.clear();
}

void ZclScene_vRecordInit(void)
{
    // Starts from a copy of the installed hooks and changes only the scene entries, so that
    // setting the whole structure back keeps the hooks of other modules. The report hooks below
    // are handled the same way.
    BACNET_tsActionHooks sActions = *BACNET_psGetActionHooks();
    sActions.pfnSceneAddRecord = hook_add;
    sActions.pfnSceneExecRecord = hook_exec;
    sActions.pfnSceneRemoveRecord = hook_remove;
    BACNET_vSetActionHooks(&sActions);
    BACNET_tsGroupSceneHooks sReports = *BACNET_psGetGroupSceneHooks();
    sReports.pfnSceneMapped = hook_mapped;
    sReports.pfnSceneDeviceReported = hook_reported;
    sReports.pfnSceneCheckIgnore = checkBacnetIgnore_Scene;
    BACNET_vSetGroupSceneHooks(&sReports);
    // Removes the timer of an earlier call, so that a second start does not leave two checks
    // running on the same tables.
    ZTIMER_vRemove(s_u16SceneTimer);
    s_u16SceneTimer = ZTIMER_vCreat(100, 0, ZTIMER_MODE_AUTO_RESET, tick, 0);
}
