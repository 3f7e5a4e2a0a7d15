// Utility conversions, fields, clocks and checksums.
#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include "tool/utility.h"

namespace utility_test {

// Pins the results of the conversion, text, bit, byte-order, time, checksum and JSON helpers from
// tool/utility.h against fixed expected values. The tests share no variables and can run in any
// order; within a test, a buffer is often reused, so a later check may start from what an earlier
// call left there. Much of the weight lies on edge input: null pointers, empty text, values too
// wide for the result, and buffers that are too small. Failure is mostly reported as -1, while the
// helpers that return the number itself give 0 for null text.
TEST(UtilityHex, ToNumbers)
{
    // In "12G4" the G ends the parse after two digits, but the text is four long, so 0x12 still
    // lands in the high byte and gives 0x1200. "abc" has three digits and is aligned to the right,
    // giving 0x0ABC.
    struct {
        const char *text;
        uint16_t u16;
    } cases[] = {
        {"0x1A2B", 0x1A2B}, {"1a2b", 0x1A2B}, {"0X1a2B", 0x1A2B},
        {"12345", 0x1234},  // only four digits are read
        {"12G4", 0x1200},   // alignment follows the text's length
        {"abc", 0x0ABC},    {"", 0},        {"G", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(UTLT_u16HexStringToU16(c.text), c.u16) << c.text;
    EXPECT_EQ(UTLT_u16HexStringToU16(nullptr), 0);
    EXPECT_EQ(UTLT_u8HexStringToU8("ff"), 0xFF);
    EXPECT_EQ(UTLT_u32HexStringToU32("0xDEADBEEF"), 0xDEADBEEFu);
    EXPECT_EQ(UTLT_u64HexStringToU64("00158d0001a2b3c4"), 0x00158d0001a2b3c4ull);
    EXPECT_EQ(UTLT_u64HexStringToU64("ffffffffffffffff"), UINT64_MAX);
    EXPECT_EQ(UTLT_iHexDigitValue('g'), -1);
    EXPECT_EQ(UTLT_iHexDigitValue('F'), 15);
    uint8_t buf[2];
    EXPECT_EQ(UTLT_iHexStringToNumber(nullptr, buf, 4), -1);
}

TEST(UtilityHex, ToArray)
{
    uint8_t buf[8] = {0};
    // An odd digit count puts the lone digit in the first byte: "abc" becomes 0A BC, so two bytes
    // are returned.
    EXPECT_EQ(UTLT_iHexStringToArray("abc", buf, 16), 2);
    EXPECT_EQ(buf[0], 0x0A);
    EXPECT_EQ(buf[1], 0xBC);
    // The 0x prefix does not count towards the limit of four digits, so 01 and 02 are still read.
    EXPECT_EQ(UTLT_iHexStringToArray("0x0102030405", buf, 4), 2);  // most digits bounds the bytes
    EXPECT_EQ(buf[0], 0x01);
    EXPECT_EQ(buf[1], 0x02);
    EXPECT_EQ(UTLT_iHexStringToArray("", buf, 4), 0);
}

TEST(UtilityDec, ToNumbers)
{
    // Values wider than the result keep their low bits and report no error: 256 wraps to 0, and
    // 300 below becomes 300 - 256 = 44.
    EXPECT_EQ(UTLT_u8DecStringToU8("256"), 0);
    EXPECT_EQ(UTLT_u8DecStringToU8("12a"), 12);
    EXPECT_EQ(UTLT_u8DecStringToU8("300"), 44);
    EXPECT_EQ(UTLT_u8DecStringToU8("1234"), 123);  // three digits at most
    EXPECT_EQ(UTLT_u8DecStringToU8(nullptr), 0);
    EXPECT_EQ(UTLT_u16DecStringToU16("65536"), 0);
    EXPECT_EQ(UTLT_iDecStringToInt("4294967295"), -1);
    EXPECT_EQ(UTLT_u64DecStringToU64("18446744073709551615"), UINT64_MAX);
    // Starts at a nonzero value so that the later check proves the call wrote 0. Text that begins
    // with a non-digit counts as success with value 0; only the null text gives -1.
    uint64_t v = 7;
    EXPECT_EQ(UTLT_iDecStringToNumber("x12", &v, 5), 0);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(UTLT_iDecStringToNumber(nullptr, &v, 5), -1);

    uint8_t arr[6] = {0};
    // Comma and space both separate values, and * stands for 255, so this text yields five bytes
    // although the array has room for six.
    EXPECT_EQ(UTLT_u8DecStringToArray("1,23,*,4 5", 6, arr), 5);
    const uint8_t want[] = {1, 23, 255, 4, 5};
    EXPECT_EQ(memcmp(arr, want, 5), 0);
}

TEST(UtilityText, NumbersToText)
{
    const uint8_t bytes[] = {0x01, 0xAB, 0xFF};
    char out[7];
    EXPECT_EQ(UTLT_iNumberToHexString(bytes, out, 3, sizeof out), 0);
    EXPECT_STREQ(out, "01abff");
    // A buffer of exactly twice the count has no room for the terminator.
    char exact[6];
    EXPECT_EQ(UTLT_iNumberToHexString(bytes, exact, 3, sizeof exact), -1);

    char upper[6];
    // The six digits fill the array with no terminator, hence the memcmp; a string comparison
    // would read past the end.
    UTLT_vArrayToHexString(bytes, upper, 3);
    EXPECT_EQ(memcmp(upper, "01ABFF", 6), 0);

    char ver[32];
    // The second byte is split by decimal digits: 0x17 is 23, shown as 2.3. The last two bytes are
    // printed in decimal, 0x0B as 11 and 0x05 as 05.
    UTLT_vVersionToString(0x01170B05, ver, sizeof ver);
    EXPECT_STREQ(ver, "1.2.3_1105");

    // A 64-bit value goes into JSON as a string because a double cannot hold this one exactly. The
    // caller deletes the item.
    cJSON *s = UTLT_psJsonCreateU64String(18446744073709551615ull);
    EXPECT_STREQ(s->valuestring, "18446744073709551615");
    cJSON_Delete(s);
}

TEST(UtilityText, Fields)
{
    char buf[16];
    EXPECT_EQ(UTLT_iStringFieldGet(1, "a:b:c", ':', buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "b");
    EXPECT_EQ(UTLT_iStringFieldGet(3, "a:b:c", ':', buf, sizeof buf), -1);
    EXPECT_EQ(UTLT_iStringFieldGet(0, "abc", ':', buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(UTLT_iStringFieldGet(1, "abc", ':', buf, sizeof buf), -1);
    // A field longer than the buffer is cut to fit and still returns 0: size 4 leaves three
    // characters and the terminator.
    EXPECT_EQ(UTLT_iStringFieldGet(0, "abcdefgh:x", ':', buf, 4), 0);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(UTLT_iStringFieldGet(0, "a", ':', buf, 0), -1);

    // The second argument counts further fields after the first one, so (1, 1) gives two fields. A
    // count past the end, as in (2, 5), stops at the last field, but a start past the end fails.
    EXPECT_EQ(UTLT_iStringFieldRangeGet(1, 1, "a:b:c:d", ':', buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "b:c");
    EXPECT_EQ(UTLT_iStringFieldRangeGet(2, 5, "a:b:c:d", ':', buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "c:d");
    EXPECT_EQ(UTLT_iStringFieldRangeGet(4, 0, "a:b:c:d", ':', buf, sizeof buf), -1);

    EXPECT_EQ(UTLT_u32StringFieldNum("a,b,c", ','), 3u);
    EXPECT_EQ(UTLT_u32StringFieldNum(nullptr, ','), 0u);
    EXPECT_STREQ(UTLT_pcStrchrNext("key=value", '='), "value");
    EXPECT_EQ(UTLT_pcStrchrNext("key", '='), nullptr);

    char text[16] = "a-b-c";
    // The replacement contains the searched text, so inserted text must not be searched again.
    UTLT_pcStrReplace(text, "-", "--", sizeof text);
    EXPECT_STREQ(text, "a--b--c");
    char small[8] = "a-b-c";
    // The result a---b---c needs nine characters plus a terminator, more than the eight bytes
    // given.
    UTLT_pcStrReplace(small, "-", "---", sizeof small);  // would not fit: unchanged
    EXPECT_STREQ(small, "a-b-c");

    char name[32] = "keep";
    UTLT_vGetFileName("/a/b/file.bin", name);
    EXPECT_STREQ(name, "file.bin");
    strcpy(name, "keep");
    UTLT_vGetFileName("/file.bin", name);  // slash before position 2
    EXPECT_STREQ(name, "keep");

    char up[8] = "abZ1";
    UTLT_pcStringToUpper(up, up);
    EXPECT_STREQ(up, "ABZ1");
}

TEST(UtilityBits, Get)
{
    const uint8_t src[] = {0xB6, 0x5A, 0xF0};
    uint8_t dst[3] = {0};
    // The third argument is the number of bits and the fourth the start offset, counted from the
    // top bit of the first byte.
    ASSERT_EQ(UTLT_iBitsGet(dst, src, 3, 0), 0);
    EXPECT_EQ(dst[0], 0x5);  // top three bits of 0xB6 (101)
    // Twelve bits from offset 8 take all of 0x5A and then the top four bits of 0xF0, stored
    // right-aligned as 0xF.
    ASSERT_EQ(UTLT_iBitsGet(dst, src, 12, 8), 0);
    EXPECT_EQ(dst[0], 0x5A);
    EXPECT_EQ(dst[1], 0xF);
    ASSERT_EQ(UTLT_iBitsGet(dst, src, 3, 2), 0);
    EXPECT_EQ(dst[0], 0x6);  // bits 2..4 of 10110110 -> 110
    // A marker value shows that the next call leaves dst alone. It still returns 0, so a zero
    // return does not prove that bits were written.
    dst[0] = 0x77;
    ASSERT_EQ(UTLT_iBitsGet(dst, src, 8, 4), 0);  // crosses a byte: not extracted
    EXPECT_EQ(dst[0], 0x77);
    EXPECT_EQ(UTLT_iBitsGet(dst, src, 0, 0), -1);
    EXPECT_EQ(UTLT_iBitsGet(nullptr, src, 1, 0), -1);
}

TEST(UtilityBytes, Order)
{
    const uint8_t b[] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(UTLT_u64ReadBigEndian(b), 0x0102030405060708ull);
    EXPECT_EQ(UTLT_u64ReadBigEndian48(b), 0x010203040506ull);
    EXPECT_EQ(UTLT_u32ReadBigEndian(b), 0x01020304u);
    EXPECT_EQ(UTLT_u32ReadBigEndian24(b), 0x010203u);
    EXPECT_EQ(UTLT_u16ReadBigEndian(b), 0x0102);
    EXPECT_EQ(UTLT_u64ReadLittleEndian(b), 0x0807060504030201ull);
    EXPECT_EQ(UTLT_u64ReadLittleEndian48(b), 0x060504030201ull);
    EXPECT_EQ(UTLT_u32ReadLittleEndian(b), 0x04030201u);
    EXPECT_EQ(UTLT_u16ReadLittleEndian(b), 0x0201);
    uint8_t w[4];
    int len = 3;
    // The length is a running total: it grows by the four bytes written, from 3 to 7. It is not
    // used as an offset, since the bytes start at w[0].
    UTLT_vU32WriteBigEndian(w, 0xA1B2C3D4, &len);
    EXPECT_EQ(len, 7);
    EXPECT_EQ(UTLT_u32ReadBigEndian(w), 0xA1B2C3D4u);
    uint8_t r[] = {1, 2, 3};
    UTLT_vBytesReverse(r, 3);
    EXPECT_EQ(r[0], 3);
    EXPECT_EQ(r[2], 1);
    EXPECT_EQ(UTLT_iCpuEndianGet(), 2);
}

TEST(UtilityTime, ZoneOffsets)
{
    // GMT-00:30 is the telling case: its hour is zero and carries no sign as a number, so the
    // minus must be taken from the text.
    struct {
        const char *zone;
        int32_t seconds;
    } cases[] = {
        {"GMT+05:30", 19800},  {"GMT-03:30", -12600},  // minutes follow the zone's sign
        {"GMT-00:30", -1800},  {"GMT+08:00", 28800},   {"GMT-10:00", -36000},
        {nullptr, 28800},      {"GMT", 28800},         // no colon: eight hours
    };
    for (const auto &c : cases) {
        EXPECT_EQ(UTLT_iTimeZoneOffsetSec(c.zone), c.seconds) << (c.zone ? c.zone : "(none)");
    }
    uint32_t before = (uint32_t)time(nullptr);
    // Adding 12600 undoes the -03:30 offset. The upper bound leaves two seconds for the clock to
    // advance between the calls.
    uint32_t local = UTLT_u32GetLocalTimes("GMT-03:30");
    EXPECT_GE(local + 12600u, before);
    EXPECT_LE(local + 12600u, before + 2);
}

TEST(UtilityNumbers, Misc)
{
    EXPECT_EQ(UTLT_iLqiToRssi(0), -81);
    EXPECT_EQ(UTLT_iLqiToRssi(255), 10);
    // A straight line between the two end points gives about -35.3 at 128, so the expected -36
    // also pins the rounding.
    EXPECT_EQ(UTLT_iLqiToRssi(128), -36);
    EXPECT_EQ(UTLT_u64Pow(2, 40), 1ull << 40);
    // A negative result comes back as its two's complement bit pattern in the unsigned type.
    EXPECT_EQ(UTLT_u64Pow(-3, 3), (uint64_t)(int64_t)-27);
    EXPECT_EQ(UTLT_u64Pow(7, 0), 1u);
    int a = UTLT_iRandom();
    int b = UTLT_iRandom();
    if ((uint32_t)time(nullptr) == (uint32_t)time(nullptr)) {
        EXPECT_EQ(a, b);
    }
}

TEST(UtilityHash, Crc32Md5Aes)
{
    const uint8_t digits[] = "123456789";
    EXPECT_EQ(crc32_compute(0, digits, 9), 0xCBF43926u);
    // crc32_update works on the raw register, so the caller supplies the all-ones start value and
    // inverts the result; crc32_compute does both itself.
    EXPECT_EQ(~crc32_update(digits, 9, 0xFFFFFFFFu), 0xCBF43926u);
    EXPECT_EQ(crc32_compute(0, nullptr, 9), 0u);
    // continuing from a prefix gives the checksum of the whole
    EXPECT_EQ(crc32_compute(crc32_compute(0, digits, 4), digits + 4, 5), 0xCBF43926u);

    // Must be a writable array, because the call lowercases the text in place before hashing it.
    char text[] = "ABC";
    EXPECT_STREQ(UTLT_pvMd5HexString(text), "900150983cd24fb0d6963f7d28e17f72");  // md5("abc")
    EXPECT_STREQ(text, "abc");
    char hash[32];
    EXPECT_EQ(UTLT_iNameHashGet(nullptr, hash), -1);
    EXPECT_EQ(UTLT_iNameHashGet("x", hash), 0);

    // FIPS-197 example vector
    const uint8_t key[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                             0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
    const uint8_t plain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    const uint8_t cipher[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
    uint8_t out[16];
    UTLT_vAesEcbDecrypt(cipher, out, 16, key);
    EXPECT_EQ(memcmp(out, plain, 16), 0);
}

TEST(UtilityJson, Getters)
{
    cJSON *o = cJSON_Parse(
        "{\"b\":true,\"n\":300,\"big\":4294967295,\"d\":1.5,\"s\":\"0x1A2B\",\"dec\":\"300\",\"a\":[1,2],"
        "\"neg\":-1}");
    ASSERT_NE(o, nullptr);
    uint8_t u8 = 9;
    EXPECT_EQ(UTLT_iJsonGetValueBool(o, "b", &u8), 0);
    EXPECT_EQ(u8, 1);
    // A number is not accepted as a boolean, even a nonzero one.
    EXPECT_EQ(UTLT_iJsonGetValueBool(o, "n", &u8), -1);
    EXPECT_EQ(u8, 1);  // untouched on failure
    int i = 0;
    EXPECT_EQ(UTLT_iJsonGetValueInt(o, "n", &i), 0);
    EXPECT_EQ(i, 300);
    EXPECT_EQ(UTLT_iJsonGetValueInt(o, "missing", &i), -1);
    EXPECT_EQ(UTLT_iJsonGetValueInt(nullptr, "n", &i), -1);
    // Numbers are narrowed without an error: 300 keeps its low byte, 44.
    EXPECT_EQ(UTLT_iJsonGetU8(o, "n", &u8), 0);
    EXPECT_EQ(u8, 44);
    uint64_t u64 = 0;
    EXPECT_EQ(UTLT_iJsonGetU64(o, "big", &u64), 0);
    EXPECT_EQ(u64, 4294967295ull);  // exact above 2^31
    // A negative number is clamped to 0 and still counts as success, rather than wrapping to a
    // huge unsigned value.
    EXPECT_EQ(UTLT_iJsonGetU64(o, "neg", &u64), 0);
    EXPECT_EQ(u64, 0u);
    uint16_t u16 = 0;
    EXPECT_EQ(UTLT_iJsonGetHexU16(o, "s", &u16), 0);
    EXPECT_EQ(u16, 0x1A2B);
    EXPECT_EQ(UTLT_iJsonGetDecU8(o, "dec", &u8), 0);
    EXPECT_EQ(u8, 44);
    // The hex getter wants a string item, so the plain number n is refused.
    EXPECT_EQ(UTLT_iJsonGetHexU16(o, "n", &u16), -1);
    cJSON *arr = nullptr;
    int size = 0;
    EXPECT_EQ(UTLT_iJsonGetArray(o, "a", &arr, &size), 0);
    EXPECT_EQ(size, 2);
    EXPECT_EQ(UTLT_iJsonGetArraySize(o, &size), -1);
    EXPECT_STREQ(UTLT_GetStringJsonVar(o, "missing", "def"), "def");
    // The default covers only a missing key; an item that exists but is not a string gives empty
    // text.
    EXPECT_STREQ(UTLT_GetStringJsonVar(o, "n", "def"), "");
    EXPECT_EQ(UTLT_GetIntJsonVar(o, "missing", 5), 5);
    // The duplicate is a separate tree, so it needs its own delete besides the one for o.
    cJSON *copy = UTLT_psJsonDuplicate(o);
    EXPECT_TRUE(cJSON_Compare(o, copy, 1));
    cJSON_Delete(copy);
    cJSON_Delete(o);
}

}  // namespace utility_test
