// The light handler: lights, dimmers, occupancy (motion) and light-level sensors (Zigbee device ids
// 0x0100, 0x0102, 0x0106, 0x0107). Attribute reports and answers become property items; northbound
// reads and writes become Read and Write Attributes and Level, Colour and On/Off commands. Two
// behaviours are its own: a motion event of the group-52 sensors is paired with the light level
// that follows it (or, 2 s later, the last one stored), and scene payloads go to lights in
// acknowledged fragments. Received values are copied only as far as their type, what arrived and
// the buffer allow; scene texts outside 8..1032 hex digits are refused.
#include "handlers/light.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "devices/device_attribute_save.h"
#include "file_store.h"
#include "handlers/device_services.h"
#include "handlers/handlers.h"
#include "handlers/heartbeat.h"
#include "handlers/light_rows.h"
#include "ota/ota_server.h"
#include "private/velk_cluster.h"
#include "private/velk_transport.h"
#include "tool/byte_buffer.h"
#include "tool/utility.h"
#include "zlog.h"
#include "ztimer.h"

// Permission bits of a describe row: light_read refuses a row without the first, light_write
// refuses a request on a row without the second, and light_report drops a report whose row lacks
// the third.
#define R 0x0001
#define W 0x0002
#define P 0x0004
#define PRIV 0xFCC0
#define FRAGMENT_SIZE 72  // length byte, check byte, 4 head bytes, index, total, 64 data bytes
// Longest binary value turned into hex text for properties 73 and 74; the answer text in
// light_write is sized from it as two digits a byte plus the terminator.
#define HEX_TEXT_BYTES 16

// ---------------------------------------------------------------- groups and rows

static bool light_in_group(uint32_t row, uint32_t k)
{
    // The row key stands for a family and k is the device's own key, so the relation runs one way:
    // row 52 covers key 28, but a row of key 28 does not cover device 52. A key without a case
    // here matches only itself, through ZdevLight_bModelKeyMatch.
    switch (row) {
    case 52:
        return k == 28 || k == 52;
    case 352:
        return k == 352 || k == 383 || k == 406 || k == 452 || k == 1014;
    case 366:
        return k == 366 || k == 367 || k == 1022;
    case 82:
        return k >= 82 && k <= 85;
    case 86:
        return k >= 86 && k <= 88;
    case 213:
        return k >= 213 && k <= 215;
    case 391:
        switch (k) {
        case 212: case 363: case 364: case 365: case 391: case 392: case 402: case 405: case 425: case 437:
        case 438: case 454: case 456: case 1031: case 1032: case 1036: case 1037:
            return true;
        default:
            return false;
        }
    case 462:
        return k >= 457 && k <= 464;
    default:
        return false;
    }
}

// Argument order matters, because only the first key is expanded to its group. The same match
// selects describe rows and switches model behaviour, so adding a key to a group changes both.
bool ZdevLight_bModelKeyMatch(uint32_t u32RowKey, uint32_t u32ModelKey)
{
    return u32RowKey == u32ModelKey || light_in_group(u32RowKey, u32ModelKey);
}

int ZdevLight_iDescribeCount(void) { return (int)ZdevLight_uDescribeRows; }

// Properties read or written through another row: the colour-xy halves and the per-endpoint
// aliases of level, colour temperature and colour.
static uint16_t light_property_alias(uint32_t, uint16_t pid)
{
    // The range tests keep the array indexes within 0..3. For example 48 gives index 2 and so
    // property 34, and 51 gives index 1 and so property 28. Both halves 41 and 42 land on one row,
    // so code behind the lookup must keep the requested number to tell them apart.
    if (pid == 41 || pid == 42) return 0x4003;
    if (pid >= 46 && pid <= 49) return (const uint16_t[]){2, 16, 34, 35}[pid - 46];
    if (pid >= 50 && pid <= 53) return (const uint16_t[]){6, 28, 36, 37}[pid - 50];
    if (pid >= 54 && pid <= 57) return (const uint16_t[]){17, 38, 39, 40}[pid - 54];
    return pid;
}

static const ZDEV_tsDescribeTable *light_table(void)
{
    // One shared table for the lookups by attribute, by property and by request, so that they
    // agree on group matching and aliases.
    static const ZDEV_tsDescribeTable t = {ZdevLight_asDescribe, ZdevLight_uDescribeRows, ZdevLight_bModelKeyMatch, light_property_alias};
    return &t;
}

const ZDEV_tsDevAttributeDescribe *ZdevLight_psDescribeFindByAttribute(uint32_t u32ModelKey, uint16_t u16Cluster,
                                                                      uint16_t u16Attribute, uint8_t u8EndPoint)
{
    return ZDEV_psDescribeFindByAttribute(light_table(), u32ModelKey, u16Cluster, u16Attribute, u8EndPoint);
}

const ZDEV_tsDevAttributeDescribe *ZdevLight_psDescribeFindByProperty(uint32_t u32ModelKey, uint16_t u16PropertyId)
{
    return ZDEV_psDescribeFindByProperty(light_table(), u32ModelKey, u16PropertyId);
}

uint8_t ZdevLight_u8LevelToPercent(uint8_t u8Level)
{
    // Level 128 gives 50.2 and so 50, 254 rounds to 100, and level 1 rounds to 0 percent although
    // the light is not fully down.
    return (uint8_t)lroundf((float)u8Level * 100.0f / 255.0f);
}

uint8_t ZdevLight_u8PercentToLevel(uint32_t u32Percent)
{
    // The cast comes before the limit, so a number above 255 wraps first: 300 would become 44.
    // Callers therefore mask or cap the value themselves.
    uint8_t p = (uint8_t)u32Percent;
    if (p > 100) p = 100;  // a level beyond full is full
    // 50 percent gives 127.5, which rounds away from zero to 128. The rounding error is at most
    // half a level, about 0.2 percent, so converting back with ZdevLight_u8LevelToPercent returns
    // the percentage that was written.
    return (uint8_t)lroundf((float)p * 255.0f / 100.0f);
}

// These four tests expect the property number of the describe row, after aliasing; the alias
// numbers 46 to 57 match none of them.
static bool is_on_off(uint16_t pid) { return pid == 1 || pid == 15 || pid == 32 || pid == 33; }
static bool is_level(uint16_t pid) { return pid == 2 || pid == 16 || pid == 34 || pid == 35; }
static bool is_ct(uint16_t pid) { return pid == 6 || pid == 28 || pid == 36 || pid == 37; }
static bool is_xy(uint16_t pid) { return pid == 17 || pid == 38 || pid == 39 || pid == 40; }

// ---------------------------------------------------------------- items

static void item_add(ZAPI_tsPropertyItem ***pppsTail, uint8_t type, uint8_t ep, uint16_t cl, uint16_t at,
                     uint16_t pid, const void *raw, uint32_t u32PacketId = 0)
{
    ZAPI_tsPropertyItem *item = nullptr;
    // When no item can be made the tail stays where it was, so the chain remains well formed and
    // later items can still be appended; the report then simply lacks this value.
    if (ZAPI_iPropertyItemCreat(&item, type, ep, cl, at, pid, raw) != 0) return;
    // Ties the item to the northbound request it answers; spontaneous reports leave it at 0.
    item->u32PacketId = u32PacketId;
    **pppsTail = item;
    *pppsTail = &item->psNext;
}

