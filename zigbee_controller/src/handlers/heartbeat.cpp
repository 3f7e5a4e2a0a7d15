// Device heartbeat (see heartbeat.h). The new form is a list of tag, ZCL type and value entries,
// read while tag and type fit and each value lies inside what was received; the old form is a
// fixed layout. Common tags fill the 0x80xx properties; device-type tags follow the rule table of
// heartbeat_tags.cpp, whose families are decided by the device's own module.
#include "handlers/heartbeat.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "coordinator/coordinator.h"
#include "devices/device_attribute_save.h"
#include "devices/device_file.h"
#include "handlers/device_services.h"
#include "handlers/handlers.h"
#include "handlers/heartbeat_tags.h"
#include "tool/byte_buffer.h"
#include "tool/utility.h"
#include "zcl/zcl.h"
#include "zlog.h"

// ---------------------------------------------------------------- item list

void ZdevHeartBeat_vListInit(ZdevHeartBeat_tsList *psList)
{
    // An empty list's tail points at its own head field, so the first append needs no special
    // case. A list must therefore not be copied by assignment: the copy's tail would still point
    // into the original.
    psList->psHead = nullptr;
    psList->ppsTail = &psList->psHead;
}

// Adds a zeroed item at the end without walking the list, since ppsTail names the link to fill
// next. A null list or lack of memory gives null and leaves the list as it was.
static ZdevHeartBeat_tsItem *item_append(ZdevHeartBeat_tsList *psList, uint8_t u8DataType, uint16_t u16PropertyId)
{
    if (psList == nullptr) return nullptr;
    ZdevHeartBeat_tsItem *p = (ZdevHeartBeat_tsItem *)calloc(1, sizeof *p);
    if (p == nullptr) {
        ZLOG_WARN("[HEARTBEAT] no memory for property 0x%04x: left out", u16PropertyId);
        return nullptr;
    }
    p->u8DataType = u8DataType;
    p->u16PropertyId = u16PropertyId;
    *psList->ppsTail = p;
    psList->ppsTail = &p->psNext;
    return p;
}

int ZdevHeartBeat_iHeartbeatItemAdd(ZdevHeartBeat_tsList *psList, uint8_t u8DataType, uint16_t u16PropertyId,
                                    uint64_t u64Value)
{
    ZdevHeartBeat_tsItem *p = item_append(psList, u8DataType, u16PropertyId);
    if (p == nullptr) return -1;
    // Stored lowest byte first whatever the host's byte order: 0x0BB8 becomes B8 0B followed by
    // six zeros.
    for (int i = 0; i < 8; i++) p->au8Value[i] = (uint8_t)(u64Value >> (8 * i));
    return 0;
}

int ZdevHeartBeat_iHeartbeatTextAdd(ZdevHeartBeat_tsList *psList, uint8_t u8DataType, uint16_t u16PropertyId,
                                    const char *pcText)
{
    // The text is copied before the item is made, so a failed copy adds nothing to the list. The
    // item owns the copy, and a non-null pcText is what marks it as text in the later steps; a
    // null argument is therefore kept as an empty text.
    char *copy = strdup(pcText != nullptr ? pcText : "");
    if (copy == nullptr) return -1;
    ZdevHeartBeat_tsItem *p = item_append(psList, u8DataType, u16PropertyId);
    if (p == nullptr) {
        free(copy);
        return -1;
    }
    p->pcText = copy;
    return 0;
}

void ZdevHeartBeat_vHeartbeatItemFree(ZdevHeartBeat_tsList *psList)
{
    if (psList == nullptr) return;
    ZdevHeartBeat_tsItem *p = psList->psHead;
    while (p != nullptr) {
        // Read before the item is freed, as the link lies inside it.
        ZdevHeartBeat_tsItem *next = p->psNext;
        free(p->pcText);
        free(p);
        p = next;
    }
    // Resets head and tail, so the list can be filled again and a second call does no harm.
    ZdevHeartBeat_vListInit(psList);
}

// Reverses the byte split of ZdevHeartBeat_iHeartbeatItemAdd. Text items leave these bytes zero
// and give 0.
static uint64_t item_u64(const ZdevHeartBeat_tsItem *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v |= (uint64_t)p->au8Value[i] << (8 * i);
    return v;
}

// ---------------------------------------------------------------- value forms

uint8_t ZdevHeartBeat_u8BatteryPercent(uint32_t u32MilliVolt)
{
    // With both limits applied first, the curve is used from 2600 to 2999 mV, where it rises from
    // 1 to 98, so the narrowing to uint8_t loses nothing.
    if (u32MilliVolt >= 3000) return 100;
    if (u32MilliVolt < 2600) return 0;
    // The device family's own curve, in the precision steps it was fitted with.
    uint32_t sq = u32MilliVolt * u32MilliVolt;
    // For 2800 mV the square is 7840000 and the product 3528; minus 6375.6 plus 2880 leaves 32.4,
    // cut to 32. The product is rounded to float and the rest is computed in double, so changing
    // either type can move a result by a whole percent.
    float a = (float)((double)(float)sq * 0.00045);
    double r = (double)a - 2.277 * (double)u32MilliVolt + 2880.0;
    return (uint8_t)(int32_t)r;
}

