// The northbound writers (see bacnet_report.h): join and leave reports, read and write answers,
// value reports, write acknowledgements, heartbeats, ioctl results, error answers and the debug
// mirror of everything a device answers or reports.
#include "protocol/bacnet/bacnet_report.h"
#include "protocol/bacnet/bacnet_spec_hooks.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "links/nxp/zigbee_nxp.h"
#include "protocol/bacnet/bacnet_match.h"
#include "protocol/bacnet/bacnet_record.h"
#include "tool/utility.h"
#include "zcl/zcl.h"
#include "zlog.h"

// Builds the JSON messages that tell the north what devices did, answered or failed to answer. The
// ZAPI_ functions at the end pass a device and a list of property items to a writer, which settles
// the did and packet id, turns each property into a resource name through the match table, adds
// the value and hands the message to report_publish, which prints, sends and frees it. The ids
// come from the items, the pending records, the spec hooks or the counter, so those records must
// still exist when a writer runs. Scene and group hooks can change the reported source or take
// over an acknowledgement.
#define GATEWAY_DID "velk.0"
#define DEBUG_MIRROR_RESOURCE "8.0.2021"
// Devices with this base key have resource 14.4.85 treated as another name of 14.2.85 when scenes
// and groups are matched.
#define CURTAIN_BASE_KEY 13
// Compared with the top byte of a report's trigger, and written as dev_src when a scene or a hook
// claims the report.
#define SCENE_SOURCE 18
// With this source in the top byte, the low byte of an acknowledgement's trigger is the sequence
// number to match.
#define ACK_GROUP_SOURCE 7
#define SCENE_IGNORE_SOURCE 3
#define MODEL_ID_PROPERTY 0x8013

// Starts zeroed, so each hook is tested for null before it is called from this file.
static BACNET_tsGroupSceneHooks s_sReportHooks;

void BACNET_vSetGroupSceneHooks(const BACNET_tsGroupSceneHooks *psHooks)
{
    if (psHooks == nullptr) {
        memset(&s_sReportHooks, 0, sizeof s_sReportHooks);
    } else {
        // The struct is copied, so the caller's own need not outlive the call. Passing null
        // removes the hooks.
        s_sReportHooks = *psHooks;
    }
}

// Gives the live struct, not a copy: a later BACNET_vSetGroupSceneHooks changes what the caller
// sees through it.
const BACNET_tsGroupSceneHooks *BACNET_psGetGroupSceneHooks(void) { return &s_sReportHooks; }

static BACNET_tpfnDeviceGone s_apfnGone[4];

void BACNET_vAddDeviceGoneHook(BACNET_tpfnDeviceGone pfnHook)
{
    for (BACNET_tpfnDeviceGone &slot : s_apfnGone) {
        // Slots fill from the front and are emptied only all at once, so a hook that is already
        // installed is met before the first free slot and is not added twice. With four hooks in
        // place a fifth is logged and left out.
        if (slot == pfnHook) return;
        if (slot == nullptr) {
            slot = pfnHook;
            return;
        }
    }
    ZLOG_ERROR("no room for another device-gone hook");
}

void BACNET_vDeviceGoneHooksClear(void) { memset(s_apfnGone, 0, sizeof s_apfnGone); }

void BACNET_vDeviceGone(const ZDEV_tsDevObject *psDevObject)
{
    if (psDevObject == nullptr) return;
    const BACNET_tsSpecHooks *psSpec = BACNET_psGetSpecHooks();
    // The spec side gets only the MAC address and runs first; the other hooks follow in the order
    // they were added and get the whole device object.
    if (psSpec->pfnDeviceRemoved != nullptr) psSpec->pfnDeviceRemoved(psDevObject->u64MacAddr);
    for (BACNET_tpfnDeviceGone pfn : s_apfnGone) {
        if (pfn != nullptr) pfn(psDevObject);
    }
}

// The value of these two properties is left out of write answers, and a write answer that holds
// one of them is not mirrored.
int BACNET_bSecretProperty(uint16_t u16PropertyId) { return u16PropertyId == 0x8015 || u16PropertyId == 0x8016; }

// ---------------------------------------------------------------- pieces of a message

static double report_now_ms(void) { return (double)UTLT_u64GetTimeMs(); }

// The did of an answer or report: the first item's command did, else the device's own.
static void answer_did(const ZDEV_tsDevObject *psDev, const ZAPI_tsPropertyItem *psItems, char *pcOut, size_t size)
{
    const uint8_t *src = psItems->sResource.au8DevDid[0] != 0 ? psItems->sResource.au8DevDid
                                                              : (const uint8_t *)psDev->au8DevDid;
    // The bound follows the chosen source, because a did that fills its field may have no
    // terminator there.
    size_t max = psItems->sResource.au8DevDid[0] != 0 ? ZAPI_DID_SIZE : ZDEV_DID_SIZE;
    size_t n = strnlen((const char *)src, max);
    // A did too long for the output is cut to size - 1 characters, so size must be at least 1.
    if (n >= size) n = size - 1;
    memcpy(pcOut, src, n);
    pcOut[n] = '\0';
}

