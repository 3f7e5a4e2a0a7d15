// Cryptography of the encrypted device channel: NIST P-256 key pairs and Diffie-Hellman (public
// keys are 64 bytes X then Y, big-endian, without a format byte) and AES-256-ECB over whole blocks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define TOVRAK_PUB_LEN 64
#define TOVRAK_KEY_LEN 32
#define TOVRAK_BLOCK 16

typedef struct evp_pkey_st TovrakKeyPair;  // OpenSSL EVP_PKEY

// A new key pair from the system's random source; NULL on failure. Free with TovrakCrypto_vFree.
TovrakKeyPair *TovrakCrypto_psGenerate(void);
void TovrakCrypto_vFree(TovrakKeyPair *psPair);
// The 64-byte public key of the pair; 0 or -1.
int TovrakCrypto_iPublic(TovrakKeyPair *psPair, uint8_t *pu8Pub);
// The shared secret: X coordinate of the peer's public key times the own private key. A peer key
// that is not a point of the curve is refused (-1).
int TovrakCrypto_iShared(TovrakKeyPair *psPair, const uint8_t *pu8PeerPub, uint8_t *pu8Secret);

// AES-256-ECB over szLen bytes; -1 (output untouched) when szLen is not a multiple of 16.
int TovrakCrypto_iAesEncrypt(const uint8_t *pu8In, uint8_t *pu8Out, size_t szLen, const uint8_t *pu8Key);
int TovrakCrypto_iAesDecrypt(const uint8_t *pu8In, uint8_t *pu8Out, size_t szLen, const uint8_t *pu8Key);
