/*
 * Converts between text, JSON members, raw bytes and numbers, with small clock, string, hash and
 * cipher helpers on top of libc, cJSON, mbedtls and zlib. The JSON getters look a member up, check
 * its type and pass its number or text to the shared converters, so a text getter inherits the
 * digit rules of the hex and decimal parsers. The time text, the MD5 text and the once-only endian
 * log use static storage, so a later time or MD5 call overwrites the earlier result. String and
 * item getters return pointers into the caller's tree, while created items, duplicates and copied
 * strings belong to the caller.
 */
#include "tool/utility.h"

#include <mbedtls/aes.h>
#include <mbedtls/md5.h>
#include <assert.h>
#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include "zlog.h"

// ---------------------------------------------------------------- hex text

int UTLT_iHexDigitValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // The terminator is no digit either, so a scan that runs until -1 stops at the end of the
    // text.
    return -1;
}

// s[1] is looked at only after s[0] matched '0', so an empty text is not read past its terminator.
static const char *skip_hex_prefix(const char *s)
{
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) return s + 2;
    return s;
}

// Right-aligns the digits in a fixed-size big-endian field: "1F" with a capacity of 8 digits fills
// 00 00 00 1F. A longer text keeps its first digits, up to the capacity. Bad digits are no error:
// the result stays 0 and the rest of the field stays zero.
int UTLT_iHexStringToNumber(const char *cpStr, uint8_t *pu8Buf, int iDigitCap)
{
    if (cpStr == nullptr) {
        ZLOG_DEBUG("%s: error cpStr == NULL", __func__);
        return -1;
    }
    if (pu8Buf == nullptr || iDigitCap <= 0) return -1;
    int bytes = iDigitCap / 2;  // the buffer holds capacity / 2 bytes
    // Digits are OR-ed in nibble by nibble and short texts leave leading bytes untouched, so the
    // field must start at zero.
    memset(pu8Buf, 0, (size_t)bytes);
    const char *s = skip_hex_prefix(cpStr);
    // Alignment follows the length of the text; digits are read until the first non-hex character.
    int n = (int)strnlen(s, (size_t)bytes * 2);
    // For "1F" and 4 bytes this is 8 - 2 = 6, so '1' lands in the high and 'F' in the low nibble
    // of byte 3. Characters after a bad digit still count in n: "1G" gives 0x10 in the last byte.
    int first = bytes * 2 - n;  // nibble position of the first digit
    for (int i = 0; i < n; i++) {
        int v = UTLT_iHexDigitValue(s[i]);
        if (v < 0) break;
        int pos = first + i;
        // Even positions are high nibbles, odd ones low nibbles.
        if (pos & 1) {
            pu8Buf[pos / 2] |= (uint8_t)v;
        } else {
            pu8Buf[pos / 2] |= (uint8_t)(v << 4);
        }
    }
    return 0;
}

// Folds the big-endian field into a number. digits must be even and from 2 to 16, since buf holds
// 8 bytes; the four wrappers below pass 2, 4, 8 and 16.
static uint64_t hex_to_u64(const char *cpStr, int digits)
{
    if (cpStr == nullptr) return 0;
    uint8_t buf[8];
    UTLT_iHexStringToNumber(cpStr, buf, digits);
    uint64_t v = 0;
    for (int i = 0; i < digits / 2; i++) v = (v << 8) | buf[i];
    return v;
}

uint8_t UTLT_u8HexStringToU8(const char *cpStr) { return (uint8_t)hex_to_u64(cpStr, 2); }
uint16_t UTLT_u16HexStringToU16(const char *cpStr) { return (uint16_t)hex_to_u64(cpStr, 4); }
uint32_t UTLT_u32HexStringToU32(const char *cpStr) { return (uint32_t)hex_to_u64(cpStr, 8); }
uint64_t UTLT_u64HexStringToU64(const char *cpStr) { return hex_to_u64(cpStr, 16); }

// Packs as many digits as the text has, up to iMaxDigits, and returns the bytes written; pu8Buf
// must hold (iMaxDigits + 1) / 2 of them. Unlike the fixed-field parser, it counts valid digits
// before aligning, so trailing junk does not shift the result. 0 means bad arguments or no digits.
int UTLT_iHexStringToArray(const char *cpStr, uint8_t *pu8Buf, int iMaxDigits)
{
    if (cpStr == nullptr || pu8Buf == nullptr || iMaxDigits <= 0) return 0;
    const char *s = skip_hex_prefix(cpStr);
    int n = 0;
    while (n < iMaxDigits && UTLT_iHexDigitValue(s[n]) >= 0) n++;
    int bytes = (n + 1) / 2;
    // "ABC" has 3 digits, so 2 bytes are used and writing starts at nibble 1, giving 0A BC.
    int pos = (n & 1) ? 1 : 0;  // an odd count puts the first digit alone in the first byte
    memset(pu8Buf, 0, (size_t)bytes);
    for (int i = 0; i < n; i++, pos++) {
        int v = UTLT_iHexDigitValue(s[i]);
        pu8Buf[pos / 2] |= (pos & 1) ? (uint8_t)v : (uint8_t)(v << 4);
    }
    return bytes;
}

// ---------------------------------------------------------------- decimal text

