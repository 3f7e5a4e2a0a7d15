/*
 * Drives one key exchange through a single static record that the incoming reports and the retry
 * timer share. A start fills the record and arms the timer; the RandG echo and then RandL each
 * move the state on and restart the retry count, and RandL also yields the key. The bind flag or
 * too many timer firings end the exchange and wipe the record. Messages and key storage go through
 * the installed callbacks, so these must be set before a start for anything to reach the lock.
 * Nothing here locks, so all calls must come from one thread.
 */
#include "crypto/lock_exchange.h"

#include <openssl/crypto.h>
#include <stdio.h>
#include <string.h>

#include "crypto/lock_key.h"
#include "zlog.h"
#include "ztimer.h"

typedef struct {
    int bLive;
    uint8_t u8State;
    uint8_t u8Retry;
    uint16_t u16TimerId;
    uint16_t u16ShortAddr;
    uint32_t u32RandG;
    uint32_t u32RandL;
    // Exactly 16 characters with no terminator, so it must not be handled as a C string.
    uint8_t au8RandStr[LOCK_RAND_STR_LEN];
} ZdevLock_tsKeyBinding;

static ZdevLock_tsKeyBinding s_sBinding;
static ZdevLock_tsExchangeOps s_sOps;

// The table is copied, so the caller's may go away. NULL clears it; writes then return -1 and the
// other callbacks are skipped.
void ZdevLock_vExchangeOpsSet(const ZdevLock_tsExchangeOps *psOps)
{
    if (psOps == NULL)
        memset(&s_sOps, 0, sizeof(s_sOps));
    else
        s_sOps = *psOps;
}

static void binding_free(void)
{
    // The timer id lives in the record, so the timer is removed before the wipe loses it.
    ZTIMER_vRemove(s_sBinding.u16TimerId);
    OPENSSL_cleanse(&s_sBinding, sizeof(s_sBinding));
    memset(&s_sBinding, 0, sizeof(s_sBinding));
}

static void timer_start(uint32_t u32Ms)
{
    // Removing the old timer first keeps at most one timer pending for the exchange.
    ZTIMER_vRemove(s_sBinding.u16TimerId);
    s_sBinding.u16TimerId = ZTIMER_vCreat(u32Ms, 1, 0, ZdevLock_vTask, 0);
}

static int write_u32(uint16_t u16Short, ZdevLock_teSendAddr eAddr, uint16_t u16Attr, uint32_t u32Value,
                     uint8_t u8Mode, uint16_t u16PacketId)
{
    return s_sOps.pfnWriteU32 ? s_sOps.pfnWriteU32(u16Short, eAddr, u16Attr, u32Value, u8Mode, u16PacketId) : -1;
}

// Replaces any running exchange by a new one in state 4 with a fresh RandG.
static int binding_new(uint16_t u16ShortAddr, const uint8_t *pu8RandStr, uint32_t u32FirstMs)
{
    uint32_t u32RandG;
    // Drawn before the old record is freed, so a failing random source leaves a running exchange
    // as it was.
    if (ZdevLock_iRandomG(&u32RandG) != 0) return -1;
    binding_free();
    s_sBinding.bLive = 1;
    memcpy(s_sBinding.au8RandStr, pu8RandStr, LOCK_RAND_STR_LEN);
    s_sBinding.u32RandG = u32RandG;
    s_sBinding.u8State = LOCK_XCHG_WAIT_RAND_G;
    s_sBinding.u16ShortAddr = u16ShortAddr;
    timer_start(u32FirstMs);
    if (s_sBinding.u16TimerId == 0) {
        ZLOG_ERROR("lock 0x%04x: no retry timer, key exchange dropped", u16ShortAddr);
        binding_free();
        return -1;
    }
    return 0;
}

