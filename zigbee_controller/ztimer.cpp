#include "ztimer.h"

#include <event2/event.h>
#include <pthread.h>
#include <stdlib.h>

#include "tool/utility.h"
#include "zevent.h"
#include "zlog.h"

static ZTIMER_tsTimer *s_psTimerHead = nullptr;
static ZTIMER_tsTimer *s_psTail = nullptr;
// One bit per id held by an entry of the list (live or removed but not yet freed).
static uint64_t s_au64IdUsed[65536 / 64];
static ZTIMER_tpfnClock s_pfnClock = nullptr;
static pthread_mutex_t s_sLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
// The loop's one event for the whole list, armed for the earliest due time (ZTIMER_NOT_ARMED: none
// pending, the loop sleeps until something else wakes it).
static struct event *s_psEvent = nullptr;
static uint64_t s_u64ArmedAt = ZTIMER_NOT_ARMED;

void ZTIMER_vSetClock(ZTIMER_tpfnClock pfnClock) { s_pfnClock = pfnClock; }

uint64_t ZTIMER_u64Now(void) { return s_pfnClock != nullptr ? s_pfnClock() : UTLT_u64GetMonotonicMs(); }

static int is_pending(const ZTIMER_tsTimer *p) { return p->u8Mode != ZTIMER_MODE_REMOVED && !p->u8Asleep; }

static uint64_t due_at(const ZTIMER_tsTimer *p) { return p->u64Start + p->u32Interval; }

// Arms the loop's event for u64Due (a list time in ms), or disarms it for ZTIMER_NOT_ARMED. Lock held.
// The delay is taken from the list's clock after libevent's cached time is refreshed, so the event
// never comes before the millisecond the list counts as due.
static void arm_at(uint64_t u64Due)
{
    s_u64ArmedAt = u64Due;
    if (s_psEvent == nullptr) return;
    if (u64Due == ZTIMER_NOT_ARMED) {
        event_del_noblock(s_psEvent);
        return;
    }
    uint64_t now = ZTIMER_u64Now();
    uint64_t ms = u64Due > now ? u64Due - now : 0;
    struct timeval tv = {(time_t)(ms / 1000), (suseconds_t)((ms % 1000) * 1000)};
    event_base_update_cache_time(event_get_base(s_psEvent));
    event_add(s_psEvent, &tv);
}

// A timer that comes due before the armed time moves the event forward; a later one waits for
// the walk that rearms. Lock held.
static void arm_for(const ZTIMER_tsTimer *p)
{
    if (is_pending(p) && due_at(p) < s_u64ArmedAt) arm_at(due_at(p));
}

static void rearm(void)
{
    uint64_t next = ZTIMER_NOT_ARMED;
    for (ZTIMER_tsTimer *p = s_psTimerHead; p != nullptr; p = p->psNext) {
        if (is_pending(p) && due_at(p) < next) next = due_at(p);
    }
    arm_at(next);
}

static void event_fired(evutil_socket_t, short, void *) { ZTIMER_vTick(); }

int vTimerInit(void)
{
    int status = -2;
    struct event_base *psBase = ZEVENT_psGetBase();
    pthread_mutex_lock(&s_sLock);
    if (s_psEvent == nullptr && psBase != nullptr) s_psEvent = event_new(psBase, -1, 0, event_fired, nullptr);
    if (s_psEvent != nullptr) {
        status = 0;
        rearm();
    }
    pthread_mutex_unlock(&s_sLock);
    ZLOG_INFO("init timer status:%d", status);
    return status;
}

uint64_t ZTIMER_u64NextDue(void)
{
    pthread_mutex_lock(&s_sLock);
    uint64_t due = s_u64ArmedAt;
    pthread_mutex_unlock(&s_sLock);
    return due;
}