static void report_free(ZDEV_tsDevObject *o, ZAPI_tsPropertyItem *head)
{
    // Takes over the list: it is freed whether or not it was sent, so a caller must not touch the
    // head afterwards. An empty list sends no message.
    if (head != nullptr) ZDEV_iReportItems(o, head);
    ZAPI_vPropertyItemFree(head);
}

// Occupancy with its light level: properties 4 and 5 (the level), then 3 = 1.
static void report_motion(ZDEV_tsDevObject *o, uint16_t u16Level)
{
    ZAPI_tsPropertyItem *head = nullptr, **tail = &head;
    // Raw values are handed over as little-endian bytes, so a level of 300 (0x012C) becomes 0x2C,
    // 0x01.
    uint8_t lv[2] = {(uint8_t)u16Level, (uint8_t)(u16Level >> 8)};
    uint8_t one = 1;
    item_add(&tail, 0x21, 0, 0, 0, 4, lv);
    item_add(&tail, 0x21, 0, 0, 0, 5, lv);
    item_add(&tail, 0x20, 0, 0, 0, 3, &one);
    report_free(o, head);
}

// ---------------------------------------------------------------- motion and light-level pairing

typedef struct LightLevel {
    struct LightLevel *psNext;
    // Id of the running wait timer, or 0 when none runs, either because a light level opened the
    // record or because the timer has fired.
    uint16_t u16TimerId;
    // Time of the event that opened or last renewed the record; the pairing window is measured
    // from here.
    uint64_t u64TimeMs;
    uint64_t u64Mac;
} LightLevel;

// Holds at most one record per device address, since light_level_creat looks for an existing one
// before it appends. The list owns its records.
static LightLevel *s_psLevels;

static void level_remove(LightLevel *p)
{
    // The walk follows the links rather than the records, so unlinking the head needs no special
    // case.
    for (LightLevel **pp = &s_psLevels; *pp != nullptr; pp = &(*pp)->psNext) {
        if (*pp == p) {
            *pp = p->psNext;
            break;
        }
    }
    // The timer must go along with the record, or it would later fire for a pairing that is
    // already settled.
    if (p->u16TimerId != 0) ZTIMER_vRemove(p->u16TimerId);
    free(p);
}

static void loss_light_level_report(uint16_t u16TimerId, uintptr_t uUser)
{
    uint64_t mac = (uint64_t)uUser;
    LightLevel *rec = nullptr;
    for (LightLevel *p = s_psLevels; p != nullptr; p = p->psNext) {
        // Both the address and the timer id must match, so a callback of a replaced timer finds
        // nothing and leaves a renewed record alone.
        if (p->u64Mac == mac && p->u16TimerId == u16TimerId) rec = p;
    }
    if (rec == nullptr) return;
    rec->u16TimerId = 0;  // a one-shot timer is gone once it fired
    ZDEV_tsDevListItem *dev = ZDEV_psDeviceListFindByMac(mac);
    if (dev == nullptr || dev->psDevObject == nullptr) {
        ZLOG_WARN("[LIGHT] DEVICE IS NULL");
        // The record stays in the list with timer id 0; the next event of the same address finds
        // it again in light_level_creat.
        return;
    }
    // No fresh light level followed the motion, so the last illuminance kept in the device's
    // attribute list (cluster 0x0400, endpoint 1) takes its place.
    ZCL_tsDevAttribute *a = ZDEV_psDevAttributeFind(dev->psAttributeList, 0x0400, 0x0000, 1);
    if (a == nullptr) {
        ZLOG_WARN("[LIGHT] ATTRIBUTE NOT FOND");
        return;
    }
    // Only the low 16 bits are used, the width of properties 4 and 5.
    uint16_t lux = (uint16_t)a->uValue.u32Value;
    ZLOG_INFO("shortId: %04X read from ram LUX:%d %d", dev->psDevObject->u16ShortId, lux, lux);
    report_motion(dev->psDevObject, lux);
    level_remove(rec);
}

static void light_level_creat(uint64_t u64Mac, int iKind)
{
    // Called with 3 for motion and 5 for a light level. Motion first: the record waits with a
    // timer, and a level inside the window removes both, while illuminance_report sends the level
    // together with property 3. Level first: the record has no timer, and motion inside the window
    // only removes it, because that level report already carried property 3 = 1.
    uint64_t now = ZTIMER_u64Now();
    LightLevel *rec = nullptr;
    for (LightLevel *p = s_psLevels; p != nullptr; p = p->psNext) {
        if (p->u64Mac == u64Mac) rec = p;
    }
    // A second event inside the window closes the pair; removing the record also cancels the
    // timer, so the stored level is not reported on top of the fresh one.
    if (rec != nullptr && now - rec->u64TimeMs < ZDEV_LIGHT_LEVEL_WAIT_MS) {
        level_remove(rec);
        return;
    }
    // The old record is out of its window, so it is reused for a new pairing. A timer it may still
    // hold is cancelled first, since its id is about to be overwritten.
    if (rec != nullptr) {
        rec->u64TimeMs = now;
        if (rec->u16TimerId != 0) ZTIMER_vRemove(rec->u16TimerId);
        rec->u16TimerId = 0;
    } else {
        rec = (LightLevel *)calloc(1, sizeof *rec);
        if (rec == nullptr) return;
        rec->u64Mac = u64Mac;
        rec->u64TimeMs = now;
        LightLevel **pp = &s_psLevels;
        while (*pp != nullptr) pp = &(*pp)->psNext;
        *pp = rec;
    }
    // Only motion arms the timer, because a light level has already been reported by its own path
    // and needs no substitute.
    if (iKind == 3) rec->u16TimerId = ZTIMER_vCreat(ZDEV_LIGHT_LEVEL_WAIT_MS, 1, 0, loss_light_level_report, (uintptr_t)u64Mac);
}

size_t ZdevLight_uPendingLightLevels(void)
{
    size_t n = 0;
    for (LightLevel *p = s_psLevels; p != nullptr; p = p->psNext) n++;
    return n;
}

// ---------------------------------------------------------------- scene sets

typedef struct SceneSet {
    struct SceneSet *psNext;
    // Number of fragments filled in; it bounds the index that an acknowledgement may ask for.
    uint8_t u8Count;
    uint16_t u16Size;
    // All fragments are built in advance, so an acknowledgement only has to pick the next one.
    uint8_t au8Fragments[ZDEV_SCENE_FRAGMENTS][FRAGMENT_SIZE];
    // Owned by the set and released with it in scene_free.
    uint8_t *pu8Payload;
    uint64_t u64Mac;
    // A copy, because the caller's request is a local variable that is gone by the time later
    // fragments and the closing report need its packet id.
    ZCL_tsRequestInfo sRequest;
} SceneSet;

// Scene sets in progress, found by device address. scene_set drops the former set of a device
// before it adds a new one, so a device has at most one.
static SceneSet *s_psScenes;

static void scene_free(uint64_t u64Mac)
{
    for (SceneSet **pp = &s_psScenes; *pp != nullptr;) {
        // After an unlink the same link is tested again, because it now points at the following
        // set; stepping on as well would skip that one.
        if ((*pp)->u64Mac == u64Mac) {
            SceneSet *p = *pp;
            *pp = p->psNext;
            free(p->pu8Payload);
            free(p);
        } else {
            pp = &(*pp)->psNext;
        }
    }
}