int UTLT_iDecStringToNumber(const char *cpStr, uint64_t *pu64Out, int iDigitLimit)
{
    if (cpStr == nullptr) {
        ZLOG_DEBUG("%s: error cpStr == NULL", __func__);
        return -1;
    }
    // Parsing stops at the first non-digit, so a sign or leading space gives 0 with a result of 0.
    // The digit limit bounds the length, not the value: 20 digits can exceed 64 bits, and the
    // unsigned sum then wraps.
    uint64_t v = 0;
    for (int i = 0; i < iDigitLimit && cpStr[i] >= '0' && cpStr[i] <= '9'; i++) {
        v = v * 10 + (uint64_t)(cpStr[i] - '0');
    }
    if (pu64Out != nullptr) *pu64Out = v;
    return 0;
}

static uint64_t dec_to_u64(const char *cpStr, int digits)
{
    uint64_t v = 0;
    if (cpStr == nullptr) return 0;
    UTLT_iDecStringToNumber(cpStr, &v, digits);
    return v;
}

// Three digits can exceed a byte and the cast keeps the low 8 bits: "300" gives 44. The 16-bit
// version narrows its five digits the same way.
uint8_t UTLT_u8DecStringToU8(const char *cpStr) { return (uint8_t)dec_to_u64(cpStr, 3); }
uint16_t UTLT_u16DecStringToU16(const char *cpStr) { return (uint16_t)dec_to_u64(cpStr, 5); }
// Going through uint32_t keeps the low 32 bits, so "4294967295" comes out as -1.
int UTLT_iDecStringToInt(const char *cpStr) { return (int)(uint32_t)dec_to_u64(cpStr, 10); }
uint64_t UTLT_u64DecStringToU64(const char *cpStr) { return dec_to_u64(cpStr, 20); }

float UTLT_fStringToFloat(const char *cpStr) { return cpStr == nullptr ? 0.0f : (float)atof(cpStr); }

// Collects numbers of one or two digits from a text, skipping other characters, with '*' stored as
// 255: "12:30,*" gives 12, 30, 255. A third digit starts a new number, so "123" gives 12 and 3.
// Returns the count filled, at most iCount.
int UTLT_u8DecStringToArray(const char *cpStr, int iCount, uint8_t *pu8Buf)
{
    if (cpStr == nullptr || pu8Buf == nullptr) return 0;
    int filled = 0;
    const char *p = cpStr;
    while (*p != '\0' && filled < iCount) {
        if (*p == '*') {
            pu8Buf[filled++] = 255;
            p++;
        } else if (isdigit((unsigned char)*p)) {
            int v = *p - '0';
            p++;
            if (isdigit((unsigned char)*p)) {
                v = v * 10 + (*p - '0');
                p++;
            }
            pu8Buf[filled++] = (uint8_t)v;
        } else {
            p++;
        }
    }
    return filled;
}

// ---------------------------------------------------------------- numbers to text

int UTLT_iNumberToHexString(const uint8_t *pu8Num, char *pcStr, int iNumberLen, int iStrLenMax)
{
    // Room for the terminator too: a buffer of exactly twice the count would be overrun by one.
    if (pu8Num == nullptr || pcStr == nullptr || iNumberLen < 0 || iStrLenMax < 2 * iNumberLen + 1) {
        ZLOG_DEBUG("%s: error iStrLenMax[%d] < 2*iNumberLen[%d]", __func__, iStrLenMax, iNumberLen);
        return -1;
    }
    // Lower-case digits here, upper-case in UTLT_vArrayToHexString; text comparisons between the
    // two outputs must ignore case.
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < iNumberLen; i++) {
        pcStr[2 * i] = hex[pu8Num[i] >> 4];
        pcStr[2 * i + 1] = hex[pu8Num[i] & 0xF];
    }
    pcStr[2 * iNumberLen] = '\0';
    return 0;
}

// Writes exactly 2 * iNumberLen characters and no terminator, so it can fill a slot inside a
// larger text. The caller provides the room and ends the string where one is needed.
void UTLT_vArrayToHexString(const uint8_t *pu8Num, char *pcStr, int iNumberLen)
{
    static const char hex[] = "0123456789ABCDEF";
    if (pu8Num == nullptr || pcStr == nullptr) return;
    for (int i = 0; i < iNumberLen; i++) {
        pcStr[2 * i] = hex[pu8Num[i] >> 4];
        pcStr[2 * i + 1] = hex[pu8Num[i] & 0xF];
    }
}

// The second byte is split into its tens and units as two version parts: 0x01170A03 has 0x17 = 23
// there and prints as "1.2.3_1003". A short buffer cuts the text but still gets its terminator.
void UTLT_vVersionToString(uint32_t u32Version, char *pcStr, size_t size)
{
    if (pcStr == nullptr || size == 0) return;
    unsigned top = (u32Version >> 24) & 0xFF;
    unsigned second = (u32Version >> 16) & 0xFF;
    unsigned third = (u32Version >> 8) & 0xFF;
    unsigned low = u32Version & 0xFF;
    snprintf(pcStr, size, "%d.%d.%d_%02d%02d", (int)top, (int)(second / 10), (int)(second % 10), (int)third,
             (int)low);
}

// A cJSON number is a double and loses exactness above 2^53, so 64-bit values travel as text. The
// buffer holds the longest value, 20 digits, and its terminator. The caller owns the returned
// item.
cJSON *UTLT_psJsonCreateU64String(uint64_t u64Value)
{
    char buf[24];
    snprintf(buf, sizeof buf, "%llu", (unsigned long long)u64Value);
    return cJSON_CreateString(buf);
}

