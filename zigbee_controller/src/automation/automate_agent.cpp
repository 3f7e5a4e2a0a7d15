// The device automation agent (see automate_agent.h).
#include "automation/automate_agent.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "links/nxp/zigbee_nxp.h"
#include "file_store.h"
#include "private/velk_transport.h"
#include "protocol/bacnet/zapi.h"
#include "storage.h"
#include "tool/byte_buffer.h"
#include "zcl/zcl.h"
#include "zlog.h"
#include "ztimer.h"

namespace {

// Stores linkage rules under a rising version number and brings listed devices up to that version.
// Rule edits change the store and go through changed(), which saves it and arms one delayed walk;
// the walk compares each device's stored version with the store's and sends the difference.
// Reports feed back into the same device entries: a data report updates the version, a success
// code ends the wait. The timer ids below are 0 when nothing is pending, and the report path
// relies on that to tell whether a sync is under way.
uint16_t s_u16SyncTimer = 0;
uint16_t s_u16PowerOnTimer = 0;
// Numbers the rule and delete messages of every device in one sequence; it lives in memory and
// restarts at 0 with Automate_vReset.
uint32_t s_u32SendCounter = 0;

// A missing key, a null object or a value of another type gives the default, so callers read
// optional fields without checking first.
double num_of(const cJSON *o, const char *k, double def = 0)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, k);
    return cJSON_IsNumber(v) ? v->valuedouble : def;
}

// A number is changed in place, a value of another type is swapped for a number, and a missing key
// is added, so a key is never doubled.
void set_num(cJSON *o, const char *k, double v)
{
    cJSON *old = cJSON_GetObjectItemCaseSensitive(o, k);
    if (cJSON_IsNumber(old)) {
        cJSON_SetNumberValue(old, v);
    } else if (old != nullptr) {
        cJSON_ReplaceItemInObjectCaseSensitive(o, k, cJSON_CreateNumber(v));
    } else {
        cJSON_AddNumberToObject(o, k, v);
    }
}

uint32_t store_num(const char *k, uint32_t def)
{
    const cJSON *v = storage_entry_get_itemObject(k);
    return cJSON_IsNumber(v) ? (uint32_t)v->valuedouble : def;
}

void store_set_num(const char *k, uint32_t v)
{
    storage_entry_add_mem_item(k, cJSON_CreateNumber(v));
}

// The named array of the store, created when asked for.
cJSON *store_array(const char *k, bool bCreate)
{
    cJSON *a = storage_entry_get_itemObject(k);
    // Without bCreate a missing key gives null, which cJSON_ArrayForEach treats as an empty list.
    // The array belongs to the store, so callers must not delete it.
    if (cJSON_IsArray(a) || !bCreate) return cJSON_IsArray(a) ? a : nullptr;
    if (storage_entry_add_mem_item(k, cJSON_CreateArray()) != 0) return nullptr;
    return storage_entry_get_itemObject(k);
}

// Base 16 parsing accepts the "0x" prefix that Automate_AddDevToSyncList writes. A missing or
// non-string address gives 0, which the send loops take as an entry to skip.
uint64_t mac_of(const cJSON *e)
{
    const cJSON *m = cJSON_GetObjectItemCaseSensitive(e, "mac");
    return cJSON_IsString(m) ? strtoull(m->valuestring, nullptr, 16) : 0;
}

cJSON *device_entry(uint64_t u64Mac)
{
    cJSON *a = store_array("automateDevices", false);
    cJSON *e = nullptr;
    cJSON_ArrayForEach(e, a)
    {
        if (mac_of(e) == u64Mac) return e;
    }
    return nullptr;
}

// A deleted rule has lost its "params", so this gives null for it and lookups by id pass over it.
const char *rule_id_of(const cJSON *entry)
{
    const cJSON *p = cJSON_GetObjectItemCaseSensitive(entry, "params");
    const cJSON *id = cJSON_GetObjectItemCaseSensitive(p, "1");
    return cJSON_IsString(id) ? id->valuestring : nullptr;
}

// The live rule with exactly this id (a prefix of another rule's id is another rule).
cJSON *rule_by_id(const char *pcId)
{
    if (pcId == nullptr || pcId[0] == '\0') return nullptr;
    cJSON *e = nullptr;
    cJSON_ArrayForEach(e, store_array("automateDateList", false))
    {
        const char *id = rule_id_of(e);
        if (id != nullptr && strcmp(id, pcId) == 0) return e;
    }
    return nullptr;
}

