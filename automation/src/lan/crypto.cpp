/*
 * Derives a key and vector from a token with two MD5 runs, and runs AES-128-CBC in place. setKey()
 * must come before encrypt() or decrypt(), as the constructor only initialises the two contexts.
 */
#include "lan/crypto.h"

#include <string.h>

#include <mbedtls/md5.h>

namespace lan {

void md5(const uint8_t *data, size_t length, uint8_t out[16])
{
    mbedtls_md5_ret(data, length, out);
}

TokenKeys derive_keys(const uint8_t token[16])
{
    TokenKeys k;
    md5(token, 16, k.key.data());
    uint8_t both[32];
    memcpy(both, k.key.data(), 16);
    memcpy(both + 16, token, 16);
    md5(both, sizeof both, k.iv.data());
    return k;
}

CbcCipher::CbcCipher()
{
    mbedtls_aes_init(&enc_);
    mbedtls_aes_init(&dec_);
}

CbcCipher::~CbcCipher()
{
    mbedtls_aes_free(&enc_);
    mbedtls_aes_free(&dec_);
}

void CbcCipher::setKey(const Block &key)
{
    mbedtls_aes_setkey_enc(&enc_, key.data(), 128);
    mbedtls_aes_setkey_dec(&dec_, key.data(), 128);
}

int CbcCipher::encrypt(const Block &iv, uint8_t *data, size_t length)
{
    // The library advances the vector it is given, so it works on a copy and the caller's iv stays
    // reusable.
    Block chain = iv;
    return mbedtls_aes_crypt_cbc(&enc_, MBEDTLS_AES_ENCRYPT, length, chain.data(), data, data);
}

int CbcCipher::decrypt(const Block &iv, uint8_t *data, size_t length)
{
    Block chain = iv;
    return mbedtls_aes_crypt_cbc(&dec_, MBEDTLS_AES_DECRYPT, length, chain.data(), data, data);
}

}  // namespace lan