size_t ZdevLight_uPendingSceneSets(void)
{
    size_t n = 0;
    for (SceneSet *p = s_psScenes; p != nullptr; p = p->psNext) n++;
    return n;
}

// Each pass removes at least the head of its list, so both loops end. The scene address is passed
// by value and therefore stays valid while its set is being freed.
void ZdevLight_vReset(void)
{
    while (s_psLevels != nullptr) level_remove(s_psLevels);
    while (s_psScenes != nullptr) scene_free(s_psScenes->u64Mac);
}

int ZdevLight_iSceneFragments(const uint8_t *pu8Payload, size_t len, uint8_t (*out)[FRAGMENT_SIZE])
{
    // The upper limit is also what keeps the fragment count within the rows of the caller's array,
    // because out carries no row count of its own.
    if (pu8Payload == nullptr || len < ZDEV_SCENE_PAYLOAD_MIN || len > ZDEV_SCENE_PAYLOAD_MAX) return -1;
    // The first 4 payload bytes are the head that is repeated in each fragment; only the bytes
    // after them are split.
    size_t data = len - ZDEV_SCENE_PAYLOAD_MIN;
    // Rounds up, and a payload that is nothing but the head still takes one fragment. With 100
    // payload bytes, 96 are data, which makes 2 fragments, of 64 and 32 data bytes.
    int total = data == 0 ? 1 : (int)((data + ZDEV_SCENE_FRAGMENT_DATA - 1) / ZDEV_SCENE_FRAGMENT_DATA);
    for (int i = 0; i < total; i++) {
        uint8_t *f = out[i];
        size_t off = (size_t)i * ZDEV_SCENE_FRAGMENT_DATA;
        size_t n = data - off < ZDEV_SCENE_FRAGMENT_DATA ? data - off : ZDEV_SCENE_FRAGMENT_DATA;
        memset(f, 0, FRAGMENT_SIZE);
        // Counts what follows the length byte: the check byte, 4 head bytes, index, total and n
        // data bytes. A full fragment has 7 + 64 = 71 here, 72 bytes in all; the one with 32 data
        // bytes has 39.
        f[0] = (uint8_t)(7 + n);
        memcpy(f + 2, pu8Payload, 4);
        // The index on the wire starts at 1, which scene_set_report relies on to find the next
        // fragment.
        f[6] = (uint8_t)(i + 1);
        f[7] = (uint8_t)total;
        memcpy(f + 8, pu8Payload + 4 + off, n);
        uint8_t sum = 0;
        // The check byte is the sum, modulo 256, of the bytes after it up to the end of the data.
        // It must come last, once head, index, total and data are in place, and it leaves out the
        // length byte and itself.
        for (size_t k = 2; k < 8 + n; k++) sum = (uint8_t)(sum + f[k]);
        f[1] = sum;
    }
    return total;
}

static void fragment_write(const ZDEV_tsDevObject *o, const ZDEV_tsDevAttributeDescribe *row, const uint8_t *f,
                           const ZCL_tsRequestInfo *req)
{
    // The fragment is already a length-prefixed string of type 0x41, so the length byte goes out
    // too, hence the + 1.
    ZclGeneralCmd_iWriteAttributeCmd(ZDEV_sIeeeAddress(o), row->u16Cluster, row->u16Attribute, row->u8EndPoint,
                                     o->u16ManufacturerCode, 0x41, f, (size_t)f[0] + 1, req);
}

static int scene_set(const ZDEV_tsDevObject *o, const ZDEV_tsDevAttributeDescribe *row, const char *text,
                     const ZCL_tsRequestInfo *req)
{
    // A missing or empty text counts as nothing to do and leaves a running scene set untouched.
    if (text == nullptr) return 0;
    ZLOG_INFO("E_PPT_LIGHT_PPTID_SCENE_SET: %s", text);
    ZLOG_INFO("[LIGHT] LIGHT SCENE SET");
    size_t digits = strlen(text);
    if (digits == 0) return 0;
    // Checked before the old set is dropped, so a text of the wrong length does not end a transfer
    // that is still under way.
    if (digits < 2 * ZDEV_SCENE_PAYLOAD_MIN || digits > 2 * ZDEV_SCENE_PAYLOAD_MAX) {
        ZLOG_WARN("[LIGHT] scene payload of %u hex digits, %d to %d: refused", (unsigned)digits,
                  2 * ZDEV_SCENE_PAYLOAD_MIN, 2 * ZDEV_SCENE_PAYLOAD_MAX);
        return -1;
    }
    // A new scene replaces the unfinished one of the same device; with two sets in the list an
    // acknowledgement could not be told apart.
    scene_free(o->u64MacAddr);
    SceneSet *s = (SceneSet *)calloc(1, sizeof *s);
    uint8_t *payload = (uint8_t *)calloc(1, digits / 2 + 1);
    if (s == nullptr || payload == nullptr) {
        free(s);
        free(payload);
        return 0;
    }
    // Only whole pairs of digits are converted, so the last digit of an odd text is left out. The
    // buffer holds digits / 2 + 1 bytes and covers that.
    size_t size = (size_t)UTLT_iHexStringToArray(text, payload, (int)(digits / 2 * 2));
    int total = ZdevLight_iSceneFragments(payload, size, s->au8Fragments);
    // A second check, on the bytes really converted, as the length test above only looked at the
    // text.
    if (total <= 0) {
        ZLOG_WARN("[LIGHT] scene payload of %u bytes: refused", (unsigned)size);
        free(s);
        free(payload);
        return -1;
    }
    s->u8Count = (uint8_t)total;
    s->u16Size = (uint16_t)size;
    s->pu8Payload = payload;
    s->u64Mac = o->u64MacAddr;
    s->sRequest = *req;
    SceneSet **pp = &s_psScenes;
    while (*pp != nullptr) pp = &(*pp)->psNext;
    *pp = s;
    // Only the first fragment is sent here. The rest follow one at a time from scene_set_report,
    // so the set has to be in the list before an answer can arrive.
    fragment_write(o, row, s->au8Fragments[0], &s->sRequest);
    return 0;
}

// The light's acknowledgement of a fragment: the next one, or the whole scene north.
static int scene_set_report(ZDEV_tsDevObject *o, const ZDEV_tsDevAttributeDescribe *row, const uint8_t *buf)
{
    ZLOG_INFO("[LIGHT] LIGHT SCENE SET REPORT");
    SceneSet *s = nullptr;
    for (SceneSet *p = s_psScenes; p != nullptr; p = p->psNext) {
        if (p->u64Mac == o->u64MacAddr) s = p;
    }
    if (s == nullptr) return 0;
    // The value has the layout of a sent fragment, so byte 6 is the index and byte 7 the total,
    // each read only when the length byte covers it. Otherwise both are 0, which leads to the
    // closing report.
    uint8_t index = buf[0] >= 6 ? buf[6] : 0, total = buf[0] >= 7 ? buf[7] : 0;
    // The acknowledged index counts from 1 and the array from 0, so the same number names the next
    // fragment: an acknowledgement of 1 out of 3 sends au8Fragments[1], the second one. At 3 out
    // of 3 the test fails and the set is closed.
    if (index < total && index < s->u8Count) {
        fragment_write(o, row, s->au8Fragments[index], &s->sRequest);
        return 0;
    }
    // Room for two digits for each of the at most 255 bytes a one-byte length can announce, plus
    // the terminator.
    char text[2 * 255 + 1];
    ZDEV_vHexText(buf + 1, buf[0], text);
    ZAPI_tsPropertyItem *head = nullptr, **tail = &head;
    // The packet id kept from the write request lets the north match this late report with its
    // scene request. It must be read before scene_free releases the set.
    item_add(&tail, 0x41, row->u8EndPoint, row->u16Cluster, row->u16Attribute, 22, text, s->sRequest.u32PacketId);
    report_free(o, head);
    scene_free(o->u64MacAddr);
    return 0;
}