// Adds "value" of an item; bModelId: property 0x8013 is sent as the transformed model id.
static void add_value(cJSON *psEntry, const ZDEV_tsDevObject *psDev, const ZAPI_tsPropertyItem *pi, bool bModelId)
{
    switch (pi->u8ValueClass) {
    case ZAPI_VALUE_U32:
        cJSON_AddNumberToObject(psEntry, "value", (double)pi->uValue.u32Value);
        break;
    case ZAPI_VALUE_U64: {
        // Sixteen digits and the terminator. The value goes as text because a JSON number is kept
        // as a double, which is exact only up to 2 to the power of 53; 0x158d becomes
        // "000000000000158d".
        char hex[17];
        snprintf(hex, sizeof hex, "%016" PRIx64, pi->uValue.u64Value);
        cJSON_AddStringToObject(psEntry, "value", hex);
        break;
    }
    case ZAPI_VALUE_DOUBLE:
        cJSON_AddNumberToObject(psEntry, "value", pi->uValue.dValue);
        break;
    case ZAPI_VALUE_TEXT:
        if (bModelId && pi->u16DevPropertyId == MODEL_ID_PROPERTY) {
            // The extra 8 bytes leave room for the ".v1" or ".v2" that the transform may append.
            char model[ZDEV_MODEL_ID_SIZE + 8];
            BACNET_vModelIdTransform(psDev, model, sizeof model);
            cJSON_AddStringToObject(psEntry, "value", model);
        } else {
            cJSON_AddStringToObject(psEntry, "value", pi->uValue.pcText ? pi->uValue.pcText : "");
        }
        break;
    case ZAPI_VALUE_JSON:
        // Only a reference is added, so the item still owns its JSON and deleting the message does
        // not free it. The JSON must therefore live until the message is printed. A null one
        // leaves the entry without "value".
        if (pi->uValue.psJson != nullptr) cJSON_AddItemReferenceToObject(psEntry, "value", pi->uValue.psJson);
        break;
    default:
        break;
    }
}

// The row of an item for the device, or false.
static bool report_row_of(const ZDEV_tsDevObject *psDev, const ZAPI_tsPropertyItem *pi, BACNET_tsMatchRow *psRow,
                   char *pcName, size_t size)
{
    // The item's own resource numbers matter only for the model that the match table answers with
    // the caller's numbers; other models are looked up by key and property id.
    if (BACNET_iMatchListFindByPropertyId(psDev->u32ModelKey, pi->u16DevPropertyId,
                                          pi->sResource.u8BacnetObjectType, pi->sResource.u8BacnetObjectId,
                                          pi->sResource.u16BacnetPropertyId, psRow) != 0) {
        // The writers skip such an item, and pcName is left unset.
        return false;
    }
    BACNET_vMatchRowName(psRow, pcName, size);
    return true;
}

static void add_array_if_any(cJSON *psMsg, const char *pcName, cJSON *psArray)
{
    // Takes ownership of the array either way, so the caller must not use it afterwards. A null
    // array, as a hook may return, counts as empty and cJSON_Delete accepts it.
    if (cJSON_GetArraySize(psArray) > 0) {
        cJSON_AddItemToObject(psMsg, pcName, psArray);
    } else {
        cJSON_Delete(psArray);
    }
}

static bool names_secret(const ZAPI_tsPropertyItem *psItems)
{
    for (const ZAPI_tsPropertyItem *pi = psItems; pi != nullptr; pi = pi->psNext) {
        // One such property is enough to hold back the mirror for the whole message.
        if (BACNET_bSecretProperty(pi->u16DevPropertyId)) return true;
    }
    return false;
}

// Prints, publishes and frees the message; with bMirror the text is also reported as the gateway's
// debug resource while debug mirroring is on.
static int report_publish(cJSON *psMsg, uint32_t u32Kind, bool bMirror)
{
    char *text = cJSON_PrintUnformatted(psMsg);
    // The message is owned here and is freed even when printing fails, so callers must not touch
    // it after the call.
    cJSON_Delete(psMsg);
    if (text == nullptr) return -1;
    BACNET_iMqttPublish(u32Kind, text, (int)strlen(text));
    // The mirror runs after the real message has gone out, and a failed masking leaves out the
    // mirror only.
    const ZLOG_tsLogSetting *ps = ZLOG_pcGetOfflineCtl();
    if (bMirror && ps != nullptr && ps->u8DebugStatus != 0) {
        // The mirror is a diagnostic copy: key material and codes in it are masked like in a log line.
        char *masked = ZLOG_pcMaskSecrets(text, strlen(text));
        if (masked != nullptr) ZNXP_vCoorInfoStringReport(masked);
        free(masked);
    }
    // Text printed by cJSON goes back through cJSON_free, while the masked copy above is released
    // with free.
    cJSON_free(text);
    return 0;
}