int ZdevLock_iExchangeStart(uint16_t u16ShortAddr, const uint8_t *pu8Text, size_t szTextLen,
                            const uint8_t *pu8CurrentKey, uint16_t u16PacketId)
{
    const uint8_t *pu8Default = ZdevLock_pu8DefaultKey();
    // A missing key, a zero key or the default key does not count as bound. If there is no default
    // key to compare with, every other key does.
    if (pu8CurrentKey != NULL && !ZdevLock_bKeyIsZero(pu8CurrentKey) &&
        (pu8Default == NULL || memcmp(pu8CurrentKey, pu8Default, LOCK_KEY_LEN) != 0)) {
        ZLOG_INFO("lock 0x%04x is bound already", u16ShortAddr);
        return LOCK_XCHG_BOUND_ALREADY;
    }
    if (pu8Text == NULL || szTextLen < LOCK_RAND_STR_LEN) {
        ZLOG_ERROR("lock 0x%04x: key exchange text of %zu bytes refused, 16 needed", u16ShortAddr, szTextLen);
        return LOCK_XCHG_ERROR;
    }
    if (binding_new(u16ShortAddr, pu8Text, LOCK_RETRY_MS) != 0) return LOCK_XCHG_ERROR;
    ZLOG_INFO("lock 0x%04x: key exchange started", u16ShortAddr);
    // The result is ignored because the timer is already armed: a lost write is repeated after
    // 0.5, 1, 1.5 and 2 s, and the exchange gives up at 2.5 s.
    write_u32(u16ShortAddr, LOCK_SEND_BY_IEEE, LOCK_ATTR_RAND_G, s_sBinding.u32RandG, 0, u16PacketId);
    return LOCK_XCHG_STARTED;
}

int ZdevLock_iExchangeStartAtInit(uint16_t u16ShortAddr, const uint8_t *pu8InstallCode, size_t szCodeLen)
{
    if (pu8InstallCode == NULL || szCodeLen < 8) return LOCK_XCHG_NOT_STARTED;
    char acText[LOCK_RAND_STR_LEN + 1];
    // Each pass writes two digits and a terminator that the next pass overwrites. Byte 1 fills
    // positions 2 and 3, and the last terminator lands at 16, the extra byte of acText.
    for (int i = 0; i < 8; i++) snprintf(acText + 2 * i, 3, "%02X", pu8InstallCode[i]);
    int iRet = binding_new(u16ShortAddr, (const uint8_t *)acText, LOCK_INIT_DELAY_MS);
    OPENSSL_cleanse(acText, sizeof(acText));
    if (iRet != 0) return LOCK_XCHG_ERROR;
    ZLOG_INFO("lock 0x%04x: key exchange scheduled", u16ShortAddr);
    return LOCK_XCHG_STARTED;
}

static int binding_for(uint16_t u16ShortAddr)
{
    return s_sBinding.bLive && s_sBinding.u16ShortAddr == u16ShortAddr;
}

void ZdevLock_vRandGEcho(uint16_t u16ShortAddr, uint32_t u32Value)
{
    // An echo counts only if it comes from the lock in the record and matches the current RandG,
    // so a late echo from a replaced exchange is dropped.
    if (!binding_for(u16ShortAddr) || u32Value != s_sBinding.u32RandG) return;
    if (s_sBinding.u8State == LOCK_XCHG_WAIT_RAND_G) {
        s_sBinding.u8State = LOCK_XCHG_WAIT_RAND_L;
        s_sBinding.u8Retry = 0;
        timer_start(LOCK_RETRY_MS);
    }
    // Also runs for a repeated echo, which sends the write again but changes neither the state nor
    // the retry count.
    write_u32(u16ShortAddr, LOCK_SEND_BY_IEEE, LOCK_ATTR_RAND_L, s_sBinding.u32RandL, 1, 0);
}