// An id is in use while any entry carries it, including a removed one not yet freed: handing that id
// out again would let a later remove or restart hit the wrong entry.
static int id_in_use(uint16_t id) { return (s_au64IdUsed[id / 64] >> (id % 64)) & 1; }
static void id_mark(uint16_t id) { s_au64IdUsed[id / 64] |= (uint64_t)1 << (id % 64); }
static void id_clear(uint16_t id) { s_au64IdUsed[id / 64] &= ~((uint64_t)1 << (id % 64)); }

// Unlinks p (whose predecessor is prev, or none at the head) and frees it.
static void unlink_free(ZTIMER_tsTimer *prev, ZTIMER_tsTimer *p)
{
    if (prev == nullptr) {
        s_psTimerHead = p->psNext;
    } else {
        prev->psNext = p->psNext;
    }
    if (s_psTail == p) s_psTail = prev;
    id_clear(p->u16TimerID);
    free(p);
}

static uint16_t next_id(uint16_t last)
{
    uint16_t id = last;
    for (uint32_t tries = 0; tries < 65535; tries++) {
        id = (id == 65535) ? 1 : (uint16_t)(id + 1);
        if (!id_in_use(id)) return id;
    }
    return 0;  // every id is taken
}

uint16_t ZTIMER_vCreat(uint32_t u32IntervalMs, uint16_t u16Count, uint8_t u8AutoReset,
                       ZTIMER_tpfnCallback pfnCallback, uintptr_t uUserData)
{
    ZTIMER_tsTimer *psNew = (ZTIMER_tsTimer *)calloc(1, sizeof *psNew);
    if (psNew == nullptr) return 0;
    psNew->u8Mode = u8AutoReset ? ZTIMER_MODE_AUTO_RESET : ZTIMER_MODE_COUNTED;
    psNew->u16Count = u16Count;
    psNew->u32Interval = u32IntervalMs;
    psNew->pfnCallback = pfnCallback;
    psNew->uUserData = uUserData;

    pthread_mutex_lock(&s_sLock);
    uint16_t id = s_psTail == nullptr ? 1 : next_id(s_psTail->u16TimerID);
    if (id == 0) {
        pthread_mutex_unlock(&s_sLock);
        free(psNew);
        ZLOG_ERROR("no free timer id");
        return 0;
    }
    psNew->u16TimerID = id;
    psNew->u64Start = ZTIMER_u64Now();
    if (s_psTail == nullptr) {
        s_psTimerHead = psNew;
    } else {
        s_psTail->psNext = psNew;
    }
    s_psTail = psNew;
    id_mark(id);
    arm_for(psNew);
    uint64_t start = psNew->u64Start;
    pthread_mutex_unlock(&s_sLock);

    if (u8AutoReset) {
        ZLOG_DEBUG("auto reset timer:id: %d, Interval:%u ms runtime:%u", id, u32IntervalMs, (unsigned)start);
    }
    // Debug, not info: modules create short timers all the time, idle included.
    ZLOG_DEBUG("%s: %p, %d, %llu", __func__, (void *)psNew, id, (unsigned long long)start);
    return id;
}

void ZTIMER_vRemove(uint16_t u16TimerID)
{
    if (u16TimerID == 0) return;
    ZLOG_DEBUG("ZTIMER_vRemove : %d", u16TimerID);
    pthread_mutex_lock(&s_sLock);
    for (ZTIMER_tsTimer *p = s_psTimerHead; p != nullptr; p = p->psNext) {
        if (p->u16TimerID == u16TimerID) {
            p->u8Mode = ZTIMER_MODE_REMOVED;
            break;
        }
    }
    pthread_mutex_unlock(&s_sLock);
}

void ZTIMER_vRestart(uint16_t u16TimerID)
{
    if (u16TimerID == 0) return;
    pthread_mutex_lock(&s_sLock);
    for (ZTIMER_tsTimer *p = s_psTimerHead; p != nullptr; p = p->psNext) {
        if (p->u16TimerID == u16TimerID) {
            p->u64Start = ZTIMER_u64Now();
            break;
        }
    }
    pthread_mutex_unlock(&s_sLock);
}