// ---------------------------------------------------------------- join and leave

static int join_leave(ZDEV_tsDevObject *psDev, ZAPI_tsPropertyItem *psItem, bool bJoin)
{
    if (psDev == nullptr || psItem == nullptr) return -1;
    cJSON *msg = cJSON_CreateObject();
    cJSON *params = cJSON_CreateArray();
    cJSON *value = cJSON_CreateObject();
    // Nothing is linked together yet, so each part is deleted on its own; cJSON_Delete ignores
    // null.
    if (msg == nullptr || params == nullptr || value == nullptr) {
        cJSON_Delete(msg);
        cJSON_Delete(params);
        cJSON_Delete(value);
        return -1;
    }
    cJSON_AddStringToObject(msg, "cmd", "report");
    // A join or leave takes a fresh id from the counter and does not look for a pending command.
    cJSON_AddNumberToObject(msg, "id", BACNET_u32GetPacketId());
    // The gateway is the sender; the device that joined or left is named inside the value.
    cJSON_AddStringToObject(msg, "did", GATEWAY_DID);
    cJSON_AddStringToObject(msg, "dev_src", "0");
    cJSON_AddNumberToObject(msg, "zseq", psDev->u8Zseq);
    char did[32];
    // Leading zeros are dropped here, unlike in add_value: MAC 0x158d gives "velk.158d".
    snprintf(did, sizeof did, "velk.%" PRIx64, psDev->u64MacAddr);
    cJSON_AddStringToObject(value, "did", did);
    if (bJoin) {
        char mac[24], model[ZDEV_MODEL_ID_SIZE + 8], version[32];
        snprintf(mac, sizeof mac, "%" PRIx64, psDev->u64MacAddr);
        BACNET_vModelIdTransform(psDev, model, sizeof model);
        // Cuts the transformed id to ZDEV_MODEL_ID_SIZE characters; add_value sends it at full
        // length.
        model[ZDEV_MODEL_ID_SIZE] = '\0';
        int32_t key = (int32_t)psDev->u32ModelKey;
        // The key is read as signed, so 0xFFFFFFFF counts as -1. Keys from -1 to 300 send the
        // version as a plain number; others, such as 355 or -2, go through UTLT_vVersionToString.
        if (key < -1 || key > 300) {
            UTLT_vVersionToString(psItem->uValue.u32Value, version, sizeof version);
        } else {
            snprintf(version, sizeof version, "%u", psItem->uValue.u32Value);
        }
        cJSON_AddStringToObject(value, "mac", mac);
        cJSON_AddStringToObject(value, "model", model);
        cJSON_AddStringToObject(value, "version", version);
        // This test is unsigned and has its own bound: key 298 gives "1.2", while 299, 355 and
        // 0xFFFFFFFF give "3.0".
        cJSON_AddStringToObject(value, "zb_ver", psDev->u32ModelKey < 299 ? "1.2" : "3.0");
        cJSON_AddNumberToObject(value, "joined_type", psDev->u8JoinType);
    }
    BACNET_tsMatchRow row;
    // Looked up with model key 0 instead of the device's key, so the resource name does not depend
    // on the model. Without a row the message goes out with an empty params array.
    if (BACNET_iMatchListFindByPropertyId(0, psItem->u16DevPropertyId, 0, 0, 0, &row) == 0) {
        char name[24];
        BACNET_vMatchRowName(&row, name, sizeof name);
        cJSON *entry = cJSON_CreateObject();
        if (entry != nullptr) {
            cJSON_AddStringToObject(entry, "res_name", name);
            cJSON_AddItemToObject(entry, "value", value);
            // The entry owns the value now; clearing the pointer keeps the delete below from
            // freeing it a second time.
            value = nullptr;
            cJSON_AddItemToArray(params, entry);
        }
    }
    cJSON_Delete(value);
    cJSON_AddItemToObject(msg, "params", params);
    return report_publish(msg, BACNET_MSG_KIND_REPORT, false);
}

int BACNET_iReportDeviceJoin(ZDEV_tsDevObject *psDevObject, ZAPI_tsPropertyItem *psItem)
{
    return join_leave(psDevObject, psItem, true);
}

int BACNET_iReportDeviceLeave(ZDEV_tsDevObject *psDevObject, ZAPI_tsPropertyItem *psItem)
{
    // The hooks run before the message is built, so they are told of the leave even when no
    // message can be made.
    BACNET_vDeviceGone(psDevObject);
    return join_leave(psDevObject, psItem, false);
}

// ---------------------------------------------------------------- answers

