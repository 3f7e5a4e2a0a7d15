// Gestures of the cubes and knob events of the rotary knob and the wall switches with a knob, as
// the switch handler's reports hand them over. Stateless: the values that go with a rotation are
// whatever the device last reported for its companion attributes.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "handlers/switch.h"
#include "zlog.h"

// Turns raw cube gestures, cube rotations and knob events into lists of property items. Each
// report function builds its list, passes it to ZAPI_iReport and frees it before returning. Model
// key 1047 gets gestures as numbers, other cubes get them as text. Rotations also draw on values
// already stored in the device's attribute list, so those must be up to date before the call.
#define CUBE_NUMBER_MODEL 1047
#define NAME_SIZE 32

// The flag bits are tested before the plain numbers, lowest first: 0x0041 gives flip90, and so
// does 0x00C0. A status that matches nothing gives an empty string, not null. The results are
// literals, so nobody frees them.
const char *ZdevSwitch_pcCubeGestureName(uint16_t u16Status)
{
    if (u16Status & 0x0040) return "flip90";
    if (u16Status & 0x0080) return "flip180";
    if (u16Status & 0x0100) return "move";
    if (u16Status & 0x0200) return "tap_twice";
    switch (u16Status) {
    case 0: return "shake_air";
    case 1: return "swing";
    case 2: return "alert";
    case 3: return "free_fall";
    default: return "";
    }
}

// Writes both outputs only when it returns true. The set differs from the text names: 3 has a name
// but no number, 4 has a number but no name.
bool ZdevSwitch_bCubeGestureNumber(uint16_t u16Status, uint16_t *pu16Property, uint8_t *pu8Value)
{
    uint16_t p = 0x0100;
    uint8_t v;
    if (u16Status >= 0x0400 && u16Status <= 0x0405) {
        // The low digit is the value and the property changes too: 0x0403 gives value 3 on 0x010F
        // instead of 0x0100.
        p = 0x010F, v = (uint8_t)(u16Status & 0x0F);
    } else if (u16Status == 0) {
        v = 3;
    } else if (u16Status == 1) {
        v = 29;
    } else if (u16Status == 2) {
        v = 20;
    } else if (u16Status == 4) {
        v = 28;
    } else if (u16Status & 0x0040) {
        v = 0;
    } else if (u16Status & 0x0080) {
        v = 1;
    } else if (u16Status & 0x0100) {
        v = 2;
    } else if (u16Status & 0x0200) {
        v = 17;
    } else {
        return false;
    }
    *pu16Property = p;
    *pu8Value = v;
    return true;
}

// Converts degrees to whole percent of a full turn, cut toward zero: 90 gives 25, -45 gives -12.
double ZdevSwitch_dCubeRotation(double dAngle)
{
    double q = trunc(dAngle * 100.0 / 360.0);
    // NaN is the one value unequal to itself. It must leave here, and the limits below must hold,
    // because casting NaN or an out-of-range double to int32_t is undefined.
    if (!(q == q)) return 0;
    if (q >= 2147483647.0) return 2147483647.0;
    if (q <= -2147483648.0) return -2147483648.0;
    // Passing through an integer also drops the negative zero that trunc leaves for -1 degree.
    return (double)(int32_t)q;
}

int ZdevSwitch_iVelkCubeStatusReport(ZDEV_tsDevListItem *psDev, uint16_t u16Status)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr) {
        ZLOG_WARN("[SWITCH] DEVICE IS NULL");
        return -1;
    }
    ZDEV_tsDevObject *o = psDev->psDevObject;
    ZLOG_DEBUG("[%s]: %d %s.%d, 0x%04x", __func__, __LINE__, o->au8ModelId, (int)o->u32ModelKey, u16Status);
    ZAPI_tsPropertyItem *item = nullptr;
    char name[NAME_SIZE];  // the item borrows the text until it is reported
    memset(name, 0, sizeof name);
    if (o->u32ModelKey == CUBE_NUMBER_MODEL) {
        uint16_t pid;
        uint8_t v;
        if (!ZdevSwitch_bCubeGestureNumber(u16Status, &pid, &v)) {
            ZLOG_INFO("[SWITCH] cube status 0x%04x names no gesture: not reported", u16Status);
            return 0;
        }
        if (ZAPI_iPropertyItemCreat(&item, 0x20, 0, 0, 0, pid, &v) != 0) return 0;
    } else {
        // The cleared buffer and a length one short of its size keep the text terminated. An
        // unknown status still goes out here, as empty text, while the number model above reports
        // nothing.
        strncpy(name, ZdevSwitch_pcCubeGestureName(u16Status), sizeof name - 1);
        if (ZAPI_iPropertyItemCreat(&item, 0x42, 0, 0, 0, 0x0100, name) != 0) return 0;
    }
    ZAPI_iReport(o, item, 0);
    ZAPI_vPropertyItemFree(item);
    return 0;
}

