/*
 * Wraps OpenSSL's EVP layer for P-256 key agreement and unpadded AES-256-ECB. Public keys leave
 * and enter as bare X and Y, so the leading 0x04 byte of an uncompressed point is checked and
 * stripped on export and put back before OpenSSL rebuilds a peer's key. Both AES directions share
 * one helper, and no state is kept between calls.
 */
#include "crypto/tovrak_crypto.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <string.h>

TovrakKeyPair *TovrakCrypto_psGenerate(void)
{
    return EVP_EC_gen("P-256");
}

void TovrakCrypto_vFree(TovrakKeyPair *psPair)
{
    EVP_PKEY_free(psPair);
}

int TovrakCrypto_iPublic(TovrakKeyPair *psPair, uint8_t *pu8Pub)
{
    uint8_t au8Point[1 + TOVRAK_PUB_LEN];
    size_t szLen = 0;
    if (psPair == NULL ||
        EVP_PKEY_get_octet_string_param(psPair, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, au8Point, sizeof(au8Point),
                                        &szLen) != 1 ||
        szLen != sizeof(au8Point) || au8Point[0] != 0x04)
        return -1;
    memcpy(pu8Pub, au8Point + 1, TOVRAK_PUB_LEN);
    return 0;
}

// Returns a new key object that the caller must free, or NULL. The parameter array only points at
// the two local buffers, so they must live until EVP_PKEY_fromdata has run.
static EVP_PKEY *peer_key(const uint8_t *pu8Pub)
{
    uint8_t au8Point[1 + TOVRAK_PUB_LEN];
    au8Point[0] = 0x04;
    memcpy(au8Point + 1, pu8Pub, TOVRAK_PUB_LEN);
    char acGroup[] = "P-256";
    OSSL_PARAM asParams[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, acGroup, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, au8Point, sizeof(au8Point)),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY *psPeer = NULL;
    EVP_PKEY_CTX *psCtx = EVP_PKEY_CTX_new_from_name(NULL, "EC", NULL);
    if (psCtx == NULL || EVP_PKEY_fromdata_init(psCtx) != 1 ||
        EVP_PKEY_fromdata(psCtx, &psPeer, EVP_PKEY_PUBLIC_KEY, asParams) != 1)
        psPeer = NULL;
    EVP_PKEY_CTX_free(psCtx);
    return psPeer;
}

int TovrakCrypto_iShared(TovrakKeyPair *psPair, const uint8_t *pu8PeerPub, uint8_t *pu8Secret)
{
    if (psPair == NULL) return -1;
    EVP_PKEY *psPeer = peer_key(pu8PeerPub);
    if (psPeer == NULL) return -1;
    int iRet = -1;
    // Goes in as the room in pu8Secret and comes back as the bytes written; a P-256 X coordinate
    // is 32 bytes, so another length counts as failure.
    size_t szLen = TOVRAK_KEY_LEN;
    EVP_PKEY_CTX *psCtx = EVP_PKEY_CTX_new(psPair, NULL);
    // set_peer_ex with validation refuses a point that is not on the curve.
    if (psCtx != NULL && EVP_PKEY_derive_init(psCtx) == 1 && EVP_PKEY_derive_set_peer_ex(psCtx, psPeer, 1) == 1 &&
        EVP_PKEY_derive(psCtx, pu8Secret, &szLen) == 1 && szLen == TOVRAK_KEY_LEN)
        iRet = 0;
    EVP_PKEY_CTX_free(psCtx);
    EVP_PKEY_free(psPeer);
    return iRet;
}

static int aes_ecb(int bEncrypt, const uint8_t *pu8In, uint8_t *pu8Out, size_t szLen, const uint8_t *pu8Key)
{
    // 0x7FFFFFF0 is the largest multiple of 16 that fits a 32-bit int, which keeps the cast below
    // from overflowing.
    if (szLen % TOVRAK_BLOCK != 0 || szLen > 0x7FFFFFF0u) return -1;
    if (szLen == 0) return 0;
    int iOutl = 0, iRet = -1;
    EVP_CIPHER_CTX *psCtx = EVP_CIPHER_CTX_new();
    if (psCtx != NULL && EVP_CipherInit_ex(psCtx, EVP_aes_256_ecb(), NULL, pu8Key, NULL, bEncrypt) == 1 &&
        EVP_CIPHER_CTX_set_padding(psCtx, 0) == 1 &&
        EVP_CipherUpdate(psCtx, pu8Out, &iOutl, pu8In, (int)szLen) == 1 && (size_t)iOutl == szLen)
        iRet = 0;
    EVP_CIPHER_CTX_free(psCtx);
    return iRet;
}

int TovrakCrypto_iAesEncrypt(const uint8_t *pu8In, uint8_t *pu8Out, size_t szLen, const uint8_t *pu8Key)
{
    return aes_ecb(1, pu8In, pu8Out, szLen, pu8Key);
}

int TovrakCrypto_iAesDecrypt(const uint8_t *pu8In, uint8_t *pu8Out, size_t szLen, const uint8_t *pu8Key)
{
    return aes_ecb(0, pu8In, pu8Out, szLen, pu8Key);
}