void ZdevLock_vRandL(uint16_t u16ShortAddr, uint32_t u32Value)
{
    // Only the first RandL is taken; the state then moves on, so a duplicate cannot derive and
    // store another key.
    if (!binding_for(u16ShortAddr) || s_sBinding.u8State != LOCK_XCHG_WAIT_RAND_L) return;
    s_sBinding.u8State = LOCK_XCHG_WAIT_BIND;
    s_sBinding.u8Retry = 0;
    timer_start(LOCK_RETRY_MS);
    s_sBinding.u32RandL = u32Value;
    uint8_t au8Key[LOCK_KEY_LEN];
    // If derivation fails, no key is saved but the state stays at waiting for the bind flag, so
    // the exchange ends by that flag or by running out of retries.
    if (ZdevLock_iKeyDerive(s_sBinding.au8RandStr, s_sBinding.u32RandG, s_sBinding.u32RandL, au8Key) == 0) {
        if (s_sOps.pfnKeySave) s_sOps.pfnKeySave(u16ShortAddr, au8Key);
        ZLOG_INFO("lock 0x%04x: key stored", u16ShortAddr);
    }
    OPENSSL_cleanse(au8Key, sizeof(au8Key));
}

uint8_t ZdevLock_u8BindFlag(uint16_t u16ShortAddr, uint8_t u8Value, int bIsReport)
{
    if (!binding_for(u16ShortAddr)) return u8Value;
    // A 0 that was read back means not decided yet, and polling goes on. A 0 the lock reports
    // itself ends the exchange and returns 2, as does any value other than 1.
    if (!bIsReport && u8Value == 0) return 0;
    // The timer is dropped with the record: a stale firing finds nothing anyway.
    binding_free();
    ZLOG_INFO("lock 0x%04x: key exchange ended, %s", u16ShortAddr, u8Value == 1 ? "bound" : "refused");
    return u8Value == 1 ? 1 : 2;
}

static void exchange_fail(void)
{
    // Copied out before the wipe. The callback runs last, on a cleared record, so an exchange it
    // starts is not erased here.
    uint16_t u16Short = s_sBinding.u16ShortAddr;
    uint8_t u8State = s_sBinding.u8State;
    binding_free();
    ZLOG_WARN("lock 0x%04x: key exchange gave up in state %u", u16Short, u8State);
    if (s_sOps.pfnFailed) s_sOps.pfnFailed(u16Short);
}

void ZdevLock_vTask(uint16_t u16TimerId, uintptr_t uArg)
{
    (void)uArg;
    if (!s_sBinding.bLive) return;
    if (u16TimerId != s_sBinding.u16TimerId) return;  // a timer of an exchange that was replaced
    s_sBinding.u16TimerId = 0;  // one-shot: the list drops it after this firing
    // The count is raised before the test, so firings 1 to 4 in a state send something and the
    // fifth gives up. After a start at init that means writes at 10, 10.5, 11 and 11.5 s and the
    // end at 12 s.
    if (++s_sBinding.u8Retry > LOCK_RETRY_LIMIT) {
        exchange_fail();
        return;
    }
    uint16_t u16Short = s_sBinding.u16ShortAddr;
    switch (s_sBinding.u8State) {
    case LOCK_XCHG_WAIT_RAND_G:
        write_u32(u16Short, LOCK_SEND_BY_SHORT, LOCK_ATTR_RAND_G, s_sBinding.u32RandG, 1, 0);
        break;
    case LOCK_XCHG_WAIT_RAND_L:
        if (s_sOps.pfnRead) s_sOps.pfnRead(u16Short, LOCK_ATTR_RAND_L);
        break;
    case LOCK_XCHG_WAIT_BIND:
        if (s_sOps.pfnRead) s_sOps.pfnRead(u16Short, LOCK_ATTR_BIND_FLAG);
        break;
    default:
        exchange_fail();
        return;
    }
    timer_start(LOCK_RETRY_MS);
}

int ZdevLock_iExchangeState(void)
{
    return s_sBinding.bLive ? s_sBinding.u8State : (int)LOCK_XCHG_IDLE;
}

int ZdevLock_iExchangeRetries(void)
{
    return s_sBinding.bLive ? s_sBinding.u8Retry : 0;
}

void ZdevLock_vExchangeReset(void)
{
    binding_free();
}
