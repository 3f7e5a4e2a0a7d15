// Property items: the records in which values travel between the device modules and the
// northbound API.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "protocol/bacnet/zapi.h"

// Byte length of the fixed-size ZCL data types an item reads by length; 0 for the others.
static uint8_t data_type_length(uint8_t t)
{
    switch (t) {
    case 0x08: case 0x10: case 0x18: case 0x20: case 0x28: case 0x30:
        return 1;
    case 0x09: case 0x19: case 0x21: case 0x29: case 0x31: case 0x38: case 0xE8: case 0xE9:
        return 2;
    case 0x0A: case 0x1A: case 0x22: case 0x2A:
        return 3;
    case 0x0B: case 0x1B: case 0x23: case 0x2B: case 0x39: case 0xE0: case 0xE1: case 0xE2: case 0xEA:
        return 4;
    default:
        return 0;
    }
}

// Covers the data, bitmap, unsigned and signed families of 40 to 64 bits, plus 0xF0. item_create
// must test this before its final branch, since data_type_length gives 0 for these types and the
// value would be lost.
static bool is_64bit_type(uint8_t t)
{
    // The low three bits of each range run from 4 to 7, and item_create derives the width from
    // them: 0x24 gives 4 + 1 = 5 bytes, 0x27 gives 8. 0xF0 has low bits of 0 and therefore gets
    // its width separately.
    return (t >= 0x0C && t <= 0x0F) || (t >= 0x1C && t <= 0x1F) || (t >= 0x24 && t <= 0x27) ||
           (t >= 0x2C && t <= 0x2F) || t == 0xF0;
}

// Unsigned value of 1 to 4 little-endian (host-order) bytes; other lengths give 0.
static uint32_t read_by_length(const uint8_t *p, uint8_t len)
{
    switch (len) {
    case 1:
        return p[0];
    case 2:
        return (uint32_t)p[0] | ((uint32_t)p[1] << 8);
    case 3:
        return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16);
    case 4:
        return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
    default:
        return 0;
    }
}

// An IEEE half-precision value (two bytes) as a double.
static double half_to_double(uint16_t h)
{
    int exp = (h >> 10) & 0x1F;
    double mant = h & 0x3FF;
    // Exponent 0 is zero or a subnormal, 31 is infinity or NaN, and the rest regain the implied
    // leading bit as 1024. For 0x3C00 the exponent is 15 and the mantissa 0, so 1024 * 2^-10 =
    // 1.0; 0xC000 gives 1024 * 2^-9 = 2.0, negated to -2.0.
    double v = exp == 0 ? ldexp(mant, -24) : exp == 31 ? (mant ? NAN : INFINITY) : ldexp(mant + 1024, exp - 25);
    return (h & 0x8000) ? -v : v;
}

// Both public constructors end here and differ only in u8Origin, which matters just for the signed
// types 0x28 to 0x2B. No length is passed, so pvRaw must hold as many bytes as the type needs. On
// failure the result is -1 and *ppsItem is left untouched; on success the caller owns the item and
// releases it with ZAPI_vPropertyItemFree.
static int item_create(ZAPI_tsPropertyItem **ppsItem, uint8_t u8DataType, uint8_t u8EndPoint, uint16_t u16Cluster,
                       uint16_t u16Attribute, uint16_t u16PropertyId, const void *pvRaw, uint8_t u8Origin)
{
    if (ppsItem == nullptr) return -1;
    ZAPI_tsPropertyItem *ps = (ZAPI_tsPropertyItem *)calloc(1, sizeof *ps);
    if (ps == nullptr) return -1;
    ps->u8EndPoint = u8EndPoint;
    ps->u8DataType = u8DataType;
    ps->u8Origin = u8Origin;
    ps->u16Cluster = u16Cluster;
    ps->u16Attribute = u16Attribute;
    ps->u16DevPropertyId = u16PropertyId;
    // This default stays, with the zero value calloc left, when there is no value pointer or the
    // type is 0xFF.
    ps->u8ValueClass = ZAPI_VALUE_U32;

    const uint8_t *raw = (const uint8_t *)pvRaw;
    uint8_t t = u8DataType;
    // Tested before the null check, so a text item may carry a null pointer. The text is not
    // copied: the caller's buffer has to outlive the item.
    if (t >= 0x41 && t <= 0x44) {
        ps->u8ValueClass = ZAPI_VALUE_TEXT;
        ps->uValue.pcText = (const char *)pvRaw;
    } else if (t == ZAPI_DATA_TYPE_JSON) {
        ps->u8ValueClass = ZAPI_VALUE_JSON;
        // The item only refers to the tree; freeing the item does not delete it.
        ps->uValue.psJson = (cJSON *)pvRaw;
    } else if (raw == nullptr || t == 0xFF) {
        // an empty integer item
    } else if (is_64bit_type(t)) {
        // Exactly the type's width (5 to 8 bytes, little-endian), zero-extended.
        uint8_t len = t == 0xF0 ? 8 : (uint8_t)((t & 0x07) + 1);
        uint64_t v = 0;
        // The cast comes before the shift because the shift reaches 56 bits for the eighth byte,
        // more than a 32-bit operand allows.
        for (uint8_t i = 0; i < len; i++) v |= (uint64_t)raw[i] << (8 * i);
        ps->u8ValueClass = ZAPI_VALUE_U64;
        ps->uValue.u64Value = v;
    } else if (t >= 0x28 && t <= 0x2B && u8Origin == ZAPI_ORIGIN_RAW) {
        uint8_t len = data_type_length(t);
        uint32_t v = read_by_length(raw, len);
        unsigned bits = len * 8u;
        // Sign extension by subtracting 2^bits when the top bit is set. Bytes 9C FF of type 0x29
        // give v = 65436 with 16 bits, so 65436 - 65536 = -100. A full 32-bit value needs no
        // adjustment, and the int32_t cast gives its sign.
        int64_t s = (bits < 32 && (v & (1u << (bits - 1)))) ? (int64_t)v - ((int64_t)1 << bits) : (int64_t)(int32_t)v;
        ps->u8ValueClass = ZAPI_VALUE_DOUBLE;
        ps->uValue.dValue = (double)s;
    } else if (t == 0x38) {
        ps->u8ValueClass = ZAPI_VALUE_DOUBLE;
        ps->uValue.dValue = half_to_double((uint16_t)(raw[0] | raw[1] << 8));
    } else if (t == 0x39) {
        float f;
        // Copied rather than read through a cast pointer, as raw may be unaligned. Unlike the
        // shifts elsewhere, this takes the bytes in host order.
        memcpy(&f, raw, sizeof f);
        ps->u8ValueClass = ZAPI_VALUE_DOUBLE;
        ps->uValue.dValue = (double)f;
    } else if (t == 0x3A) {
        ps->u8ValueClass = ZAPI_VALUE_DOUBLE;
        memcpy(&ps->uValue.dValue, raw, 8);
    } else {
        // Also reached by signed types of value origin, which keep their bit pattern without sign
        // extension: 9C FF is held as 65436. A type with no known length reads no bytes and gives
        // 0.
        ps->uValue.u32Value = read_by_length(raw, data_type_length(t));
    }
    *ppsItem = ps;
    return 0;
}

