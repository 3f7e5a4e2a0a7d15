// Door Lock attribute handler (see zcl_doorlock.h).
#include "clusters/zcl_doorlock.h"

#include <string.h>

#include <mbedtls/aes.h>

#include "clusters/zcl_attribute_handle.h"
#include "devices/device.h"
#include "zcl/zcl.h"
#include "zlog.h"

namespace {

// Opens protected door lock values and passes the result on to the common attribute handler. The
// handler looks up the device and its key, strips a string's length byte, has ZclDoorLock_eOpen
// decrypt or unwrap the data, and repacks the output in the type the attribute table gives.
// Unprotected attributes and write responses go to the common handler unchanged, while values that
// cannot be opened are logged and dropped. The key is fetched anew for each value, so nothing is
// kept between calls.
const uint16_t s_au16Protected[] = {0xFF01, 0xFF02, 0xFF10, 0xFF11, 0xFF12, 0xFF13, 0xFF14, 0xFF15, 0xFF16,
                                    0xFF17, 0xFF30, 0xFF31, 0xFFA0, 0xFFA1, 0xFFA2, 0xFFAA, 0xFFAB, 0xFFF0,
                                    0xFFF1, 0xFFF2, 0xFFF3, 0xFFF4, 0xFFF5, 0xFFF6, 0xFFF7, 0xFFFD};

// A plain frame has 4 bytes of head followed by 13 bytes of data, so it needs at least 17 bytes.
constexpr size_t kPlainOffset = 4;
constexpr size_t kPlainLen = 13;

// The device's lock key: its attribute 0xCDA0 of cluster 0xFCC0 on endpoint 1, unless all zero.
bool lock_key(const ZDEV_tsDevListItem *psDev, uint8_t *pu8Key16)
{
    const ZCL_tsDevAttribute *a = ZDEV_psDevAttributeFind(psDev->psAttributeList, 0xFCC0, 0xCDA0, 1);
    // The stored value must be of a type from 0x41 to 0x44 and hold 17 bytes, one for the length
    // and 16 for the key.
    if (!a || a->u8DataType < 0x41 || a->u8DataType > 0x44 || !a->uValue.sArray.pu8Data ||
        a->uValue.sArray.u8Length < 17) {
        return false;
    }
    memcpy(pu8Key16, a->uValue.sArray.pu8Data + 1, 16);  // after the length byte
    for (int i = 0; i < 16; i++) {
        if (pu8Key16[i]) {
            return true;
        }
    }
    return false;
}

// Bytes a received value of this type holds (length byte included for strings), within len.
size_t received_len(uint8_t u8DataType, const uint8_t *pu8Value, size_t len)
{
    size_t n = ZCL_u8GetDataTypeLength(u8DataType, pu8Value, len);
    // The length the type claims is capped at len, so a wrong length byte cannot lead reads past
    // the buffer.
    return n > len ? len : n;
}

}  // namespace

bool ZclDoorLock_bProtected(uint16_t u16AttributeId)
{
    for (uint16_t a : s_au16Protected) {
        if (a == u16AttributeId) {
            return true;
        }
    }
    return false;
}

