// The controller's one libevent loop: periodic millisecond timers and persistent read events.
#pragma once

#include <stdint.h>

struct event_base;

typedef void (*ZEVENT_tpfnTimerCb)(void);
typedef void (*ZEVENT_tpfnReadCb)(int fd, short events);

void ZEVENT_vInit(void);
struct event_base *ZEVENT_psGetBase(void);
// Periodic timer for the life of the process. 0, or -2 when memory or the event cannot be had.
int ZEVENT_iTimerCreate(uint64_t u64IntervalMs, ZEVENT_tpfnTimerCb pfnCb);
// Persistent event on a descriptor (EV_READ | EV_PERSIST = 0x12). 0 or -1.
int ZEVENT_iReadEventCreate(int fd, short flags, ZEVENT_tpfnReadCb pfnCb);
// Removes the read event of a descriptor (before the descriptor is closed); safe inside that
// event's own callback. 0, or -1 when the descriptor has none.
int ZEVENT_iReadEventRemove(int fd);
// Persistent signal event: the callback runs from the loop, not from the signal handler. 0 or -1.
int ZEVENT_iSignalCreate(int signo, ZEVENT_tpfnReadCb pfnCb);
// The stop signals (SIGTERM, SIGINT): blocked from this call on and read through a descriptor, so
// one that comes before the loop runs (start-up waiting for the coordinator line) is kept, never
// lost. Call it before any thread starts. 0 or -1.
int ZEVENT_iStopSignalsBlock(void);
// Hands the stop signals to the loop: pfnCb(signo, 0) runs from it, and the loop then ends. 0 or -1.
int ZEVENT_iStopSignalsCreate(ZEVENT_tpfnReadCb pfnCb);
// Waits up to u32Ms for a stop signal without running the loop: true when one came (or had come).
bool ZEVENT_bStopWait(uint32_t u32Ms);
bool ZEVENT_bStopRequested(void);
// Runs the loop; returns only when no event is left, ZEVENT_vBreak was called, or a stop came.
void ZEVENT_vDispatch(void);
void ZEVENT_vBreak(void);