// For bytes as they arrive in a ZCL attribute: signed integers of up to 32 bits become
// sign-extended doubles.
int ZAPI_iPropertyItemCreat(ZAPI_tsPropertyItem **ppsItem, uint8_t u8DataType, uint8_t u8EndPoint,
                            uint16_t u16Cluster, uint16_t u16Attribute, uint16_t u16PropertyId, const void *pvRaw)
{
    return item_create(ppsItem, u8DataType, u8EndPoint, u16Cluster, u16Attribute, u16PropertyId, pvRaw,
                       ZAPI_ORIGIN_RAW);
}

// For values the program already holds. pvValue is still read at the width of the data type, so it
// must point to at least that many bytes, low byte first.
int ZAPI_iPropertyItemCreatByValue(ZAPI_tsPropertyItem **ppsItem, uint8_t u8DataType, uint8_t u8EndPoint,
                                   uint16_t u16Cluster, uint16_t u16Attribute, uint16_t u16PropertyId,
                                   const void *pvValue)
{
    return item_create(ppsItem, u8DataType, u8EndPoint, u16Cluster, u16Attribute, u16PropertyId, pvValue,
                       ZAPI_ORIGIN_VALUE);
}

// Frees the whole chain, not just the given item; psNext is read before its item is released. Text
// and JSON values stay with their owners.
void ZAPI_vPropertyItemFree(ZAPI_tsPropertyItem *psItem)
{
    while (psItem != nullptr) {
        ZAPI_tsPropertyItem *next = psItem->psNext;
        free(psItem);
        psItem = next;
    }
}

void ZAPI_vPropertyItemSetResource(ZAPI_tsPropertyItem *psItem, const char *pcResName)
{
    if (psItem == nullptr || pcResName == nullptr) return;
    BACNET_vStrResourceIdParse(pcResName, &psItem->sResource.u8BacnetObjectType, &psItem->sResource.u8BacnetObjectId,
                               &psItem->sResource.u16BacnetPropertyId);
}

// ---------------------------------------------------------------- routing by property id

ZAPI_teRoute ZAPI_eRouteGet(uint16_t u16PropertyId, int bIsCoordinator)
{
    // The floors are tested from the highest down, so each range ends where the one above begins;
    // reordering the tests would swallow the upper ranges. Only ids below the last floor depend on
    // which device is addressed.
    if (u16PropertyId >= ZAPI_PPTID_COMMON_MIN) return ZAPI_ROUTE_COMMON;
    if (u16PropertyId >= ZAPI_PPTID_GATEWAY_MIN) return ZAPI_ROUTE_GATEWAY;
    if (u16PropertyId >= ZAPI_PPTID_NONE_MIN) return ZAPI_ROUTE_NONE;
    return bIsCoordinator ? ZAPI_ROUTE_GATEWAY : ZAPI_ROUTE_DEVICE;
}