int BACNET_iReadResponeValue(ZDEV_tsDevObject *psDev, ZAPI_tsPropertyItem *psItems)
{
    if (psDev == nullptr || psItems == nullptr) return -1;
    char did[BACNET_RECORD_DID_SIZE + 1];
    answer_did(psDev, psItems, did, sizeof did);
    uint32_t id = psItems->u32PacketId;
    // The first item alone decides which pending read this answers; the other items travel under
    // the same id.
    BACNET_tsPacketRecord *psRec = BACNET_iPacketRecordFindByValue(did, "read", psItems->u16DevPropertyId);
    // The id is taken from the first source that has one: the item, the pending read record, the
    // spec hook, then the counter.
    if (id == 0 && psRec != nullptr) id = psRec->u32PacketId;
    const BACNET_tsSpecHooks *psSpec = BACNET_psGetSpecHooks();
    if (id == 0 && psSpec->pfnPacketIdFind != nullptr) psSpec->pfnPacketIdFind(psDev, "read", psItems, &id);
    if (id == 0) id = BACNET_u32GetPacketId();
    // A value from the device answers under the did the command gave (with its suffix).
    if (psItems->sResource.au8DevDid[0] == 0 && psRec != nullptr && psRec->u32PacketId == id) {
        // With a record for "velk.1_2" and a device did of "velk.1", the answer goes out as
        // "velk.1_2". The text is copied now because the record is deleted further down.
        snprintf(did, sizeof did, "%s", psRec->au8DevDid);
    }
    cJSON *msg = cJSON_CreateObject();
    cJSON *results = cJSON_CreateArray();
    if (msg == nullptr || results == nullptr) {
        cJSON_Delete(msg);
        cJSON_Delete(results);
        return -1;
    }
    cJSON_AddStringToObject(msg, "cmd", "read_rsp");
    cJSON_AddNumberToObject(msg, "id", id);
    cJSON_AddStringToObject(msg, "did", did);
    cJSON_AddNumberToObject(msg, "time", report_now_ms());
    cJSON_AddNumberToObject(msg, "zseq", psDev->u8Zseq);
    for (ZAPI_tsPropertyItem *pi = psItems; pi != nullptr; pi = pi->psNext) {
        BACNET_tsMatchRow row;
        char name[24];
        if (!report_row_of(psDev, pi, &row, name, sizeof name)) continue;
        cJSON *entry = cJSON_CreateObject();
        // When memory runs out the loop stops and the entries built so far are still sent.
        if (entry == nullptr) break;
        cJSON_AddStringToObject(entry, "res_name", name);
        add_value(entry, psDev, pi, true);
        cJSON_AddNumberToObject(entry, "error_code", 0);
        cJSON_AddItemToArray(results, entry);
    }
    add_array_if_any(msg, "results", results);
    // An array from the hook belongs to the message from here on, and an empty one is deleted
    // instead of added.
    if (psSpec->pfnReadArray != nullptr) add_array_if_any(msg, "zeb_spec", psSpec->pfnReadArray(psDev, psItems));
    // The read is settled, so a later value for this property no longer finds its id. This has to
    // come after the last use of psRec.
    BACNET_vPacketRecordDel(id);
    return report_publish(msg, BACNET_MSG_KIND_READ_RSP, true);
}

int BACNET_iWriteResponse(ZDEV_tsDevObject *psDev, ZAPI_tsPropertyItem *psItems, int iCode)
{
    if (psDev == nullptr || psItems == nullptr) return -1;
    char did[BACNET_RECORD_DID_SIZE + 1];
    answer_did(psDev, psItems, did, sizeof did);
    BACNET_tsPacketRecord *psRec = BACNET_iPacketRecordFindByValue(did, "write", psItems->u16DevPropertyId);
    // Unlike the read answer, this does not look at the id in the item; the pending write record
    // comes first.
    uint32_t id = psRec != nullptr ? psRec->u32PacketId : 0;
    const BACNET_tsSpecHooks *psSpec = BACNET_psGetSpecHooks();
    if (id == 0 && psSpec->pfnPacketIdFind != nullptr) psSpec->pfnPacketIdFind(psDev, "write", psItems, &id);
    if (id == 0) id = BACNET_u32GetPacketId();
    cJSON *msg = cJSON_CreateObject();
    cJSON *results = cJSON_CreateArray();
    if (msg == nullptr || results == nullptr) {
        cJSON_Delete(msg);
        cJSON_Delete(results);
        return -1;
    }
    cJSON_AddStringToObject(msg, "cmd", "write_rsp");
    // The item is kept because the loop below may still replace the id.
    cJSON *idItem = cJSON_AddNumberToObject(msg, "id", id);
    cJSON_AddNumberToObject(msg, "time", report_now_ms());
    cJSON_AddStringToObject(msg, "did", did);
    cJSON_AddNumberToObject(msg, "zseq", psDev->u8Zseq);
    for (ZAPI_tsPropertyItem *pi = psItems; pi != nullptr; pi = pi->psNext) {
        // This changes the caller's item, so the record lookup, the resource name and the spec
        // hook all see the leave property.
        if (pi->u16DevPropertyId == ZAPI_PPTID_REMOVE_ALL) pi->u16DevPropertyId = ZAPI_PPTID_DEVICE_LEAVE;
        BACNET_tsPacketRecord *own = BACNET_iPacketRecordFindByValue(psDev->au8DevDid, "write", pi->u16DevPropertyId);
        // The lookup runs for each item, and the last one with a record wins: with records 41 and
        // 42 for two items the message carries id 42.
        if (own != nullptr && idItem != nullptr) cJSON_SetNumberValue(idItem, own->u32PacketId);
        BACNET_tsMatchRow row;
        char name[24];
        if (!report_row_of(psDev, pi, &row, name, sizeof name)) continue;
        cJSON *entry = cJSON_CreateObject();
        if (entry == nullptr) break;
        cJSON_AddStringToObject(entry, "res_name", name);
        // A random code written to a device is never echoed back.
        if (!BACNET_bSecretProperty(pi->u16DevPropertyId)) add_value(entry, psDev, pi, false);
        cJSON_AddNumberToObject(entry, "error_code", iCode);
        cJSON_AddItemToArray(results, entry);
    }
    add_array_if_any(msg, "results", results);
    if (psSpec->pfnWriteArray != nullptr) {
        // The hook gets the whole item list, including items that had no row in the match table.
        add_array_if_any(msg, "zeb_spec", psSpec->pfnWriteArray(psDev, psItems, iCode));
    }
    // Read back from the message, since the loop may have changed the id; a 32-bit id is exact in
    // a double. Marking stops the time-out answer, while the pending packet record stays, so a
    // value report that follows can still take the command's id.
    if (idItem != nullptr) BACNET_vWriteRecordAnswered((uint32_t)idItem->valuedouble);
    // The message itself is sent in either case; an item with a secret property only switches off
    // the debug mirror.
    return report_publish(msg, BACNET_MSG_KIND_WRITE_RSP, !names_secret(psItems));
}