// With a key, the first byte is a clear head whose upper four bits count the 16-byte blocks behind
// it. For 0x20 that is 2 blocks: 32 bytes are decrypted, the first 3 are left out and 29 are
// returned. The output is zeroed before any check, so a refused value leaves it empty.
ZCL_teDoorLockResult ZclDoorLock_eOpen(const uint8_t *pu8Key16, const uint8_t *pu8Value, size_t len,
                                       uint8_t *pu8Out, size_t *pOutLen)
{
    memset(pu8Out, 0, ZCL_DOORLOCK_BUF);
    *pOutLen = 0;
    if (!pu8Value || len == 0) {
        return ZCL_DOORLOCK_SHORT_HEAD;
    }
    if (!pu8Key16) {
        // The length is tested first, which keeps the reads of bytes 1 and 2 and the copy within
        // the input.
        if (len < kPlainOffset + kPlainLen || pu8Value[1] != 'M' || pu8Value[2] != 'L') {
            return ZCL_DOORLOCK_NOT_PLAIN;
        }
        memcpy(pu8Out, pu8Value + kPlainOffset, kPlainLen);
        *pOutLen = kPlainLen;
        return ZCL_DOORLOCK_OK;
    }
    uint8_t u8First = pu8Value[0];
    // Values below 3 would make the later subtraction of 3 wrap around. Values 3 to 15 pass here
    // but have no blocks and are refused next.
    if (u8First < 3) {
        return ZCL_DOORLOCK_SHORT_HEAD;
    }
    size_t blocks = u8First >> 4;
    if (blocks == 0) {
        return ZCL_DOORLOCK_NO_BLOCKS;
    }
    // One byte is the head, so len 33 allows 2 blocks and len 32 only 1.
    if (blocks > (len - 1) / 16) {
        return ZCL_DOORLOCK_BLOCKS_BEYOND;
    }
    // A four-bit count is at most 15, so the decrypted blocks always fit.
    uint8_t au8Plain[15 * 16];
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    if (mbedtls_aes_setkey_dec(&ctx, pu8Key16, 128) != 0) {
        mbedtls_aes_free(&ctx);
        return ZCL_DOORLOCK_CIPHER;
    }
    for (size_t b = 0; b < blocks; b++) {
        // Each block is decrypted on its own; block 1 starts at input byte 17.
        if (mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_DECRYPT, pu8Value + 1 + 16 * b, au8Plain + 16 * b) != 0) {
            mbedtls_aes_free(&ctx);
            return ZCL_DOORLOCK_CIPHER;
        }
    }
    mbedtls_aes_free(&ctx);
    // Only what was received and decrypted is copied, and never more than the buffer holds.
    size_t n = (size_t)u8First - 3;
    if (n > 16 * blocks - 3) {
        n = 16 * blocks - 3;
    }
    // Reached from 9 blocks on, where 141 bytes are cut to 128.
    if (n > ZCL_DOORLOCK_BUF) {
        n = ZCL_DOORLOCK_BUF;
    }
    memcpy(pu8Out, au8Plain + 3, n);
    *pOutLen = n;
    memset(au8Plain, 0, sizeof(au8Plain));
    return ZCL_DOORLOCK_OK;
}

void ZclDoorLock_vAttribteHandle(uint8_t u8Kind, const ZCL_tsZclHeader *psHeader, uint16_t u16AttributeId,
                                 uint8_t u8DataType, uint8_t *pu8Value)
{
    if (!psHeader || !pu8Value || !ZclDoorLock_bProtected(u16AttributeId) || u8Kind == ZCL_GENERAL_WRITE_ATTR_RSP) {
        ZclCommon_vAttribteHandle(u8Kind, psHeader, u16AttributeId, u8DataType, pu8Value);
        return;
    }
    ZDEV_tsDevListItem *psDev = ZDEV_psDeviceListFindByAddr(psHeader->sAddress);
    if (!psDev) {
        return;
    }
    // The receive path hands a zero-padded value buffer; its own length comes from the type.
    size_t len = received_len(u8DataType, pu8Value, 256);
    uint8_t au8Key[16];
    bool bKey = lock_key(psDev, au8Key);
    const uint8_t *pu8Data = pu8Value;
    size_t dataLen = len;
    // ZclDoorLock_eOpen expects the head at index 0, so a string's length byte must be removed
    // first.
    if (ZCL_bIsStringType(u8DataType) && len > 0) {
        pu8Data = pu8Value + 1;  // after the length byte
        dataLen = len - 1;
    }
    uint8_t au8Buf[ZCL_DOORLOCK_BUF];
    size_t outLen = 0;
    ZCL_teDoorLockResult e = ZclDoorLock_eOpen(bKey ? au8Key : NULL, pu8Data, dataLen, au8Buf, &outLen);
    memset(au8Key, 0, sizeof(au8Key));
    if (e == ZCL_DOORLOCK_NOT_PLAIN) {
        ZLOG_INFO("Lock may encry, Agent none key");
        return;
    }
    if (e != ZCL_DOORLOCK_OK) {
        ZLOG_WARN("lock attribute 0x%04x of 0x%04x refused: %d", u16AttributeId, psDev->psDevObject->u16ShortId,
                  (int)e);
        return;
    }
    ZLOG_DEBUG("len:%d", (int)outLen);
    const ZCL_tsAttributeDataInfo *psInfo = ZCL_psAttributeDataInfoFind(psHeader->u16ClusterId, u16AttributeId);
    // The table's type takes precedence over the frame's, because the opened value need not have
    // the type it was sent in.
    uint8_t u8Type = psInfo ? psInfo->u8DataType : u8DataType;
    uint8_t au8Value[256];
    memset(au8Value, 0, sizeof(au8Value));
    if (ZCL_bIsStringType(u8Type)) {
        // outLen is at most 128, so it fits the length byte, and the string fits au8Value with
        // zeros behind it.
        au8Value[0] = (uint8_t)outLen;
        memcpy(au8Value + 1, au8Buf, outLen);
    } else {
        memcpy(au8Value, au8Buf, outLen);
    }
    ZclCommon_vAttribteHandle(u8Kind, psHeader, u16AttributeId, u8Type, au8Value);
}