// ---------------------------------------------------------------- initialisation

static int light_init(ZDEV_tsDevListItem *psDev)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr) return -1;
    ZLOG_INFO("[LIGHT] DEVICE INIT");
    ZDEV_tsDevObject *o = psDev->psDevObject;
    bool bulbs = ZdevLight_bModelKeyMatch(82, o->u32ModelKey) || ZdevLight_bModelKeyMatch(86, o->u32ModelKey);
    for (ZCL_tsDevAttribute *a = psDev->psAttributeList; a != nullptr; a = a->psNext) {
        // Runs for the whole attribute list, also for attributes that need no report
        // configuration.
        ZDEV_vDevAttributeDescHandle(a, o);
        if (!(a->u16Flags & ZDEV_LIGHT_FLAG_CONFIGURE)) continue;
        uint16_t max = 0, change = 0;
        if (bulbs && a->u16ClusterId == 0x0006 && a->u16AttributeId == 0) {
            // Gives 300 to 399. The random part keeps several bulbs started together from sending
            // their periodic reports at the same moment.
            max = (uint16_t)(300 + ZDEV_u32Random() % 100);
        } else if (bulbs && ((a->u16ClusterId == 0x0008 && a->u16AttributeId == 0) ||
                             (a->u16ClusterId == 0x0300 && a->u16AttributeId == 0x0007))) {
            max = (uint16_t)(300 + ZDEV_u32Random() % 100);
            // A reportable change of one unit for level and colour temperature; on/off above keeps
            // 0, as it has no size of change.
            change = 1;
        }
        ZCL_tsAddress sa = {ZCL_ADDR_MODE_SHORT, o->u16ShortId};
        ZclGeneralCmd_vConfigureReportCmd(sa, a->u16ClusterId, a->u16AttributeId, a->u8Endpoint, 0, a->u8DataType, 0,
                                          max, change);
    }
    return 0;
}

// ---------------------------------------------------------------- reports

// Property 5: the illuminance goes out as properties 4 and 5 (a model 52 light also as 3, and it
// asks for its level).
static int illuminance_report(ZDEV_tsDevObject *o, const uint8_t *buf, bool g52)
{
    ZAPI_tsPropertyItem *head = nullptr, **tail = &head;
    uint16_t lv = ZBUF_u16Le(buf);
    // Settles a waiting motion or, if there is none, opens a record that absorbs a motion arriving
    // shortly after. Either way this report carries property 3 itself.
    if (g52) light_level_creat(o->u64MacAddr, 5);
    uint8_t one = 1;
    uint8_t b[2] = {(uint8_t)lv, (uint8_t)(lv >> 8)};
    item_add(&tail, 0x21, 0, 0, 0, 4, b);
    item_add(&tail, 0x21, 0, 0, 0, 5, b);
    if (g52) item_add(&tail, 0x20, 0, 0, 0, 3, &one);
    report_free(o, head);
    return 0;
}

// Property 14: occupancy (bit 16) and illuminance (the low 16 bits) in one word.
static int occupancy_report(ZDEV_tsDevObject *o, const uint8_t *buf)
{
    ZAPI_tsPropertyItem *head = nullptr, **tail = &head;
    uint32_t v = ZBUF_u32Le(buf);
    // For example 0x0001012C gives occupancy 1 and a level of 0x012C = 300.
    uint8_t occ[2] = {(uint8_t)((v >> 16) & 1), 0};
    uint8_t lv[2] = {(uint8_t)v, (uint8_t)(v >> 8)};
    item_add(&tail, 0x21, 0, 0, 0, 3, occ);
    item_add(&tail, 0x21, 0, 0, 0, 5, lv);
    item_add(&tail, 0x21, 0, 0, 0, 4, lv);
    report_free(o, head);
    return 0;
}

// Property 0x4003 carries the two signed values of properties 41 and 42; byte 1 says which one.
static int paired_value_report(ZDEV_tsDevObject *o, const ZDEV_tsDevAttributeDescribe *row, const uint8_t *buf)
{
    ZAPI_tsPropertyItem *head = nullptr, **tail = &head;
    // The value is a small record: length, selector, type, then the number with its high byte
    // first. light_write_request builds the same form for writes. An unknown selector is reported
    // under 0x4003 itself.
    uint16_t real = buf[1] == 1 ? 41 : buf[1] == 2 ? 42 : 0x4003;
    uint16_t v = ZBUF_u16Be(buf + 3);
    // Turns the number round to the little-endian order of items: bytes 0xFF, 0x38 on the wire,
    // which is -200, become 0x38, 0xFF.
    uint8_t b[2] = {(uint8_t)v, (uint8_t)(v >> 8)};
    item_add(&tail, 0x21, row->u8EndPoint, row->u16Cluster, row->u16Attribute, real, b);
    report_free(o, head);
    return 0;
}