// Despite its name this converts the float's value, not its bit pattern, and cuts fractions toward
// zero.
static uint32_t float_bits_to_u32(float f)
{
    // Only NaN differs from itself. NaN and values out of range are caught before the casts,
    // because converting them to an integer is undefined.
    if (!(f == f)) return 0;
    if (f >= 4294967295.0f) return 0xFFFFFFFFu;
    if (f <= -2147483648.0f) return 0x80000000u;
    // Negative values pass through int32_t, as a direct conversion to unsigned is undefined from
    // -1 down: -1.5 becomes -1, stored as 0xFFFFFFFF.
    return f < 0 ? (uint32_t)(int32_t)f : (uint32_t)f;
}

// The bit pattern of a float, which is how items of type 0x39 carry their value: 1.0 gives
// 0x3F800000. A pointer cast instead of memcpy would break the aliasing rules.
static uint32_t float_u32(float f)
{
    uint32_t u;
    memcpy(&u, &f, sizeof u);
    return u;
}

static float u32_float(uint32_t u)
{
    float f;
    memcpy(&f, &u, sizeof f);
    return f;
}

static void version_text(uint32_t v, char *out, size_t size) { UTLT_vVersionToString(v, out, size); }

// ---------------------------------------------------------------- families

static bool device_in_family(const ZDEV_tsDevObject *o, uint8_t fam)
{
    // The count n is needed because 0x0000 is a real id in the switch row, so a zero cannot end
    // the ids the way it ends a rule's keys.
    static const struct {
        uint8_t fam;
        uint16_t ids[4];
        uint8_t n;
    } s_asIds[] = {
        {HB_FAM_IAS, {0x0402}, 1},    {HB_FAM_AC, {0x0302, 0x0301}, 2},
        {HB_FAM_PLUG, {0x0051}, 1},   {HB_FAM_SWITCH, {0x0000, 0x0103}, 2},
        {HB_FAM_SCENE, {0xFFF1}, 1},  {HB_FAM_CURTAIN, {0x0203}, 1},
        {HB_FAM_LOCK, {0x000A}, 1},   {HB_FAM_LIGHT, {0x0107, 0x0100, 0x0102, 0x0106}, 4},
    };
    for (const auto &r : s_asIds) {
        if (r.fam != fam) continue;
        for (uint8_t i = 0; i < r.n; i++) {
            if (r.ids[i] == o->u16DeviceID) return true;
        }
    }
    return false;
}

// Whether the row key names the device: the model key itself, or (for a family rule) a family of
// the device's own module by that module's match.
static bool key_match(const ZDEV_tsDevObject *o, uint8_t fam, uint32_t key)
{
    // This family skips the device id and the module and compares the model key alone.
    if (fam == HB_FAM_KEY) return key == o->u32ModelKey;
    if (!device_in_family(o, fam)) return false;
    // The device id has settled the family; now the module registered for that id decides whether
    // the key covers the model. Without a module or its match function, only the exact key counts.
    const ZSDEV_tsSubDevDefine *def = ZSDEV_psSubDevDefineFind(o->u16DeviceID);
    if (def == nullptr || def->psDevHandler == nullptr || def->psDevHandler->bModelKeyMatch == nullptr) {
        return key == o->u32ModelKey;
    }
    return def->psDevHandler->bModelKeyMatch(key, o->u32ModelKey);
}

static bool rule_match(const ZDEV_tsDevObject *o, const ZdevHeartBeat_tsTagRule *r)
{
    if (r->u8Family == HB_FAM_ANY) return true;
    if (r->u8Family == HB_FAM_USABLE) return ZDEV_bModelKeyCheck(o->u32ModelKey);
    // One matching key is enough and a zero key ends the list, so a family rule whose first key is
    // zero matches no device.
    for (int i = 0; i < HB_RULE_KEYS && r->au16Keys[i] != 0; i++) {
        if (key_match(o, r->u8Family, r->au16Keys[i])) return true;
    }
    return false;
}

// ---------------------------------------------------------------- one entry

typedef struct {
    uint8_t u8Tag;
    uint8_t u8Type;
    uint8_t u8Len;   // bytes of the value inside the payload
    uint8_t au8V[8];  // the first value bytes, zero beyond u8Len
} Entry;

// These readers take the first 1, 2, 4 or 8 value bytes, lowest first. They may look beyond a
// short value because the rest of au8V is zero: a one-byte value 5 read as 32 bits is still 5.
static uint8_t b0(const Entry &e) { return e.au8V[0]; }
static uint16_t u16(const Entry &e) { return ZBUF_u16Le(e.au8V); }
static uint32_t u32(const Entry &e) { return ZBUF_u32Le(e.au8V); }
static uint64_t u64(const Entry &e)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v |= (uint64_t)e.au8V[i] << (8 * i);
    return v;
}

static uint8_t pct(uint8_t b)
{
    // One is added before scaling, except at 255: 0 gives 0, 127 gives 128 * 100 / 255 = 50, and
    // 254 and 255 both give 100.
    unsigned n = b == 255 ? 255u : b + 1u;
    return (uint8_t)(n * 100 / 255);
}

