// Controller utility library: text/number conversions, typed cJSON getters, byte-order readers,
// clocks, text fields, MD5/AES wrappers and CRC-32. Stateless apart from two static result buffers
// (the time string and the MD5 hex text).
#pragma once

#include <cJSON.h>
#include <stddef.h>
#include <stdint.h>

// ---- hex text to numbers ----
int UTLT_iHexDigitValue(char c);
int UTLT_iHexStringToNumber(const char *cpStr, uint8_t *pu8Buf, int iDigitCap);
// The value is the only result here and in the three wider variants, so nothing in the return
// value marks a text that could not be converted.
uint8_t UTLT_u8HexStringToU8(const char *cpStr);
uint16_t UTLT_u16HexStringToU16(const char *cpStr);
uint32_t UTLT_u32HexStringToU32(const char *cpStr);
uint64_t UTLT_u64HexStringToU64(const char *cpStr);
// The limit counts hex digits, not bytes, and two digits make one byte: a limit of 16 fills 8
// bytes of pu8Buf.
int UTLT_iHexStringToArray(const char *cpStr, uint8_t *pu8Buf, int iMaxDigits);

// ---- decimal text to numbers ----
int UTLT_iDecStringToNumber(const char *cpStr, uint64_t *pu64Out, int iDigitLimit);
uint8_t UTLT_u8DecStringToU8(const char *cpStr);
uint16_t UTLT_u16DecStringToU16(const char *cpStr);
int UTLT_iDecStringToInt(const char *cpStr);
uint64_t UTLT_u64DecStringToU64(const char *cpStr);
float UTLT_fStringToFloat(const char *cpStr);
int UTLT_u8DecStringToArray(const char *cpStr, int iCount, uint8_t *pu8Buf);

// ---- numbers to text ----
int UTLT_iNumberToHexString(const uint8_t *pu8Num, char *pcStr, int iNumberLen, int iStrLenMax);
// The caller adds the '\0' itself before using the result as a C string: 8 bytes give 16 digits,
// so a terminated text needs 17 characters of room.
void UTLT_vArrayToHexString(const uint8_t *pu8Num, char *pcStr, int iNumberLen);  // no terminator
void UTLT_vVersionToString(uint32_t u32Version, char *pcStr, size_t size);
// Text keeps all 64 bits, where a cJSON number is held as a double and is exact only up to 2^53:
// 9007199254740993 would come back as 9007199254740992.
cJSON *UTLT_psJsonCreateU64String(uint64_t u64Value);
cJSON *UTLT_psJsonCreateIntString(int iValue);

// ---- JSON getters: 0 on success, -1 when missing or of another type (output untouched) ----
int UTLT_iJsonGetValueBool(const cJSON *psObj, const char *pcName, uint8_t *pu8Out);
// Since a failed read leaves the output untouched, a caller may preset its default, call the
// getter and ignore the result; without a preset it must test for 0 before using the output.
int UTLT_iJsonGetValueInt(const cJSON *psObj, const char *pcName, int *piOut);
int UTLT_iJsonGetValueDoubile(const cJSON *psObj, const char *pcName, double *pdOut);
int UTLT_iJsonGetValueString(const cJSON *psObj, const char *pcName, char **ppcOut);
int UTLT_iJsonGetItem(const cJSON *psObj, const char *pcName, cJSON **ppsOut);
int UTLT_iJsonGetArray(const cJSON *psObj, const char *pcName, cJSON **ppsOut, int *piSize);
int UTLT_iJsonGetU8(const cJSON *psObj, const char *pcName, uint8_t *pu8Out);
int UTLT_iJsonGetU16(const cJSON *psObj, const char *pcName, uint16_t *pu16Out);
int UTLT_iJsonGetInt(const cJSON *psObj, const char *pcName, int32_t *piOut);
// Exact 64-bit read of a JSON number (cJSON's valueint saturates at 2^31): integral values in
// [0, 2^64) are returned exactly when the source text holds them as plain digits.
int UTLT_iJsonGetU64(const cJSON *psObj, const char *pcName, uint64_t *pu64Out);
// A returned 0 may be a real zero or a non-number; use UTLT_iJsonGetU64() and its return code
// where the difference matters.
uint64_t UTLT_u64JsonNumber(const cJSON *psItem);  // same, for an item; 0 for a non-number
int UTLT_iJsonGetHexU8(const cJSON *psObj, const char *pcName, uint8_t *pu8Out);
int UTLT_iJsonGetHexU16(const cJSON *psObj, const char *pcName, uint16_t *pu16Out);
int UTLT_iJsonGetHexU32(const cJSON *psObj, const char *pcName, uint32_t *pu32Out);
int UTLT_iJsonGetHexU64(const cJSON *psObj, const char *pcName, uint64_t *pu64Out);
int UTLT_iJsonGetDecU8(const cJSON *psObj, const char *pcName, uint8_t *pu8Out);
int UTLT_iJsonGetDecU16(const cJSON *psObj, const char *pcName, uint16_t *pu16Out);
int UTLT_iJsonGetDecInt(const cJSON *psObj, const char *pcName, int *piOut);
int UTLT_iJsonGetDecU64(const cJSON *psObj, const char *pcName, uint64_t *pu64Out);
// As in UTLT_iHexStringToArray(), the limit is in digits, so pu8Buf needs half that many bytes.
int UTLT_iJsonGetValueHexStringToArray(const cJSON *psObj, const char *pcName, uint8_t *pu8Buf,
                                       int iMaxDigits);