// Packs the number and type into the id used on the wire, with the type shifted to bit 12:
// devLinkageId 5 with type 1 gives 0x1005, or 4101. Sent rules, delete lists and the checksum all
// take the id from here, so they must change together.
int32_t linkage_of(const cJSON *entry)
{
    return (int32_t)(((uint32_t)num_of(entry, "devLinkageId") & 0xFFFF) | (((uint32_t)num_of(entry, "type") & 0xF) << 12));
}

void task_cb(uint16_t, uintptr_t uArg)
{
    // The timer has fired, so its id is dropped before the walk runs; the walk may arm a new one.
    s_u16SyncTimer = 0;
    Automate_vUpdateTask((int)uArg);
}

void arm_sync(uint32_t u32Ms, int iArg)
{
    // Removing the pending timer first keeps a single sync timer and restarts the delay. With the
    // 30 s delay, edits at 0 s and 20 s lead to one walk at 50 s.
    ZTIMER_vRemove(s_u16SyncTimer);
    s_u16SyncTimer = ZTIMER_vCreat(u32Ms, 1, 0, task_cb, (uintptr_t)iArg);
}

void power_on_cb(uint16_t, uintptr_t)
{
    s_u16PowerOnTimer = 0;
    Automate_iPowerOnNotify();
}

uint32_t bump_version(void)
{
    uint32_t v = store_num("automateVersion", 0) + 1;
    store_set_num("automateVersion", v);
    return v;
}

// Saves the agent store (a save that does not land now is kept and tried again by the file
// store) and plans the push; whether the store is on storage now.
bool changed(void)
{
    bool bStored = storage_entry_list_save() == 0;
    // Argument 1 makes the walk start over for all listed devices. It is armed whether or not the
    // save landed, because the rules in memory are already current.
    arm_sync(AUTOMATE_SYNC_DELAY_MS, 1);
    return bStored;
}

int send_tlv_u8(uint64_t u64Ieee, uint8_t u8Index, uint8_t u8Value)
{
    // One element: tag 1, ZCL type 0x20 (unsigned 8-bit), then the value.
    uint8_t body[3] = {1, 0x20, u8Value};
    return Automate_iTransV2Write(u64Ieee, u8Index, body, sizeof body);
}

void time_text(char *out, size_t size)
{
    time_t t = time(nullptr);
    struct tm tmv;
    localtime_r(&t, &tmv);
    strftime(out, size, "%Y-%m-%d %H:%M:%S", &tmv);
}

// Tells every listed device about one changed address. The changed device must still be in the
// device list, since its short address is read from there.
int send_one_record(uint64_t u64Changed, uint8_t u8Option)
{
    ZDEV_tsDevObject *d = ZDEV_psDeviceFindByMac(u64Changed);
    if (d == nullptr) {
        ZLOG_INFO("device not find:0x%llx", (unsigned long long)u64Changed);
        return -1;
    }
    // Holds the record exactly: option (1), MAC (8) and short address (2).
    uint8_t body[11];
    ZBUF_tsWriter w(body, sizeof body);
    w.u8(u8Option);
    w.be64(d->u64MacAddr);
    w.be16(d->u16ShortId);
    cJSON *a = store_array("automateDevices", false);
    if (a == nullptr || cJSON_GetArraySize(a) == 0) {
        ZLOG_INFO("automate devices list is null");
        return -1;
    }
    int r = -1;
    const cJSON *e = nullptr;
    cJSON_ArrayForEach(e, a)
    {
        uint64_t mac = mac_of(e);
        // The result is that of the last send, so an earlier failure does not show; it stays -1
        // when no entry has a usable address.
        if (mac != 0) r = Automate_iTransV2Write(mac, AUTOMATE_IDX_ADDRESS, body, w.len);
    }
    return r;
}

int send_full_table(uint64_t u64Target)
{
    uint8_t *body = (uint8_t *)malloc(AUTOMATE_ADDR_TABLE_MAX);
    if (body == nullptr) return -1;
    ZBUF_tsWriter w(body, AUTOMATE_ADDR_TABLE_MAX);
    w.u8(AUTOMATE_ADDR_FULL);
    for (ZDEV_tsDevListItem *p = ZDEV_psGetDeviceListHead(); p; p = p->next) {
        if (p->psDevObject == nullptr || p->psDevObject->u64MacAddr == 0) continue;
        // A record takes 10 bytes after the single option byte, so 12800 bytes hold 1279 records
        // (12791 bytes). Devices beyond that are left out, and the part that fits is still sent.
        if (!w.room(10)) {
            ZLOG_WARN("address table full at %u bytes", (unsigned)w.len);
            break;
        }
        w.be64(p->psDevObject->u64MacAddr);
        w.be16(p->psDevObject->u16ShortId);
    }
    w.bOverflow = false;
    int r = Automate_iTransV2Write(u64Target, AUTOMATE_IDX_ADDRESS, body, w.len);
    free(body);
    return r;
}

