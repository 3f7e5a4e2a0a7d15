// The encrypted device channel: per-device key records, the public-key offers and key writes of
// the negotiation (the northbound side confirms both public keys), encrypted messages in attribute
// 0xFFF3 with a 16-bit sequence and a replay count, and the key file "tovrak.info" that lists the
// devices taking part so they renegotiate after a restart. Keys stay in memory and out of logs and
// files. Runs on the event-loop thread only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "crypto/tovrak_crypto.h"

struct cJSON;

#define TOVRAK_KEY_FILE "tovrak.info"
#define TOVRAK_CMD_RESTART 0x2B
#define TOVRAK_CMD_PUBKEY 0x3E
#define TOVRAK_CMD_ENCRYPTED 0x93
// The fixed first plaintext byte; a decryption counts only when it yields this byte.
#define TOVRAK_CHECK_BYTE 0xA5
#define TOVRAK_OFFER_HOLD_MS 15000
#define TOVRAK_REPEAT_LIMIT 6
#define TOVRAK_CIPHER_MAX 128  // longest ciphertext taken from a device
#define TOVRAK_BODY_MAX 107    // longest body sent encrypted (112 bytes of ciphertext)
#define TOVRAK_RELOAD_CHECK_MS 3000
#define TOVRAK_LINK_WAIT_MS 2000
#define TOVRAK_LINK_UP_CHECK_MS 1000

typedef enum {
    TOVRAK_STATE_NO_KEY = 0,
    TOVRAK_STATE_NEGOTIATING = 1,
    TOVRAK_STATE_KEYED = 2,
} ZTovrakDev_teState;

typedef struct {
    uint8_t u8State;
    uint8_t bRestored;  // listed in the key file at start-up and not negotiated since
    uint8_t u8RepeatCount;
    uint16_t u16SendSeq;
    uint16_t u16RecvSeq;
    uint16_t u16ShortId;
    uint8_t au8Key[TOVRAK_KEY_LEN];  // the channel key; meaningful only in state 2
    TovrakKeyPair *psPair;           // the gateway's key pair while negotiating
    uint64_t u64NegotiationMs;
    uint64_t u64Ieee;
} ZTovrakDev_tsKeyRecord;

typedef struct {
    // Sends the restart-negotiation request [0x01, 0x2B] to the device.
    void (*pfnRestart)(uint16_t u16ShortId);
    // Reports the negotiation text {"encry": ..., "devcry": ...} north for the device.
    int (*pfnReportKeys)(uint16_t u16ShortId, const char *pcJson);
    // Hands a decrypted private-data value [M, control byte, body] to the device handler.
    int (*pfnDeliver)(uint16_t u16ShortId, const uint8_t *pu8Value, size_t szLen);
    // Whether the cloud link is up (renegotiation waits for it).
    int (*pfnCloudLink)(void);
    // A key record was added (the handler's housekeeping sweeps the records).
    void (*pfnRecordAdded)(void);
} ZTovrakDev_tsOps;

void ZTovrakDev_vOpsSet(const ZTovrakDev_tsOps *psOps);

// Start-up: restores the devices of the key file as records without a key (state 0, restored) and
// starts the 3 s renegotiation check. Returns the number of records restored, -1 for a bad file.
int ZTovrakDev_iInfoReload(void);
void ZTovrakDev_vInfoRemove(uint16_t u16ShortId);
ZTovrakDev_tsKeyRecord *ZTovrakDev_psInfoQuery(uint16_t u16ShortId);
// The short addresses of every key record, oldest first, at most szCap; returns how many.
size_t ZTovrakDev_uRecordShorts(uint16_t *pu16Out, size_t szCap);
size_t ZTovrakDev_uRecordCount(void);
void ZTovrakDev_vRebootKeyCallback(uint16_t u16TimerId, uintptr_t uArg);
int ZdevTovrak_iTimerStart(uint32_t u32CloudLink);
// Drops every record and timer (tests, shutdown).
void ZTovrakDev_vReset(void);

// A channel value (0xFFF3 octet string contents) from a device: 0 or -1.
int ZdevTovrak_iEncryptReportValue(uint16_t u16ShortId, uint64_t u64Ieee, const uint8_t *pu8Value, size_t szLen);

// The northbound key write {"devcry": hex, "encry": hex}. On success writes into pu8Out the value
// [65, 0x3E, gateway public key] to send to the device and returns its length (66); -1 when
// nothing is to be sent.
int ZdevTovrak_iWritekey(uint16_t u16ShortId, const struct cJSON *psObj, uint8_t *pu8Out, size_t szOutCap);

// Builds the encrypted value [k + 1, 0x93, ciphertext] of a body of szBody bytes for a device
// whose key is established. Returns the value length; -1 when the device has no established key
// (the caller queues and waits for the negotiation), the body is over TOVRAK_BODY_MAX or the
// output is short. *pbRestartAfter is set when the sequence ran out: the caller sends the restart
// request after this value.
int ZdevTovrak_iEncryptSend(uint16_t u16ShortId, const uint8_t *pu8Body, size_t szBody, uint8_t *pu8Out,
                            size_t szOutCap, int *pbRestartAfter);
