// Payload codec of the private-cluster spec messages. Byte 0 of every frame counts the bytes that
// follow it; decoders never read beyond that count nor beyond the bytes received.
#include <string.h>

#include "spec/spec_value.h"

// Builds the 3-byte read request and returns its full length, one more than the count in byte 0.
// Siid 2 and piid 1 give the bytes 02 02 01. pu8Buf must have room for 3 bytes.
int ZSPEC_iReadPayloadEncode(uint8_t u8Siid, uint8_t u8Piid, uint8_t *pu8Buf)
{
    if (pu8Buf == nullptr) return -1;
    pu8Buf[0] = 2;
    pu8Buf[1] = u8Siid;
    pu8Buf[2] = u8Piid;
    return 3;
}

// Writes type, length and value, and returns 2 plus the value length, or -1 for a null argument or
// a type outside the switch. The buffer needs room for up to 2 + ZSPEC_VALUE_MAX bytes.
int ZSPEC_iTlvValueEncode(const ZSPEC_tsTlvValue *psValue, uint8_t *pu8Buf)
{
    if (psValue == nullptr || pu8Buf == nullptr) return -1;
    size_t len = 0;
    switch (psValue->u8Type) {
    case ZSPEC_TYPE_TEXT:
        // Text is measured here and u8Len is not read, so a caller that fills in text may leave
        // u8Len at 0. A byte string, in contrast, needs it set.
        len = strnlen((const char *)psValue->au8Value, ZSPEC_VALUE_MAX);
        break;
    case ZSPEC_TYPE_BYTES:
        len = psValue->u8Len > ZSPEC_VALUE_MAX ? ZSPEC_VALUE_MAX : psValue->u8Len;
        break;
    case ZSPEC_TYPE_INT:
    case ZSPEC_TYPE_UINT:
    case ZSPEC_TYPE_FLOAT:
        len = 4;
        break;
    case ZSPEC_TYPE_BOOL:
        len = 1;
        break;
    default:
        return -1;
    }
    pu8Buf[0] = psValue->u8Type;
    pu8Buf[1] = (uint8_t)len;
    memcpy(pu8Buf + 2, psValue->au8Value, len);
    return (int)(2 + len);
}

// The value is encoded at offset 3 first, because byte 0 depends on its size. A boolean encodes to
// 3 bytes, so byte 0 becomes 5 and the function returns 6.
int ZSPEC_iWritePayloadEncode(uint8_t u8Siid, uint8_t u8Piid, const ZSPEC_tsTlvValue *psValue, uint8_t *pu8Buf)
{
    if (pu8Buf == nullptr) return -1;
    int n = ZSPEC_iTlvValueEncode(psValue, pu8Buf + 3);
    if (n < 0) return -1;
    pu8Buf[0] = (uint8_t)(2 + n);
    pu8Buf[1] = u8Siid;
    pu8Buf[2] = u8Piid;
    return 3 + n;
}

// Checks the length against the type before copying. The value bytes are cleared first, so a short
// value leaves nothing of an earlier decode behind; on failure type and length keep their old
// contents.
int ZSPEC_iTlvValueDecode(uint8_t u8Type, uint8_t u8Len, const uint8_t *pu8Bytes, ZSPEC_tsTlvValue *psValue)
{
    if (pu8Bytes == nullptr || psValue == nullptr) return -1;
    memset(psValue->au8Value, 0, sizeof psValue->au8Value);
    switch (u8Type) {
    case ZSPEC_TYPE_INT:
    case ZSPEC_TYPE_UINT:
    case ZSPEC_TYPE_FLOAT:
        if (u8Len < 4) return -1;  // a shorter value would be read past its end
        memcpy(psValue->au8Value, pu8Bytes, 4);
        // A number may arrive with more than 4 bytes; the first 4 are kept and the stored length
        // is set to match.
        u8Len = 4;
        break;
    case ZSPEC_TYPE_TEXT:
    case ZSPEC_TYPE_BYTES:
        if (u8Len < 1 || u8Len > ZSPEC_VALUE_MAX) return -1;
        memcpy(psValue->au8Value, pu8Bytes, u8Len);
        break;
    case ZSPEC_TYPE_BOOL:
        if (u8Len < 1) return -1;
        psValue->au8Value[0] = pu8Bytes[0];
        u8Len = 1;
        break;
    default:
        return -1;
    }
    psValue->u8Type = u8Type;
    psValue->u8Len = u8Len;
    return 0;
}

// Reads items of piid, type, length and value one after another and returns how many were stored.
// It stops without an error at ZSPEC_ITEMS_MAX or when the rest is too short for an item; a value
// that does not decode fails the whole list.
int ZSPEC_iTlvItemsDecode(const uint8_t *pu8Bytes, size_t len, ZSPEC_tsTlvValue *pasValues)
{
    if (pasValues == nullptr || (pu8Bytes == nullptr && len > 0)) return ZSPEC_ERR_PAYLOAD;
    int count = 0;
    size_t pos = 0;
    // An item is taken only when it fits completely, so pos stays within len and the unsigned
    // subtraction cannot wrap. With 5 bytes left, a length byte of 2 passes (4 < 5) and one of 3
    // ends the loop.
    while (count < ZSPEC_ITEMS_MAX && len - pos > 3 && (size_t)pu8Bytes[pos + 2] + 2 < len - pos) {
        ZSPEC_tsTlvValue *v = &pasValues[count];
        if (ZSPEC_iTlvValueDecode(pu8Bytes[pos + 1], pu8Bytes[pos + 2], pu8Bytes + pos + 3, v) != 0) {
            return ZSPEC_ERR_PAYLOAD;
        }
        v->u8Piid = pu8Bytes[pos];
        // Steps by the length on the wire, not by the decoded one, which is cut to 4 for numbers;
        // otherwise the next item would be read from the wrong place.
        pos += 3 + (size_t)pu8Bytes[pos + 2];
        count++;
    }
    return count;
}

