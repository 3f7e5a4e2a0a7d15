// Group records (see group_records.h). Every entry point runs on the event-loop thread.
#include "group/group_records.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "group/group_cluster.h"
#include "protocol/bacnet/bacnet_action.h"
#include "protocol/bacnet/bacnet_report.h"
#include "protocol/bacnet/zapi.h"
#include "tool/byte_buffer.h"
#include "tool/utility.h"
#include "zcl/zcl.h"
#include "zcl/zcl_cluster_senders.h"
#include "zlog.h"
#include "ztimer.h"

namespace {

// A northbound group request waiting for the device's response. record() appends it, answer()
// removes it when a response comes from the same short address and endpoint, and
// ZclGroup_vAgeing() drops it after ZCLGROUP_AGE_MS. u32Seq is the northbound sequence number,
// repeated in the reply.
struct ReqRecord {
    char acDid[ZCLGROUP_DID_SIZE];
    char acRes[ZCLGROUP_RES_SIZE];
    uint16_t u16Short;
    uint8_t u8EndPoint;
    uint16_t u16GroupId;
    uint32_t u32Seq;
    uint64_t u64Time;
};

// One device resource that a group action is expected to change. execute_group() creates it,
// insertGroupSeq() fills in u16Seq once the sequence number is known, and a device report, an
// ignore request or ageing removes it. acRes is the device's own resource; acActionRes is the one
// the action named and serves the ageing log.
struct ExecRecord {
    uint32_t u32PacketId;
    uint16_t u16GroupId;
    char acActionRes[ZCLGROUP_RES_SIZE];
    char acDid[ZCLGROUP_DID_SIZE];
    char acRes[ZCLGROUP_RES_SIZE];
    uint8_t bAcked;
    uint16_t u16Seq;
    uint64_t u64Time;
};

// One list per request kind, indexed by ZCLGROUP_teList. Code that adds to these lists or to
// s_vExec must also wake the ageing timer, which sleeps while all of them are empty.
std::vector<ReqRecord> s_avReq[ZCLGROUP_LIST_COUNT];
std::vector<ExecRecord> s_vExec;
uint16_t s_u16GroupTimer;

// Indexed by the same enum as s_avReq, so the order of the names must follow the enum values.
const char *const k_apcMethod[ZCLGROUP_LIST_COUNT] = {"add", "view", "remove"};

// Copies a text into a fixed field; false (nothing copied) when it is missing or has no room.
bool fits(const char *pcText, size_t size) { return pcText != nullptr && pcText[0] != '\0' && strlen(pcText) < size; }

int record(ZCLGROUP_teList eList, const char *pcDid, const char *pcRes, uint16_t u16Short, uint8_t u8Ep,
           uint16_t u16Group, uint32_t u32Seq)
{
    // Checked before anything is stored, so the copies below cannot cut a name short; a shortened
    // name would later match the wrong device or none.
    if (!fits(pcDid, ZCLGROUP_DID_SIZE) || !fits(pcRes, ZCLGROUP_RES_SIZE)) {
        log_output(ZLOG_LEVEL_WARN, "[%s]: %d group request refused: device id or resource name missing or too long\n", __func__,
                  __LINE__);
        return ZCLGROUP_REFUSED;
    }
    ReqRecord r = {};
    snprintf(r.acDid, sizeof r.acDid, "%s", pcDid);
    snprintf(r.acRes, sizeof r.acRes, "%s", pcRes);
    r.u16Short = u16Short;
    r.u8EndPoint = u8Ep;
    r.u16GroupId = u16Group;
    r.u32Seq = u32Seq;
    r.u64Time = ZTIMER_u64Now();
    s_avReq[eList].push_back(r);
    // The ageing check may be asleep because the lists were empty. Without the wake an unanswered
    // request would stay for good.
    ZTIMER_vWake(s_u16GroupTimer);
    return ZCLGROUP_OK;
}

// Takes over psMsg and frees it on each path, null included. The text is printed before the
// message is deleted and is freed separately after publishing.
void publish(cJSON *psMsg)
{
    char *text = psMsg != nullptr ? cJSON_PrintUnformatted(psMsg) : nullptr;
    cJSON_Delete(psMsg);
    if (text == nullptr) return;
    ZLOG_INFO("group resp %s", text);
    BACNET_iMqttPublish(BACNET_MSG_KIND_ACTION_RSP, text, (int)strlen(text));
    cJSON_free(text);
}

// {"cmd":"actionResp","object":"group","method":m,"params":{...},"seq":seq} around params.
void publish_reply(const char *pcMethod, cJSON *psParams, uint32_t u32Seq)
{
    cJSON *msg = cJSON_CreateObject();
    if (msg == nullptr) {
        // psParams belongs to this function from the call on, so it is freed here too; callers
        // never free it afterwards.
        cJSON_Delete(psParams);
        return;
    }
    cJSON_AddStringToObject(msg, "cmd", "actionResp");
    cJSON_AddStringToObject(msg, "object", "group");
    cJSON_AddStringToObject(msg, "method", pcMethod);
    cJSON_AddItemToObject(msg, "params", psParams);
    cJSON_AddNumberToObject(msg, "seq", u32Seq);
    publish(msg);
}

// Completes the waiting requests of one kind for a device endpoint and publishes them as a single
// reply. The match uses the short address and endpoint; the group id in the reply comes from the
// response. Returns how many requests were completed, 0 when none was waiting.
int answer(ZCLGROUP_teList eList, uint16_t u16Group, uint8_t u8Ep, uint16_t u16Short, uint8_t u8Status)
{
    std::vector<ReqRecord> &list = s_avReq[eList];
    cJSON *actions = cJSON_CreateObject();
    // Allocated before the list is touched, so a failure here leaves the requests waiting.
    if (actions == nullptr) return 0;
    char did[ZCLGROUP_DID_SIZE] = "";
    uint32_t seq = 0;
    int matched = 0;
    for (auto it = list.begin(); it != list.end();) {
        if (it->u16Short != u16Short || it->u8EndPoint != u8Ep) {
            ++it;
            continue;
        }
        // cJSON would accept a second item with the same name. Removing the old one first keeps
        // one entry per resource when two requests name the same one.
        cJSON_DeleteItemFromObjectCaseSensitive(actions, it->acRes);
        cJSON_AddNumberToObject(actions, it->acRes, u8Status);
        // Copied out before the erase, which destroys the record. With several matches the reply
        // carries the device id and sequence number of the last one.
        memcpy(did, it->acDid, sizeof did);
        seq = it->u32Seq;
        matched++;
        it = list.erase(it);
    }
    if (matched == 0) {
        cJSON_Delete(actions);
        return 0;
    }
    cJSON *params = cJSON_CreateObject();
    if (params == nullptr) {
        cJSON_Delete(actions);
        return matched;
    }
    cJSON_AddNumberToObject(params, "groupid", u16Group);
    cJSON_AddStringToObject(params, "did", did);
    // From here actions belongs to params, and publish_reply frees the whole tree.
    cJSON_AddItemToObject(params, "actionList", actions);
    cJSON_AddNumberToObject(params, "time", (double)UTLT_u64GetTimeMs());
    publish_reply(k_apcMethod[eList], params, seq);
    return matched;
}

// ------------------------------------------------------------------ the group action's commands

int64_t int_value(const cJSON *v)
{
    if (cJSON_IsNumber(v)) {
        // Converting a double outside the int64_t range is undefined in C++, so NaN becomes 0 and
        // values beyond 9.2e18 in size are clamped before the cast. Fractions are cut: 21.9 gives
        // 21.
        double d = v->valuedouble;
        if (!(d == d)) return 0;
        if (d > 9.2e18) return INT64_MAX;
        if (d < -9.2e18) return INT64_MIN;
        return (int64_t)d;
    }
    // Base 0 takes the base from the prefix: "0x10" gives 16, "010" gives 8. Text without digits
    // gives 0.
    if (cJSON_IsString(v)) return strtoll(v->valuestring, nullptr, 0);
    if (cJSON_IsBool(v)) return cJSON_IsTrue(v) ? 1 : 0;
    return 0;
}

// Accepts the same kinds of value as int_value but keeps the fraction, which the float and packed
// colour resources read from here.
double double_value(const cJSON *v)
{
    if (cJSON_IsNumber(v)) return v->valuedouble;
    if (cJSON_IsString(v)) return strtod(v->valuestring, nullptr);
    if (cJSON_IsBool(v)) return cJSON_IsTrue(v) ? 1 : 0;
    return 0;
}

// Builds a group address, so one command reaches the group's members without being sent to each
// device.
ZCL_tsAddress group_addr(uint16_t u16Group)
{
    ZCL_tsAddress a = {};
    a.u32Mode = ZCL_ADDR_MODE_GROUP;
    a.u64Value = u16Group;
    return a;
}

// Queues a cluster command to endpoint 1 of the group. The packet id travels in the header, tying
// the queued frame to the northbound action.
void send_cluster(uint16_t u16Group, uint16_t u16Cluster, ZCL_tuClusterPayload *p, uint32_t u32PacketId)
{
    ZCL_tsZclHeader h;
    memset(&h, 0, sizeof h);
    h.sAddress = group_addr(u16Group);
    h.u8SrcEndpoint = 1;
    h.u8DstEndpoint = 1;
    h.u16ClusterId = u16Cluster;
    h.u32PacketId = u32PacketId;
    ZCL_iInsertSendClusterCmd(&h, p);
}

void write_attr(uint16_t u16Group, uint16_t u16Cluster, uint16_t u16Attr, uint8_t u8Type, const uint8_t *pu8Value,
                size_t len, const ZCL_tsRequestInfo *req)
{
    ZclGeneralCmd_iWriteAttributeCmd(group_addr(u16Group), u16Cluster, u16Attr, 1, 0, u8Type, pu8Value, len, req);
}

// Scales 0 to 100 percent to 0 to 255, rounding down: 50 gives 12750 / 100 = 127, and 100 gives
// 255. The caller must keep v within 0 to 100 for the result to fit the byte.
uint8_t percent_level(int64_t v) { return (uint8_t)(((uint32_t)(v & 0xFF) * 255) / 100); }

// Mirrors the device-facing transition of every group action: 0.7 s.
const uint16_t k_u16Transition = 7;

// Turns one resource write into one command for the whole group, chosen by the resource name. The
// value may arrive as number, text or boolean. u32PacketId goes along either in req or in the
// cluster header, depending on which sender is used.
void send_action(const char *pcRes, uint16_t u16Group, const cJSON *psValue, uint32_t u32PacketId)
{
    ZCL_tsRequestInfo req = {};
    req.u32PacketId = u32PacketId;
    ZCL_tuClusterPayload p;
    memset(&p, 0, sizeof p);
    // A missing value reads as 0, as do objects and arrays.
    int64_t v = int_value(psValue);
    if (strcmp(pcRes, "4.1.85") == 0) {
        // 0, 1 and 2 select off, on and toggle; another byte value sends nothing.
        uint8_t c = (uint8_t)v;
        if (c == 0) ZclOnOff_vSendOffCmd(group_addr(u16Group), 1, &req);
        if (c == 1) ZclOnOff_vSendOnCmd(group_addr(u16Group), 1, &req);
        if (c == 2) ZclOnOff_vSendToggleCmd(group_addr(u16Group), 1, &req);
    } else if (strcmp(pcRes, "1.1.85") == 0) {
        p.u32CmdId = 4;  // Move to Level with On/Off
        p.sMoveToLevel.u8Level = percent_level(v);
        p.sMoveToLevel.u16TransitionTime = k_u16Transition;
        send_cluster(u16Group, 0x0008, &p, u32PacketId);
    } else if (strcmp(pcRes, "1.4.85") == 0) {
        p.u32CmdId = 0x0A;  // Move to Color Temperature
        p.sMoveToColorTemp.u16Mireds = (uint16_t)v;
        p.sMoveToColorTemp.u16TransitionTime = k_u16Transition;
        send_cluster(u16Group, 0x0300, &p, u32PacketId);
    } else if (strcmp(pcRes, "1.15.85") == 0) {
        double d = double_value(psValue);
        // Both coordinates arrive packed in one 32-bit number, X in the upper half and Y in the
        // lower: 65538 (0x00010002) gives X 1 and Y 2. The range test comes first because casting
        // a double that does not fit is undefined; such a value becomes 0.
        uint32_t xy = (d > 0 && d < 4294967296.0) ? (uint32_t)d : 0;
        p.u32CmdId = 0x07;  // Move to Color
        p.sMoveToColor.u16X = (uint16_t)(xy >> 16);
        p.sMoveToColor.u16Y = (uint16_t)xy;
        p.sMoveToColor.u16TransitionTime = k_u16Transition;
        send_cluster(u16Group, 0x0300, &p, u32PacketId);
    } else if (strcmp(pcRes, "14.1.85") == 0) {
        // ZCL sends integers low byte first, and type 0x21 is an unsigned 16-bit value: 258
        // becomes the bytes 02 01.
        uint8_t b[2] = {(uint8_t)v, (uint8_t)(v >> 8)};
        write_attr(u16Group, 0x0013, 0x0055, 0x21, b, sizeof b, &req);
    } else if (strcmp(pcRes, "1.5.85") == 0) {
        float f = (float)double_value(psValue);
        uint8_t b[4];
        // Type 0x39 is a single-precision float. The bytes are copied as they lie in memory, so
        // the low-byte-first order used above depends on a little-endian host.
        memcpy(b, &f, sizeof b);
        write_attr(u16Group, 0x000D, 0x0055, 0x39, b, sizeof b, &req);
    } else if (strcmp(pcRes, "1.10.85") == 0) {
        p.u32CmdId = 6;  // Step with On/Off
        // The sign gives the direction (0 up, 1 down) and the magnitude gives the step: -20
        // becomes mode 1 with size 20 * 255 / 100 = 51. Zero gives a downward step of size 0.
        p.sLevelStep.u8StepMode = v > 0 ? 0 : 1;
        p.sLevelStep.u8StepSize = percent_level(v > 0 ? v : -v);
        p.sLevelStep.u16TransitionTime = k_u16Transition;
        send_cluster(u16Group, 0x0008, &p, u32PacketId);
    } else if (strcmp(pcRes, "1.11.85") == 0) {
        int64_t m = v > 0 ? v : -v;
        p.u32CmdId = 0x4C;  // Step Color Temperature
        // This command codes the direction as 1 for up and 3 for down, unlike the level step
        // above. The size is scaled by 217 / 100 and rounded down: -50 gives mode 3 and size 108.
        p.sStepColorTemp.u32StepMode = v > 0 ? 1 : 3;
        p.sStepColorTemp.u16StepSize = (uint16_t)(((uint32_t)(m & 0xFFFF) * 217) / 100);
        p.sStepColorTemp.u16TransitionTime = k_u16Transition;
        send_cluster(u16Group, 0x0300, &p, u32PacketId);
    } else if (strcmp(pcRes, "1.12.85") == 0) {
        // Type 0x28 is a signed 8-bit value, so a negative number keeps its two's complement byte:
        // -1 is sent as 0xFF.
        uint8_t b = (uint8_t)v;
        write_attr(u16Group, 0x000D, 0xF001, 0x28, &b, 1, &req);
    }
    // "14.3.85" and every other resource: nothing is sent.
}

// Removes the records with exactly these names. The aliases of ZclGroup_bResourceMatch do not
// apply, so records of paired resources can exist side by side.
void drop_exec(const char *pcDid, const char *pcRes)
{
    for (auto it = s_vExec.begin(); it != s_vExec.end();) {
        if (strcmp(it->acDid, pcDid) == 0 && strcmp(it->acRes, pcRes) == 0) {
            it = s_vExec.erase(it);
        } else {
            ++it;
        }
    }
}

// Adapts the ageing check to the timer's callback signature; neither argument is needed.
void ageing_tick(uint16_t, uintptr_t) { ZclGroup_vAgeing(); }

// ------------------------------------------------------------------ northbound hook adapters

void hook_record(int iMethod, const char *pcDid, const char *pcRes, uint16_t u16Short, uint8_t u8Ep, uint16_t u16Group,
                 int iSeq)
{
    // iMethod comes from the hook's caller and becomes an array index in record(), so it is
    // checked before the cast.
    if (iMethod < 0 || iMethod >= ZCLGROUP_LIST_COUNT) return;
    record((ZCLGROUP_teList)iMethod, pcDid, pcRes, u16Short, u8Ep, u16Group, (uint32_t)iSeq);
}

void hook_execute(const cJSON *psParams, int iSeq) { execute_group(psParams, (uint32_t)iSeq); }

// The message is just read here and not freed.
void hook_report_ack(cJSON *psMsg) { recvReportAck_Group(psMsg); }

}  // namespace