// The first rule for this tag that names the device.
static const ZdevHeartBeat_tsTagRule *tag_rule(const ZDEV_tsDevObject *o, const Entry &e)
{
    for (size_t i = 0; i < ZdevHeartBeat_uTagRuleCount; i++) {
        const ZdevHeartBeat_tsTagRule *r = &ZdevHeartBeat_asTagRules[i];
        // 0x39 is the ZCL single-precision type. A rule limited to floats is passed over for other
        // types, so a later rule with the same tag can still take the value.
        if (r->u8Tag != e.u8Tag || (r->bOnlyFloat && e.u8Type != 0x39)) continue;
        // The first match ends the search, so a narrow rule has to stand before a broader one for
        // the same tag.
        if (rule_match(o, r)) return r;
    }
    return nullptr;
}

// The forms that give one item of the rule's property from the value; false for the others.
static bool single_form(uint8_t u8Form, const Entry &e, uint8_t type, uint16_t pid, ZdevHeartBeat_tsList *l)
{
    // A false result sends device_type_tag on to device_form. HB_FORM_NONE returns true without
    // adding an item, so a rule can silence a tag.
    switch (u8Form) {
    case HB_FORM_B:
        ZdevHeartBeat_iHeartbeatItemAdd(l, type, pid, b0(e));
        break;
    case HB_FORM_U16:
        ZdevHeartBeat_iHeartbeatItemAdd(l, type, pid, u16(e));
        break;
    case HB_FORM_U32:
        ZdevHeartBeat_iHeartbeatItemAdd(l, type, pid, u32(e));
        break;
    case HB_FORM_U64:
        ZdevHeartBeat_iHeartbeatItemAdd(l, type, pid, u64(e));
        break;
    case HB_FORM_PCT:
        ZdevHeartBeat_iHeartbeatItemAdd(l, type, pid, pct(b0(e)));
        break;
    case HB_FORM_F1000:
        // Scaled as a float and stored as float bits: 0.5 becomes the pattern of 500.0.
        ZdevHeartBeat_iHeartbeatItemAdd(l, type, pid, float_u32(u32_float(u32(e)) * 1000.0f));
        break;
    case HB_FORM_F100I:
        // The scaled float becomes an integer here, so the type is fixed at 0x23 and the rule's
        // type is not used: 1.5 gives 150.
        ZdevHeartBeat_iHeartbeatItemAdd(l, 0x23, pid, float_bits_to_u32(u32_float(u32(e)) * 100.0f));
        break;
    case HB_FORM_FB:
        ZdevHeartBeat_iHeartbeatItemAdd(l, 0x39, pid, float_u32((float)b0(e)));
        break;
    case HB_FORM_U16X100:
        // Widened before the multiplication; the largest result, 6553500, needs more than 16 bits.
        ZdevHeartBeat_iHeartbeatItemAdd(l, 0x23, pid, (uint32_t)u16(e) * 100u);
        break;
    case HB_FORM_U32X100:
        ZdevHeartBeat_iHeartbeatItemAdd(l, 0x23, pid, (uint32_t)(u32(e) * 100u));
        break;
    case HB_FORM_NONE:
        break;
    default:
        return false;
    }
    return true;
}