static int light_report(ZDEV_tsDevListItem *psDev, uint16_t u16Cluster, const ZCL_tsAttributeDataInfo *psInfo,
                        uint8_t u8EndPoint, const uint8_t *pu8Value)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || psInfo == nullptr || pu8Value == nullptr) return -1;
    ZLOG_INFO("[LIGHT] ATTRIBUTE REPORT");
    ZDEV_tsDevObject *o = psDev->psDevObject;
    const ZDEV_tsDevAttributeDescribe *row =
        ZdevLight_psDescribeFindByAttribute(o->u32ModelKey, u16Cluster, psInfo->u16AttributeId, u8EndPoint);
    if (row == nullptr || !(row->u16Permission & P)) {
        ZLOG_WARN("[LIGHT] ATTRIBUTE NOT FOUND OR REPORT PERMISSION DENIED");
        return -1;
    }
    uint8_t buf[ZDEV_VALUE_BUF];
    // From here on the code works on a bounded private copy, which it may change in place. For
    // string types the first byte of the copy is the length.
    if (ZDEV_iValueCopy(psInfo->u8DataType, pu8Value, buf, sizeof buf) < 0) return -1;
    uint16_t pid = row->u16DevPropertyId;
    uint8_t type = psInfo->u8DataType;
    bool g52 = ZdevLight_bModelKeyMatch(52, o->u32ModelKey);
    char text[2 * 255 + 1] = "";
    const void *raw = buf;
    ZAPI_tsPropertyItem *head = nullptr, **tail = &head;
    if (is_on_off(pid)) {
        if (ZdevLight_bModelKeyMatch(82, o->u32ModelKey) || ZdevLight_bModelKeyMatch(86, o->u32ModelKey)) {
            // An on/off report of these bulbs also serves as a sign of life. The on/off value
            // itself still goes out below.
            ZdevHeartBeat_vDevHeartbeatReport(psDev);
        }
    } else if (is_level(pid) || pid == 11) {
        buf[0] = ZdevLight_u8LevelToPercent(buf[0]);
    } else if (pid == 3) {
        if (g52) {
            light_level_creat(o->u64MacAddr, 3);
            // Nothing is reported yet: the motion goes north with the light level that follows, or
            // from the timer with the stored one.
            return 0;
        }
    } else if (pid == 5) {
        return illuminance_report(o, buf, g52);
    } else if (pid == 8) {
        uint16_t m = ZBUF_u16Le(buf);
        // The Zigbee measured value is 10000 x log10(lux) + 1, and this undoes it: 20001 gives 10
        // to the power of 2, about 100 lux. The fraction is cut off, so a measured 0 gives 0.
        uint32_t lux = (uint32_t)pow(10.0, ((double)m - 1) / 10000.0);
        memset(buf, 0, 8);
        memcpy(buf, &lux, 4);
        type = 0x23;
    } else if (pid == 13) {
        // The device's sense of this property is the opposite of the northbound one. light_read
        // and light_write_request invert it too, so the three must change together.
        buf[0] = buf[0] == 0 ? 1 : 0;
    } else if (pid == 14) {
        return occupancy_report(o, buf);
    } else if (pid == 22) {
        return ZCL_bIsStringType(psInfo->u8DataType) ? scene_set_report(o, row, buf) : 0;
    } else if (pid == 31) {
        ZclVelk_iExceptionEvent(psDev, buf);
        return 0;
    } else if (pid == 60) {
        // Byte 48 is read next, so the string has to be at least that long; a shorter one is
        // refused instead of yielding whatever the buffer held.
        if (!ZCL_bIsStringType(psInfo->u8DataType) || buf[0] < 48) {
            ZLOG_WARN("[LIGHT] OUPU BASIS INFO ERROR");
            return -1;
        }
        uint8_t b = buf[48];
        // The byte is saved first and the rest cleared, so the string's remains cannot show up in
        // the one-byte number.
        memset(buf, 0, sizeof buf);
        buf[0] = b;
        type = 0x20;
    } else if (pid == 74) {
        // A longer value, or one that is not a string, is reported as an empty text.
        if (ZCL_bIsStringType(psInfo->u8DataType) && buf[0] <= HEX_TEXT_BYTES) ZDEV_vHexText(buf + 1, buf[0], text);
        raw = text;
        type = 0x41;
    } else if (pid == 76) {
        type = 0x20;
    } else if (pid == 0x8008) {
        // The device counts in steps of 100 mV: 30 becomes 3000 = 0x0BB8, stored as 0xB8, 0x0B.
        // That no longer fits one byte, hence the wider type.
        uint16_t mv = (uint16_t)(buf[0] * 100);
        buf[0] = (uint8_t)mv, buf[1] = (uint8_t)(mv >> 8);
        type = 0x21;
    } else if (pid == 0x8048) {
        if (ZCL_bIsStringType(psInfo->u8DataType) && buf[0] >= 6) ZDEV_vHexText(buf + 1, 6, text);
        raw = text;
        type = 0x41;
    } else if (pid == 0x4003) {
        return paired_value_report(o, row, buf);
    } else if (pid == 0x300A) {
        if (ZCL_bIsStringType(psInfo->u8DataType)) {
            // The transport gets the whole string with its length byte, hence the + 1, and makes
            // its own reports, so no item is added here.
            ZSDEV_vVelkTransportV2RecvComm(psDev, buf, (uint16_t)(buf[0] + 1), u8EndPoint);
        }
        return 0;
    }
    // A string still in the buffer starts after its length byte. The second test leaves out the
    // hex texts, which also have type 0x41 but carry no length byte.
    if (ZCL_bIsStringType(type) && raw == buf) raw = buf + 1;
    item_add(&tail, type, row->u8EndPoint, row->u16Cluster, row->u16Attribute, pid, raw);
    report_free(o, head);
    return 0;
}

// ---------------------------------------------------------------- reads

static bool standard_read(uint16_t pid)
{
    // These properties are asked for without a manufacturer code; light_read adds the device's
    // code to the others.
    switch (pid) {
    case 1: case 2: case 6: case 11: case 17: case 38: case 39: case 40: case 58: case 59: case 76: case 77:
        return true;
    default:
        return false;
    }
}

static int light_read(ZDEV_tsDevListItem *psDev, uint16_t u16Pid, uint8_t u8EndPoint, uint16_t u16Cluster,
                      const ZCL_tsAttributeDataInfo *psInfo, ZSDEV_tsDevAttributeRequest *psReq)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || psReq == nullptr) return -1;
    ZLOG_INFO("[LIGHT] ATTRIBUTE READ %s", psReq->u32RequestKind == 1 ? "REQUEST" : "RESPONSE");
    ZDEV_tsDevObject *o = psDev->psDevObject;
    const ZDEV_tsDevAttributeDescribe *row =
        ZDEV_psDescribeFindForRequest(light_table(), o->u32ModelKey, u16Pid, u16Cluster, psInfo, u8EndPoint);
    if (row == nullptr || !(row->u16Permission & R)) {
        ZLOG_WARN("[LIGHT] ATTRIBUTE NOT FOUND OR READ PERMISSION DENIED");
        return -1;
    }
    uint16_t pid = row->u16DevPropertyId;
    ZLOG_DEBUG("Has DevPropertyId with %d", pid);
    // Kind 1 sends the question and returns at once. The value comes back later through this same
    // function as kind 2.
    if (psReq->u32RequestKind == 1) {
        ZCL_tsRequestInfo req = ZDEV_sRequestInfo(psReq->u32PacketId, 0);
        uint16_t manu = standard_read(pid) ? 0 : o->u16ManufacturerCode;
        ZclGeneralCmd_iReadAttributeCmd(ZDEV_sIeeeAddress(o), row->u16Cluster, row->u16Attribute, row->u8EndPoint, manu,
                                        &req);
        // A colour answers with y combined with the stored x: ask for y as well.
        if (is_xy(pid)) {
            ZclGeneralCmd_iReadAttributeCmd(ZDEV_sIeeeAddress(o), row->u16Cluster, 0x0004, row->u8EndPoint, manu, &req);
        }
        return 0;
    }
    if (psReq->u32RequestKind != 2 || psReq->pvData == nullptr || psInfo == nullptr) return 0;
    uint8_t buf[ZDEV_VALUE_BUF];
    if (ZDEV_iValueCopy(psInfo->u8DataType, (const uint8_t *)psReq->pvData, buf, sizeof buf) < 0) return -1;
    uint8_t type = psInfo->u8DataType;
    char text[2 * 255 + 1] = "";
    const void *raw = buf;
    if (is_level(pid)) {
        buf[0] = ZdevLight_u8LevelToPercent(buf[0]);
    } else if (pid == 13) {
        buf[0] = buf[0] == 0 ? 1 : 0;
    } else if (pid == 60) {
        if (!ZCL_bIsStringType(type) || buf[0] < 48) {
            ZLOG_WARN("[LIGHT] OUPU BASIS INFO ERROR");
            return -1;
        }
        uint8_t b = buf[48];
        memset(buf, 0, sizeof buf);
        buf[0] = b;
        type = 0x20;
    } else if (pid == 76) {
        type = 0x20;
    } else if (pid == 0x8008) {
        uint16_t mv = (uint16_t)(buf[0] * 100);
        buf[0] = (uint8_t)mv, buf[1] = (uint8_t)(mv >> 8);
        type = 0x21;
    } else if (is_xy(pid)) {
        // The item needs both halves, and only the answer with y completes it. An answer with x
        // yields nothing here; its value is taken from the attribute list when y arrives.
        if (psInfo->u16AttributeId != 0x0004) return 0;
        ZCL_tsDevAttribute *x = ZDEV_psDevAttributeFind(psDev->psAttributeList, row->u16Cluster, 0x0003, u8EndPoint);
        if (x == nullptr) return 0;
        uint32_t y = ZBUF_u16Le(buf);
        // x goes in the high half and y in the low half, so x = 0x4000 and y = 0x3333 give
        // 0x40003333. colour_write takes the number apart the same way.
        uint32_t v = (x->uValue.u32Value & 0xFFFF) << 16 | y;
        ZLOG_DEBUG("Y---> %08X, x:%08X", y, x->uValue.u32Value);
        memset(buf, 0, 8);
        memcpy(buf, &v, 4);
        type = 0x23;
    } else if (pid == 0x8048 && ZCL_bIsStringType(type)) {
        // Six bytes become twelve hex digits; a shorter string leaves the text empty.
        if (buf[0] >= 6) ZDEV_vHexText(buf + 1, 6, text);
        raw = text;
    }
    if (ZCL_bIsStringType(type) && raw == buf) raw = buf + 1;
    // a read the controller asked for itself (send option 3) goes north as a report
    if (psReq->u8SendOptions != 3) {
        ZDEV_vReadAnswer(o, row, type, psInfo->u16AttributeId, raw, psReq->u32PacketId);
        return 0;
    }
    ZAPI_tsPropertyItem *item = ZDEV_psAnswerItem(row, type, psInfo->u16AttributeId, raw, psReq->u32PacketId);
    if (item != nullptr) ZDEV_iReportItems(o, item);
    ZAPI_vPropertyItemFree(item);
    return 0;
}