// Adds the short addresses modulo 2^32, so list order does not matter. It is compared with the
// checksum a device reports to decide whether to resend the table.
uint32_t short_sum(void)
{
    uint32_t s = 0;
    for (ZDEV_tsDevListItem *p = ZDEV_psGetDeviceListHead(); p; p = p->next) {
        if (p->psDevObject) s += p->psDevObject->u16ShortId;
    }
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Rules

int Automate_iLinkageIdOfRule(const char *pcRuleId, int32_t *pi32LinkageId)
{
    const cJSON *e = rule_by_id(pcRuleId);
    // On failure the output is left untouched, so callers must check the result before using it.
    if (e == nullptr || pi32LinkageId == nullptr) return -1;
    *pi32LinkageId = linkage_of(e);
    return 0;
}

// Adds a rule or replaces the one with the same id. The rule is copied, so the caller keeps its
// own object. The result is 0 once the rule is in memory, even if the save has to be retried.
int Automate_vDataAdd(const cJSON *psParams)
{
    if (psParams == nullptr) {
        ZLOG_WARN("data is null !");
        return -1;
    }
    const cJSON *id = cJSON_GetObjectItemCaseSensitive(psParams, "1");
    if (!cJSON_IsString(id) || id->valuestring[0] == '\0') {
        // Without an id the rule could only overwrite another one.
        ZLOG_WARN("linkage add without a rule id: refused");
        return -1;
    }
    cJSON *list = store_array("automateDateList", true);
    cJSON *copy = cJSON_Duplicate(psParams, 1);
    if (list == nullptr || copy == nullptr) {
        // Either pointer may be null here; cJSON_Delete accepts null, so one call covers both
        // cases.
        cJSON_Delete(copy);
        return -1;
    }
    // The new version is only computed here and written back at the end, so a failed allocation
    // further down does not use up a version number.
    uint32_t v = store_num("automateVersion", 0) + 1;
    cJSON *e = rule_by_id(id->valuestring);
    if (e == nullptr) {
        cJSON *x = nullptr;
        cJSON_ArrayForEach(x, list)
        {
            // An entry without "params" is a deleted rule. Reusing it keeps its devLinkageId, so a
            // device that still holds the old rule receives the new one under the same id, and the
            // list does not grow.
            if (cJSON_GetObjectItemCaseSensitive(x, "params") == nullptr) {
                e = x;
                break;
            }
        }
        if (e != nullptr) set_num(e, "type", 1);
    }
    if (e != nullptr) {
        set_num(e, "version", v);
        // A live rule has its parameters replaced, while a reused entry has none and needs them
        // added; the replace call does nothing for a missing key.
        if (cJSON_GetObjectItemCaseSensitive(e, "params")) {
            cJSON_ReplaceItemInObjectCaseSensitive(e, "params", copy);
        } else {
            cJSON_AddItemToObject(e, "params", copy);
        }
    } else {
        // New numbers come from a stored counter rather than the list length, kept within 16 bits
        // to match the mask in linkage_of.
        uint32_t next = (store_num("maxDevLinkageId", 0) + 1) & 0xFFFF;
        e = cJSON_CreateObject();
        if (e == nullptr) {
            cJSON_Delete(copy);
            return -1;
        }
        cJSON_AddNumberToObject(e, "devLinkageId", next);
        cJSON_AddNumberToObject(e, "flags", 0);
        cJSON_AddNumberToObject(e, "version", v);
        cJSON_AddNumberToObject(e, "type", 1);
        cJSON_AddItemToObject(e, "params", copy);
        cJSON_AddItemToArray(list, e);
        store_set_num("maxDevLinkageId", next);
    }
    store_set_num("automateVersion", v);
    if (changed()) {  // the file is written before the line says so
        ZLOG_INFO("linkage rule %s stored at version %u", id->valuestring, v);
    } else {
        ZLOG_WARN("linkage rule %s kept at version %u, stored once the disk has room", id->valuestring, v);
    }
    return 0;
}

int Automate_vDataDel(const cJSON *psParams)
{
    if (psParams == nullptr) {
        ZLOG_WARN("data is null !");
        return -1;
    }
    const cJSON *ids = cJSON_GetObjectItemCaseSensitive(psParams, "linkageIds");
    const cJSON *x = nullptr;
    const cJSON *arr = cJSON_IsArray(ids) ? ids : nullptr;
    cJSON_ArrayForEach(x, arr)
    {
        if (!cJSON_IsString(x)) continue;
        ZLOG_INFO("delete automate id:%s !", x->valuestring);
        cJSON *e = rule_by_id(x->valuestring);
        if (e == nullptr) continue;
        // Only the parameters go; the entry stays with a newer version as a marker, so devices
        // that are behind can still be told to delete this id. Removing the entry itself would
        // lose that.
        cJSON_DeleteItemFromObjectCaseSensitive(e, "params");
        // Each deletion takes its own version: from version 7, deleting two rules marks them 8 and
        // 9.
        set_num(e, "version", bump_version());
    }
    changed();
    return 0;
}

int Automate_vDataEnable(const cJSON *psParams)
{
    if (psParams == nullptr) {
        ZLOG_WARN("data is null !");
        return -1;
    }
    const cJSON *id = cJSON_GetObjectItemCaseSensitive(psParams, "linkageId");
    cJSON *e = cJSON_IsString(id) ? rule_by_id(id->valuestring) : nullptr;
    if (e != nullptr) {
        cJSON *p = cJSON_GetObjectItemCaseSensitive(e, "params");
        // Only a parameter the rule already has is overwritten; neither "23" nor "21" is added to
        // a rule without it.
        if (cJSON_GetObjectItemCaseSensitive(p, "23")) set_num(p, "23", num_of(psParams, "enable"));
        if (cJSON_GetObjectItemCaseSensitive(p, "21")) set_num(p, "21", num_of(psParams, "time"));
        // Without a newer version, Automate_vCheckDataList would regard the changed rule as
        // already delivered.
        set_num(e, "version", bump_version());
    }
    changed();
    return 0;
}

void Automate_vLinkage(const char *pcMethod, const cJSON *psParams)
{
    if (pcMethod == nullptr) return;
    if (strcmp(pcMethod, "add") == 0) {
        Automate_vDataAdd(psParams);
    } else if (strcmp(pcMethod, "delete") == 0) {
        Automate_vDataDel(psParams);
    } else if (strcmp(pcMethod, "enable") == 0) {
        Automate_vDataEnable(psParams);
    }
}

// ---------------------------------------------------------------------------------------------
// Sync

int Automate_vCheckDataList(uint64_t u64Ieee, uint32_t u32DevVersion)
{
    uint32_t S = store_num("automateVersion", 0);
    cJSON *list = store_array("automateDateList", false);
    if (list == nullptr) {
        ZLOG_INFO("automate data list is empty!");
        return -1;
    }
    if (u32DevVersion >= S) {
        ZLOG_INFO("device automate data is new!");
        return -1;
    }
    uint16_t count = 0;
    uint32_t checksum = 0;
    cJSON *dels = cJSON_CreateArray();
    if (dels == nullptr) {
        ZLOG_ERROR("create json failed!");
        return -1;
    }
    const cJSON *e = nullptr;
    cJSON_ArrayForEach(e, list)
    {
        const cJSON *p = cJSON_GetObjectItemCaseSensitive(e, "params");
        uint32_t ver = (uint32_t)num_of(e, "version");
        int32_t lid = linkage_of(e);
        if (p != nullptr) {
            // Count and checksum cover all live rules, including those not sent now, because they
            // describe the complete set the device should end up with.
            count++;
            // Adds the packed id and parameter "21" of each rule. Ids 4097 and 4098 with "21" at 0
            // and 10 give 8205.
            checksum += (uint32_t)lid + (uint32_t)num_of(p, "21");
            if (u32DevVersion < ver) {
                cJSON *copy = cJSON_Duplicate(p, 1);
                if (copy != nullptr) {
                    // The packed id goes into a copy, so the stored parameters stay as the client
                    // sent them.
                    cJSON_AddNumberToObject(copy, "devLinkageId", lid);
                    ZSDEV_vVelkDevAutomate(u64Ieee, copy, AUTOMATE_IDX_RULE, ++s_u32SendCounter);
                    cJSON_Delete(copy);
                }
            }
        } else if (ver > u32DevVersion) {
            // Deleted ids are gathered and sent as one list after the loop, whereas each changed
            // rule gets its own message.
            cJSON_AddItemToArray(dels, cJSON_CreateNumber(lid));
        } else {
            ZLOG_DEBUG("device automate item data is new!");
        }
    }
    if (cJSON_GetArraySize(dels) > 0) ZSDEV_vVelkDevAutomate(u64Ieee, dels, AUTOMATE_IDX_DELETE, ++s_u32SendCounter);
    cJSON_Delete(dels);
    uint8_t body[16];
    ZBUF_tsWriter w(body, sizeof body);
    // Three elements of tag, ZCL type and big-endian value: version (type 0x23, 4 bytes), count
    // (0x21, 2 bytes) and checksum (0x23, 4 bytes). They fill the 16 bytes exactly, so another
    // element needs a larger buffer. This goes last, after the rules and deletes it sums up.
    w.u8(1), w.u8(0x23), w.be32(S);
    w.u8(2), w.u8(0x21), w.be16(count);
    w.u8(3), w.u8(0x23), w.be32(checksum);
    ZLOG_INFO("set device:0x%llx data version:%d ", (unsigned long long)u64Ieee, (int)S);
    return Automate_iTransV2Write(u64Ieee, AUTOMATE_IDX_VERSION, body, w.len);
}

// Works through the devices one at a time, resuming from the flags in their entries on every timer
// run. Argument 1 first resets all entries to pending; other values carry on. It returns as soon
// as it has sent to a device or is waiting for one, and ends without a timer when no entry is left
// to handle.
void Automate_vUpdateTask(int iArgument)
{
    s_u16SyncTimer = 0;
    cJSON *devs = store_array("automateDevices", false);
    if (devs == nullptr) {
        ZLOG_INFO("device list is empty!");
        return;
    }
    uint64_t now = ZTIMER_u64Now();
    cJSON *e = nullptr;
    if (iArgument == 1) {
        cJSON_ArrayForEach(e, devs)
        {
            set_num(e, "flags", AUTOMATE_SYNC_PENDING);
            set_num(e, "lastMsgTime", (double)now);
        }
    }
    cJSON_ArrayForEach(e, devs)
    {
        int flags = (int)num_of(e, "flags");
        if (flags == AUTOMATE_SYNC_PENDING) {
            // Marked as sent before the send, with the time from which the wait for a confirmation
            // is counted.
            set_num(e, "flags", AUTOMATE_SYNC_SENT);
            set_num(e, "lastMsgTime", (double)now);
            uint64_t mac = mac_of(e);
            if (mac == 0) {
                ZLOG_INFO("invalid data!");
                continue;
            }
            ZDEV_tsDevObject *d = ZDEV_psDeviceFindByMac(mac);
            if (d != nullptr && ZDEV_bIsOffline(d)) {
                // An offline device is given up at once, so it does not hold up the rest for the
                // whole wait. The next walk with argument 1 tries it again.
                set_num(e, "flags", AUTOMATE_SYNC_GIVEN_UP);
                ZLOG_INFO("device offline,mac:0x%llx ", (unsigned long long)mac);
                continue;
            }
            ZLOG_INFO("automate sync of 0x%llx: state 1", (unsigned long long)mac);
            Automate_vCheckDataList(mac, (uint32_t)num_of(e, "version"));
            // The walk stops here and comes back after a step; this entry then counts as sent, and
            // later entries wait until it is confirmed or given up.
            arm_sync(AUTOMATE_STEP_MS, 2);
            return;
        }
        if (flags == AUTOMATE_SYNC_SENT) {
            double last = num_of(e, "lastMsgTime");
            // Sent at 0 ms, the entry is still waited for at 10000 and 20000 ms; at 30000 ms the
            // test fails, it is given up, and the loop moves to the next entry.
            if ((double)now < last || (double)now - last < AUTOMATE_WAIT_MS) {
                arm_sync(AUTOMATE_STEP_MS, 0);
                return;
            }
            set_num(e, "flags", AUTOMATE_SYNC_GIVEN_UP);
            ZLOG_INFO("automate sync of %s: no confirmation, state 3", cJSON_GetStringValue(cJSON_GetObjectItem(e, "mac")));
        }
    }
    ZLOG_INFO("automate sync walk end");
}

uint16_t Automate_u16SyncTimerId(void)
{
    return s_u16SyncTimer;
}

void Automate_vReset(void)
{
    ZTIMER_vRemove(s_u16SyncTimer);
    ZTIMER_vRemove(s_u16PowerOnTimer);
    s_u16SyncTimer = 0;
    s_u16PowerOnTimer = 0;
    s_u32SendCounter = 0;
}

// Replaces a notice that is still pending, so repeated calls lead to one notice, 10 s after the
// last call. -1 means no timer was obtained.
int Automate_iUpdateTimerStart(void)
{
    ZTIMER_vRemove(s_u16PowerOnTimer);
    s_u16PowerOnTimer = ZTIMER_vCreat(AUTOMATE_POWER_ON_MS, 1, 0, power_on_cb, 0);
    return s_u16PowerOnTimer ? 0 : -1;
}

int Automate_iPowerOnNotify(void)
{
    cJSON *devs = store_array("automateDevices", false);
    if (devs == nullptr || cJSON_GetArraySize(devs) == 0) {
        ZLOG_INFO("device list is empty!");
        return -1;
    }
    const cJSON *e = nullptr;
    cJSON_ArrayForEach(e, devs)
    {
        uint64_t mac = mac_of(e);
        if (mac == 0) {
            ZLOG_INFO("invalid data!");
            continue;
        }
        send_tlv_u8(mac, AUTOMATE_IDX_POWER_ON, 1);
    }
    ZLOG_INFO("send power on notify end!");
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Devices and addresses

int Automate_vUpdateAllAddr(uint64_t u64Target, uint64_t u64Changed, uint8_t u8Option)
{
    // The full table goes to u64Target and ignores u64Changed; other options send one record about
    // u64Changed to all listed devices and ignore u64Target.
    if (u8Option == AUTOMATE_ADDR_FULL) return send_full_table(u64Target);
    return send_one_record(u64Changed, u8Option);
}

int Automate_AddDevToSyncList(const ZDEV_tsDevObject *d)
{
    if (d == nullptr) {
        ZLOG_INFO("device not find!");
        return -1;
    }
    // Devices that cannot run rules are not listed, but the listed ones still learn their address,
    // since rules may involve them.
    if (d->u32ModelKey != AUTOMATE_MODEL_KEY) {
        Automate_vUpdateAllAddr(0, d->u64MacAddr, AUTOMATE_ADDR_ONE);
        return 0;
    }
    if (d->u8AppVer < AUTOMATE_MIN_APP_VERSION) {
        Automate_vUpdateAllAddr(0, d->u64MacAddr, AUTOMATE_ADDR_ONE);
        ZLOG_WARN("Device version(%d) is too low to support agent automation!", d->u8AppVer);
        return -1;
    }
    // A device that is already listed keeps its entry, and with it the version it has reached;
    // only its address table is sent again.
    if (device_entry(d->u64MacAddr) == nullptr) {
        cJSON *devs = store_array("automateDevices", true);
        cJSON *e = cJSON_CreateObject();
        if (devs == nullptr || e == nullptr) {
            cJSON_Delete(e);
            return -1;
        }
        char text[24];
        snprintf(text, sizeof text, "0x%04x", d->u16ShortId);
        cJSON_AddStringToObject(e, "shortId", text);
        snprintf(text, sizeof text, "0x%llx", (unsigned long long)d->u64MacAddr);
        cJSON_AddStringToObject(e, "mac", text);
        cJSON_AddNumberToObject(e, "flags", 0);
        // Version 0 puts a new device behind every stored rule version, and flags 0 is the pending
        // state, so the next walk sends it the whole set.
        cJSON_AddNumberToObject(e, "version", 0);
        cJSON_AddNumberToObject(e, "lastMsgTime", (double)ZTIMER_u64Now());
        cJSON_AddItemToArray(devs, e);
        storage_entry_list_save();
    }
    return Automate_vUpdateAllAddr(d->u64MacAddr, 0, AUTOMATE_ADDR_FULL);
}

int Automate_DelDevFromSyncList(const ZDEV_tsDevObject *d)
{
    if (d == nullptr) {
        ZLOG_INFO("device not find!");
        return -1;
    }
    // Sent while the device is still listed here and findable by MAC; send_one_record needs the
    // latter to fill in the short address.
    Automate_vUpdateAllAddr(0, d->u64MacAddr, AUTOMATE_ADDR_REMOVED);
    cJSON *devs = store_array("automateDevices", false);
    cJSON *e = device_entry(d->u64MacAddr);
    if (devs != nullptr && e != nullptr) {
        // Detaching unlinks the entry without freeing it, so it must be deleted as well.
        cJSON_Delete(cJSON_DetachItemViaPointer(devs, e));
        storage_entry_list_save();
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Reports

int Automate_iDataReportDecode(const uint8_t *pu8Body, size_t len, Automate_tsDataReport *out)
{
    if (out == nullptr) return -1;
    memset(out, 0, sizeof *out);
    ZBUF_tsReader r(pu8Body, len);
    while (r.remaining() > 0) {
        uint8_t tag = r.u8();
        uint8_t type = r.u8();
        uint8_t n = ZCL_u8GetDataTypeLength(type, r.here(), r.remaining());
        // A length of 0 gives no value to read, and one beyond the remaining bytes would run past
        // the body; both end the walk with the earlier fields kept.
        if (!r.ok() || n == 0 || n > r.remaining()) {
            ZLOG_WARN("data report: element tag %d type 0x%02x does not fit", tag, type);
            return -1;
        }
        uint64_t v = 0;
        // Values are big-endian: bytes 00 00 01 2C give 300. Tags not listed below are read the
        // same way, which moves the reader on to the next element.
        for (uint8_t i = 0; i < n; i++) v = v << 8 | r.u8();
        switch (tag) {
        case 1: out->u32Version = (uint32_t)v, out->u8Seen |= 1; break;
        case 2: out->u16Count = (uint16_t)v, out->u8Seen |= 2; break;
        case 4: out->u32Timestamp = (uint32_t)v, out->u8Seen |= 4; break;
        // The seen bits follow the order of the fields, not the tag number: tag 5 sets bit 8.
        case 5: out->u32AddrChecksum = (uint32_t)v, out->u8Seen |= 8; break;
        default: break;
        }
    }
    return 0;
}

int Automate_iHeartbeatSeqDecode(const uint8_t *pu8Body, size_t len, uint8_t *pu8Seq)
{
    *pu8Seq = 0;
    ZBUF_tsReader r(pu8Body, len);
    while (r.remaining() > 0) {
        uint8_t tag = r.u8();
        uint8_t type = r.u8();
        uint8_t n = ZCL_u8GetDataTypeLength(type, r.here(), r.remaining());
        if (!r.ok() || n == 0 || n > r.remaining()) return -1;
        // The last byte is the low byte of a big-endian value, so a wider number is cut to 8 bits:
        // 01 02 gives 2. A later tag 1 replaces an earlier one.
        if (tag == 1) *pu8Seq = r.here()[n - 1];
        r.skip(n);
    }
    return 0;
}

int Automate_iReportDataVersion(uint64_t u64Ieee, const uint8_t *pu8Body, size_t len)
{
    if (pu8Body == nullptr) {
        ZLOG_WARN("report data is null!");
        return -1;
    }
    Automate_tsDataReport rep;
    // The result is not needed: fields read before a malformed element are still used, and u8Seen
    // tells which ones arrived.
    Automate_iDataReportDecode(pu8Body, len, &rep);
    if (rep.u8Seen & 1) {
        cJSON *e = device_entry(u64Ieee);
        if (e != nullptr) {
            // Stored before the timer check, because a running walk takes the device's version
            // from this entry when its turn comes.
            set_num(e, "version", rep.u32Version);
            storage_entry_list_save();
            // With a sync timer pending, sending is left to the walk, so two senders do not work
            // on the rule set at once.
            if (s_u16SyncTimer != 0) {
                ZLOG_INFO("[AUTOMATE] REPORT CHECK VERSION, BUT SYNC TASK IS RUNNING, TIMER:%d\n", s_u16SyncTimer);
            } else {
                Automate_vCheckDataList(u64Ieee, rep.u32Version);
            }
        }
    }
    if (rep.u8Seen & 8) {
        uint32_t sum = short_sum();
        // A differing sum means the device's address table is out of step, and it is sent the full
        // table rather than single changes.
        if (sum != rep.u32AddrChecksum) {
            ZLOG_INFO("Automation update device addr num:%d", (int)ZDEV_u16GetDeviceNum());
            Automate_vUpdateAllAddr(u64Ieee, 0, AUTOMATE_ADDR_FULL);
        }
    }
    char when[32];
    time_text(when, sizeof when);
    char line[256];
    int n = snprintf(line, sizeof line,
                     "time:%s,device automate report version mac: 0x%016llx dataVersion:%d num:%d AddrCheckSum: %d, "
                     "Timestamp %d ",
                     when, (unsigned long long)u64Ieee, (int)rep.u32Version, rep.u16Count, (int)rep.u32AddrChecksum,
                     (int)rep.u32Timestamp);
    ZNXP_vCoorInfoStringReport(line);
    char path[256];
    if (ZFLS_iBuildPath("amDataVersion.log", path, sizeof path) == 0) {
        // snprintf returns the length the full text would need, so a cut line is limited to the
        // 255 characters actually in the buffer.
        storage_writeFile(path, line, n < (int)sizeof line ? n : (int)sizeof line - 1);
    }
    return 0;
}

int Automate_iReportPxyHeatbeat(uint64_t u64Ieee, const uint8_t *pu8Body, size_t len)
{
    uint8_t seq = 0;
    // A missing body is answered with 0 and a malformed one with the last number read before the
    // fault, so the device gets a reply in each case.
    if (pu8Body != nullptr && Automate_iHeartbeatSeqDecode(pu8Body, len, &seq) != 0) {
        ZLOG_WARN("heartbeat of 0x%llx malformed; answered with %d", (unsigned long long)u64Ieee, seq);
    }
    return send_tlv_u8(u64Ieee, AUTOMATE_IDX_HEARTBEAT, seq);
}

int Automate_iReportErrorCode(uint64_t u64Ieee, const uint8_t *pu8Body, size_t len)
{
    if (pu8Body == nullptr || len < 5) {
        ZLOG_WARN("error code report of %u bytes too short", (unsigned)len);
        return -1;
    }
    uint8_t code = pu8Body[0];
    // The version follows the code byte in big-endian order, hence the minimum of 5 bytes: 00 00
    // 00 00 07 is code 0 with version 7.
    uint32_t ver = (uint32_t)pu8Body[1] << 24 | (uint32_t)pu8Body[2] << 16 | (uint32_t)pu8Body[3] << 8 | pu8Body[4];
    if (code == 0) {
        cJSON *e = device_entry(u64Ieee);
        if (ver != 0 && e != nullptr) {
            // Confirmed entries are passed over by the walk, so its next step goes on to the
            // following device. A version of 0 leaves the entry as it was.
            set_num(e, "flags", AUTOMATE_SYNC_CONFIRMED);
            set_num(e, "version", ver);
        }
        char when[32], line[192];
        time_text(when, sizeof when);
        snprintf(line, sizeof line, "time:%s,device automate check version success ,mac: 0x%016llx dataVersion:%d ", when,
                 (unsigned long long)u64Ieee, (int)ver);
        ZLOG_INFO("%s", line);
        ZNXP_vCoorInfoStringReport(line);
    } else if (code == 1) {
        ZLOG_WARN("check version(%d) error!", (int)ver);
    } else {
        ZLOG_WARN("unknow error code!");
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Frames to the device

int Automate_iTransV2Write(uint64_t u64Ieee, uint8_t u8Index, const uint8_t *pu8Body, size_t len)
{
    ZDEV_tsDevListItem *psDev = ZDEV_psDeviceListFindByMac(u64Ieee);
    if (psDev == nullptr) {
        ZLOG_INFO("device not find !");
        return -1;
    }
    // The length passed on is 16 bits and includes the 4-byte header, so a body may have at most
    // 65531 bytes.
    if (len + 4 > 0xFFFF || (len && pu8Body == nullptr)) return -1;
    uint8_t *frame = (uint8_t *)malloc(len + 4);
    if (frame == nullptr) return -1;
    frame[0] = u8Index;
    frame[1] = 0x41;
    // The length in the header counts the body alone, while the transport is given len + 4. A
    // power-on notice has a 3-byte body and becomes 0D 41 00 03 01 20 01, 7 bytes in all.
    frame[2] = (uint8_t)(len >> 8);
    frame[3] = (uint8_t)len;
    if (len) memcpy(frame + 4, pu8Body, len);
    ZCL_tsRequestInfo c = {};
    int r = ZSDEV_iVelkTransportV2Write(psDev, VELK_MSG_AUTOMATE, VELK_V2_OP_REQUEST, 1, 1, (uint16_t)(len + 4), frame,
                                        &c);
    free(frame);
    return r;
}
