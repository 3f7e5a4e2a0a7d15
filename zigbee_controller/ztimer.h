// Controller timer list: millisecond timers on the event loop, which is armed for the earliest due
// timer only, so an idle controller sleeps until its next timer (or never, with none pending). Ids
// are 16-bit and never 0. All list operations are guarded by one lock (the coordinator-upgrade
// thread creates timers too, and its arming wakes the loop); callbacks run on the loop thread
// without the lock held, in list order among the timers due in one walk.
#pragma once

#include <stdint.h>

#define ZTIMER_MODE_COUNTED 0
#define ZTIMER_MODE_AUTO_RESET 1
#define ZTIMER_MODE_REMOVED 2

typedef void (*ZTIMER_tpfnCallback)(uint16_t u16TimerID, uintptr_t uUserData);

typedef struct ZTIMER_tsTimer {
    struct ZTIMER_tsTimer *psNext;
    uint8_t u8Mode;
    uint8_t u8Asleep;  // kept in the list, never due, until woken
    uint16_t u16TimerID;
    uint16_t u16Count;
    uint32_t u32Interval;
    uint64_t u64Start;
    ZTIMER_tpfnCallback pfnCallback;
    uintptr_t uUserData;
} ZTIMER_tsTimer;

// Creates the loop's event that runs ZTIMER_vTick when the earliest timer is due (needs ZEVENT_vInit
// first). 0, or -2 without a loop.
int vTimerInit(void);
// Appends a timer started now; returns its id, 0 when no memory. A counted timer with count N
// fires N times (0 fires 65536 times); u8AutoReset 1 repeats for ever.
uint16_t ZTIMER_vCreat(uint32_t u32IntervalMs, uint16_t u16Count, uint8_t u8AutoReset,
                       ZTIMER_tpfnCallback pfnCallback, uintptr_t uUserData);
void ZTIMER_vRemove(uint16_t u16TimerID);   // 0 or an unknown id does nothing
void ZTIMER_vRestart(uint16_t u16TimerID);  // restarts the interval from now
// A polling timer sleeps while its module has nothing to do and is woken when work arrives: a woken
// timer starts its interval from now; waking one that is awake changes nothing. 0 or an unknown id
// does nothing.
void ZTIMER_vSleep(uint16_t u16TimerID);
void ZTIMER_vWake(uint16_t u16TimerID);
// One pass over the list, then the loop's event is armed for the next due timer; exposed so tests
// can drive it.
void ZTIMER_vTick(void);
// The list time (ZTIMER_u64Now) the loop is armed for, ZTIMER_NOT_ARMED when no timer is pending.
#define ZTIMER_NOT_ARMED UINT64_MAX
uint64_t ZTIMER_u64NextDue(void);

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