// The forms that give several items, or items that depend on the device.
static void device_form(const ZDEV_tsDevObject *o, uint8_t u8Form, const Entry &e, uint8_t type, uint16_t pid,
                        ZdevHeartBeat_tsList *l)
{
    char text[16];
    switch (u8Form) {
    case HB_FORM_CURTAIN_BITS:
        // One byte carries four properties: 0xA3 gives 1, 0 and 1 for properties 6, 7 and 8, and 3
        // for property 5. Bits 3 and 4 are not read.
        ZdevHeartBeat_iHeartbeatItemAdd(l, 0x20, 6, (b0(e) >> 7) & 1);
        ZdevHeartBeat_iHeartbeatItemAdd(l, 0x20, 7, (b0(e) >> 6) & 1);
        ZdevHeartBeat_iHeartbeatItemAdd(l, 0x20, 8, (b0(e) >> 5) & 1);
        ZdevHeartBeat_iHeartbeatItemAdd(l, 0x20, 5, b0(e) & 7);
        break;
    case HB_FORM_LIGHT_366:
        // Values of other types than these two add no item.
        if (e.u8Type == 0x21) {
            ZdevHeartBeat_iHeartbeatItemAdd(l, type, pid, u16(e));
        } else if (e.u8Type == 0x23) {
            ZdevHeartBeat_iHeartbeatItemAdd(l, type, pid, u32(e));
        }
        break;
    case HB_FORM_IAS_55:
        // Drops the value for models covered by key 55 while the stored application version is
        // below 6. That is the version known before this heartbeat, because
        // ZdevHeartBeat_vHeartbeatPropertyUpdata runs after the parse.
        if (!(key_match(o, HB_FAM_IAS, 55) && o->u8AppVer < 6)) ZdevHeartBeat_iHeartbeatItemAdd(l, type, pid, b0(e));
        break;
    case HB_FORM_LIGHT_391_PAIR:
        // Two 16-bit numbers share the value: bytes 10 00 20 00 give 16 for property 62 and 32 for
        // property 61.
        ZdevHeartBeat_iHeartbeatItemAdd(l, 0x21, 62, u16(e));
        ZdevHeartBeat_iHeartbeatItemAdd(l, 0x21, 61, ZBUF_u16Le(e.au8V + 2));
        break;
    case HB_FORM_AC_PACKED: {
        uint64_t v = u64(e);
        // A field with all its bits set is left out, so the word reports just the fields it fills.
        // 0xFFFF0019F1230000 gives property 106 = 2, 112 = 1 and 1 = 25.0, while 105, 111 and 107
        // are skipped.
        if (((v >> 20) & 0xF) != 15) ZdevHeartBeat_iHeartbeatItemAdd(l, 0x23, 106, (v >> 20) & 0xF);
        if (((v >> 16) & 0x3) != 3) ZdevHeartBeat_iHeartbeatItemAdd(l, 0x23, 105, (v >> 16) & 0x3);
        if (((v >> 24) & 0xF) != 15) ZdevHeartBeat_iHeartbeatItemAdd(l, 0x23, 112, (v >> 24) & 0xF);
        if (((v >> 28) & 0xF) != 15) ZdevHeartBeat_iHeartbeatItemAdd(l, 0x20, 111, (v >> 28) & 0xF);
        if (((v >> 32) & 0xFFFF) != 65535) {
            ZdevHeartBeat_iHeartbeatItemAdd(l, 0x39, 1, float_u32((float)((v >> 32) & 0xFFFF)));
        }
        if (((v >> 48) & 0xFFFF) != 65535) {
            ZdevHeartBeat_iHeartbeatItemAdd(l, 0x39, 107, float_u32((float)((v >> 48) & 0xFFFF)));
        }
        break;
    }
    case HB_FORM_IAS_FLAGS: {
        uint16_t v = u16(e);
        // Bits 6 and 0 are reported for each device that reaches this form, bits 2 and 3 for two
        // models only: 0x0041 gives 1 for both property 30 and property 2.
        ZdevHeartBeat_iHeartbeatItemAdd(l, 0x20, 30, (v >> 6) & 1);
        if (o->u32ModelKey == 439 || o->u32ModelKey == 441) {
            ZdevHeartBeat_iHeartbeatItemAdd(l, 0x20, 31, (v >> 2) & 1);
            ZdevHeartBeat_iHeartbeatItemAdd(l, 0x20, 0x8038, (v >> 3) & 1);
        }
        ZdevHeartBeat_iHeartbeatItemAdd(l, 0x20, 2, v & 1);
        break;
    }
    case HB_FORM_HEX4:
        snprintf(text, sizeof text, "%04x", u16(e));
        ZdevHeartBeat_iHeartbeatTextAdd(l, 0x41, pid, text);
        break;
    case HB_FORM_HEX2:
        snprintf(text, sizeof text, "%02x", b0(e));
        ZdevHeartBeat_iHeartbeatTextAdd(l, 0x41, pid, text);
        break;
    case HB_FORM_IAS_164:
        // The model picks the property in this form and the next; the rule's own property id is
        // ignored.
        ZdevHeartBeat_iHeartbeatItemAdd(l, type, o->u32ModelKey == 441 ? 29 : 27, b0(e));
        break;
    case HB_FORM_IAS_165:
        ZdevHeartBeat_iHeartbeatItemAdd(l, type, o->u32ModelKey == 441 ? 24 : 26, b0(e));
        break;
    case HB_FORM_LOG48:
        // Logged only, cut to the low 48 bits; no item is added.
        ZLOG_PRINT_AS("device_type_tag", ZLOG_LEVEL_DEBUG, "[HEARTBEAT] tag %u value 0x%012llx", e.u8Tag,
                      (unsigned long long)(u64(e) & 0xFFFFFFFFFFFFull));
        break;
    default:
        break;
    }
}

// Finds the rule, settles the type, tries the single-item forms and then those that need the
// device. A tag without a rule is skipped and the parse goes on.
static void device_type_tag(const ZDEV_tsDevObject *o, const Entry &e, ZdevHeartBeat_tsList *l)
{
    const ZdevHeartBeat_tsTagRule *rule = tag_rule(o, e);
    if (rule == nullptr) return;
    // A rule type of 0 keeps the type the device sent.
    uint8_t type = rule->u8DataType ? rule->u8DataType : e.u8Type;
    uint16_t pid = rule->u16PropertyId;
    if (!single_form(rule->u8Form, e, type, pid, l)) device_form(o, rule->u8Form, e, type, pid, l);
}

// The private answer some devices expect after a heartbeat (message 0x74, data 01 20).
static void transport_answer(ZDEV_tsDevListItem *psDev)
{
    static const uint8_t data[2] = {0x01, 0x20};
    ZCL_tsRequestInfo ctx = ZDEV_sRequestInfo(0, 0);
    ctx.u8Origin = 1;
    // The result is ignored, so a refused send does not disturb the parse.
    ZDEV_iTransportWrite(psDev, 0x74, 2, 1, 1, sizeof data, data, &ctx);
}

// True when at least one key names the device within the family. The tag handlers use it where one
// tag number means different things on different devices.
static bool family_is(const ZDEV_tsDevObject *o, uint8_t fam, std::initializer_list<uint32_t> keys)
{
    for (uint32_t k : keys) {
        if (key_match(o, fam, k)) return true;
    }
    return false;
}

// Tag 10: the parent's identity, a device behind a short address or the gateway itself.
static void parent_tag(const Entry &e, ZdevHeartBeat_tsList *l)
{
    char text[40];
    uint16_t sa = u16(e);
    // Zigbee gives the coordinator short address 0, so that parent is reported by the gateway's
    // own id and others by their MAC address.
    if (sa != 0) {
        ZCL_tsAddress a = {ZCL_ADDR_MODE_SHORT, sa};
        snprintf(text, sizeof text, "velk.%llx", (unsigned long long)ZDEV_u64GetMacByAddr(a));
    } else {
        const ZCDEV_tsCoordinatorInfo *ci = ZCDEV_psGetCoordinatorInfo();
        // The precision bounds the read to the array, so acGwDid need not end in a zero byte.
        snprintf(text, sizeof text, "%.*s", (int)sizeof ci->acGwDid, ci->acGwDid);
    }
    ZdevHeartBeat_iHeartbeatTextAdd(l, 0x42, 0x8012, text);
}

