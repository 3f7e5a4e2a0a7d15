// Replacement of the NXP coordinator's own firmware from a file. The upgrade runs on a thread of
// its own: it takes the serial line from the control-bridge link, puts the chip into its ROM
// bootloader through the reset and ISP lines and programs it with the JN516x serial bootloader
// protocol (JN5169) or the JN518x ISP protocol (JN5189). Progress and the result go north as the
// coordinator's upgrade reports.
//
// Threads: the event-loop thread starts the upgrade, reads the line (the link hands every received
// block to NxpCoorUg_vRecvData while the upgrade owns the line) and runs the timers; the upgrade
// thread writes requests, waits for their responses, reads the file and ends the upgrade. The
// link-mode flag is atomic and is set before the thread starts and cleared by the thread before it
// frees the context; the context itself is only touched under its mutex. Reports, the info texts
// and the finish timer reach the event loop through the timer list, which is lock-guarded.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Result codes reported as the coordinator's upgrade status.
typedef enum {
    NXPUG_RESULT_OK = 0,
    NXPUG_RESULT_FILE = 8,          // firmware file missing, empty or unreadable
    NXPUG_RESULT_CONNECT = 17,      // bootloader connection, chip identification or MAC read failed
    NXPUG_RESULT_INVALID_FILE = 18, // not a valid image (JN5189)
    NXPUG_RESULT_PROGRAM = 20,      // programming failed
    NXPUG_RESULT_ERASE = 21,        // erase or blank check failed (JN5189)
    NXPUG_RESULT_BAUD = 22,         // serial speed could not be set (JN5169)
} NxpCoorUg_teResult;

// States of one request/response exchange.
typedef enum {
    NXPUG_STATE_IDLE = 1,
    NXPUG_STATE_WAITING = 2,
    NXPUG_STATE_COMPLETE = 3,
    NXPUG_STATE_OVERFLOW = 4,
    NXPUG_STATE_TIMEOUT = 5,
} NxpCoorUg_teState;

// How a response's end is recognised.
typedef enum {
    NXPUG_FRAMING_JN516X = 1,  // first byte L counts the bytes that follow
    NXPUG_FRAMING_JN518X = 2,  // 16-bit total length at offsets 1-2 (its low byte is compared)
} NxpCoorUg_teFraming;

#define NXPUG_RESPONSE_MAX 256
#define NXPUG_LINK_MODE_UPGRADE 16
#define NXPUG_LINK_MODE_NORMAL 2
#define NXPUG_FINISH_DELAY_MS 2000

// Installs the line-ownership hooks into the NXP link (start-up, once).
void NxpCoorUg_vInit(void);

// Starts an upgrade from the file: 0 when the task thread runs, -1 when an upgrade already runs,
// the file is empty or missing (status 8 is reported), the chip type is unknown or no thread
// could be started.
int NxpCoorUg_iStart(const char *pcText, const char *pcPath);
int NxpCoorUg_iIsRunning(void);
int ZNXP_iLinkMode(void);  // NXPUG_LINK_MODE_UPGRADE while an upgrade owns the line

// Response collector: the link calls it with every block received while the upgrade owns the line.
void NxpCoorUg_vRecvData(const uint8_t *pu8Data, int iLen);

// ---- for the bootloader protocols (upgrade thread) ----
typedef enum {
    NXPUG_XCHG_OK = 0,
    NXPUG_XCHG_NOT_RUNNING = -1,  // no upgrade, or the request could not be written
    NXPUG_XCHG_TIMEOUT = -2,      // no complete response in time, or it overflowed the buffer
} NxpCoorUg_teExchange;
// Writes the request raw and waits for a complete response of the framing; the response bytes go
// to pu8Resp (NXPUG_RESPONSE_MAX bytes) and their count to *pRespLen.
NxpCoorUg_teExchange NxpCoorUg_eExchange(const uint8_t *pu8Req, size_t reqLen, NxpCoorUg_teFraming eFraming,
                                         uint32_t u32TimeoutMs, uint8_t *pu8Resp, size_t *pRespLen);
// Reads image bytes at a file offset: the count read, -1 when the file cannot be read.
int NxpCoorUg_iReadFile(uint32_t u32Offset, uint8_t *pu8Buf, uint32_t u32Len);
uint32_t NxpCoorUg_u32FileSize(void);
// Progress in percent: reported when it has grown by at least 5 since the last report.
void NxpCoorUg_vProgress(uint32_t u32Done, uint32_t u32Total);
// A failed ISP exchange: "ota coor <time>;<what>:0x<result>" goes north as coordinator info.
void NxpCoorUg_vInfoReport(const char *pcWhat, uint8_t u8Result);
// Sets the serial line's speed: 0 or -1.
int NxpCoorUg_iSetBaud(int iBaud);
void NxpCoorUg_vSleepMs(uint32_t u32Ms);

// ---- seams for tests ----
// The waits of the tasks (500 ms, 400 ms, 2000 ms pauses and the 200 ms write retries); NULL
// restores real sleeping.
void NxpCoorUg_vSetSleeper(void (*pfnSleepMs)(uint32_t u32Ms));
// Waits for the task thread of the last upgrade to end (start-up of a new one does the same).
void NxpCoorUg_vJoin(void);
int NxpCoorUg_iFinishPending(void);
