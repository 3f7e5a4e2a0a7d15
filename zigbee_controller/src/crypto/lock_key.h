// Lock key material and lock frames: the key derived from the exchange values, the random number
// the gateway contributes, the deployment's default lock key, and the frames written to a lock's
// private attributes (AES-128 blocks under the lock key, or one plain block while no key is known).
// Nothing here logs a key, a random number or frame contents.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define LOCK_KEY_LEN 16
#define LOCK_RAND_STR_LEN 16
#define LOCK_BLOCK_LEN 16
// A frame travels as one ZCL character string, whose length byte holds at most 254 (255 marks an
// invalid string): 15 blocks.
#define LOCK_FRAME_MAX_BLOCKS 15
#define LOCK_FRAME_MAX (LOCK_FRAME_MAX_BLOCKS * LOCK_BLOCK_LEN)

typedef enum {
    LOCK_CRYPTO_OK = 0,
    LOCK_CRYPTO_ERROR = -1,
} ZdevLock_teCryptoResult;

// Number of value bytes a frame carries for a ZCL type: 0x20 1, 0x21 2, 0x22/0x23 4, 0x27 8,
// 0x42 the count byte plus that many bytes. 0 for a type without a frame and for a character
// string whose count byte is 255; -1 when the value received is shorter than its type needs.
int ZdevLock_iDataLength(const uint8_t *pu8Value, size_t szValueLen, uint8_t u8Type);

// Builds the plaintext blocks (0x4D 0x4C type, data, pad bytes valued by their count) and encrypts
// each block with AES-128 under the key into pu8Out. Returns the output length (a multiple of 16),
// 0 when the type has no frame, -1 when the value is short, the frame would exceed LOCK_FRAME_MAX
// or szOutCap, or the cipher fails.
int ZdevLock_iDataEncrypt(const uint8_t *pu8Value, size_t szValueLen, const uint8_t *pu8Key,
                          uint8_t *pu8Out, size_t szOutCap, uint8_t u8Type);

// The frame sent while no key is known: one block 0x4D 0x4C type and up to 13 data bytes, the rest
// zero. Returns 16, 0 for a type without a frame, -1 for a short value or a buffer under 16 bytes.
int ZdevLock_iPlainFrame(const uint8_t *pu8Value, size_t szValueLen, uint8_t *pu8Out, size_t szOutCap,
                         uint8_t u8Type);

// Lock key = the first 16 bytes of SHA-1 over RandStr (16 bytes), RandG and RandL (each 4 bytes,
// least significant first). Returns 0 or -1.
int ZdevLock_iKeyDerive(const uint8_t *pu8RandStr, uint32_t u32RandG, uint32_t u32RandL, uint8_t *pu8Key);

// The gateway's random number: four bytes from the system generator, each in 0..254 as the locks
// expect. Returns 0 or -1 when the generator fails.
int ZdevLock_iRandomG(uint32_t *pu32Rand);

int ZdevLock_bKeyIsZero(const uint8_t *pu8Key);

// The default key used by locks that have no key of their own. It is a deployment setting: a file
// holding 32 hexadecimal digits (surrounding white space allowed), owned by the controller and
// readable by it alone (no group or other permission bits). Returns 0, or -1 with the previous key
// dropped when the file is missing, open to others or malformed. An all-zero key counts as none.
int ZdevLock_iDefaultKeyLoad(const char *pcPath);
void ZdevLock_vDefaultKeySet(const uint8_t *pu8Key);  // NULL clears (tests)
const uint8_t *ZdevLock_pu8DefaultKey(void);         // NULL while no default key is set

// Picks the key for a frame: the stored key when present and not all zero; otherwise, for a lock
// model that falls back to the default key, the default key when one is set; otherwise none.
// Returns 0 with *ppu8Key set, or -1.
int ZdevLock_iKeySelect(const uint8_t *pu8Stored, int bUsesDefault, const uint8_t **ppu8Key);