static void error_answer(const char *pcCmd, const char *pcDid, uint32_t u32PacketId, const cJSON *psParams,
                         int iCode)
{
    cJSON *msg = cJSON_CreateObject();
    if (msg == nullptr) return;
    cJSON_AddStringToObject(msg, "cmd", pcCmd);
    cJSON_AddNumberToObject(msg, "id", u32PacketId);
    cJSON_AddNumberToObject(msg, "time", report_now_ms());
    cJSON_AddStringToObject(msg, "did", pcDid ? pcDid : "");
    // The results are the command's own parameters with a code added. Working on a copy leaves the
    // caller's tree as it was, and null parameters give an empty array.
    cJSON *results = psParams != nullptr ? UTLT_psJsonDuplicate(psParams) : cJSON_CreateArray();
    if (results != nullptr) {
        cJSON *entry = nullptr;
        cJSON_ArrayForEach(entry, results)
        {
            // Entries that are not objects are sent back as they came, without a code.
            if (!cJSON_IsObject(entry)) continue;
            // A code sent in by the caller is removed first, otherwise the object would hold the
            // key twice.
            cJSON_DeleteItemFromObjectCaseSensitive(entry, "error_code");
            cJSON_AddNumberToObject(entry, "error_code", iCode);
        }
        cJSON_AddItemToObject(msg, "results", results);
    }
    // The command is settled by the error, so later reports must not find its id.
    BACNET_vPacketRecordDel(u32PacketId);
    // The two callers pass "read_rsp" and "write_rsp", so the first letter tells them apart. On a
    // time-out the write record is already off the list and this finds nothing.
    if (pcCmd[0] == 'w') BACNET_vWriteRecordAnswered(u32PacketId);
    ZLOG_WARN("[BACNET] %s id:%u did:%s error_code:%d", pcCmd, u32PacketId, pcDid ? pcDid : "", iCode);
    // Read errors use this kind as well, which makes no difference on the wire: both answer kinds
    // map to "zigbee/send".
    report_publish(msg, BACNET_MSG_KIND_WRITE_RSP, false);
}

void BACNET_vReadResponseError(const char *pcDid, uint32_t u32PacketId, const cJSON *psParams, int iCode)
{
    error_answer("read_rsp", pcDid, u32PacketId, psParams, iCode);
}

void BACNET_vWriteResponseError(const char *pcDid, uint32_t u32PacketId, const cJSON *psParams, int iCode)
{
    error_answer("write_rsp", pcDid, u32PacketId, psParams, iCode);
}

// ---------------------------------------------------------------- reports

