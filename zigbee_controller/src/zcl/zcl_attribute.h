// ZCL records the device registry and its files are built on: the attribute data-info row, a
// device's attribute node and the data-type classes the attribute file distinguishes.
#pragma once

#include <stddef.h>
#include <stdint.h>

// One row of a cluster's attribute description table (constant data).
typedef struct {
    uint16_t u16AttributeId;
    uint8_t u8DataType;  // ZCL type id
    uint8_t u8Size;      // value width in bytes; for string types the buffer capacity
    uint16_t u16Flag;
} ZCL_tsAttributeDataInfo;

// One attribute value of one device. String types keep a buffer of u8Capacity bytes whose first
// byte is the string's length byte; u8Length counts the stored bytes (length byte included).
typedef struct ZCL_tsDevAttribute {
    struct ZCL_tsDevAttribute *psNext;
    uint8_t u8Endpoint;
    uint8_t u8DataType;
    uint16_t u16Flags;
    uint16_t u16ClusterId;
    uint16_t u16AttributeId;
    uint8_t u8Changed;
    union {
        uint32_t u32Value;
        uint64_t u64Value;
        float fValue;
        double dValue;
        struct {
            uint8_t u8Capacity;
            uint8_t u8Length;
            uint8_t *pu8Data;
        } sArray;
    } uValue;
} ZCL_tsDevAttribute;

// Flags of a fresh attribute node.
#define ZCL_ATTRIBUTE_FLAGS_DEFAULT 0x000F

// Data-type classes.
static inline bool ZCL_bIsStringType(uint8_t u8Type)
{
    return u8Type >= 0x41 && u8Type <= 0x44;
}
// 40- to 64-bit integers and the IEEE address: kept as 64-bit values.
static inline bool ZCL_bIs64BitType(uint8_t u8Type)
{
    return (u8Type >= 0x0C && u8Type <= 0x0F) || (u8Type >= 0x1C && u8Type <= 0x1F) ||
           (u8Type >= 0x24 && u8Type <= 0x27) || (u8Type >= 0x2C && u8Type <= 0x2F) || u8Type == 0xF0;
}
static inline bool ZCL_bIsFloatType(uint8_t u8Type)
{
    return u8Type == 0x38 || u8Type == 0x39;
}
static inline bool ZCL_bIsDoubleType(uint8_t u8Type)
{
    return u8Type == 0x3A;
}

// The data-info row of (cluster, attribute), or none. The rows come with the cluster handlers;
// until a cluster has its handler, none is found for it.
const ZCL_tsAttributeDataInfo *ZCL_psAttributeDataInfoFind(uint16_t u16ClusterId, uint16_t u16AttributeId);

// Creates a zero-filled node for the row (a string type gets a zeroed buffer of the row's size).
// 0, or -1 when memory runs out (nothing stored).
int ZCL_iCreatAttribute(const ZCL_tsAttributeDataInfo *psDataInfo, ZCL_tsDevAttribute **ppsAttribute);
// Frees one node and its string buffer.
void ZCL_vFreeAttribute(ZCL_tsDevAttribute *psAttribute);