// Tag 11: the illuminance of lights and switches that measure it (a light of model 52 also stores
// it as its illuminance attribute); the others' tag 11 is a property of its own. False stops the parse.
static bool illuminance_tag(ZDEV_tsDevListItem *psDev, const Entry &e, ZdevHeartBeat_tsList *l)
{
    ZDEV_tsDevObject *o = psDev->psDevObject;
    if (family_is(o, HB_FAM_LIGHT, {52}) || family_is(o, HB_FAM_SWITCH, {418, 401})) {
        ZdevHeartBeat_iHeartbeatItemAdd(l, e.u8Type, 4, u16(e));
        if (family_is(o, HB_FAM_LIGHT, {52})) {
            const ZCL_tsAttributeDataInfo *info = ZCL_psAttributeDataInfoFind(0x0400, 0x0000);
            if (info == nullptr) {
                log_output(ZLOG_LEVEL_WARN, "[%s]: %d can't register attribute:0x%04x\n", "common_tag", __LINE__, 0);
                // The illuminance item is already in the list at this point and stays there; only
                // the entries after it are lost.
                return false;
            }
            o->u8Zseq = 0;
            uint16_t v = u16(e);
            ZLOG_PRINT_AS("common_tag", ZLOG_LEVEL_INFO,
                          "save shortId:%04X lux info CLUSTER:%04X ATTRIBUTTE:%04X VALUE:%d", o->u16ShortId, 0x0400, 0,
                          v);
            // High byte first, unlike the received value: 300 (0x012C) is passed as 01 2C.
            uint8_t be[2] = {(uint8_t)(v >> 8), (uint8_t)v};
            ZSDEV_iDevAttributeSave(psDev, info, 0x0400, 1, 0x21, be);
        }
    } else {
        ZdevHeartBeat_iHeartbeatItemAdd(l, e.u8Type, 0x804F, b0(e));
    }
    return true;
}

// Tags 13, 14, 17 and 18, whose meaning depends on the device's family.
static void family_tag(ZDEV_tsDevListItem *psDev, uint32_t key, const Entry &e, ZdevHeartBeat_tsList *l,
                       bool *pbVersionSeen)
{
    ZDEV_tsDevObject *o = psDev->psDevObject;
    char text[40];
    switch (e.u8Tag) {
    case 13:
        if (family_is(o, HB_FAM_SWITCH, {418})) {
            // Bits 1 and 2 are the mode; bit 0 brings an answer only in mode 0. So 0x01 reports
            // mode 0 and is answered, while 0x03 reports mode 1 and is not.
            uint8_t mode = (b0(e) >> 1) & 3;
            ZdevHeartBeat_iHeartbeatItemAdd(l, 0x20, 537, mode);
            if (mode == 0 && (b0(e) & 1)) transport_answer(psDev);
        } else {
            // A version given here sets the flag that stops ZdevHeartBeat_vHeartbeatNewGetItem
            // from adding the stored versions. The switch branch above leaves the flag alone.
            version_text(u32(e), text, sizeof text);
            ZdevHeartBeat_iHeartbeatTextAdd(l, 0x42, 0x802A, text);
            *pbVersionSeen = true;
        }
        break;
    case 14:
        // The first test goes by the device object, the second by the key handed to the parser. A
        // device that meets neither gets no item.
        if (family_is(o, HB_FAM_SWITCH, {355})) {
            snprintf(text, sizeof text, "%08x", u32(e));
            ZdevHeartBeat_iHeartbeatTextAdd(l, 0x41, 0x8049, text);
        } else if (key == 1048) {
            ZdevHeartBeat_iHeartbeatItemAdd(l, 0x23, 91, u32(e));
        }
        break;
    case 17:
        if (family_is(o, HB_FAM_SWITCH, {418})) {
            ZdevHeartBeat_iHeartbeatItemAdd(l, 0x20, 30, u32(e) & 1);
        } else if (family_is(o, HB_FAM_AC, {1049})) {
            version_text(u32(e), text, sizeof text);
            ZdevHeartBeat_iHeartbeatTextAdd(l, 0x42, 0x800E, text);
        }
        break;
    case 18:
        if (family_is(o, HB_FAM_LIGHT, {443})) {
            // This family's bit 0 asks for the private answer and adds no property.
            if (b0(e) & 1) transport_answer(psDev);
        } else if (family_is(o, HB_FAM_LIGHT, {453})) {
            ZdevHeartBeat_iHeartbeatItemAdd(l, e.u8Type, 0x8038, b0(e));
        }
        break;
    default:
        break;
    }
}