int BACNET_iReportValue(ZDEV_tsDevObject *psDev, ZAPI_tsPropertyItem *psItems, uint32_t u32Trigger)
{
    if (psDev == nullptr || psItems == nullptr) return -1;
    char did[BACNET_RECORD_DID_SIZE + 1];
    answer_did(psDev, psItems, did, sizeof did);
    uint32_t id = psItems->u32PacketId;
    if (id == 0) {
        // When the item has no id, the first item in the list with a pending write lends its id to
        // the report.
        BACNET_tsPacketRecord *ps = BACNET_iPacketRecordFindByProIds(did, psItems);
        if (ps != nullptr) id = ps->u32PacketId;
    }
    if (id != 0) {
        // The report shows the write's outcome, so the stored parameters are dropped and neither
        // an "ignore" nor a time-out will follow. The packet record is left to expire, so further
        // reports within its life still carry the id.
        BACNET_vWriteRecordDel(id);
    } else {
        id = BACNET_u32GetPacketId();
    }
    // The top byte is the source and the low byte the scene id: 0x12000005 gives source 18 and
    // scene 5.
    uint8_t source = (uint8_t)(u32Trigger >> 24);
    uint8_t sceneId = (uint8_t)u32Trigger;
    // The source byte alone is not enough; the hook must also know the scene id.
    bool bScene = source == SCENE_SOURCE && s_sReportHooks.pfnSceneMapped != nullptr && s_sReportHooks.pfnSceneMapped(sceneId);
    cJSON *msg = cJSON_CreateObject();
    cJSON *params = cJSON_CreateArray();
    if (msg == nullptr || params == nullptr) {
        cJSON_Delete(msg);
        cJSON_Delete(params);
        return -1;
    }
    cJSON_AddStringToObject(msg, "cmd", "report");
    cJSON_AddNumberToObject(msg, "id", id);
    cJSON_AddStringToObject(msg, "did", did);
    cJSON_AddNumberToObject(msg, "time", report_now_ms());
    cJSON_AddNumberToObject(msg, "rssi", ZCL_iGetRecvRssi());
    cJSON_AddNumberToObject(msg, "zseq", psDev->u8Zseq);
    bool bMatched = false;
    for (ZAPI_tsPropertyItem *pi = psItems; pi != nullptr; pi = pi->psNext) {
        BACNET_tsMatchRow row;
        char name[24];
        if (!report_row_of(psDev, pi, &row, name, sizeof name)) continue;
        bool bAlias = false;
        if (row.i32BaseModelKey == CURTAIN_BASE_KEY && strcmp(name, "14.4.85") == 0) {
            // In a scene report the curtain's 14.4.85 is sent under the name 14.2.85. Outside a
            // scene the name stays, and the hook below is asked about both.
            if (bScene) snprintf(name, sizeof name, "14.2.85");
            bAlias = true;
        }
        // Once an item has matched, the hook is not called for the items after it.
        if (!bMatched && s_sReportHooks.pfnCheckReport != nullptr) {
            bMatched = s_sReportHooks.pfnCheckReport(psDev->au8DevDid, name) == 1 ||
                       (bAlias && s_sReportHooks.pfnCheckReport(psDev->au8DevDid, "14.2.85") == 1);
        }
        cJSON *entry = cJSON_CreateObject();
        if (entry == nullptr) break;
        cJSON_AddStringToObject(entry, "res_name", name);
        add_value(entry, psDev, pi, true);
        cJSON_AddItemToArray(params, entry);
    }
    bool bHasParams = cJSON_GetArraySize(params) > 0;
    // This must come before add_array_if_any, which hands the array to the message or deletes it.
    // The hook sees the entries only when there are some.
    if (!bScene && source == SCENE_IGNORE_SOURCE && bHasParams && s_sReportHooks.pfnSceneCheckIgnore != nullptr) {
        s_sReportHooks.pfnSceneCheckIgnore(did, params);
    }
    add_array_if_any(msg, "params", params);
    const BACNET_tsSpecHooks *psSpec = BACNET_psGetSpecHooks();
    if (psSpec->pfnReportArray != nullptr) add_array_if_any(msg, "zeb_spec", psSpec->pfnReportArray(psDev, psItems));
    char src[8];
    // A trigger of 0x03000000 gives dev_src "3", or "18" when one of the items matched in the
    // hook.
    snprintf(src, sizeof src, "%u", (bScene || bMatched) ? SCENE_SOURCE : source);
    cJSON_AddStringToObject(msg, "dev_src", src);
    // The scene side is told before the message is published, and with the device's own did, not
    // the one that may carry a suffix.
    if (bScene && s_sReportHooks.pfnSceneDeviceReported != nullptr) s_sReportHooks.pfnSceneDeviceReported(psDev->au8DevDid, sceneId);
    return report_publish(msg, BACNET_MSG_KIND_REPORT, true);
}