// ---------------------------------------------------------------- writes

static uint8_t transition_of(uint32_t key) { return key == 66 ? 15 : key == 438 ? 20 : 7; }

static int light_send_cluster(const ZDEV_tsDevObject *o, uint8_t ep, uint16_t cluster, ZCL_tuClusterPayload *p,
                        const ZCL_tsRequestInfo *req)
{
    ZCL_tsZclHeader h;
    // Cleared first, so a command without a request goes out with origin, packet id and request
    // word 0.
    memset(&h, 0, sizeof h);
    h.sAddress = ZDEV_sIeeeAddress(o);
    h.u8SrcEndpoint = 1;
    h.u8DstEndpoint = ep;
    h.u16ClusterId = cluster;
    if (req != nullptr) {
        // The origin is cut to two bits so that it cannot spill into neighbouring flags.
        h.u8Flags = (uint8_t)((req->u8Origin & 3) << ZCL_HDR_ORIGIN_SHIFT);
        h.u32PacketId = req->u32PacketId;
        h.u16RequestWord = req->u16RequestWord;
    }
    return ZCL_iInsertSendClusterCmd(&h, p);
}

static void light_write_attr(const ZDEV_tsDevObject *o, const ZDEV_tsDevAttributeDescribe *row, uint16_t manu, uint8_t type,
                       uint64_t v, const ZCL_tsRequestInfo *req)
{
    uint8_t len = ZCL_u8GetDataTypeLength(type, nullptr, 0);
    // The value has to fit the 8 bytes below, so a type without a fixed length, or with a longer
    // one, is not written.
    if (len == 0 || len > 8) return;
    uint8_t b[8];
    // Little-endian, so sending only the first len bytes keeps the low part: 300 as type 0x21 goes
    // out as 0x2C, 0x01.
    for (int i = 0; i < 8; i++) b[i] = (uint8_t)(v >> (8 * i));
    ZclGeneralCmd_iWriteAttributeCmd(ZDEV_sIeeeAddress(o), row->u16Cluster, row->u16Attribute, row->u8EndPoint, manu,
                                     type, b, len, req);
}

static uint8_t descriptor_type(const ZDEV_tsDevAttributeDescribe *row)
{
    // Returns 0 for an attribute without a descriptor; callers must then skip the write, as the
    // type would be a guess.
    const ZCL_tsAttributeDataInfo *d = ZCL_psAttributeDataInfoFind(row->u16Cluster, row->u16Attribute);
    if (d == nullptr) ZLOG_WARN("[LIGHT] no descriptor of 0x%04x/0x%04x: not written", row->u16Cluster, row->u16Attribute);
    return d != nullptr ? d->u8DataType : 0;
}

static int32_t int_of(double d)
{
    // Not-a-number is the only value unequal to itself. It and the limits are handled first
    // because casting a double outside the int32_t range is undefined in C++. What remains is cut
    // towards zero.
    if (d != d) return 0;
    if (d >= 2147483647.0) return INT32_MAX;
    if (d <= -2147483648.0) return INT32_MIN;
    return (int32_t)d;
}

// A write without a row: the relative steps, the firmware image and the time adjustment.
static int write_no_row(ZDEV_tsDevListItem *psDev, uint16_t pid, uint8_t u8Class, const void *pvData,
                        const ZCL_tsRequestInfo *req)
{
    ZDEV_tsDevObject *o = psDev->psDevObject;
    double d = ZDEV_dRequestNumber(u8Class, pvData);
    int32_t i = int_of(d);
    // Widened to 64 bits before the sign change, because the negative of INT32_MIN does not fit 32
    // bits.
    uint32_t mag = i < 0 ? (uint32_t)(-(int64_t)i) : (uint32_t)i;
    ZCL_tuClusterPayload p;
    memset(&p, 0, sizeof p);
    if (pid == 44) {
        p.u32CmdId = 6;  // Step with On/Off
        // Step mode 0 goes up and 1 goes down. The sign of the request sets the direction and its
        // size, in percent, the step.
        p.sLevelStep.u8StepMode = i > 0 ? 0 : 1;
        // Capped before the call because the conversion keeps only the low byte: a step of 300
        // would otherwise turn into 44 percent.
        p.sLevelStep.u8StepSize = ZdevLight_u8PercentToLevel(mag > 100 ? 100 : mag);
        p.sLevelStep.u16TransitionTime = transition_of(o->u32ModelKey);
        light_send_cluster(o, 1, 0x0008, &p, req);
    } else if (pid == 45) {
        p.u32CmdId = 0x4C;
        // In this colour command 1 steps up and 3 steps down, unlike the level step above. Up
        // means more mireds, so warmer light.
        p.sStepColorTemp.u32StepMode = i > 0 ? 1 : 3;
        p.sStepColorTemp.u16StepSize = (uint16_t)mag;
        p.sStepColorTemp.u16TransitionTime = transition_of(o->u32ModelKey);
        // The step stops at these limits: 153 mireds is about 6500 K and 370 about 2700 K.
        p.sStepColorTemp.u16MinMireds = 153;
        p.sStepColorTemp.u16MaxMireds = 370;
        light_send_cluster(o, 1, 0x0300, &p, req);
    } else if (pid == 25) {
        const char *t = ZDEV_pcRequestText(u8Class, pvData);
        if (t == nullptr) return 0;
        size_t n = strlen(t) / 2;
        uint8_t *b = (uint8_t *)calloc(1, n + 1);
        if (b == nullptr) return 0;
        int got = UTLT_iHexStringToArray(t, b, (int)(2 * n));
        char path[ZFLS_PATH_SIZE];
        // The device address in the name gives each light a file of its own; a new image for the
        // same light uses the same path.
        snprintf(path, sizeof path, "%sota_%llx", ZFLS_pcGetDataPath(), (unsigned long long)o->u64MacAddr);
        int w = ZFLS_iWriteNow(path, b, got, ZFLS_MODE_PUBLIC);  // answered as failed; never lands later
        free(b);
        // A short or failed write ends here, so the update does not start on an incomplete image.
        if (w != got) {
            ZLOG_WARN("[LIGHT] firmware image of %d bytes not written", got);
            return -1;
        }
        ZdevOta_vOtaFile(psDev, path, nullptr);
    } else if (pid == 75) {
        ZLOG_INFO("E_PPT_LIGHT_PPTID_TIME_ADJUST strat process with two.");
    }
    return 0;
}