// This and the two functions below differ in the list they fill. They return ZCLGROUP_OK, or
// ZCLGROUP_REFUSED when the device id or resource name is missing, empty or too long.
int recordAddReq_Group(const char *pcDid, const char *pcRes, uint16_t u16Short, uint8_t u8Ep, uint16_t u16Group,
                       uint32_t u32Seq)
{
    return record(ZCLGROUP_LIST_ADD, pcDid, pcRes, u16Short, u8Ep, u16Group, u32Seq);
}

int recordViewReq_Group(const char *pcDid, const char *pcRes, uint16_t u16Short, uint8_t u8Ep, uint16_t u16Group,
                        uint32_t u32Seq)
{
    return record(ZCLGROUP_LIST_VIEW, pcDid, pcRes, u16Short, u8Ep, u16Group, u32Seq);
}

int recordRemoveReq_Group(const char *pcDid, const char *pcRes, uint16_t u16Short, uint8_t u8Ep, uint16_t u16Group,
                          uint32_t u32Seq)
{
    return record(ZCLGROUP_LIST_REMOVE, pcDid, pcRes, u16Short, u8Ep, u16Group, u32Seq);
}

// Reached both from the cluster handler and from the coordinator's own message. The first of the
// two to arrive uses up the waiting requests, so a later one finds nothing and publishes nothing.
// u8Seq is just logged.
int recvAddResp_Group(uint16_t u16Group, uint8_t u8Seq, uint8_t u8Ep, uint16_t u16Short, uint8_t u8Status)
{
    ZLOG_INFO("[GROUP] ADD RESP seq:%02x ep:%d shortid:%04x result:%02x groupid:%04x\r\n", u8Seq, u8Ep, u16Short,
              u8Status, u16Group);
    return answer(ZCLGROUP_LIST_ADD, u16Group, u8Ep, u16Short, u8Status);
}