int BACNET_iReportAck(ZDEV_tsDevObject *psDev, ZAPI_tsPropertyItem *psItems, uint32_t u32Trigger)
{
    if (psDev == nullptr || psItems == nullptr) return -1;
    char did[BACNET_RECORD_DID_SIZE + 1];
    answer_did(psDev, psItems, did, sizeof did);
    uint32_t id = psItems->u32PacketId;
    if (id == 0) {
        BACNET_tsPacketRecord *ps = BACNET_iPacketRecordFindByValue(did, "write", psItems->u16DevPropertyId);
        // Only the first item is used to find the write; without a record the acknowledgement gets
        // a fresh id.
        id = ps != nullptr ? ps->u32PacketId : BACNET_u32GetPacketId();
    }
    uint8_t source = (uint8_t)(u32Trigger >> 24);
    cJSON *msg = cJSON_CreateObject();
    cJSON *params = cJSON_CreateArray();
    if (msg == nullptr || params == nullptr) {
        cJSON_Delete(msg);
        cJSON_Delete(params);
        return -1;
    }
    char src[8];
    snprintf(src, sizeof src, "%u", source);
    cJSON_AddStringToObject(msg, "cmd", "write_ack");
    cJSON_AddNumberToObject(msg, "id", id);
    cJSON_AddStringToObject(msg, "did", did);
    cJSON_AddStringToObject(msg, "dev_src", src);
    cJSON_AddNumberToObject(msg, "time", report_now_ms());
    cJSON_AddNumberToObject(msg, "rssi", ZCL_iGetRecvRssi());
    cJSON_AddNumberToObject(msg, "zseq", psDev->u8Zseq);
    // A trigger of 0x07000021 asks the group hook for sequence number 33. Other sources use the
    // device's current zseq.
    int seq = source == ACK_GROUP_SOURCE ? (int)(u32Trigger & 0xFF) : psDev->u8Zseq;
    bool bMatched = false;
    for (ZAPI_tsPropertyItem *pi = psItems; pi != nullptr; pi = pi->psNext) {
        BACNET_tsMatchRow row;
        char name[24];
        if (!report_row_of(psDev, pi, &row, name, sizeof name)) continue;
        if (!bMatched && s_sReportHooks.pfnCheckGroupInfoAck != nullptr) {
            // The curtain's 14.4.85 is tried under its second name only when the first does not
            // match, and the entry below keeps the name from the table.
            bMatched = s_sReportHooks.pfnCheckGroupInfoAck(psDev->au8DevDid, name, seq) == 1 ||
                       (row.i32BaseModelKey == CURTAIN_BASE_KEY && strcmp(name, "14.4.85") == 0 &&
                        s_sReportHooks.pfnCheckGroupInfoAck(psDev->au8DevDid, "14.2.85", seq) == 1);
        }
        cJSON *entry = cJSON_CreateObject();
        if (entry == nullptr) break;
        cJSON_AddStringToObject(entry, "res_name", name);
        add_value(entry, psDev, pi, true);
        cJSON_AddItemToArray(params, entry);
    }
    add_array_if_any(msg, "params", params);
    if (bMatched && s_sReportHooks.pfnRecvReportAck != nullptr) {
        // A matched acknowledgement goes to the hook instead of the north. The hook only borrows
        // the message, which is deleted right after, so it must copy what it wants to keep.
        s_sReportHooks.pfnRecvReportAck(msg);
        cJSON_Delete(msg);
        return 0;
    }
    // The report kind serves here because it leads to the same topic as the write answers.
    return report_publish(msg, BACNET_MSG_KIND_REPORT, true);
}

int BACNET_iHeartbeat(ZDEV_tsDevObject *psDev, ZAPI_tsPropertyItem *psItems)
{
    // A device that only shows it is alive sends a heartbeat without items.
    if (psDev == nullptr) return -1;
    cJSON *msg = cJSON_CreateObject();
    cJSON *params = cJSON_CreateArray();
    cJSON *entry = cJSON_CreateObject();
    cJSON *list = cJSON_CreateArray();
    // None of the four parts is attached to another yet, so each is deleted by itself.
    if (msg == nullptr || params == nullptr || entry == nullptr || list == nullptr) {
        cJSON_Delete(msg);
        cJSON_Delete(params);
        cJSON_Delete(entry);
        cJSON_Delete(list);
        return -1;
    }
    // Read once so that the message and its device entry carry the same time.
    double t = report_now_ms();
    cJSON_AddStringToObject(msg, "cmd", "heartbeat");
    cJSON_AddNumberToObject(msg, "id", BACNET_u32GetPacketId());
    cJSON_AddNumberToObject(msg, "time", t);
    cJSON_AddNumberToObject(msg, "rssi", ZCL_iGetRecvRssi());
    char did[ZDEV_DID_SIZE + 1];
    // The did may fill its whole field without a terminator, so it is copied by size and ended by
    // hand.
    memcpy(did, psDev->au8DevDid, ZDEV_DID_SIZE);
    did[ZDEV_DID_SIZE] = '\0';
    cJSON_AddStringToObject(entry, "did", did);
    cJSON_AddNumberToObject(entry, "time", t);
    cJSON_AddNumberToObject(entry, "zseq", psDev->u8Zseq);
    for (ZAPI_tsPropertyItem *pi = psItems; pi != nullptr; pi = pi->psNext) {
        BACNET_tsMatchRow row;
        char name[24];
        if (!report_row_of(psDev, pi, &row, name, sizeof name)) continue;
        cJSON *res = cJSON_CreateObject();
        if (res == nullptr) break;
        cJSON_AddStringToObject(res, "res_name", name);
        // A JSON value is left out of a heartbeat, and its entry then holds just the resource
        // name.
        if (pi->u8ValueClass != ZAPI_VALUE_JSON) add_value(res, psDev, pi, false);
        cJSON_AddItemToArray(list, res);
    }
    // Added even when empty, so a heartbeat without items still has "res_list" as an empty array.
    cJSON_AddItemToObject(entry, "res_list", list);
    cJSON_AddItemToArray(params, entry);
    cJSON_AddItemToObject(msg, "params", params);
    return report_publish(msg, BACNET_MSG_KIND_HEARTBEAT, true);
}

