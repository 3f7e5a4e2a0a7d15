// ZCL data-type lengths, the byte order of attribute values and the bounded byte reader/writer.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "tool/byte_buffer.h"
#include "zcl/zcl.h"
#include "zlog.h"

namespace zcl_data_type_test {

using Bytes = std::vector<uint8_t>;

TEST(ZclDataType, FixedLengths)
{
    log_output_level_set(3);
    struct {
        uint8_t type;
        uint8_t len;
    } cases[] = {
        {0x00, 0}, {0x08, 1}, {0x10, 1}, {0x18, 1}, {0x20, 1}, {0x28, 1}, {0x30, 1}, {0x09, 2}, {0x19, 2},
        {0x21, 2}, {0x29, 2}, {0x31, 2}, {0x38, 2}, {0xE8, 2}, {0xE9, 2}, {0x0A, 3}, {0x1A, 3}, {0x22, 3},
        {0x2A, 3}, {0x0B, 4}, {0x1B, 4}, {0x23, 4}, {0x2B, 4}, {0x39, 4}, {0xE2, 4}, {0x0C, 5}, {0x1C, 5},
        {0x24, 5}, {0x2C, 5}, {0x0D, 6}, {0x25, 6}, {0x0E, 7}, {0x26, 7}, {0x0F, 8}, {0x1F, 8}, {0x27, 8},
        {0x2F, 8}, {0x3A, 8}, {0xF0, 8}, {0xF1, 16},
        {0xE0, 0}, {0x50, 0}, {0xFF, 0},  // not in the table
    };
    // No value is passed: the length of these types follows from the type alone. A result of 0
    // stands both for type 0x00 and for a type not in the table.
    for (const auto &c : cases) {
        EXPECT_EQ(ZCL_u8GetDataTypeLength(c.type, nullptr, 0), c.len) << std::hex << int(c.type);
    }
}

TEST(ZclDataType, VariableLengths)
{
    struct {
        const char *name;
        uint8_t type;
        Bytes value;
        // The whole encoded size, with length byte or element count included; 0 means the value
        // was refused.
        uint8_t len;
    } cases[] = {
        {"string: first byte + 1", 0x42, {3, 'a', 'b', 'c'}, 4},
        {"octet string", 0x41, {0}, 1},
        {"long string types also take one length byte", 0x44, {2, 1, 2}, 3},
        {"string claiming more than it holds", 0x42, {9, 'a'}, 0},
        {"invalid string 0xFF", 0x42, {0xFF, 1, 2}, 0},
        {"empty value", 0x42, {}, 0},
        {"structure of 0x20 and 0x21: 2 + 2 + 3", 0x4C, {2, 0, 0x20, 7, 0x21, 1, 2}, 7},
        {"array with a string element", 0x48, {1, 0, 0x42, 2, 'h', 'i'}, 6},
        {"element of length 0 ends the walk", 0x4C, {3, 0, 0x20, 7, 0x00, 0x21, 1, 2}, 4},
        {"structure shorter than its elements", 0x4C, {2, 0, 0x20, 7, 0x23, 1}, 0},
        {"count without elements", 0x4C, {5}, 0},
        {"controller text: strlen", 0x01, {'a', 'b', 0, 'c'}, 2},
    };
    for (const auto &c : cases) {
        // The size passed is what the value really holds, so a length byte or count that reaches
        // past it must give 0. A count takes two bytes, low byte first, and each structure element
        // adds its type byte: {2, 0, 0x20, 7, 0x21, 1, 2} is 2 + (1 + 1) + (1 + 2) = 7.
        EXPECT_EQ(ZCL_u8GetDataTypeLength(c.type, c.value.data(), c.value.size()), c.len) << c.name;
    }
    // Hostile structure: 65535 elements of one byte each can not pass 255 bytes.
    Bytes big = {0xFF, 0xFF};
    // Each pair adds two bytes to the 2 of the count, so the 127th brings the length to 256, more
    // than a uint8_t result can hold.
    for (int i = 0; i < 300; i++) {
        big.push_back(0x20);
        big.push_back(1);
    }
    EXPECT_EQ(ZCL_u8GetDataTypeLength(0x4C, big.data(), big.size()), 0);
}

TEST(ZclDataType, FieldWidthAndByteOrder)
{
    EXPECT_EQ(ZCL_u8FieldWidth(1), 1);
    EXPECT_EQ(ZCL_u8FieldWidth(2), 2);
    // There is no 3-byte field: such values sit in 4 bytes, and those of 5 to 7 bytes sit in 8.
    EXPECT_EQ(ZCL_u8FieldWidth(3), 4);
    EXPECT_EQ(ZCL_u8FieldWidth(4), 4);
    for (uint8_t n = 5; n <= 8; n++) {
        EXPECT_EQ(ZCL_u8FieldWidth(n), 8);
    }

    struct {
        const char *name;
        uint8_t type;
        Bytes link;   // most significant byte first, right-aligned in the field
        uint64_t host;
    } cases[] = {
        {"24-bit in 4 bytes", 0x22, {0x00, 0x12, 0x34, 0x56}, 0x123456},
        {"16-bit", 0x21, {0x12, 0x34}, 0x1234},
        {"8-bit untouched", 0x20, {0x7F}, 0x7F},
        {"32-bit", 0x23, {0xDE, 0xAD, 0xBE, 0xEF}, 0xDEADBEEF},
        {"48-bit in 8 bytes", 0x25, {0, 0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, 0x010203040506ull},
        {"IEEE address", 0xF0, {0x00, 0x15, 0x8d, 0x00, 0x01, 0xa2, 0xb3, 0xc4}, 0x00158d0001a2b3c4ull},
    };
    for (const auto &c : cases) {
        uint8_t buf[8] = {};
        memcpy(buf, c.link.data(), c.link.size());
        ZCL_vAttributeValueToHost(buf, c.type);
        uint64_t v = 0;
        // Copies the field into the low bytes of a zeroed v, which gives the number only on a host
        // that stores the least significant byte first. For 0x21, 12 34 becomes 34 12 and reads as
        // 0x1234.
        memcpy(&v, buf, c.link.size());
        EXPECT_EQ(v, c.host) << c.name;
    }
    // Single-precision float 1.5 (0x3FC00000) delivered most significant byte first.
    uint8_t f[4] = {0x3F, 0xC0, 0x00, 0x00};
    ZCL_vValueSwapToHost(f, 0x39);
    float fv;
    memcpy(&fv, f, 4);
    EXPECT_FLOAT_EQ(fv, 1.5f);
    // Strings keep their bytes.
    uint8_t s[4] = {3, 'a', 'b', 'c'};
    ZCL_vAttributeValueToHost(s, 0x42);
    // The literal is split because a, b and c are hex digits and would otherwise be read as part
    // of the \x03 escape.
    EXPECT_EQ(memcmp(s, "\x03" "abc", 4), 0);
}

TEST(ByteBuffer, ReaderStopsAtTheEnd)
{
    const uint8_t data[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
    ZBUF_tsReader r(data, sizeof(data));
    EXPECT_EQ(r.be16(), 0x1234);
    // Reads on from where be16 stopped: 56 78, low byte first.
    EXPECT_EQ(r.le16(), 0x7856);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.be32(), 0u);  // one byte left
    EXPECT_FALSE(r.ok());
    // A byte is still left, but one failed read makes the later ones return 0 too, so a caller can
    // check ok() once at the end.
    EXPECT_EQ(r.u8(), 0);     // stays failed
    uint8_t dst[4] = {1, 2, 3, 4};
    ZBUF_tsReader r2(data, sizeof(data));
    // Room for 2, 3 wanted. The failed copy zeroes the 2 bytes of room and leaves the rest of dst
    // alone, so no stale data is taken for input.
    EXPECT_FALSE(r2.bytes(dst, 2, 3));  // destination too small
    EXPECT_EQ(Bytes(dst, dst + 4), (Bytes{0, 0, 3, 4}));
    ZBUF_tsReader r3(data, sizeof(data));
    EXPECT_EQ(r3.be64(), 0u);
    EXPECT_FALSE(r3.ok());
    // A null source counts as empty whatever size is given with it.
    ZBUF_tsReader r4(nullptr, 10);
    EXPECT_EQ(r4.remaining(), 0u);
}

TEST(ByteBuffer, WriterStopsAtTheEnd)
{
    ZBUF_tsOwnedWriter<6> w;
    w.be16(0x0102);
    w.le16(0x0304);
    w.u8(5);
    EXPECT_TRUE(w.ok());
    w.be16(0x0607);  // one byte of room: nothing written
    EXPECT_FALSE(w.ok());
    // len stays at 5 after the refused write, so the buffer never ends in half a number.
    EXPECT_EQ(Bytes(w.au8Buf, w.au8Buf + w.len), (Bytes{1, 2, 4, 3, 5}));
    ZBUF_tsOwnedWriter<16> v;
    const uint8_t host[3] = {0x56, 0x34, 0x12};
    // Copies the bytes last first, turning a value stored low byte first into link order: 56 34 12
    // becomes 12 34 56.
    v.reversed(host, 3);
    v.be32(0xA1B2C3D4);
    v.be64(0x0102030405060708ull);
    EXPECT_TRUE(v.ok());
    EXPECT_EQ(Bytes(v.au8Buf, v.au8Buf + v.len),
              (Bytes{0x12, 0x34, 0x56, 0xA1, 0xB2, 0xC3, 0xD4, 1, 2, 3, 4, 5, 6, 7, 8}));
    v.bytes(host, 2);  // one byte left
    EXPECT_FALSE(v.ok());
    // 3 + 4 + 8 = 15 of 16 bytes. The refused copy does not even use the one byte left.
    EXPECT_EQ(v.len, 15u);
}

}  // namespace zcl_data_type_test