int recvRemoveResp_Group(uint16_t u16Group, uint8_t u8Seq, uint8_t u8Ep, uint16_t u16Short, uint8_t u8Status)
{
    log_output(ZLOG_LEVEL_WARN, "[%s]: %d GROUP REMOVE RESP seq:%d ep:%d shortid:%04X result:%d groupid:%04X\r\n", __func__, __LINE__,
              u8Seq, u8Ep, u16Short, u8Status, u16Group);
    return answer(ZCLGROUP_LIST_REMOVE, u16Group, u8Ep, u16Short, u8Status);
}

namespace {
struct NxpGroupRsp {
    uint8_t u8Seq, u8Ep, u8Status;
    uint16_t u16Short, u16Group;
};
// Reads the 9 bytes that the view and membership responses start with: 1 + 1 + 2 + 2 + 1 + 2. The
// fields of ps may be used only when this returns true.
bool nxp_group_rsp(const uint8_t *p, size_t len, NxpGroupRsp *ps)
{
    ZBUF_tsReader r(p, len);
    ps->u8Seq = r.u8();
    ps->u8Ep = r.u8();
    r.skip(2);  // cluster
    ps->u16Short = r.be16();
    ps->u8Status = r.u8();
    ps->u16Group = r.be16();
    return p != nullptr && r.ok();
}
}  // namespace