void ZTIMER_vSleep(uint16_t u16TimerID)
{
    if (u16TimerID == 0) return;
    pthread_mutex_lock(&s_sLock);
    for (ZTIMER_tsTimer *p = s_psTimerHead; p != nullptr; p = p->psNext) {
        if (p->u16TimerID == u16TimerID) {
            p->u8Asleep = 1;
            break;
        }
    }
    pthread_mutex_unlock(&s_sLock);
}

void ZTIMER_vWake(uint16_t u16TimerID)
{
    if (u16TimerID == 0) return;
    pthread_mutex_lock(&s_sLock);
    for (ZTIMER_tsTimer *p = s_psTimerHead; p != nullptr; p = p->psNext) {
        if (p->u16TimerID == u16TimerID) {
            if (p->u8Asleep) {
                p->u8Asleep = 0;
                p->u64Start = ZTIMER_u64Now();
                arm_for(p);
            }
            break;
        }
    }
    pthread_mutex_unlock(&s_sLock);
}

void ZTIMER_vTick(void)
{
    pthread_mutex_lock(&s_sLock);
    ZTIMER_tsTimer *prev = nullptr;
    ZTIMER_tsTimer *p = s_psTimerHead;
    while (p != nullptr) {
        ZTIMER_tsTimer *next = p->psNext;
        if (p->u8Mode == ZTIMER_MODE_REMOVED) {
            unlink_free(prev, p);
            p = next;
            continue;
        }
        uint64_t now = ZTIMER_u64Now();
        if (p->u8Asleep || now - p->u64Start < p->u32Interval) {
            prev = p;
            p = next;
            continue;
        }
        // Only this walk frees entries, so p and prev stay valid while the callback runs unlocked.
        ZTIMER_tpfnCallback cb = p->pfnCallback;
        uint16_t id = p->u16TimerID;
        uintptr_t user = p->uUserData;
        pthread_mutex_unlock(&s_sLock);
        if (cb != nullptr) cb(id, user);
        pthread_mutex_lock(&s_sLock);
        next = p->psNext;  // entries may have been appended meanwhile
        if (p->u8Mode == ZTIMER_MODE_AUTO_RESET) {
            p->u64Start = ZTIMER_u64Now();
        } else if (p->u8Mode == ZTIMER_MODE_COUNTED) {
            uint16_t was = p->u16Count;
            p->u16Count = (uint16_t)(was - 1);
            if (was == 1) {
                unlink_free(prev, p);
                p = next;
                continue;
            }
            p->u64Start = ZTIMER_u64Now();
        }
        prev = p;
        p = next;
    }
    rearm();
    pthread_mutex_unlock(&s_sLock);
}

int ZTIMER_iCount(void)
{
    pthread_mutex_lock(&s_sLock);
    int n = 0;
    for (ZTIMER_tsTimer *p = s_psTimerHead; p != nullptr; p = p->psNext) n++;
    pthread_mutex_unlock(&s_sLock);
    return n;
}

int ZTIMER_bIsLive(uint16_t u16TimerID)
{
    pthread_mutex_lock(&s_sLock);
    int live = 0;
    for (ZTIMER_tsTimer *p = s_psTimerHead; p != nullptr; p = p->psNext) {
        if (p->u16TimerID == u16TimerID && p->u8Mode != ZTIMER_MODE_REMOVED) {
            live = 1;
            break;
        }
    }
    pthread_mutex_unlock(&s_sLock);
    return live;
}

void ZTIMER_vClearAll(void)
{
    pthread_mutex_lock(&s_sLock);
    while (s_psTimerHead != nullptr) unlink_free(nullptr, s_psTimerHead);
    arm_at(ZTIMER_NOT_ARMED);
    pthread_mutex_unlock(&s_sLock);
}