// The frame's own bytes: byte 0 plus the count it gives, never more than received. 0: unusable.
static size_t frame_len(const uint8_t *pu8Data, size_t len, size_t header)
{
    if (pu8Data == nullptr || len < 1) return 0;
    // A count of 6 needs at least 7 received bytes; bytes beyond the counted ones are ignored. The
    // header argument is the smallest frame the caller can index without further checks.
    size_t n = (size_t)pu8Data[0] + 1;
    if (n > len || n < header) return 0;
    return n;
}

// Returns 0 with the value, the device's own negative status, or ZSPEC_ERR_PAYLOAD. The ids are
// stored before the status is tested, so a caller can still match a refused read to its request.
int ZSPEC_iReadAnswerDecode(const uint8_t *pu8Data, size_t len, ZSPEC_tsTlvValue *psValue, uint8_t *pu8Siid,
                            uint8_t *pu8Piid)
{
    size_t n = frame_len(pu8Data, len, 5);
    if (n == 0 || psValue == nullptr) return ZSPEC_ERR_PAYLOAD;
    if (pu8Siid != nullptr) *pu8Siid = pu8Data[1];
    if (pu8Piid != nullptr) *pu8Piid = pu8Data[2];
    // The status is a signed 16-bit number, low byte first: FF FF reads as -1.
    int16_t result = (int16_t)(pu8Data[3] | (pu8Data[4] << 8));
    if (result < 0) return result;
    if (n < 7) return ZSPEC_ERR_PAYLOAD;
    uint8_t valueLen = pu8Data[6];
    // Six counted bytes precede the value: two ids, two of status, type and length. A 4-byte value
    // therefore needs a count of at least 10 and a frame of at least 11 bytes.
    if (!((size_t)valueLen + 5 < pu8Data[0]) || (size_t)valueLen + 7 > n) return ZSPEC_ERR_PAYLOAD;
    if (ZSPEC_iTlvValueDecode(pu8Data[5], valueLen, pu8Data + 7, psValue) != 0) return ZSPEC_ERR_PAYLOAD;
    psValue->u8Piid = pu8Data[2];
    return 0;
}

// The item count is zeroed before the status is looked at, so after a refused write or a broken
// item list the caller sees no values. Items start at offset 5, behind the ids and the status.
int ZSPEC_iWriteAnswerDecode(const uint8_t *pu8Data, size_t len, ZSPEC_tsTlvValue *pasValues, int *piCount,
                             uint8_t *pu8Siid, uint8_t *pu8SecondId)
{
    size_t n = frame_len(pu8Data, len, 5);
    if (n == 0 || piCount == nullptr) return ZSPEC_ERR_PAYLOAD;
    *piCount = 0;
    if (pu8Siid != nullptr) *pu8Siid = pu8Data[1];
    if (pu8SecondId != nullptr) *pu8SecondId = pu8Data[2];
    int16_t result = (int16_t)(pu8Data[3] | (pu8Data[4] << 8));
    if (result < 0) return result;
    int c = ZSPEC_iTlvItemsDecode(pu8Data + 5, n - 5, pasValues);
    if (c < 0) return ZSPEC_ERR_PAYLOAD;
    *piCount = c;
    return 0;
}

// A report has no status field, so its items start at offset 2, right behind the service id.
int ZSPEC_iReportDecode(const uint8_t *pu8Data, size_t len, ZSPEC_tsTlvValue *pasValues, int *piCount,
                        uint8_t *pu8Siid)
{
    size_t n = frame_len(pu8Data, len, 2);
    if (n == 0 || piCount == nullptr) return ZSPEC_ERR_PAYLOAD;
    *piCount = 0;
    if (pu8Siid != nullptr) *pu8Siid = pu8Data[1];
    int c = ZSPEC_iTlvItemsDecode(pu8Data + 2, n - 2, pasValues);
    if (c < 0) return ZSPEC_ERR_PAYLOAD;
    *piCount = c;
    return 0;
}

// Same as a report with an event id in byte 2, which moves the items to offset 3. A frame without
// items is valid and gives a count of 0.
int ZSPEC_iEventDecode(const uint8_t *pu8Data, size_t len, ZSPEC_tsTlvValue *pasValues, int *piCount,
                       uint8_t *pu8Siid, uint8_t *pu8Eiid)
{
    size_t n = frame_len(pu8Data, len, 3);
    if (n == 0 || piCount == nullptr) return ZSPEC_ERR_PAYLOAD;
    *piCount = 0;
    if (pu8Siid != nullptr) *pu8Siid = pu8Data[1];
    if (pu8Eiid != nullptr) *pu8Eiid = pu8Data[2];
    int c = ZSPEC_iTlvItemsDecode(pu8Data + 3, n - 3, pasValues);
    if (c < 0) return ZSPEC_ERR_PAYLOAD;
    *piCount = c;
    return 0;
}