// One common (below 100) tag; false stops the parse.
static bool common_tag(ZDEV_tsDevListItem *psDev, uint32_t key, const Entry &e, ZdevHeartBeat_tsList *l,
                       bool *pbVersionSeen)
{
    ZDEV_tsDevObject *o = psDev->psDevObject;
    char text[40];
    switch (e.u8Tag) {
    case 1:
        // Only the 16-bit types, unsigned and signed, are taken as millivolts, and key 72 is left
        // out. A value of 3000 adds 3000 as 0x8008 and 100 percent as 0x8001.
        if ((e.u8Type == 0x21 || e.u8Type == 0x29) && key != 72) {
            uint16_t v = u16(e);
            uint8_t p = ZdevHeartBeat_u8BatteryPercent(v);
            ZLOG_INFO("[HEARTBEAT] DATA:%04x VOLTAGE:%d POWER:%d", v, v, p);
            ZdevHeartBeat_iHeartbeatItemAdd(l, e.u8Type, 0x8008, v);
            ZdevHeartBeat_iHeartbeatItemAdd(l, 0x20, 0x8001, p);
        }
        break;
    case 3:
        // The type decides how many bytes are read. A signed value is not sign-extended, but its
        // two low bytes keep their pattern.
        ZdevHeartBeat_iHeartbeatItemAdd(l, e.u8Type, 0x8006, (e.u8Type == 0x21 || e.u8Type == 0x29) ? u16(e) : b0(e));
        break;
    case 4:
        // Two bytes hold four fields. For A8 13 they are 0x800A = 1, 0x8009 = 3, 0x800B = 10 and
        // 0x800C = 1.
        ZdevHeartBeat_iHeartbeatItemAdd(l, 0x20, 0x800A, e.au8V[1] >> 4);
        ZdevHeartBeat_iHeartbeatItemAdd(l, 0x20, 0x8009, e.au8V[1] & 0x0F);
        ZdevHeartBeat_iHeartbeatItemAdd(l, 0x20, 0x800B, e.au8V[0] >> 4);
        ZdevHeartBeat_iHeartbeatItemAdd(l, 0x10, 0x800C, (e.au8V[0] >> 3) & 1);
        break;
    case 5:
        ZdevHeartBeat_iHeartbeatItemAdd(l, e.u8Type, 0x8002, u16(e));
        break;
    case 6:
        // Five bytes are split into one 16-bit and three 8-bit properties; bytes that a shorter
        // value lacks read as 0.
        ZdevHeartBeat_iHeartbeatItemAdd(l, 0x21, 0x8003, u16(e));
        ZdevHeartBeat_iHeartbeatItemAdd(l, 0x20, 0x8004, e.au8V[2]);
        ZdevHeartBeat_iHeartbeatItemAdd(l, 0x20, 0x8005, e.au8V[3]);
        ZdevHeartBeat_iHeartbeatItemAdd(l, 0x20, 0x800F, e.au8V[4]);
        break;
    case 8:
        // From key 301 on, apart from two special keys, the version goes out as text under 0x802A,
        // otherwise as a number under 0x800D. Only the number form is stored later by
        // ZdevHeartBeat_vHeartbeatPropertyUpdata. The fallback after the parse repeats this test,
        // so change both together.
        if (key >= 301 && key != ZDEV_MODEL_KEY_UNKNOWN && key != ZDEV_MODEL_KEY_TESKO) {
            version_text(b0(e), text, sizeof text);
            ZdevHeartBeat_iHeartbeatTextAdd(l, 0x42, 0x802A, text);
        } else {
            ZdevHeartBeat_iHeartbeatItemAdd(l, 0x20, 0x800D, b0(e));
        }
        // The second value byte; a one-byte type gives 0 here.
        ZdevHeartBeat_iHeartbeatItemAdd(l, 0x20, 0x800E, e.au8V[1]);
        *pbVersionSeen = true;
        break;
    case 9:
        ZdevHeartBeat_iHeartbeatItemAdd(l, 0x21, 0x804E, u16(e));
        break;
    case 10:
        parent_tag(e, l);
        break;
    case 11:
        return illuminance_tag(psDev, e, l);
    case 12:
        ZdevHeartBeat_iHeartbeatItemAdd(l, e.u8Type, 0x8050, b0(e));
        break;
    case 13:
    case 14:
    case 17:
    case 18:
        family_tag(psDev, key, e, l, pbVersionSeen);
        break;
    case 16:
        // Goes to the network-status service instead of the item list, and a refusal does not stop
        // the parse.
        ZDEV_iGwSaveDevNetworkNotifyStatus(o, b0(e));
        break;
    default:
        // Other tags are ignored without harm to the rest, since the parser has already moved past
        // their value.
        if (e.u8Tag >= 100 && e.u8Tag <= 202) device_type_tag(o, e, l);
        break;
    }
    return true;
}