int BACNET_iIoctlResult(ZDEV_tsDevObject *psDev, ZAPI_tsPropertyItem *psItem)
{
    if (psDev == nullptr || psItem == nullptr) return -1;
    cJSON *msg = cJSON_CreateObject();
    if (msg == nullptr) return -1;
    cJSON_AddNumberToObject(msg, "ver", 1);
    // Only this property adds a type and a cmd; the result of any other one consists of the
    // version and the id.
    if (psItem->u16DevPropertyId == 0x7004) {
        cJSON_AddStringToObject(msg, "type", "rgb");
        cJSON_AddStringToObject(msg, "cmd", "behaved");
    }
    // The id is sent as the item has it, with no search in the records and no fresh id for 0.
    cJSON_AddNumberToObject(msg, "id", psItem->u32PacketId);
    return report_publish(msg, BACNET_MSG_KIND_IOCTL_SEND, false);
}

int BACNET_iReportIgnore(uint32_t u32PacketId, const char *pcDid, const cJSON *psParams)
{
    cJSON *msg = cJSON_CreateObject();
    if (msg == nullptr) return -1;
    cJSON_AddStringToObject(msg, "cmd", "report");
    cJSON_AddNumberToObject(msg, "id", u32PacketId);
    cJSON_AddStringToObject(msg, "did", pcDid ? pcDid : "");
    cJSON_AddStringToObject(msg, "dev_src", "ignore");
    cJSON_AddNumberToObject(msg, "time", report_now_ms());
    cJSON_AddNumberToObject(msg, "rssi", ZCL_iGetRecvRssi());
    // A copy is needed because reportIgnorePacket frees the write record, and these parameters
    // with it, right after this call.
    cJSON *copy = psParams != nullptr ? UTLT_psJsonDuplicate(psParams) : cJSON_CreateArray();
    if (copy != nullptr) cJSON_AddItemToObject(msg, "params", copy);
    return report_publish(msg, BACNET_MSG_KIND_REPORT, false);
}

// ---------------------------------------------------------------- the ZAPI_ entry points

int ZAPI_iReport(ZDEV_tsDevObject *psDevObject, ZAPI_tsPropertyItem *psItems, uint32_t u32Trigger)
{
    // Checked here because the property id is read from the first item before any writer runs.
    // That id picks the writer for the whole list.
    if (psDevObject == nullptr || psItems == nullptr) return -1;
    uint16_t id = psItems->u16DevPropertyId;
    if (id == ZAPI_PPTID_DEVICE_JOIN) return BACNET_iReportDeviceJoin(psDevObject, psItems);
    if (id == ZAPI_PPTID_DEVICE_LEAVE) return BACNET_iReportDeviceLeave(psDevObject, psItems);
    // The range is tested before the general case, so ioctl results do not go out as value
    // reports. Their outcome is not passed on: the caller gets 0.
    if (id >= ZAPI_PPTID_IOCTL_MIN && id <= ZAPI_PPTID_IOCTL_MAX) {
        BACNET_iIoctlResult(psDevObject, psItems);
        return 0;
    }
    return BACNET_iReportValue(psDevObject, psItems, u32Trigger);
}

int ZAPI_iReadResponse(ZDEV_tsDevObject *psDevObject, ZAPI_tsPropertyItem *psItems)
{
    return BACNET_iReadResponeValue(psDevObject, psItems);
}

int ZAPI_iWriteResponse(ZDEV_tsDevObject *psDevObject, ZAPI_tsPropertyItem *psItems, int iCode)
{
    return BACNET_iWriteResponse(psDevObject, psItems, iCode);
}

int ZAPI_iHeartbeat(ZDEV_tsDevObject *psDevObject, ZAPI_tsPropertyItem *psItems)
{
    // The items may be null here, unlike in the other entry points, since a bare sign of life has
    // none.
    return BACNET_iHeartbeat(psDevObject, psItems);
}

int ZAPI_iIoctlResult(ZDEV_tsDevObject *psDevObject, ZAPI_tsPropertyItem *psItem)
{
    return BACNET_iIoctlResult(psDevObject, psItem);
}

// Sources may be compiled in batches: this file's macros end here.
#undef GATEWAY_DID
#undef DEBUG_MIRROR_RESOURCE
#undef CURTAIN_BASE_KEY
#undef SCENE_SOURCE
#undef ACK_GROUP_SOURCE
#undef SCENE_IGNORE_SOURCE
#undef MODEL_ID_PROPERTY