int UTLT_iJsonGetArraySize(const cJSON *psArray, int *piOut);
int UTLT_iJsonGetArrayItem(const cJSON *psArray, cJSON **ppsOut, int iIndex);
const char *UTLT_GetStringJsonVar(const cJSON *psObj, const char *pcName, const char *pcDefault);
// The result alone cannot tell a missing entry from one that holds iDefault; UTLT_iJsonGetInt()
// reports that through its return code.
int UTLT_GetIntJsonVar(const cJSON *psObj, const char *pcName, int iDefault);
cJSON *UTLT_psJsonDuplicate(const cJSON *psItem);
void UTLT_vJsonPrintf(const char *pcTag, const char *pcLabel, const cJSON *psItem);

// ---- byte order (no alignment requirement) ----
uint64_t UTLT_u64ReadBigEndian(const uint8_t *p);
// Covers six bytes, so p needs only 6 readable bytes: 00 01 02 03 04 05 gives 0x000102030405, with
// the top 16 bits of the result zero.
uint64_t UTLT_u64ReadBigEndian48(const uint8_t *p);
uint32_t UTLT_u32ReadBigEndian(const uint8_t *p);
// Three bytes, widened to 32 bits: 12 34 56 gives 0x123456.
uint32_t UTLT_u32ReadBigEndian24(const uint8_t *p);
uint16_t UTLT_u16ReadBigEndian(const uint8_t *p);
uint32_t UTLT_u32SwapBytes(const uint8_t *p);
uint64_t UTLT_u64ReadLittleEndian(const uint8_t *p);
// Six bytes with the lowest first: 05 04 03 02 01 00 gives 0x000102030405.
uint64_t UTLT_u64ReadLittleEndian48(const uint8_t *p);
uint32_t UTLT_u32ReadLittleEndian(const uint8_t *p);
uint16_t UTLT_u16ReadLittleEndian(const uint8_t *p);
uint32_t UTLT_u32ReadUnaligned(const uint8_t *p);
void UTLT_vU32WriteBigEndian(uint8_t *p, uint32_t u32Value, int *piLen);
void UTLT_vBytesReverse(uint8_t *p, int n);
int UTLT_iCpuEndianGet(void);

// ---- clocks ----
uint64_t UTLT_u64GetTimeMs(void);
uint64_t UTLT_u64GetMonotonicMs(void);
uint64_t UTLT_u64GetElapsedMs(uint64_t u64Stamp);
// A 32-bit millisecond stamp wraps after 2^32 ms, about 49.7 days, so longer spans cannot be told
// apart; use the 64-bit clocks for those.
uint32_t UTLT_u32GetTimeDiffMs(uint32_t u32Stamp);
// The text lives in a static buffer: the next call overwrites it, it must not be freed, and a
// caller that keeps it has to copy it.
const char *UTLT_pcGetTimeString(void);
uint32_t UTLT_u32GetLocalTimes(const char *pcTimeZone);
// The zone offset in seconds that UTLT_u32GetLocalTimes adds ("GMT-03:30" gives -12600).
int32_t UTLT_iTimeZoneOffsetSec(const char *pcTimeZone);
void UTLT_vSleepMs(uint32_t u32Ms);

// ---- texts ----
int UTLT_iStringFieldGet(int n, const char *pcStr, char cSep, char *pcBuf, size_t size);
int UTLT_iStringFieldRangeGet(int n, int m, const char *pcStr, char cSep, char *pcBuf, size_t size);
uint32_t UTLT_u32StringFieldNum(const char *pcStr, char cSep);
const char *UTLT_pcStrchrNext(const char *pcStr, char c);
char *UTLT_pcStrReplace(char *pcStr, const char *pcPattern, const char *pcReplace, size_t size);
char *UTLT_pcStringToUpper(char *pcStr, char *pcOut);
void UTLT_vGetFileName(const char *pcPath, char *pcOut);
char *UTLT_pcStrdup(const char *pcStr);
void *UTLT_pvMemcpySafe(void *pvDst, const void *pvSrc, size_t len, size_t room);
void *UTLT_pvMalloc(size_t size);
int UTLT_iBitsGet(uint8_t *pu8Dst, const uint8_t *pu8Src, int iBitCount, int iBitOffset);

// ---- numbers ----
uint64_t UTLT_u64Pow(int32_t base, uint32_t power);
int UTLT_iRandom(void);
int UTLT_iLqiToRssi(uint8_t u8Lqi);

// ---- hashes and ciphers ----
const char *UTLT_pvMd5HexString(char *pcStr);
int UTLT_iNameHashGet(const char *pcName, char *pcOut32);
// ECB handles each 16-byte block on its own, without an IV or chaining. No key length is passed,
// so the key size is set by the function and not by the caller.
void UTLT_vAesEcbDecrypt(const uint8_t *pu8In, uint8_t *pu8Out, size_t len, const uint8_t *pu8Key);
void UTLT_vAesEcbEncrypt(const uint8_t *pu8In, uint8_t *pu8Out, size_t len, const uint8_t *pu8Key);

// ---- CRC-32 (IEEE 802.3, reflected 0xEDB88320) ----
uint32_t crc32_update(const uint8_t *pu8Data, size_t len, uint32_t u32Crc);
// The start value comes first here but last in crc32_update(). Length and CRC are both plain
// integers, so mixing up the two orders can compile without an error.
uint32_t crc32_compute(uint32_t u32Init, const uint8_t *pu8Data, size_t len);
