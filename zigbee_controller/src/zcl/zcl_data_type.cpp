// ZCL data-type lengths and the byte order of attribute values.
#include <string.h>

#include "tool/byte_buffer.h"
#include "tool/utility.h"
#include "zcl/zcl.h"
#include "zlog.h"

namespace {

// Fixed lengths by type id; 0 for the types that are variable or unknown.
uint8_t fixed_length(uint8_t t)
{
    switch (t) {
    case 0x08: case 0x10: case 0x18: case 0x20: case 0x28: case 0x30:
        return 1;
    case 0x09: case 0x19: case 0x21: case 0x29: case 0x31: case 0x38: case 0xE8: case 0xE9:
        return 2;
    case 0x0A: case 0x1A: case 0x22: case 0x2A:
        return 3;
    case 0x0B: case 0x1B: case 0x23: case 0x2B: case 0x39: case 0xE2:
        return 4;
    case 0x0C: case 0x1C: case 0x24: case 0x2C:
        return 5;
    case 0x0D: case 0x1D: case 0x25: case 0x2D:
        return 6;
    case 0x0E: case 0x1E: case 0x26: case 0x2E:
        return 7;
    case 0x0F: case 0x1F: case 0x27: case 0x2F: case 0x3A: case 0xF0:
        return 8;
    case 0xF1:
        return 16;
    default:
        return 0;
    }
}

bool is_array_type(uint8_t t)
{
    return t == 0x48 || t == 0x4C;
}

// Array and structure: a 16-bit little-endian element count, then per element a type byte and
// its value. An element of length 0 (or a nested array, which is not measured, so a hostile
// value cannot recurse) ends the walk early. Totals above 255 and values shorter than they claim
// give 0.
uint8_t array_length(const uint8_t *pu8Value, size_t valueLen)
{
    ZBUF_tsReader r(pu8Value, valueLen);
    uint16_t u16Count = r.le16();
    if (!r.ok()) {
        return 0;
    }
    size_t total = 2;
    for (uint16_t i = 0; i < u16Count; i++) {
        uint8_t u8Type = r.u8();
        if (!r.ok()) {
            return 0;
        }
        uint8_t n = 0;
        if (ZCL_bIsStringType(u8Type)) {
            if (r.remaining() < 1) {
                return 0;
            }
            n = (uint8_t)(r.here()[0] + 1);
        } else if (!is_array_type(u8Type)) {
            n = fixed_length(u8Type);
        }
        if (n == 0) {
            break;
        }
        r.skip(n);
        total += 1 + (size_t)n;
        if (!r.ok() || total > 255) {
            return 0;
        }
    }
    return (uint8_t)total;
}

int s_iLittleEndian = -1;

bool host_little_endian(void)
{
    if (s_iLittleEndian < 0) {
        const uint16_t u16Probe = 1;
        uint8_t u8First;
        memcpy(&u8First, &u16Probe, 1);
        s_iLittleEndian = u8First == 1;
        ZLOG_DEBUG("cpu is %s endian", s_iLittleEndian ? "little" : "big");
    }
    return s_iLittleEndian == 1;
}

}  // namespace

uint8_t ZCL_u8GetDataTypeLength(uint8_t u8DataType, const uint8_t *pu8Value, size_t valueLen)
{
    if (u8DataType == 0x00) {
        return 0;
    }
    uint8_t n = fixed_length(u8DataType);
    if (n) {
        return n;
    }
    if (u8DataType == 0x01) {
        size_t len = pu8Value ? strnlen((const char *)pu8Value, valueLen) : 0;
        return len > 255 ? 0 : (uint8_t)len;
    }
    if (ZCL_bIsStringType(u8DataType)) {
        // A length byte the value does not hold (or 0xFF, the invalid string) measures 0.
        if (!pu8Value || valueLen < 1 || pu8Value[0] == 0xFF || (size_t)pu8Value[0] + 1 > valueLen) {
            return 0;
        }
        return (uint8_t)(pu8Value[0] + 1);
    }
    if (is_array_type(u8DataType)) {
        return array_length(pu8Value, valueLen);
    }
    log_output(ZLOG_LEVEL_DEBUG, "%s: error not find data type: 0x%02x", "ZCL_u8GetDataTypeLength", u8DataType);
    return 0;
}

uint8_t ZCL_u8FieldWidth(uint8_t u8Length)
{
    if (u8Length == 3) {
        return 4;
    }
    if (u8Length >= 5 && u8Length <= 7) {
        return 8;
    }
    return u8Length;
}

void ZCL_vValueSwapToHost(uint8_t *pu8Value, uint8_t u8DataType)
{
    if (!pu8Value || !host_little_endian()) {
        return;
    }
    uint8_t n = ZCL_u8FieldWidth(fixed_length(u8DataType));
    if (n == 2 || n == 4 || n == 8) {
        UTLT_vBytesReverse(pu8Value, n);
    }
}

void ZCL_vAttributeValueToHost(uint8_t *pu8Value, uint8_t u8DataType)
{
    if (ZCL_bIsStringType(u8DataType)) {
        return;
    }
    ZCL_vValueSwapToHost(pu8Value, u8DataType);
}
