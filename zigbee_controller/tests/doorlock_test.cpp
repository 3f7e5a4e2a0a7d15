// Opening the lock's protected attribute values: the block count and head byte are checked
// against what was received, only decrypted bytes are copied, and a keyless lock must send the
// plain "ML" form.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include <mbedtls/aes.h>

#include "clusters/zcl_doorlock.h"

namespace doorlock_test {

namespace {

const uint8_t kKey[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                          0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};

// head byte, then the plain blocks encrypted with the key (the lock's side)
std::vector<uint8_t> sealed(uint8_t head, const std::vector<uint8_t> &plain)
{
    std::vector<uint8_t> out{head};
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    mbedtls_aes_setkey_enc(&ctx, kKey, 128);
    for (size_t b = 0; b + 16 <= plain.size(); b += 16) {
        uint8_t c[16];
        mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_ENCRYPT, plain.data() + b, c);
        out.insert(out.end(), c, c + 16);
    }
    mbedtls_aes_free(&ctx);
    return out;
}

TEST(DoorLock, EncryptedValues)
{
    std::vector<uint8_t> plain(32);
    for (size_t i = 0; i < plain.size(); i++) plain[i] = (uint8_t)(0xA0 + i);
    struct Case {
        const char *name;
        std::vector<uint8_t> value;
        ZCL_teDoorLockResult result;
        size_t copied;
    };
    std::vector<uint8_t> two = sealed(0x23, plain);  // 2 blocks, head 0x23: 32 bytes
    std::vector<uint8_t> cut(two.begin(), two.end() - 1);
    const Case cases[] = {
        {"two blocks", two, ZCL_DOORLOCK_OK, 29},  // 0x23 - 3 = 32 is more than 2 x 16 - 3
        {"one block", sealed(0x15, plain), ZCL_DOORLOCK_OK, 13},  // 0x15 - 3 is more than one block gives
        {"blocks beyond the bytes received", cut, ZCL_DOORLOCK_BLOCKS_BEYOND, 0},
        {"head below 3", {0x02, 1, 2, 3}, ZCL_DOORLOCK_SHORT_HEAD, 0},
        {"no blocks", {0x0A, 1, 2, 3}, ZCL_DOORLOCK_NO_BLOCKS, 0},
        {"fifteen blocks claimed, one sent", sealed(0xF3, plain), ZCL_DOORLOCK_BLOCKS_BEYOND, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t out[ZCL_DOORLOCK_BUF];
        size_t n = 99;
        EXPECT_EQ(ZclDoorLock_eOpen(kKey, c.value.data(), c.value.size(), out, &n), c.result);
        EXPECT_EQ(n, c.copied);
        if (c.result == ZCL_DOORLOCK_OK) {
            EXPECT_EQ(memcmp(out, plain.data() + 3, n), 0);
        }
    }
}

TEST(DoorLock, KeylessLockSendsThePlainForm)
{
    std::vector<uint8_t> v = {0x11, 'M', 'L', 0x00};
    for (int i = 0; i < 13; i++) v.push_back((uint8_t)(0x30 + i));
    uint8_t out[ZCL_DOORLOCK_BUF];
    size_t n = 0;
    EXPECT_EQ(ZclDoorLock_eOpen(nullptr, v.data(), v.size(), out, &n), ZCL_DOORLOCK_OK);
    EXPECT_EQ(n, 13u);
    EXPECT_EQ(out[0], 0x30);
    EXPECT_EQ(out[12], 0x3C);
    v.pop_back();  // one byte short
    EXPECT_EQ(ZclDoorLock_eOpen(nullptr, v.data(), v.size(), out, &n), ZCL_DOORLOCK_NOT_PLAIN);
    v = {0x11, 'X', 'L', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    EXPECT_EQ(ZclDoorLock_eOpen(nullptr, v.data(), v.size(), out, &n), ZCL_DOORLOCK_NOT_PLAIN);
    EXPECT_TRUE(ZclDoorLock_bProtected(0xFF01));
    EXPECT_FALSE(ZclDoorLock_bProtected(0x0055));
}

}  // namespace

}  // namespace doorlock_test