cJSON *UTLT_psJsonCreateIntString(int iValue)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%d", iValue);
    return cJSON_CreateString(buf);
}

// ---------------------------------------------------------------- JSON getters

static const cJSON *utility_member(const cJSON *psObj, const char *pcName)
{
    if (psObj == nullptr || pcName == nullptr) return nullptr;
    return cJSON_GetObjectItemCaseSensitive(psObj, pcName);
}

// Integer value of a number item without undefined conversions: NaN gives 0, out-of-range values
// are clamped to the 64-bit range.
static int64_t number_to_i64(const cJSON *it)
{
    // The range checks come before the cast because converting an out-of-range double to an
    // integer is undefined.
    double d = it->valuedouble;
    if (isnan(d)) return 0;
    // The constant rounds to 2^63 as a double, so >= also catches 2^63 itself, the first value
    // that does not fit.
    if (d >= 9223372036854775807.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return (int64_t)d;
}

// Unsigned counterpart of number_to_i64: null, non-numbers, NaN and negatives give 0, fractions
// are cut off, and values from 2^64 up are clamped to UINT64_MAX.
uint64_t UTLT_u64JsonNumber(const cJSON *psItem)
{
    if (!cJSON_IsNumber(psItem)) return 0;
    double d = psItem->valuedouble;
    if (isnan(d) || d <= 0) return 0;
    if (d >= 18446744073709551615.0) return UINT64_MAX;
    return (uint64_t)d;
}

// Shares its contract with the getters below: a missing member is a silent -1, a wrong type is
// logged and gives -1, and the output stays untouched on failure. A null output turns the call
// into a check of presence and type.
int UTLT_iJsonGetValueBool(const cJSON *psObj, const char *pcName, uint8_t *pu8Out)
{
    const cJSON *it = utility_member(psObj, pcName);
    if (it == nullptr) return -1;
    if (!cJSON_IsBool(it)) {
        ZLOG_ERROR("%s->type[%d] not correspone", pcName, it->type);
        return -1;
    }
    if (pu8Out != nullptr) *pu8Out = cJSON_IsTrue(it) ? 1 : 0;
    return 0;
}

int UTLT_iJsonGetValueInt(const cJSON *psObj, const char *pcName, int *piOut)
{
    const cJSON *it = utility_member(psObj, pcName);
    if (it == nullptr) return -1;
    if (!cJSON_IsNumber(it)) {
        ZLOG_DEBUG("%s: error,type not correspone:%d", __func__, it->type);
        return -1;
    }
    // cJSON clamps valueint to the int range when it parses, so large numbers saturate here, while
    // UTLT_iJsonGetInt keeps the low 32 bits instead.
    if (piOut != nullptr) *piOut = it->valueint;
    return 0;
}

int UTLT_iJsonGetValueDoubile(const cJSON *psObj, const char *pcName, double *pdOut)
{
    const cJSON *it = utility_member(psObj, pcName);
    if (it == nullptr) return -1;
    if (!cJSON_IsNumber(it)) {
        ZLOG_ERROR("%s->type[%d] not correspone", pcName, it->type);
        return -1;
    }
    if (pdOut != nullptr) *pdOut = it->valuedouble;
    return 0;
}

// Hands out the text inside the tree, not a copy: it must not be freed, and it is gone once the
// tree is deleted or the member replaced.
int UTLT_iJsonGetValueString(const cJSON *psObj, const char *pcName, char **ppcOut)
{
    const cJSON *it = utility_member(psObj, pcName);
    if (it == nullptr) return -1;
    if (!cJSON_IsString(it) || it->valuestring == nullptr) {
        ZLOG_ERROR("%s->type[%d] not correspone", pcName, it->type);
        return -1;
    }
    if (ppcOut != nullptr) *ppcOut = it->valuestring;
    return 0;
}

int UTLT_iJsonGetItem(const cJSON *psObj, const char *pcName, cJSON **ppsOut)
{
    const cJSON *it = utility_member(psObj, pcName);
    if (it == nullptr) return -1;
    if (ppsOut != nullptr) *ppsOut = (cJSON *)it;
    return 0;
}

// The array stays part of the tree and must not be deleted on its own. Size and pointer outputs
// can be asked for independently.
int UTLT_iJsonGetArray(const cJSON *psObj, const char *pcName, cJSON **ppsOut, int *piSize)
{
    const cJSON *it = utility_member(psObj, pcName);
    if (it == nullptr) return -1;
    if (!cJSON_IsArray(it)) {
        ZLOG_ERROR("%s->type[%d] not correspone", pcName, it->type);
        return -1;
    }
    if (ppsOut != nullptr) *ppsOut = (cJSON *)it;
    if (piSize != nullptr) *piSize = cJSON_GetArraySize(it);
    return 0;
}

static int get_number(const cJSON *psObj, const char *pcName, int64_t *out)
{
    const cJSON *it = utility_member(psObj, pcName);
    // A missing member arrives as null, which cJSON_IsNumber rejects, so absent and wrongly typed
    // members both end in -1 without a log line.
    if (!cJSON_IsNumber(it)) return -1;
    *out = number_to_i64(it);
    return 0;
}

// Narrows by keeping the low bits rather than clamping: 300 becomes 44 and -1 becomes 255. A
// caller that needs a range check must read a wider type first. The 16-bit getter works the same
// way.
int UTLT_iJsonGetU8(const cJSON *psObj, const char *pcName, uint8_t *pu8Out)
{
    int64_t v;
    if (get_number(psObj, pcName, &v) != 0) return -1;
    if (pu8Out != nullptr) *pu8Out = (uint8_t)v;
    return 0;
}

int UTLT_iJsonGetU16(const cJSON *psObj, const char *pcName, uint16_t *pu16Out)
{
    int64_t v;
    if (get_number(psObj, pcName, &v) != 0) return -1;
    if (pu16Out != nullptr) *pu16Out = (uint16_t)v;
    return 0;
}

int UTLT_iJsonGetInt(const cJSON *psObj, const char *pcName, int32_t *piOut)
{
    int64_t v;
    if (get_number(psObj, pcName, &v) != 0) return -1;
    // Keeps the low 32 bits, so an unsigned 4294967295 in the JSON is read as -1.
    if (piOut != nullptr) *piOut = (int32_t)(uint32_t)v;
    return 0;
}

int UTLT_iJsonGetU64(const cJSON *psObj, const char *pcName, uint64_t *pu64Out)
{
    const cJSON *it = utility_member(psObj, pcName);
    if (!cJSON_IsNumber(it)) return -1;
    // Bypasses number_to_i64 so that values between 2^63 and 2^64 survive; a negative number gives
    // 0 and still counts as success.
    if (pu64Out != nullptr) *pu64Out = UTLT_u64JsonNumber(it);
    return 0;
}

static const char *get_string(const cJSON *psObj, const char *pcName)
{
    const cJSON *it = utility_member(psObj, pcName);
    if (!cJSON_IsString(it)) return nullptr;
    return it->valuestring;
}

// Generates getters for numbers stored as JSON text. -1 means the member is absent or not a
// string; the digits themselves are not validated, so a text without valid digits succeeds with 0.
#define JSON_TEXT_GETTER(name, type, conv)                                  \
    int name(const cJSON *psObj, const char *pcName, type *pOut)            \
    {                                                                       \
        const char *s = get_string(psObj, pcName);                          \
        if (s == nullptr) return -1;                                        \
        if (pOut != nullptr) *pOut = (type)conv(s);                         \
        return 0;                                                           \
    }

JSON_TEXT_GETTER(UTLT_iJsonGetHexU8, uint8_t, UTLT_u8HexStringToU8)
JSON_TEXT_GETTER(UTLT_iJsonGetHexU16, uint16_t, UTLT_u16HexStringToU16)
JSON_TEXT_GETTER(UTLT_iJsonGetHexU32, uint32_t, UTLT_u32HexStringToU32)
JSON_TEXT_GETTER(UTLT_iJsonGetHexU64, uint64_t, UTLT_u64HexStringToU64)
JSON_TEXT_GETTER(UTLT_iJsonGetDecU8, uint8_t, UTLT_u8DecStringToU8)
JSON_TEXT_GETTER(UTLT_iJsonGetDecU16, uint16_t, UTLT_u16DecStringToU16)
JSON_TEXT_GETTER(UTLT_iJsonGetDecInt, int, UTLT_iDecStringToInt)
JSON_TEXT_GETTER(UTLT_iJsonGetDecU64, uint64_t, UTLT_u64DecStringToU64)

int UTLT_iJsonGetValueHexStringToArray(const cJSON *psObj, const char *pcName, uint8_t *pu8Buf, int iMaxDigits)
{
    const char *s = get_string(psObj, pcName);
    if (s == nullptr) return -1;
    // The result is a byte count, not a status: 0 says the member exists but gave no digits, and
    // -1 that there is no such string member.
    return UTLT_iHexStringToArray(s, pu8Buf, iMaxDigits);
}

// Success returns the element count instead of 0, so an empty array gives 0 and a non-array -1.
int UTLT_iJsonGetArraySize(const cJSON *psArray, int *piOut)
{
    if (!cJSON_IsArray(psArray)) {
        ZLOG_ERROR("type not correspone");
        return -1;
    }
    int n = cJSON_GetArraySize(psArray);
    if (piOut != nullptr) *piOut = n;
    return n;
}

int UTLT_iJsonGetArrayItem(const cJSON *psArray, cJSON **ppsOut, int iIndex)
{
    if (!cJSON_IsArray(psArray)) {
        ZLOG_ERROR("type not correspone");
        return -1;
    }
    // cJSON returns null for a negative index or one past the end, which becomes -1. The item
    // still belongs to the array.
    cJSON *it = cJSON_GetArrayItem(psArray, iIndex);
    if (it == nullptr) return -1;
    if (ppsOut != nullptr) *ppsOut = it;
    return 0;
}

// The default covers an absent member; a member that is not a string gives "" instead. The result
// is borrowed from the tree or is the caller's own default, so it must not be freed.
const char *UTLT_GetStringJsonVar(const cJSON *psObj, const char *pcName, const char *pcDefault)
{
    assert(pcName != nullptr && pcName[0] != '\0');
    // The assert vanishes when NDEBUG is defined; this check keeps the same precondition in such
    // builds.
    if (pcName == nullptr || pcName[0] == '\0') return pcDefault;
    const cJSON *it = utility_member(psObj, pcName);
    if (it == nullptr) return pcDefault;
    const char *s = cJSON_GetStringValue(it);
    if (s == nullptr) {
        ZLOG_STDOUT(ZLOG_LEVEL_WARN, "get json failed:%s\n", pcName);
        return "";
    }
    return s;
}

int UTLT_GetIntJsonVar(const cJSON *psObj, const char *pcName, int iDefault)
{
    assert(pcName != nullptr && pcName[0] != '\0');
    if (pcName == nullptr || pcName[0] == '\0') return iDefault;
    const cJSON *it = utility_member(psObj, pcName);
    // Here an absent member and one of the wrong type both give the default.
    if (!cJSON_IsNumber(it)) return iDefault;
    return it->valueint;
}

// Copies by printing and parsing again, so the result shares no memory with the source and is
// released by the caller with cJSON_Delete. Null when printing or parsing fails.
cJSON *UTLT_psJsonDuplicate(const cJSON *psItem)
{
    if (psItem == nullptr) return nullptr;
    char *text = cJSON_PrintUnformatted(psItem);
    if (text == nullptr) return nullptr;
    cJSON *copy = cJSON_Parse(text);
    cJSON_free(text);
    return copy;
}

void UTLT_vJsonPrintf(const char *pcTag, const char *pcLabel, const cJSON *psItem)
{
    if (psItem == nullptr) return;
    char *text = cJSON_PrintUnformatted(psItem);
    if (text == nullptr) return;
    // Secrets are masked before anything reaches the log. If masking returns null, an empty text
    // is logged, not the plain one.
    char *masked = ZLOG_pcMaskSecrets(text, strlen(text));
    ZLOG_DEBUG("%s: %s->  %s", pcTag ? pcTag : "", pcLabel ? pcLabel : "", masked ? masked : "");
    // The two texts have different owners: the masked one goes to free, the printed one to cJSON's
    // own release function.
    free(masked);
    cJSON_free(text);
}

// ---------------------------------------------------------------- byte order

uint64_t UTLT_u64ReadBigEndian(const uint8_t *p)
{
    // Reads exactly 8 bytes; the caller has checked pointer and length, as for all the fixed-width
    // readers here.
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
    return v;
}

// Six bytes into the low 48 bits; the top 16 bits stay zero.
uint64_t UTLT_u64ReadBigEndian48(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 6; i++) v = (v << 8) | p[i];
    return v;
}