// Sends three items or none: the percentage, the stored companion value that psRow locates, then
// the gesture. Without a stored companion nothing is reported and the result is still 0.
int ZdevSwitch_iVelkCubeRotateReport(ZDEV_tsDevListItem *psDev, double dAngle, const ZDEV_tsDevAttributeDescribe *psRow)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || psRow == nullptr) {
        ZLOG_WARN("[SWITCH] DEVICE OR ATTRIBUTE TIME DES IS NULL");
        return -1;
    }
    ZDEV_tsDevObject *o = psDev->psDevObject;
    ZLOG_INFO("[%s]: %d %s.%d: %lf", __func__, __LINE__, o->au8ModelId, (int)o->u32ModelKey, dAngle);
    ZCL_tsDevAttribute *node =
        ZDEV_psDevAttributeFind(psDev->psAttributeList, psRow->u16Cluster, psRow->u16Attribute, psRow->u8EndPoint);
    if (node == nullptr) return 0;
    uint16_t companion = (uint16_t)node->uValue.u32Value;
    ZLOG_DEBUG(">>>>>>%lf, %d", dAngle, companion);
    double rotation = ZdevSwitch_dCubeRotation(dAngle);
    ZAPI_tsPropertyItem *head = nullptr;
    if (ZAPI_iPropertyItemCreat(&head, 0x3A, 0, 0, 0, 0x0102, &rotation) != 0) return 0;
    ZAPI_tsPropertyItem **tail = &head->psNext;
    bool whole = ZAPI_iPropertyItemCreat(tail, 0x21, 0, 0, 0, 0x0101, &companion) == 0;
    if (whole) {
        tail = &(*tail)->psNext;
        char name[NAME_SIZE];
        memset(name, 0, sizeof name);
        uint8_t sixteen = 16;
        if (o->u32ModelKey == CUBE_NUMBER_MODEL) {
            whole = ZAPI_iPropertyItemCreat(tail, 0x20, 0, 0, 0, 0x0100, &sixteen) == 0;
        } else {
            strncpy(name, "rotate", sizeof name - 1);
            whole = ZAPI_iPropertyItemCreat(tail, 0x42, 0, 0, 0, 0x0100, name) == 0;
        }
        // Reported inside this block because the last item is built from name or sixteen, which go
        // out of scope with it.
        if (whole) ZAPI_iReport(o, head, 0);
    }
    ZAPI_vPropertyItemFree(head);
    return 0;
}

// The knob's companion values of one endpoint: (attribute, property on 71, property on 72, type).
typedef struct {
    uint16_t u16Attribute;
    uint16_t u16Pid71, u16Pid72;
    uint8_t u8Type;
} tsKnobCompanion;

static const tsKnobCompanion s_asCompanion[] = {
    {0x022E, 0x004C, 0x004B, 0x39},
    {0x0233, 0x0040, 0x0041, 0x39},
    {0x0231, 0x003C, 0x003D, 0x23},
};

int ZdevSwitch_iKnobEventReport(ZDEV_tsDevListItem *psDev, uint8_t u8EndPoint, uint8_t u8DataType, uint8_t u8Value)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr) {
        ZLOG_WARN("[SWITCH] DEVICE IS NULL");
        return -1;
    }
    ZDEV_tsDevObject *o = psDev->psDevObject;
    bool second = u8EndPoint == 72;
    // Values not matched below pass through unchanged, so 0x81 on endpoint 71 goes out as 129.
    uint32_t code = u8Value;
    ZAPI_tsPropertyItem *head = nullptr;
    ZAPI_tsPropertyItem **tail = &head;
    if (u8Value == (second ? 0x81 : 1)) {
        code = second ? 27 : 26;
    } else if (u8Value == (second ? 0x82 : 2)) {
        code = second ? 21 : 20;
    } else if (u8Value == (second ? 0x83 : 3)) {
        // a rotation: the stored companions first (a missing one is left out), then the event
        bool forward = false;
        for (const auto &c : s_asCompanion) {
            ZCL_tsDevAttribute *n = ZDEV_psDevAttributeFind(psDev->psAttributeList, 0xFCC0, c.u16Attribute, u8EndPoint);
            if (n == nullptr) continue;
            if (c.u16Attribute == 0x022E) forward = n->uValue.fValue >= 0.0f;  // NaN compares false
            const void *pv = c.u8Type == 0x39 ? (const void *)&n->uValue.fValue : (const void *)&n->uValue.u32Value;
            // tail moves only after a success, so after a failure the next item uses the same
            // link.
            if (ZAPI_iPropertyItemCreat(tail, c.u8Type, 0, 0, 0, second ? c.u16Pid72 : c.u16Pid71, pv) == 0) {
                tail = &(*tail)->psNext;
            }
        }
        // A missing 0x022E leaves forward false, giving 25 on endpoint 72 and 23 elsewhere.
        code = second ? (forward ? 24 : 25) : (forward ? 22 : 23);
    }
    // the event item in the event attribute's type
    uint8_t raw[8] = {0};
    for (int i = 0; i < 4; i++) raw[i] = (uint8_t)(code >> (8 * i));
    // String types and types reported with length 0 cannot carry the code, so it then goes as
    // 0x20.
    uint8_t type = ZCL_bIsStringType(u8DataType) || ZCL_u8GetDataTypeLength(u8DataType, raw, sizeof raw) == 0 ? 0x20
                                                                                                           : u8DataType;
    if (ZAPI_iPropertyItemCreat(tail, type, u8EndPoint, 0xFCC0, 0x023A, 0x000B, raw) == 0) tail = &(*tail)->psNext;
    ZLOG_INFO("[SWITCH] knob event %u on endpoint %u", (unsigned)code, u8EndPoint);
    if (head != nullptr) ZAPI_iReport(o, head, 0);
    ZAPI_vPropertyItemFree(head);
    return 0;
}

// Sources may be compiled in batches: this file's macros end here.
#undef CUBE_NUMBER_MODEL
#undef NAME_SIZE