// Unlike add and remove, this takes the raw payload and parses it itself. Bytes after the first 9
// are not looked at. Returns the number of completed view requests, 0 also for a short payload.
int recvViewResp_Group(const uint8_t *pu8Payload, size_t len)
{
    NxpGroupRsp s;
    if (!nxp_group_rsp(pu8Payload, len, &s)) {
        log_output(ZLOG_LEVEL_ERROR, "[%s]: %d group view response of %u bytes, needs 9: dropped\n", __func__, __LINE__, (unsigned)len);
        return 0;
    }
    log_output(ZLOG_LEVEL_WARN, "[%s]: %d GROUP VIEW RESP seq:%d ep:%d shortid:%04X result:%d groupid:%04X\r\n", __func__, __LINE__,
              s.u8Seq, s.u8Ep, s.u16Short, s.u8Status, s.u16Group);
    return answer(ZCLGROUP_LIST_VIEW, s.u16Group, s.u8Ep, s.u16Short, s.u8Status);
}

// Just logs the response: membership requests are not recorded, so there is nothing to complete.
void recvMembershipResp_Group(const uint8_t *pu8Payload, size_t len)
{
    NxpGroupRsp s;
    if (!nxp_group_rsp(pu8Payload, len, &s)) {
        log_output(ZLOG_LEVEL_ERROR, "[%s]: %d group membership response of %u bytes, needs 9: dropped\n", __func__, __LINE__,
                   (unsigned)len);
        return;
    }
    log_output(ZLOG_LEVEL_WARN, "[%s]: %d GROUP GET MEMBERSHIP RESP seq:%d ep:%d shortid:%04X result:%d groupid:%04X\r\n", __func__,
              __LINE__, s.u8Seq, s.u8Ep, s.u16Short, s.u8Status, s.u16Group);
}

