// Device tokens that the cloud hands over enciphered: 32 hexadecimal characters, one AES-128-CBC
// block under a key and vector derived from the gateway's own token as a device token's are.
#pragma once

#include <stdint.h>

#include <string>

class Logger;

namespace lan {

// True and the 16 token bytes in out when text deciphers; out is untouched otherwise.
bool decrypt_device_token(const uint8_t gateway_token[16], const std::string &text, uint8_t out[16], Logger &logger);

}  // namespace lan
