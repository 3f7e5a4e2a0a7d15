// The LAN protocol's two primitives, MD5 and AES-128-CBC, behind one small wrapper so the cipher
// library is named in this file pair only. A device token gives the cipher key (MD5 of the
// token) and the initialisation vector (MD5 of key and token).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>

#include <mbedtls/aes.h>

namespace lan {

using Block = std::array<uint8_t, 16>;

void md5(const uint8_t *data, size_t length, uint8_t out[16]);

struct TokenKeys {
    Block key;
    Block iv;
};
TokenKeys derive_keys(const uint8_t token[16]);

// Two ready AES-128 contexts for one key. Every packet starts its chain from the given vector.
class CbcCipher {
public:
    CbcCipher();
    ~CbcCipher();
    CbcCipher(const CbcCipher &) = delete;
    CbcCipher &operator=(const CbcCipher &) = delete;

    void setKey(const Block &key);
    // In place; 0 or the library's error code (a length that is not a multiple of 16).
    int encrypt(const Block &iv, uint8_t *data, size_t length);
    int decrypt(const Block &iv, uint8_t *data, size_t length);

private:
    mbedtls_aes_context enc_;
    mbedtls_aes_context dec_;
};

}  // namespace lan
