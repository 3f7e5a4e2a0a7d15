/*
 * Deciphers one 16-byte token block from its hexadecimal text, using keys derived from the gateway
 * token.
 */
#include "lan/device_token.h"

#include <string.h>

#include <boost/format.hpp>

#include "kv_database.h"
#include "lan/crypto.h"
#include "logger.h"

namespace lan {

bool decrypt_device_token(const uint8_t gateway_token[16], const std::string &text, uint8_t out[16], Logger &logger)
{
    // 32 characters make exactly the 16 bytes that block holds.
    if (text.size() != 32) return false;
    TokenKeys keys = derive_keys(gateway_token);
    // Deciphering runs in this local block, so a cipher error leaves out unchanged.
    uint8_t block[16];
    util::util_hex_decode(text.data(), 32, block);
    CbcCipher cipher;
    cipher.setKey(keys.key);
    int rc = cipher.decrypt(keys.iv, block, sizeof block);
    if (rc != 0) {
        logger.warn(boost::format("aes_dec failed[%1%]") % rc);
        return false;
    }
    memcpy(out, block, 16);
    return true;
}

}  // namespace lan
