// The lock key exchange: the gateway writes its random number RandG to the lock, the lock echoes it,
// answers with its own random number RandL, and both sides derive the lock key from the 16-character
// text RandStr, RandG and RandL. One exchange runs at a time for the whole gateway; each state is
// retried by a one-shot 500 ms timer on the controller's timer list, and the fifth firing in one
// state gives up. Runs on the event-loop thread only. The exchange values and the key never reach
// a log line.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define LOCK_ATTR_RAND_STR 0xFFFA
#define LOCK_ATTR_RAND_G 0xFFFB
#define LOCK_ATTR_RAND_L 0xFFFC
#define LOCK_ATTR_BIND_FLAG 0xFFFD

#define LOCK_RETRY_MS 500
#define LOCK_INIT_DELAY_MS 10000
#define LOCK_RETRY_LIMIT 4

typedef enum {
    LOCK_XCHG_IDLE = 0,
    LOCK_XCHG_WAIT_RAND_G = 4,
    LOCK_XCHG_WAIT_RAND_L = 5,
    LOCK_XCHG_WAIT_BIND = 6,
} ZdevLock_teExchangeState;

typedef enum {
    LOCK_XCHG_STARTED = 0,
    LOCK_XCHG_ERROR = -1,
    LOCK_XCHG_BOUND_ALREADY = 1,  // the caller reports property 0x0004 = 4; no exchange runs
    LOCK_XCHG_NOT_STARTED = 2,    // start at init without an install code
} ZdevLock_teExchangeResult;

// How a message reaches the lock: by IEEE address with the lock's own manufacturer code (the
// answers to a northbound request), or by short address with the maker's code (the retries).
typedef enum {
    LOCK_SEND_BY_IEEE = 3,
    LOCK_SEND_BY_SHORT = 2,
} ZdevLock_teSendAddr;

// What the exchange needs from the lock handler. Every call names the lock by short address.
typedef struct {
    // Write Attributes, cluster 0x0101 endpoint 1, unsigned 32-bit value; u8SendMode and
    // u16PacketId form the send context.
    int (*pfnWriteU32)(uint16_t u16ShortAddr, ZdevLock_teSendAddr eAddr, uint16_t u16Attr, uint32_t u32Value,
                       uint8_t u8SendMode, uint16_t u16PacketId);
    // Read Attributes, cluster 0x0101 endpoint 1, by short address with the maker's code.
    int (*pfnRead)(uint16_t u16ShortAddr, uint16_t u16Attr);
    // Stores the derived key in the lock's persistent attributes.
    void (*pfnKeySave)(uint16_t u16ShortAddr, const uint8_t *pu8Key);
    // The exchange gave up: report property 0x000F = 2 for the lock, when it is still known.
    void (*pfnFailed)(uint16_t u16ShortAddr);
} ZdevLock_tsExchangeOps;

void ZdevLock_vExchangeOpsSet(const ZdevLock_tsExchangeOps *psOps);

// Northbound write of the start text. pu8CurrentKey is what the key lookup yields for the lock (NULL
// for none): a key other than the default key means the lock is bound already. A text shorter than
// 16 characters is refused (-1) and a running exchange is left alone.
int ZdevLock_iExchangeStart(uint16_t u16ShortAddr, const uint8_t *pu8Text, size_t szTextLen,
                            const uint8_t *pu8CurrentKey, uint16_t u16PacketId);

// Start for a lock that has only the default key: RandStr is the first 8 bytes of the join install
// code as 16 upper-case hexadecimal digits; nothing is written until the first timer (10 s) fires.
// Without an install code (NULL or shorter than 8 bytes) no exchange starts.
int ZdevLock_iExchangeStartAtInit(uint16_t u16ShortAddr, const uint8_t *pu8InstallCode, size_t szCodeLen);

// Report of RandG by the lock.
void ZdevLock_vRandGEcho(uint16_t u16ShortAddr, uint32_t u32Value);
// Report or Read Attributes response of RandL.
void ZdevLock_vRandL(uint16_t u16ShortAddr, uint32_t u32Value);
// The bind key flag; returns the value to report north (see the lock handler).
uint8_t ZdevLock_u8BindFlag(uint16_t u16ShortAddr, uint8_t u8Value, int bIsReport);

// The retry timer's callback.
void ZdevLock_vTask(uint16_t u16TimerId, uintptr_t uArg);

// For tests and diagnostics: the state (LOCK_XCHG_IDLE without an exchange), the retry count, and
// dropping the exchange with its timer.
int ZdevLock_iExchangeState(void);
int ZdevLock_iExchangeRetries(void);
void ZdevLock_vExchangeReset(void);