// The level in percent: stored as 0..255 and sent as a move to level (with on/off, except through the
// aliases 46..49, which set it without switching the light on).
static void light_level_write(ZDEV_tsDevListItem *psDev, const ZDEV_tsDevAttributeDescribe *row, uint16_t u16Pid, uint32_t u,
                        uint8_t T, const ZCL_tsRequestInfo *psReq)
{
    ZCL_tuClusterPayload p;
    memset(&p, 0, sizeof p);
    // The request is in percent, while the stored attribute and the command both use 0..255.
    uint8_t level = ZdevLight_u8PercentToLevel(u & 0xFF);
    const ZCL_tsAttributeDataInfo *info = ZCL_psAttributeDataInfoFind(row->u16Cluster, row->u16Attribute);
    if (info != nullptr) ZSDEV_iDevAttributeSave(psDev, info, row->u16Cluster, row->u8EndPoint, 0x20, &level);
    // Tests the requested number, not the row's: 46 is looked up as property 2, so the row no
    // longer shows which of the two was asked for.
    bool quiet = u16Pid >= 46 && u16Pid <= 49;  // set without switching the light on
    // 4 is Move to Level with On/Off, 0 the plain Move to Level.
    p.u32CmdId = quiet ? 0 : 4;
    p.sMoveToLevel.u8Level = level;
    p.sMoveToLevel.u16TransitionTime = T;
    // Mask and override together set the execute-if-off option for this one command; without it a
    // light that is off would normally ignore a plain Move to Level.
    p.sMoveToLevel.u8OptionsMask = quiet ? 1 : 0;
    p.sMoveToLevel.u8OptionsOverride = quiet ? 1 : 0;
    light_send_cluster(psDev->psDevObject, row->u8EndPoint, 0x0008, &p, psReq);
}

// The colour temperature in mireds, or the colour as x (high half) and y (low half).
static void colour_write(const ZDEV_tsDevObject *o, const ZDEV_tsDevAttributeDescribe *row, uint32_t u, uint8_t T,
                         const ZCL_tsRequestInfo *psReq)
{
    ZCL_tuClusterPayload p;
    memset(&p, 0, sizeof p);
    if (is_ct(row->u16DevPropertyId)) {
        p.u32CmdId = 0x0A;
        p.sMoveToColorTemp.u16Mireds = (uint16_t)u;
        p.sMoveToColorTemp.u16TransitionTime = T;
        // Lets the light take over the colour while it is off; the colour branch below does the
        // same.
        p.sMoveToColorTemp.u8OptionsMask = 1;
        p.sMoveToColorTemp.u8OptionsOverride = 1;
    } else {
        p.u32CmdId = 0x07;
        // For 0x40003333 this sends x = 0x4000 and y = 0x3333, the packing light_read uses for its
        // answers.
        p.sMoveToColor.u16X = (uint16_t)(u >> 16);
        p.sMoveToColor.u16Y = (uint16_t)u;
        p.sMoveToColor.u16TransitionTime = 7;
        p.sMoveToColor.u8OptionsMask = 1;
        p.sMoveToColor.u8OptionsOverride = 1;
    }
    light_send_cluster(o, row->u8EndPoint, 0x0300, &p, psReq);
}

static int light_write_request(ZDEV_tsDevListItem *psDev, uint16_t u16Pid, uint8_t u8Class, const void *pvData,
                         const ZDEV_tsDevAttributeDescribe *row, uint32_t u32PacketId)
{
    ZDEV_tsDevObject *o = psDev->psDevObject;
    uint16_t pid = row->u16DevPropertyId;
    double d = ZDEV_dRequestNumber(u8Class, pvData);
    uint32_t u = ZSDEV_u32Uint(d);
    uint16_t manu = o->u16ManufacturerCode;
    uint8_t T = transition_of(o->u32ModelKey);
    // Properties 41 and 42 share one row, so the request carries the number that was asked for.
    // light_write reads it back from the answer's tag to name the item.
    ZCL_tsRequestInfo req = ZDEV_sRequestInfo(u32PacketId, pid == 0x4003 ? u16Pid : pid);
    ZCL_tsAddress a = ZDEV_sIeeeAddress(o);
    if (is_on_off(pid)) {
        // Only the low byte counts, and a number other than 0, 1 or 2 sends no command.
        uint8_t c = (uint8_t)u;
        if (c == 0) ZclOnOff_vSendOffCmd(a, row->u8EndPoint, &req);
        if (c == 1) ZclOnOff_vSendOnCmd(a, row->u8EndPoint, &req);
        if (c == 2) ZclOnOff_vSendToggleCmd(a, row->u8EndPoint, &req);
    } else if (is_level(pid)) {
        light_level_write(psDev, row, u16Pid, u, T, &req);
    } else if (is_ct(pid) || is_xy(pid)) {
        colour_write(o, row, u, T, &req);
    } else if (pid == 11) {
        // The models of group 462 take this attribute without a manufacturer code, the others with
        // theirs.
        light_write_attr(o, row, ZdevLight_bModelKeyMatch(462, o->u32ModelKey) ? 0 : manu, 0x20,
                   ZdevLight_u8PercentToLevel(u & 0xFF), &req);
    } else if (pid == 12 || pid == 69) {
        light_write_attr(o, row, manu, 0x10, u & 0xFF, &req);
    } else if (pid == 13) {
        // Inverted on the way out, matching the inversion in light_report and light_read.
        light_write_attr(o, row, manu, 0x10, (u & 0xFF) == 0 ? 1 : 0, &req);
    } else if (pid == 10 || pid == 27 || pid == 68 || pid == 71 || pid == 72 || pid == 80 || pid == 81 || pid == 87) {
        light_write_attr(o, row, manu, 0x20, u & 0xFF, &req);
    } else if (pid == 7 || pid == 26 || pid == 30 || pid == 84 || pid == 85 || pid == 86) {
        light_write_attr(o, row, manu, 0x23, u, &req);
    } else if (pid == 23 || pid == 61 || pid == 62 || pid == 78 || pid == 79 || pid == 58 || pid == 59) {
        // The wire type of these properties is taken from the attribute descriptor rather than
        // fixed here; without a descriptor the write is left out.
        uint8_t t = descriptor_type(row);
        if (t != 0) light_write_attr(o, row, (pid == 58 || pid == 59) ? 0 : manu, t, u & 0xFFFF, &req);
    } else if (pid == 76 || pid == 83) {
        uint8_t t = descriptor_type(row);
        if (t != 0) light_write_attr(o, row, manu, t, u & 0xFF, &req);
    } else if (pid == 29) {
        // Goes through int_of to keep the sign: -200 becomes 0xFF38, the two's complement form
        // that type 0x29 expects.
        light_write_attr(o, row, manu, 0x29, (uint16_t)(int16_t)int_of(d), &req);
    } else if (pid == 73) {
        const char *t = ZDEV_pcRequestText(u8Class, pvData);
        uint8_t b[17];
        memset(b, 0, sizeof b);
        // At most 32 digits are converted, which fills the 16 bytes after the length byte. A
        // missing text is written as an empty string.
        b[0] = (uint8_t)UTLT_iHexStringToArray(t != nullptr ? t : "", b + 1, 32);
        ZclGeneralCmd_iWriteAttributeCmd(a, row->u16Cluster, row->u16Attribute, row->u8EndPoint, manu, 0x41, b,
                                         (size_t)b[0] + 1, &req);
    } else if (pid == 0x4003 && (u16Pid == 41 || u16Pid == 42)) {
        uint8_t t = descriptor_type(row);
        uint16_t v = (uint16_t)(int16_t)int_of(d);
        // Length 4, selector 1 or 2, type 0x29, then the number with its high byte first: -200 for
        // property 41 gives 4, 1, 0x29, 0xFF, 0x38. paired_value_report reads the same layout.
        uint8_t b[5] = {4, (uint8_t)(u16Pid == 41 ? 1 : 2), 0x29, (uint8_t)(v >> 8), (uint8_t)v};
        if (t != 0) {
            ZclGeneralCmd_iWriteAttributeCmd(a, row->u16Cluster, row->u16Attribute, row->u8EndPoint, manu, t, b,
                                             sizeof b, &req);
        }
    } else if (pid == 22) {
        return scene_set(o, row, ZDEV_pcRequestText(u8Class, pvData), &req);
    }
    return 0;
}