// Tells whether a resource reported by a device satisfies a record's resource. Apart from equal
// names two pairs match, and in one direction only: a reported "14.1.85" fits a record of
// "14.5.85", but a reported "14.5.85" does not fit a record of "14.1.85". Keep the argument order.
int ZclGroup_bResourceMatch(const char *pcDevice, const char *pcRecord)
{
    if (pcDevice == nullptr || pcRecord == nullptr) return 0;
    if (strcmp(pcDevice, pcRecord) == 0) return 1;
    if (strcmp(pcDevice, "14.1.85") == 0 && strcmp(pcRecord, "14.5.85") == 0) return 1;
    if (strcmp(pcDevice, "14.2.85") == 0 && strcmp(pcRecord, "14.46.85") == 0) return 1;
    return 0;
}

void execute_group(const cJSON *psParams, uint32_t u32PacketId)
{
    const cJSON *gid = cJSON_GetObjectItemCaseSensitive(psParams, "groupid");
    if (!cJSON_IsNumber(gid)) {
        log_output(ZLOG_LEVEL_INFO, "[%s]: %d groupid not found\n", __func__, __LINE__);
        return;
    }
    uint16_t group = (uint16_t)int_value(gid);
    const cJSON *res = cJSON_GetObjectItemCaseSensitive(psParams, "res_name");
    // Without a resource name no command is sent, as the empty text matches no case in
    // send_action, yet the action list below is still recorded.
    const char *pcRes = cJSON_IsString(res) ? res->valuestring : "";
    log_output(ZLOG_LEVEL_ERROR, "[%s]: %d groupid:%d res_name:%s\r\n", __func__, __LINE__, group, pcRes);
    // One command goes to the group; the records made below just track which device resources
    // should react to it.
    send_action(pcRes, group, cJSON_GetObjectItemCaseSensitive(psParams, "value"), u32PacketId);

    const cJSON *dev = nullptr;
    // A missing actionList or resList simply gives no iterations.
    cJSON_ArrayForEach(dev, cJSON_GetObjectItemCaseSensitive(psParams, "actionList"))
    {
        const cJSON *did = cJSON_GetObjectItemCaseSensitive(dev, "did");
        if (!cJSON_IsString(did) || !fits(did->valuestring, ZCLGROUP_DID_SIZE)) {
            log_output(ZLOG_LEVEL_WARN, "[%s]: %d action list entry without a usable did: skipped\n", __func__, __LINE__);
            continue;
        }
        const cJSON *item = nullptr;
        cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(dev, "resList"))
        {
            const cJSON *rid = cJSON_GetObjectItemCaseSensitive(item, "res_name");
            if (!cJSON_IsString(rid) || !fits(rid->valuestring, ZCLGROUP_RES_SIZE)) continue;
            log_output(ZLOG_LEVEL_WARN, "[%s]: %d INSERT EXECUTE GROUP INFO: pkgid:%u did:%s rid:%s\r\n", __func__, __LINE__,
                      u32PacketId, did->valuestring, rid->valuestring);
            // Keeps one record per device and resource, so a later report or acknowledgement is
            // tied to the newest action's packet id.
            drop_exec(did->valuestring, rid->valuestring);
            ExecRecord e = {};
            e.u32PacketId = u32PacketId;
            e.u16GroupId = group;
            // pcRes has not been through the length check, so it is cut to the field here. The ids
            // below were checked and fit whole.
            snprintf(e.acActionRes, sizeof e.acActionRes, "%.*s", ZCLGROUP_RES_SIZE - 1, pcRes);
            snprintf(e.acDid, sizeof e.acDid, "%s", did->valuestring);
            snprintf(e.acRes, sizeof e.acRes, "%s", rid->valuestring);
            // Marks the record as not yet sent; insertGroupSeq fills in just the records that
            // still hold this value.
            e.u16Seq = ZCLGROUP_SEQ_NONE;
            e.u64Time = ZTIMER_u64Now();
            s_vExec.push_back(e);
            ZTIMER_vWake(s_u16GroupTimer);
        }
    }
}