void ZdevHeartBeat_vHeartbeatNewGetItem(ZDEV_tsDevListItem *psDev, uint32_t u32ModelKey, const uint8_t *pu8Payload,
                                        size_t len, ZdevHeartBeat_tsList *psList)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || pu8Payload == nullptr || len == 0 || psList == nullptr) {
        return;
    }
    ZDEV_tsDevObject *o = psDev->psDevObject;
    // The first byte counts what follows, and the smaller of that claim and len wins. For 04 01 21
    // B8 0B the end is 5: tag 1 of type 0x21 takes two bytes, 0x0BB8 = 3000, and the offset
    // reaches the end.
    size_t end = (size_t)pu8Payload[0] + 1;
    if (end > len) end = len;
    size_t off = 1;
    bool seen = false;
    while (off + 2 <= end) {
        Entry e;
        memset(&e, 0, sizeof e);
        e.u8Tag = pu8Payload[off];
        e.u8Type = pu8Payload[off + 1];
        off += 2;
        uint8_t n = ZCL_u8GetDataTypeLength(e.u8Type, pu8Payload + off, end - off);
        // Without a usable length the start of the next entry is unknown, so the loop has to stop.
        // Items gathered so far are kept and still reported.
        if (n == 0 || off + n > end) {
            ZLOG_DEBUG("[HEARTBEAT] tag %u of type 0x%02x runs past the record: parse ends", e.u8Tag, e.u8Type);
            break;
        }
        e.u8Len = n;
        // A longer value keeps its first 8 bytes, while the offset moves by the full length to
        // reach the next entry.
        memcpy(e.au8V, pu8Payload + off, n < 8 ? n : 8);
        off += n;
        if (!common_tag(psDev, u32ModelKey, e, psList, &seen)) break;
    }
    // No tag supplied a version, so the ones stored in the device object are reported instead.
    if (!seen) {
        char text[40];
        if (u32ModelKey >= 301 && u32ModelKey != ZDEV_MODEL_KEY_UNKNOWN && u32ModelKey != ZDEV_MODEL_KEY_TESKO) {
            version_text(o->u8AppVer, text, sizeof text);
            ZdevHeartBeat_iHeartbeatTextAdd(psList, 0x42, 0x802A, text);
        } else {
            ZdevHeartBeat_iHeartbeatItemAdd(psList, 0x20, 0x800D, o->u8AppVer);
        }
        ZdevHeartBeat_iHeartbeatItemAdd(psList, 0x20, 0x800E, o->u8HardVer);
    }
    // Added last, also after a parse that stopped early; the link quality comes from the ZCL
    // layer, not from the payload.
    ZdevHeartBeat_iHeartbeatItemAdd(psList, 0x20, 0x8007, ZCL_u8GetRecvLqi());
}

int ZdevHeartBeat_iHeartbeatOldGetItem(ZDEV_tsDevListItem *psDev, const uint8_t *pu8Payload, size_t len,
                                       ZdevHeartBeat_tsList *psList)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || pu8Payload == nullptr || psList == nullptr) return -1;
    // The fixed layout's last field is byte 20.
    if (len < 21) {
        ZLOG_WARN("[HEARTBEAT] old-form record of %u bytes, 21 needed: dropped", (unsigned)len);
        return -1;
    }
    const uint8_t *p = pu8Payload;
    ZDEV_tsDevObject *o = psDev->psDevObject;
    if (family_is(o, HB_FAM_IAS, {3, 53})) ZdevHeartBeat_iHeartbeatItemAdd(psList, 0x20, 1, p[3]);
    uint32_t v = 0;
    // The type byte picks the formula: type 0x20 with 28 gives 28 * 100 + 200 = 3000 mV, type 0x21
    // is taken as it stands, and another type leaves 0 mV and 0 percent.
    if (p[4] == 0x20) {
        v = (uint32_t)p[5] * 100 + 200;
    } else if (p[4] == 0x21) {
        v = ZBUF_u16Le(p + 5);
    }
    uint8_t pc = v ? ZdevHeartBeat_u8BatteryPercent(v) : 0;
    ZLOG_INFO("[HEARTBEAT] DATA:%04x VOLTAGE:%d POWER:%d", v, v, pc);
    ZdevHeartBeat_iHeartbeatItemAdd(psList, 0x21, 0x8008, v);
    ZdevHeartBeat_iHeartbeatItemAdd(psList, 0x20, 0x8001, pc);
    // Bytes 8 and 9 are split like tag 4 of the new form, and bytes 11 to 15 like tag 6.
    ZdevHeartBeat_iHeartbeatItemAdd(psList, 0x20, 0x800A, p[9] >> 4);
    ZdevHeartBeat_iHeartbeatItemAdd(psList, 0x20, 0x8009, p[9] & 0x0F);
    ZdevHeartBeat_iHeartbeatItemAdd(psList, 0x20, 0x800B, p[8] >> 4);
    ZdevHeartBeat_iHeartbeatItemAdd(psList, 0x10, 0x800C, (p[8] >> 3) & 1);
    ZdevHeartBeat_iHeartbeatItemAdd(psList, 0x21, 0x8003, ZBUF_u16Le(p + 11));
    ZdevHeartBeat_iHeartbeatItemAdd(psList, 0x20, 0x8004, p[13]);
    ZdevHeartBeat_iHeartbeatItemAdd(psList, 0x20, 0x8005, p[14]);
    ZdevHeartBeat_iHeartbeatItemAdd(psList, 0x20, 0x800F, p[15]);
    ZdevHeartBeat_iHeartbeatItemAdd(psList, 0x21, 0x8002, ZBUF_u16Le(p + 17));
    ZdevHeartBeat_iHeartbeatItemAdd(psList, 0x20, 0x8006, p[20]);
    ZdevHeartBeat_iHeartbeatItemAdd(psList, 0x20, 0x8007, ZCL_u8GetRecvLqi());
    return 0;
}

// ---------------------------------------------------------------- report and versions