uint32_t UTLT_u32ReadBigEndian(const uint8_t *p)
{
    // The casts matter: a byte is promoted to signed int, and a value of 0x80 or more shifted by
    // 24 would reach the sign bit.
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

uint32_t UTLT_u32ReadBigEndian24(const uint8_t *p) { return ((uint32_t)p[0] << 16) | ((uint32_t)p[1] << 8) | p[2]; }
uint16_t UTLT_u16ReadBigEndian(const uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }
// Reading memory most significant byte first equals swapping the native value on a little-endian
// host: 12 34 56 78 gives 0x12345678.
uint32_t UTLT_u32SwapBytes(const uint8_t *p) { return UTLT_u32ReadBigEndian(p); }

uint64_t UTLT_u64ReadLittleEndian(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

uint64_t UTLT_u64ReadLittleEndian48(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 5; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

uint32_t UTLT_u32ReadLittleEndian(const uint8_t *p)
{
    return ((uint32_t)p[3] << 24) | ((uint32_t)p[2] << 16) | ((uint32_t)p[1] << 8) | p[0];
}

uint16_t UTLT_u16ReadLittleEndian(const uint8_t *p) { return (uint16_t)((p[1] << 8) | p[0]); }

// Takes the bytes in the host's own order. memcpy is used because p may be unaligned, where a
// direct uint32_t load could trap.
uint32_t UTLT_u32ReadUnaligned(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Writes at p and adds 4 to the running length; p itself does not move, so the caller computes the
// next position from the length.
void UTLT_vU32WriteBigEndian(uint8_t *p, uint32_t u32Value, int *piLen)
{
    p[0] = (uint8_t)(u32Value >> 24);
    p[1] = (uint8_t)(u32Value >> 16);
    p[2] = (uint8_t)(u32Value >> 8);
    p[3] = (uint8_t)u32Value;
    if (piLen != nullptr) *piLen += 4;
}

void UTLT_vBytesReverse(uint8_t *p, int n)
{
    if (p == nullptr) return;
    // The indexes meet in the middle, so an odd count leaves its centre byte alone and a count of
    // 0 or 1 changes nothing.
    for (int i = 0, j = n - 1; i < j; i++, j--) {
        uint8_t t = p[i];
        p[i] = p[j];
        p[j] = t;
    }
}

int UTLT_iCpuEndianGet(void)
{
    static int s_iPrinted = 0;
    const uint16_t probe = 1;
    uint8_t first;
    // The first byte in memory of the 16-bit value 1 is 1 on a little-endian host and 0 on a
    // big-endian one. The result is 2 for little and 1 for big.
    memcpy(&first, &probe, 1);
    int little = first == 1;
    if (!s_iPrinted) {
        s_iPrinted = 1;
        ZLOG_STDOUT(ZLOG_LEVEL_DEBUG, "cpu is %s endian\n", little ? "little" : "big");
    }
    return little ? 2 : 1;
}

// ---------------------------------------------------------------- clocks

uint64_t UTLT_u64GetTimeMs(void)
{
    // Wall-clock time: it jumps when the system clock is set, so durations belong to the monotonic
    // clock below.
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (uint64_t)tv.tv_sec * 1000 + (uint64_t)tv.tv_usec / 1000;
}

uint64_t UTLT_u64GetMonotonicMs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

// The stamp must come from UTLT_u64GetMonotonicMs; one from the wall clock has another origin and
// gives a meaningless difference.
uint64_t UTLT_u64GetElapsedMs(uint64_t u64Stamp) { return UTLT_u64GetMonotonicMs() - u64Stamp; }

uint32_t UTLT_u32GetTimeDiffMs(uint32_t u32Stamp)
{
    uint32_t now = (uint32_t)UTLT_u64GetTimeMs();
    // Takes the low 32 bits of the wall clock and returns the distance in either direction, so a
    // clock set back by 500 ms gives 500 and not a value near 2^32.
    return now >= u32Stamp ? now - u32Stamp : u32Stamp - now;
}

const char *UTLT_pcGetTimeString(void)
{
    // One buffer serves every call, so a caller that keeps the text must copy it before the next
    // call. Fields are not zero-padded: 7 seconds and 42 ms print as "7.42".
    static char s_acTime[64];
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmv;
    time_t t = tv.tv_sec;
    localtime_r(&t, &tmv);
    snprintf(s_acTime, sizeof s_acTime, "%d-%d-%d %d:%d:%d.%d", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
             tmv.tm_hour, tmv.tm_min, tmv.tm_sec, (int)(tv.tv_usec / 1000));
    return s_acTime;
}

// Seconds east of UTC for a text such as "GMT+08:00", which gives 28800. Null or a text without a
// colon falls back to 8 hours; a colon with nothing after the three-letter prefix gives 0 hours.
int32_t UTLT_iTimeZoneOffsetSec(const char *pcTimeZone)
{
    int hours = 8;
    int minutes = 0;
    int negative = 0;
    if (pcTimeZone != nullptr) {
        const char *colon = strchr(pcTimeZone, ':');
        if (colon != nullptr) {
            hours = 0;
            size_t headLen = (size_t)(colon - pcTimeZone);
            // The first three characters are skipped as the zone prefix: in "GMT-03:30" the colon
            // is at 6, so 3 characters, "-03", go to atoi.
            if (headLen > 3) {
                char head[16];
                size_t n = headLen - 3;
                if (n >= sizeof head) n = sizeof head - 1;
                memcpy(head, pcTimeZone + 3, n);
                head[n] = '\0';
                hours = atoi(head);
                const char *h = head;
                while (*h == ' ') h++;
                // The sign is read from the text because atoi turns "-00" into plain 0; without
                // this "GMT-00:30" would come out as +1800 instead of -1800.
                negative = *h == '-';
            }
            uint64_t m = 0;
            UTLT_iDecStringToNumber(colon + 1, &m, 2);
            minutes = (int)m;
        }
    }
    ZLOG_INFO("time_zone_full:%d time_zone_half:%d", hours, minutes);
    // The minutes follow the sign of the zone: "GMT-03:30" is three and a half hours behind.
    int32_t off = hours * 3600 + (negative ? -minutes : minutes) * 60;
    return off;
}

uint32_t UTLT_u32GetLocalTimes(const char *pcTimeZone)
{
    int32_t off = UTLT_iTimeZoneOffsetSec(pcTimeZone);
    // The sum is made in 64 bits so that a negative offset is subtracted properly before
    // narrowing. The result is epoch seconds shifted to local time, not a UTC stamp.
    return (uint32_t)((int64_t)time(nullptr) + off);
}

void UTLT_vSleepMs(uint32_t u32Ms)
{
    struct timespec ts = {(time_t)(u32Ms / 1000), (long)(u32Ms % 1000) * 1000000L};
    // A signal interrupts nanosleep, which then stores the remaining time in ts, so the loop
    // sleeps just the rest.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// ---------------------------------------------------------------- texts

// Start of field n and its length; -1 when field n does not exist.
static int field_span(int n, const char *s, char sep, const char **start, size_t *len)
{
    if (n < 0) return -1;
    const char *p = s;
    // Skips n separators, leaving p at the start of field n. Neighbouring separators enclose an
    // empty field: field 1 of "a::b" has length 0 and exists.
    for (int i = 0; i < n; i++) {
        p = strchr(p, sep);
        if (p == nullptr) return -1;
        p++;
    }
    const char *e = strchr(p, sep);
    *start = p;
    *len = e != nullptr ? (size_t)(e - p) : strlen(p);
    return 0;
}

// Cuts an overlong text to fit and always terminates it. size must be at least 1, or size - 1
// would wrap; both callers check that.
static void copy_bounded(char *dst, size_t size, const char *src, size_t len)
{
    if (len > size - 1) len = size - 1;
    memcpy(dst, src, len);
    dst[len] = '\0';
}

// Fields count from 0, so field 1 of "a,b,c" is "b". A text cut to the buffer still returns 0; -1
// is for bad arguments or a field that does not exist.
int UTLT_iStringFieldGet(int n, const char *pcStr, char cSep, char *pcBuf, size_t size)
{
    if (pcStr == nullptr || pcBuf == nullptr || size == 0) return -1;
    const char *start;
    size_t len;
    if (field_span(n, pcStr, cSep, &start, &len) != 0) return -1;
    copy_bounded(pcBuf, size, start, len);
    return 0;
}

// m is the number of further fields, not the last index: n = 1 and m = 2 on "a,b,c,d" give
// "b,c,d". Separators in between are kept.
int UTLT_iStringFieldRangeGet(int n, int m, const char *pcStr, char cSep, char *pcBuf, size_t size)
{
    if (pcStr == nullptr || pcBuf == nullptr || size == 0 || m < 0) return -1;
    const char *start;
    size_t len;
    if (field_span(n, pcStr, cSep, &start, &len) != 0) return -1;
    const char *end = start + len;
    // end rests on a separator or on the terminator; the second stops the loop, so an m beyond the
    // last field takes what is there.
    for (int i = 0; i < m && *end == cSep; i++) {
        const char *next = strchr(end + 1, cSep);
        end = next != nullptr ? next : end + 1 + strlen(end + 1);
    }
    copy_bounded(pcBuf, size, start, (size_t)(end - start));
    return 0;
}

uint32_t UTLT_u32StringFieldNum(const char *pcStr, char cSep)
{
    if (pcStr == nullptr) return 0;
    // Fields are separators plus one, so an empty text has one empty field, matching what
    // field_span accepts.
    uint32_t n = 1;
    for (const char *p = pcStr; *p != '\0'; p++) {
        if (*p == cSep) n++;
    }
    return n;
}

const char *UTLT_pcStrchrNext(const char *pcStr, char c)
{
    if (pcStr == nullptr) return nullptr;
    const char *p = strchr(pcStr, c);
    return p != nullptr ? p + 1 : nullptr;
}

// Replaces every match in place, where size is the full room of pcStr. The result is built in a
// work buffer first, so an overlong one leaves the text unchanged. Inserted text is not searched
// again, so a replacement that contains the pattern still ends. Null means the work buffer could
// not be allocated.
char *UTLT_pcStrReplace(char *pcStr, const char *pcPattern, const char *pcReplace, size_t size)
{
    if (pcStr == nullptr || pcPattern == nullptr || pcReplace == nullptr || pcPattern[0] == '\0' || size == 0) {
        return pcStr;
    }
    char *work = (char *)calloc(1, size);
    if (work == nullptr) return nullptr;
    size_t pl = strlen(pcPattern);
    size_t rl = strlen(pcReplace);
    size_t o = 0;
    const char *p = pcStr;
    while (*p != '\0') {
        const char *hit = strstr(p, pcPattern);
        size_t chunk = hit != nullptr ? (size_t)(hit - p) : strlen(p);
        // >= keeps one byte for the terminator. Turning "-" into "::" in "a-b" gives 4 characters,
        // which fit a size of 5 but not 4.
        if (o + chunk >= size) goto too_long;
        memcpy(work + o, p, chunk);
        o += chunk;
        if (hit == nullptr) break;
        if (o + rl >= size) goto too_long;
        memcpy(work + o, pcReplace, rl);
        o += rl;
        p = hit + pl;
    }
    // The extra byte is the terminator: work was zeroed by calloc and nothing was written at o.
    memcpy(pcStr, work, o + 1);
    free(work);
    return pcStr;
too_long:
    // The result would not fit the caller's room: leave the text as it was.
    free(work);
    return pcStr;
}

char *UTLT_pcStringToUpper(char *pcStr, char *pcOut)
{
    if (pcStr == nullptr) return nullptr;
    for (size_t i = 0; pcStr[i] != '\0'; i++) {
        if (pcStr[i] >= 'a' && pcStr[i] <= 'z') {
            pcStr[i] = (char)(pcStr[i] - 'a' + 'A');
            if (pcOut != nullptr) pcOut[i] = pcStr[i];
        }
    }
    return pcStr;
}

void UTLT_vGetFileName(const char *pcPath, char *pcOut)
{
    if (pcPath == nullptr || pcOut == nullptr) return;
    const char *slash = strrchr(pcPath, '/');
    if (slash == nullptr || slash - pcPath < 2) return;
    // Copies all after the last slash; pcOut must have room for that name and its terminator,
    // since no size is passed.
    strcpy(pcOut, slash + 1);
}

char *UTLT_pcStrdup(const char *pcStr) { return pcStr != nullptr ? strdup(pcStr) : nullptr; }

void *UTLT_pvMemcpySafe(void *pvDst, const void *pvSrc, size_t len, size_t room)
{
    // All or nothing: a length above the room copies no byte instead of cutting the data.
    if (pvDst != nullptr && pvSrc != nullptr && len <= room) memcpy(pvDst, pvSrc, len);
    return pvDst;
}

// Memory comes zero-filled, and callers may rely on that; it is released with free.
void *UTLT_pvMalloc(size_t size) { return calloc(1, size); }

int UTLT_iBitsGet(uint8_t *pu8Dst, const uint8_t *pu8Src, int iBitCount, int iBitOffset)
{
    if (pu8Dst == nullptr || pu8Src == nullptr || iBitCount <= 0 || iBitOffset < 0) return -1;
    const uint8_t *s = pu8Src + iBitOffset / 8;
    int o = iBitOffset % 8;
    if (o == 0) {
        if (iBitCount <= 8) {
            // Bits count from the most significant end and the result is right-aligned: 3 bits of
            // 0xB4 (10110100) give 101, which is 5.
            pu8Dst[0] = (uint8_t)(s[0] >> (8 - iBitCount));
            return 0;
        }
        int whole = iBitCount / 8;
        int r = iBitCount % 8;
        memcpy(pu8Dst, s, (size_t)whole);
        // Whole bytes are copied as they are and the leftover bits are right-aligned in one more
        // byte: 12 bits of AB CD give AB 0C.
        if (r != 0) pu8Dst[whole] = (uint8_t)(s[whole] >> (8 - r));
        return 0;
    }
    if (o + iBitCount <= 8) {
        // The inner cast drops the bits shifted out above bit 7. For 0xB4, offset 2 and count 3:
        // shifted left it is 0xD0, and shifted right by 5 it is 6, the bits 110.
        pu8Dst[0] = (uint8_t)((uint8_t)(s[0] << o) >> (8 - iBitCount));
    }
    return 0;
}

// ---------------------------------------------------------------- numbers

uint64_t UTLT_u64Pow(int32_t base, uint32_t power)
{
    uint64_t r = 1;
    // The base is sign-extended and multiplied modulo 2^64, so (-2)^3 reads back as -8 when cast
    // to int64_t. A power of 0 gives 1.
    for (uint32_t i = 0; i < power; i++) r *= (uint64_t)(int64_t)base;
    return r;
}

int UTLT_iRandom(void)
{
    srand((unsigned)time(nullptr));
    return rand();
}

// Maps 0..255 linearly onto -81..10 with integer division: 128 gives 11648 / 255 = 45, less 81 is
// -36.
int UTLT_iLqiToRssi(uint8_t u8Lqi) { return (int)u8Lqi * 91 / 255 - 81; }

// ---------------------------------------------------------------- hashes and ciphers

const char *UTLT_pvMd5HexString(char *pcStr)
{
    static char s_acMd5[33];
    if (pcStr == nullptr) return nullptr;
    // Lower-cases the caller's own text before hashing, so names that differ in ASCII case share a
    // hash, and the argument must be writable.
    for (char *p = pcStr; *p != '\0'; p++) *p = (char)tolower((unsigned char)*p);
    uint8_t digest[16];
    mbedtls_md5_ret((const unsigned char *)pcStr, strlen(pcStr), digest);
    UTLT_iNumberToHexString(digest, s_acMd5, 16, sizeof s_acMd5);
    return s_acMd5;
}

int UTLT_iNameHashGet(const char *pcName, char *pcOut32)
{
    if (pcName == nullptr || pcOut32 == nullptr) return -1;
    // sizeof includes the terminator, so n is the exact size needed: "ab" takes 2 + 8 = 10 bytes.
    size_t n = strlen(pcName) + sizeof "-ostrel";
    char *text = (char *)malloc(n);
    if (text == nullptr) return -1;
    snprintf(text, n, "%s-ostrel", pcName);
    // Copies 32 characters without a terminator, straight from the static MD5 buffer. Hashing the
    // private copy also keeps the lower-casing away from pcName.
    memcpy(pcOut32, UTLT_pvMd5HexString(text), 32);
    free(text);
    return 0;
}

static void utility_aes_ecb(const uint8_t *in, uint8_t *out, size_t len, const uint8_t *key, int mode)
{
    if (in == nullptr || out == nullptr || key == nullptr) return;
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    // Decryption needs its own key schedule, so the setup must match the mode given to
    // mbedtls_aes_crypt_ecb. The key is 16 bytes long.
    if (mode == MBEDTLS_AES_DECRYPT) {
        mbedtls_aes_setkey_dec(&ctx, key, 128);
    } else {
        mbedtls_aes_setkey_enc(&ctx, key, 128);
    }
    // Only whole 16-byte blocks are processed, with no padding: of 20 bytes the last 4 are not
    // written to the output, so callers pad beforehand.
    for (size_t off = 0; off + 16 <= len; off += 16) mbedtls_aes_crypt_ecb(&ctx, mode, in + off, out + off);
    mbedtls_aes_free(&ctx);
}

void UTLT_vAesEcbDecrypt(const uint8_t *pu8In, uint8_t *pu8Out, size_t len, const uint8_t *pu8Key)
{
    utility_aes_ecb(pu8In, pu8Out, len, pu8Key, MBEDTLS_AES_DECRYPT);
}

void UTLT_vAesEcbEncrypt(const uint8_t *pu8In, uint8_t *pu8Out, size_t len, const uint8_t *pu8Key)
{
    utility_aes_ecb(pu8In, pu8Out, len, pu8Key, MBEDTLS_AES_ENCRYPT);
}

// ---------------------------------------------------------------- CRC-32
// zlib's CRC-32 is the same IEEE 802.3 reflected polynomial; zlib's own pre- and post-inversion is
// undone for the raw running value of crc32_update.

uint32_t crc32_update(const uint8_t *pu8Data, size_t len, uint32_t u32Crc)
{
    // The result can be passed as u32Crc for the next chunk. Starting from 0xFFFFFFFF and
    // inverting after the last chunk gives the standard CRC-32: "123456789" ends at 0x340BC6D9,
    // which inverts to 0xCBF43926.
    if (pu8Data == nullptr) return u32Crc;
    return ~(uint32_t)crc32_z(~u32Crc, pu8Data, len);
}

uint32_t crc32_compute(uint32_t u32Init, const uint8_t *pu8Data, size_t len)
{
    if (pu8Data == nullptr) return 0;
    // Uses zlib's convention directly: an init of 0 gives the finished standard CRC, and a
    // previous result as init continues it. Values from crc32_update must be inverted before they
    // are mixed with these.
    return (uint32_t)crc32_z(u32Init, pu8Data, len);
}

// Sources may be compiled in batches: this file's macros end here.
#undef JSON_TEXT_GETTER