// Gives the sequence number to the group's records that have none yet. Records of earlier actions
// keep theirs: if one action got 18, new records of the same group take 19 while the old ones stay
// at 18.
void insertGroupSeq(uint16_t u16Group, uint8_t u8Seq)
{
    log_output(ZLOG_LEVEL_WARN, "[%s]: %d INSERT GROUP SEQ:[%04X, %d]\n", __func__, __LINE__, u16Group, u8Seq);
    for (ExecRecord &e : s_vExec) {
        if (e.u16GroupId == u16Group && e.u16Seq == ZCLGROUP_SEQ_NONE) e.u16Seq = u8Seq;
    }
}

// Looks for the record of this device, resource and sequence number. The first match is marked and
// returns 1. It stays in the list, unlike in checkReport_Group, so a later report can still find
// it.
int checkGroupInfoAck(const char *pcDid, const char *pcRes, int iSeq)
{
    if (pcDid == nullptr || pcRes == nullptr) return 0;
    log_output(ZLOG_LEVEL_WARN, "[%s]: %d CHECK GROUP BY SEQ:[%s, %s, %d]\n", __func__, __LINE__, pcDid, pcRes, iSeq);
    for (ExecRecord &e : s_vExec) {
        log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d ##CHECK GROUP INFO did:[%s, %s] rid:[%s, %s] seq:[%d %d]\r\n", __func__, __LINE__,
                   e.acDid, pcDid, e.acRes, pcRes, e.u16Seq, iSeq);
        if (e.u16Seq == iSeq && strcmp(e.acDid, pcDid) == 0 && ZclGroup_bResourceMatch(pcRes, e.acRes)) {
            e.bAcked = 1;
            return 1;
        }
    }
    return 0;
}