static void report_now(ZDEV_tsDevObject *o, uint8_t type, uint16_t cluster, uint16_t attr, uint16_t pid, uint32_t v)
{
    ZAPI_tsPropertyItem *item = nullptr;
    // Lowest byte first, and four bytes even when the type needs fewer.
    uint8_t raw[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    if (ZAPI_iPropertyItemCreat(&item, type, 1, cluster, attr, pid, raw) != 0) return;
    ZAPI_iReport(o, item, 0);
    ZAPI_vPropertyItemFree(item);
}

void ZdevHeartBeat_vHeartbeatReport(ZDEV_tsDevListItem *psDev, const ZdevHeartBeat_tsList *psList)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr) return;
    ZDEV_tsDevObject *o = psDev->psDevObject;
    ZAPI_tsPropertyItem *head = nullptr, **tail = &head;
    for (const ZdevHeartBeat_tsItem *p = psList ? psList->psHead : nullptr; p != nullptr; p = p->psNext) {
        ZAPI_tsPropertyItem *item = nullptr;
        const void *raw = p->pcText != nullptr ? (const void *)p->pcText : (const void *)p->au8Value;
        // Endpoint, cluster and attribute are 0, so the property id alone identifies a heartbeat
        // item. An item that cannot be built is skipped; the tail has not moved, so the chain
        // stays whole.
        if (ZAPI_iPropertyItemCreat(&item, p->u8DataType, 0, 0, 0, p->u16PropertyId, raw) != 0) continue;
        *tail = item;
        tail = &item->psNext;
        // These switches also get their voltage as an ordinary report, sent before the heartbeat
        // itself. Above 2900 mV a 0 for property 0x8038 follows; exactly 2900 does not trigger it.
        if (p->u16PropertyId == 0x8008 && family_is(o, HB_FAM_SWITCH, {368, 371, 372})) {
            uint32_t v = (uint32_t)item_u64(p);
            report_now(o, p->u8DataType, 0x0001, 0x0020, 0x8008, v);
            if (v > 2900) report_now(o, 0x10, 0x0001, 0x003E, 0x8038, 0);
        }
        ZLOG_DEBUG("[%s]: %d ###%s.%d:->[%d][0x%04x][0x%llx] ", __func__, __LINE__, "item", item->u8ValueClass,
                   item->u8DataType, item->u16DevPropertyId,
                   (unsigned long long)(p->pcText != nullptr ? 0 : item_u64(p)));
    }
    // Sent even when the chain is empty, which ZdevHeartBeat_vDevHeartbeatReport relies on.
    ZAPI_iHeartbeat(o, head);
    ZAPI_vPropertyItemFree(head);
}

void ZdevHeartBeat_vHeartbeatPropertyUpdata(ZDEV_tsDevListItem *psDev, const ZdevHeartBeat_tsList *psList)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || psList == nullptr) return;
    ZDEV_tsDevObject *o = psDev->psDevObject;
    bool changed = false;
    for (const ZdevHeartBeat_tsItem *p = psList->psHead; p != nullptr; p = p->psNext) {
        // The text test matters for 0x800E, which tag 17 can add as text: its number bytes are
        // zero and would overwrite the stored version.
        if (p->u16PropertyId == 0x800D && p->pcText == nullptr && o->u8AppVer != p->au8Value[0]) {
            o->u8AppVer = p->au8Value[0];
            changed = true;
        } else if (p->u16PropertyId == 0x800E && p->pcText == nullptr && o->u8HardVer != p->au8Value[0]) {
            o->u8HardVer = p->au8Value[0];
            changed = true;
        }
    }
    // Called once after the loop and only on a change, so a heartbeat with the known versions
    // causes no update.
    if (changed) ZDEV_iDevInfoFlashDeviveUpdate(o);
}

void ZdevHeartBeat_vHeartbeatNewHandle(ZDEV_tsDevListItem *psDev, const uint8_t *pu8Payload, size_t len)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || pu8Payload == nullptr) return;
    ZdevHeartBeat_tsList l;
    ZdevHeartBeat_vListInit(&l);
    // The parse comes first and the version update after the report, so rules that test the stored
    // version see the old one. The list is freed last because both later steps read it.
    ZdevHeartBeat_vHeartbeatNewGetItem(psDev, psDev->psDevObject->u32ModelKey, pu8Payload, len, &l);
    ZdevHeartBeat_vHeartbeatReport(psDev, &l);
    ZdevHeartBeat_vHeartbeatPropertyUpdata(psDev, &l);
    ZdevHeartBeat_vHeartbeatItemFree(&l);
}

void ZdevHeartBeat_vHeartbeatOldHandle(ZDEV_tsDevListItem *psDev, const uint8_t *pu8Payload, size_t len)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || pu8Payload == nullptr) return;
    ZdevHeartBeat_tsList l;
    ZdevHeartBeat_vListInit(&l);
    // A record that is too short sends no heartbeat and changes no version, whereas the new form
    // reports even when no entry could be read.
    if (ZdevHeartBeat_iHeartbeatOldGetItem(psDev, pu8Payload, len, &l) == 0) {
        ZdevHeartBeat_vHeartbeatReport(psDev, &l);
        ZdevHeartBeat_vHeartbeatPropertyUpdata(psDev, &l);
    }
    ZdevHeartBeat_vHeartbeatItemFree(&l);
}

void ZdevHeartBeat_vDevHeartbeatReport(ZDEV_tsDevListItem *psDev)
{
    // The null list gives a heartbeat that carries no properties.
    ZdevHeartBeat_vHeartbeatReport(psDev, nullptr);
}