static bool reported_after_write(const ZDEV_tsDevObject *o, uint16_t pid)
{
    // The successful write of these properties also goes north as a report, so the new value
    // becomes known there; the others get only the acknowledgement.
    switch (pid) {
    case 10: case 26: case 27: case 29: case 30: case 58: case 59: case 68: case 69: case 71: case 72: case 80: case 81:
    case 0x801F:
        return true;
    case 12:
        return !ZdevLight_bModelKeyMatch(462, o->u32ModelKey) && !ZdevLight_bModelKeyMatch(455, o->u32ModelKey);
    default:
        return false;
    }
}

static int light_write(ZDEV_tsDevListItem *psDev, uint16_t u16Pid, uint8_t u8Class, uint8_t u8EndPoint,
                       uint16_t u16Cluster, const ZCL_tsAttributeDataInfo *psInfo, ZSDEV_tsDevAttributeRequest *psReq)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || psReq == nullptr || psReq->pvData == nullptr) return -1;
    ZLOG_INFO("[LIGHT] ATTRIBUTE WRITE %s", psReq->u32RequestKind == 1 ? "REQUEST" : "RESPONSE");
    ZDEV_tsDevObject *o = psDev->psDevObject;
    const ZDEV_tsDevAttributeDescribe *row =
        ZDEV_psDescribeFindForRequest(light_table(), o->u32ModelKey, u16Pid, u16Cluster, psInfo, u8EndPoint);
    if (psReq->u32RequestKind == 1) {
        ZCL_tsRequestInfo req = ZDEV_sRequestInfo(psReq->u32PacketId, u16Pid);
        // Checked before the permission, which needs a row. Some writable properties, such as the
        // relative steps, have none by design.
        if (row == nullptr) return write_no_row(psDev, u16Pid, u8Class, psReq->pvData, &req);
        if (!(row->u16Permission & W)) {
            ZLOG_WARN("[LIGHT] ATTRIBUTE NOT FOUND OR WRITE PERMISSION DENIED");
            return -1;
        }
        return light_write_request(psDev, u16Pid, u8Class, psReq->pvData, row, psReq->u32PacketId);
    }
    if (psReq->u32RequestKind != 2) return 0;
    if (row == nullptr) {
        log_output(ZLOG_LEVEL_WARN, "[%s]: %d The attr function is not registered \n", __func__, __LINE__);
        return -1;
    }
    uint16_t pid = row->u16DevPropertyId;
    // A scene write is answered by scene_set_report once the last fragment is acknowledged, not by
    // the answer to a single fragment.
    if (pid == 22 || psInfo == nullptr) return 0;
    uint8_t buf[ZDEV_VALUE_BUF];
    if (ZDEV_iValueCopy(psInfo->u8DataType, (const uint8_t *)psReq->pvData, buf, sizeof buf) < 0) return -1;
    uint8_t type = psInfo->u8DataType;
    uint16_t itemPid = pid;
    char text[2 * HEX_TEXT_BYTES + 1] = "";
    const void *raw = ZCL_bIsStringType(type) ? (const void *)(buf + 1) : (const void *)buf;
    bool report = reported_after_write(o, pid);
    if (pid == 73) {
        // Cut to 16 bytes because the text has room for 32 digits and the terminator.
        if (ZCL_bIsStringType(type)) ZDEV_vHexText(buf + 1, buf[0] < HEX_TEXT_BYTES ? buf[0] : HEX_TEXT_BYTES, text);
        raw = text;
        report = true;
    } else if (pid == 0x4003) {
        // The row only says 0x4003; the tag set in light_write_request still holds 41 or 42.
        itemPid = psReq->u16Tag;
        // Must be taken before the buffer is cleared, since the number lies inside the record that
        // the next line wipes.
        uint16_t v = ZBUF_u16Be(buf + 3);
        memset(buf, 0, 8);
        buf[0] = (uint8_t)v, buf[1] = (uint8_t)(v >> 8);
        type = 0x21;
        raw = buf;
    } else if (!report) {
        ZLOG_DEBUG("light write resp 0x%02x 0x%02x", buf[0], buf[1]);
    }
    ZAPI_tsPropertyItem *head = nullptr, **tail = &head;
    item_add(&tail, type, row->u8EndPoint, row->u16Cluster, psInfo->u16AttributeId, itemPid, raw, psReq->u32PacketId);
    if (head != nullptr) {
        ZSDEV_tsAckDescriptor ack;
        memset(&ack, 0, sizeof ack);
        ack.sRow = *row;
        // The acknowledgement takes a copy of the row along and goes out first. The same items may
        // then be sent again as a report, so they are freed only after both.
        ZSDEV_iSubDevReportAck(o, head, 0, &ack);
        if (report) ZDEV_iReportItems(o, head);
    }
    ZAPI_vPropertyItemFree(head);
    return 0;
}

// The entry point for the rest of the program: the static functions above are reached only through
// this table. The entries are matched by position, so their order has to follow the members of
// ZDEV_tsDevHandler.
const ZDEV_tsDevHandler ZdevLight_sDevHandler = {
    ZdevLight_asDescribe, light_init, ZdevLight_iDescribeCount, light_write, light_read, light_report,
    ZdevLight_bModelKeyMatch, nullptr,
};

// Sources may be compiled in batches: this file's macros end here.
#undef R
#undef W
#undef P
#undef PRIV
#undef FRAGMENT_SIZE
#undef HEX_TEXT_BYTES