void recvReportAck_Group(const cJSON *psMsg)
{
    const cJSON *did = cJSON_GetObjectItemCaseSensitive(psMsg, "did");
    const cJSON *items = cJSON_GetObjectItemCaseSensitive(psMsg, "params");
    if (!cJSON_IsString(did)) return;
    // These stay 0 when no record matches, and the reply is still published with them. With
    // several matches the last one decides the group and packet id.
    uint32_t packet = 0;
    uint16_t group = 0;
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, items)
    {
        const cJSON *res = cJSON_GetObjectItemCaseSensitive(item, "res_name");
        if (!cJSON_IsString(res)) continue;
        for (ExecRecord &e : s_vExec) {
            // No sequence number is compared here: each record of the device with a matching
            // resource is marked.
            if (strcmp(e.acDid, did->valuestring) == 0 && ZclGroup_bResourceMatch(res->valuestring, e.acRes)) {
                e.bAcked = 1;
                packet = e.u32PacketId;
                group = e.u16GroupId;
            }
        }
    }
    cJSON *params = cJSON_CreateObject();
    if (params == nullptr) return;
    cJSON_AddNumberToObject(params, "groupid", group);
    cJSON_AddStringToObject(params, "did", did->valuestring);
    // items belongs to psMsg while params is freed after publishing, so a deep copy is needed.
    // Without items the reply carries an empty list.
    cJSON_AddItemToObject(params, "actionList", items != nullptr ? cJSON_Duplicate(items, 1) : cJSON_CreateArray());
    cJSON_AddNumberToObject(params, "time", (double)UTLT_u64GetTimeMs());
    publish_reply("ack", params, packet);
}

// Returns 1 when a device report is the result of a group action and uses up the record, so the
// next report of the same resource returns 0 unless another record matches.
int checkReport_Group(const char *pcDid, const char *pcRes)
{
    if (pcDid == nullptr || pcRes == nullptr) return 0;
    for (auto it = s_vExec.begin(); it != s_vExec.end(); ++it) {
        if (strcmp(it->acDid, pcDid) == 0 && ZclGroup_bResourceMatch(pcRes, it->acRes)) {
            // The erase invalidates the iterator, so the function must leave the loop at once.
            s_vExec.erase(it);
            return 1;
        }
    }
    return 0;
}

