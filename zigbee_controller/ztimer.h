// Controller timer list: millisecond timers driven by a 10 ms tick on the event loop. Ids are
// 16-bit and never 0. All list operations are guarded by one lock (the coordinator-upgrade thread
// creates timers too); callbacks run on the loop thread without the lock held.
#pragma once

#include <stdint.h>

#define ZTIMER_MODE_COUNTED 0
#define ZTIMER_MODE_AUTO_RESET 1
#define ZTIMER_MODE_REMOVED 2

typedef void (*ZTIMER_tpfnCallback)(uint16_t u16TimerID, uintptr_t uUserData);

typedef struct ZTIMER_tsTimer {
    struct ZTIMER_tsTimer *psNext;
    uint8_t u8Mode;
    uint16_t u16TimerID;
    uint16_t u16Count;
    uint32_t u32Interval;
    uint64_t u64Start;
    ZTIMER_tpfnCallback pfnCallback;
    uintptr_t uUserData;
} ZTIMER_tsTimer;

// Creates the 10 ms periodic event that runs ZTIMER_vTick (needs ZEVENT_vInit first).
int vTimerInit(void);
// Appends a timer started now; returns its id, 0 when no memory. A counted timer with count N
// fires N times (0 fires 65536 times); u8AutoReset 1 repeats for ever.
uint16_t ZTIMER_vCreat(uint32_t u32IntervalMs, uint16_t u16Count, uint8_t u8AutoReset,
                       ZTIMER_tpfnCallback pfnCallback, uintptr_t uUserData);
void ZTIMER_vRemove(uint16_t u16TimerID);   // 0 or an unknown id does nothing
void ZTIMER_vRestart(uint16_t u16TimerID);  // restarts the interval from now
// One pass over the list (the 10 ms tick); exposed so tests can drive it.
void ZTIMER_vTick(void);

// The one clock the timers read (monotonic milliseconds). Tests install their own; NULL restores
// the monotonic clock.
typedef uint64_t (*ZTIMER_tpfnClock)(void);
void ZTIMER_vSetClock(ZTIMER_tpfnClock pfnClock);
uint64_t ZTIMER_u64Now(void);

// For tests and diagnostics: number of entries in the list (removed ones included until freed),
// whether an id is live, and freeing every entry.
int ZTIMER_iCount(void);
int ZTIMER_bIsLive(uint16_t u16TimerID);
void ZTIMER_vClearAll(void);