// Publishes an "ignore" reply for the record with exactly this device and resource, then removes
// it. When nothing matches, nothing is published.
void ignoreResp_Group(const char *pcDid, const char *pcRes)
{
    if (pcDid == nullptr || pcRes == nullptr) return;
    for (auto it = s_vExec.begin(); it != s_vExec.end();) {
        if (strcmp(it->acDid, pcDid) != 0 || strcmp(it->acRes, pcRes) != 0) {
            ++it;
            continue;
        }
        cJSON *params = cJSON_CreateObject();
        if (params != nullptr) {
            cJSON_AddNumberToObject(params, "groupid", it->u16GroupId);
            cJSON_AddStringToObject(params, "did", it->acDid);
            cJSON_AddStringToObject(params, "res_name", it->acRes);
            cJSON_AddNumberToObject(params, "time", (double)UTLT_u64GetTimeMs());
            publish_reply("ignore", params, it->u32PacketId);
        }
        // Erased after the reply is built, since the reply reads its fields from the record; erase
        // then hands back the next iterator.
        it = s_vExec.erase(it);
    }
}

// Run by the group timer. Requests and action records older than ZCLGROUP_AGE_MS are dropped
// without a northbound reply; action records leave a log line.
void ZclGroup_vAgeing(void)
{
    uint64_t now = ZTIMER_u64Now();
    // The first test keeps the unsigned subtraction from wrapping to a huge age when t is not
    // before now. A record of exactly ZCLGROUP_AGE_MS is kept.
    auto old = [now](uint64_t t) { return now > t && now - t > ZCLGROUP_AGE_MS; };
    for (auto &list : s_avReq) {
        for (auto it = list.begin(); it != list.end();) {
            it = old(it->u64Time) ? list.erase(it) : it + 1;
        }
    }
    for (auto it = s_vExec.begin(); it != s_vExec.end();) {
        if (!old(it->u64Time)) {
            ++it;
            continue;
        }
        log_output(ZLOG_LEVEL_WARN, "[%s]: %d per1000mscheck delete execute info %s %d %s %s\n", __func__, __LINE__, it->acDid,
                  it->u16GroupId, it->acActionRes, it->acRes);
        it = s_vExec.erase(it);
    }
    // Nothing left to age: the check sleeps until a record comes.
    bool bEmpty = s_vExec.empty();
    for (auto &list : s_avReq) bEmpty = bEmpty && list.empty();
    // record() and execute_group() wake the timer again after adding a record.
    if (bEmpty) ZTIMER_vSleep(s_u16GroupTimer);
}

size_t ZclGroup_uRequestCount(ZCLGROUP_teList eList)
{
    // The cast turns a negative value into a large unsigned one, so a single comparison rejects
    // both ends of the range.
    return (unsigned)eList < ZCLGROUP_LIST_COUNT ? s_avReq[eList].size() : 0;
}

size_t ZclGroup_uExecCount(void) { return s_vExec.size(); }

// Leaves the timer alone: its next tick finds everything empty and puts it to sleep.
void ZclGroup_vRecordsClear(void)
{
    for (auto &list : s_avReq) list.clear();
    s_vExec.clear();
}

void ZclGroup_vRecordInit(void)
{
    // Starts from a copy of the installed hooks and replaces just the group ones, so hooks set by
    // other modules survive. The second table below is handled the same way.
    BACNET_tsActionHooks sActions = *BACNET_psGetActionHooks();
    sActions.pfnGroupRecord = hook_record;
    sActions.pfnGroupExecute = hook_execute;
    sActions.pfnGroupIgnore = ignoreResp_Group;
    BACNET_vSetActionHooks(&sActions);
    BACNET_tsGroupSceneHooks sReports = *BACNET_psGetGroupSceneHooks();
    sReports.pfnCheckReport = checkReport_Group;
    sReports.pfnCheckGroupInfoAck = checkGroupInfoAck;
    sReports.pfnRecvReportAck = hook_report_ack;
    BACNET_vSetGroupSceneHooks(&sReports);
    // Removes the timer of an earlier call, so that calling this again does not leave two ageing
    // timers running. Existing records are kept.
    ZTIMER_vRemove(s_u16GroupTimer);
    s_u16GroupTimer = ZTIMER_vCreat(1000, 0, ZTIMER_MODE_AUTO_RESET, ageing_tick, 0);
}
