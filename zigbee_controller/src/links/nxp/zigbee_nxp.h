// Link to an NXP coordinator running control-bridge firmware: link start, the send queue with its
// response matching and resend timer, the heartbeat, the coordinator reports that go north and
// the small coordinator requests. Everything runs on the event-loop thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "links/nxp/zigbee_nxp_frame.h"
#include "links/nxp/zigbee_nxp_msg.h"

#define ZNXP_UART_DEVICE_MAX 32
#define ZNXP_READ_BLOCK 1024

// Send queue bounds: commands that change a device or the coordinator, and reads (ZCL Read and
// Discover Attributes), which wait behind them. What does not fit is refused.
#define ZNXP_QUEUE_CONTROL_MAX 128
#define ZNXP_QUEUE_READ_MAX 128
// Reopening a lost serial line: first try after this long, then twice as long each time up to the cap.
#define ZNXP_REOPEN_FIRST_MS 250
#define ZNXP_REOPEN_CAP_MS 4000
// While the line is missing at start-up, the tries are counted in one line this often.
#define ZNXP_START_SAY_MS 60000
// Refusals (line down, queue full) are counted and logged at most once per this interval.
#define ZNXP_REFUSAL_LOG_MS 5000

// Results of ZNXP_iUartSend besides the write's own (0 queued, > 0 bytes written).
typedef enum {
    ZNXP_SEND_FAILED = -1,       // bad payload, or an upgrade owns the line, or the write failed
    ZNXP_SEND_LINE_DOWN = -2,    // the serial line is lost and being reopened: nothing queued
    ZNXP_SEND_QUEUE_FULL = -3,   // the message's lane of the send queue is full: nothing queued
} ZNXP_teSendResult;

// Send queue entry.
typedef struct ZNXP_tsUartMessageBuf {
    struct ZNXP_tsUartMessageBuf *psNext;  // the entry after it in sending order
    uint8_t u8Tries;       // 0 = queued, never sent; else transmissions so far
    uint16_t u16ShortAddr; // target device, 0 for coordinator requests
    uint16_t u16MsgType;
    uint16_t u16Len;
    uint8_t *pu8Payload;   // private copy, NULL when the length is 0
    uint64_t u64Time;      // monotonic ms of the last transmission or of queueing
} ZNXP_tsUartMessageBuf;

typedef struct {
    uint8_t u8MaxResends;        // 2, or 0 after four unanswered transmissions in a row
    uint32_t u32Unanswered;      // consecutive unanswered transmissions
    uint32_t u32TimeoutMs;       // current response timeout
    uint32_t u32TimeoutStepMs;   // 200
    uint32_t u32TimeoutCapMs;    // 30000
} ZNXP_tsLinkTiming;

// ---- link ----
// Start-up of the NXP side from the settings: the reset and ISP line settings, then, with an NXP
// chip configured, the link on the configured device, retried once a second until it opens.
int ZNXP_iLinkStart(void);
void ZNXP_vSetUartDevice(const char *pcPath);
int ZNXP_iInit(void);
void ZNXP_vClose(void);
int ZNXP_iGetUartFd(void);
int ZNXP_iUartSend(uint16_t u16MsgType, uint16_t u16Len, const uint8_t *pu8Payload, uint16_t u16ShortAddr);
int ZNXP_iUartFrameWrite(uint16_t u16MsgType, const uint8_t *pu8Payload, uint16_t u16Len);
void ZNXP_vUartMessageBufResponse(uint8_t u8ZclSeq, uint8_t u8ApsCount, uint16_t u16MsgType);
int ZNXP_iUartMessageBufCount(void);
// The entries a command queued now would wait behind: the head and the commands (reads excluded).
int ZNXP_iUartCommandBufCount(void);
// 1 while the serial line, once opened, is lost and being reopened; 0 otherwise (also before the
// link starts and on the Silicon Labs platform).
int ZNXP_bLineDown(void);
// Running count of messages ZNXP_iUartSend refused (line down or queue full).
uint32_t ZNXP_u32RefusedCount(void);

// Event and timer callbacks. An end of file (hang-up) or read error on the line closes it
// through ZNXP_vLineLost.
void ZNXP_vRecvDataHandle(int fd, short events);
// The line is gone: closes it, drops the queue, logs once with the device path and the reason and
// reopens it with a growing back-off (ZNXP_REOPEN_FIRST_MS doubling up to ZNXP_REOPEN_CAP_MS),
// running the start-up exchange again once it opens. Meanwhile sends are refused.
void ZNXP_vLineLost(const char *pcReason);
void ZNXP_vCheckUartMessageBufTimer(uint16_t u16TimerID, uintptr_t uUser);
void ZNXP_HeartbeatCheck(uint16_t u16TimerID, uintptr_t uUser);

// Runs the receive parser over one block of bytes read from the line (what ZNXP_vRecvDataHandle
// does after its read).
void ZNXP_vRecvBytes(const uint8_t *pu8Data, size_t len);

// Dispatch of an accepted frame (received-message handling).
int ZNXP_iDataParse(uint16_t u16MsgType, const uint8_t *pu8Payload, uint16_t u16Len);

// ---- reports north ----
void ZNXP_vCoorInfoStringReport(const char *pcText);
void ZNXP_vCoorErrorReport(int iCode, const char *pcText, const char *pcDid);

// ---- coordinator requests ----
int ZNXP_iGetVersionReq(void);
void ZNXP_vPermitJoinReq(uint16_t u16ShortAddr, uint8_t u8Seconds);
void ZNXP_vSetSecurityKeyReq(uint8_t u8Kind, uint8_t u8Len, const uint8_t *pu8Key);
void ZNXP_vChangeChannelReq(uint8_t u8Channel);
void ZNXP_vEraseCoorDataReq(void);
void ZNXP_vCoorReset(void);
int ZNXP_iNetworkBackupReq(void);
int ZNXP_iChildTableReq(uint16_t u16StartIndex);
void ZNXP_vSetManufactureCodeReq(uint16_t u16Code);
int ZNXP_iDevAutoTest(const char *pcJson);

// Child-table exchanges: fields big-endian in the caller's order.
int ZNXP_iChildTableMsgSend0D00(uint16_t a, uint16_t b, uint16_t c, uint32_t d);
int ZNXP_iChildTableMsgSend0D02(uint16_t a, uint16_t b, uint16_t c, uint16_t e, uint32_t d);
int ZNXP_iChildTableMsgSend0C16(uint16_t a, uint16_t b, uint16_t c, uint32_t d);
int ZNXP_iChildTableMsgSend0D03(uint16_t a, uint16_t b, uint16_t c, uint16_t e, uint32_t d, uint16_t u16Len,
                                const uint8_t *pu8Data);

// ---- link record bits shared with received-message handling and the senders ----
uint8_t ZNXP_u8GetRfTestChannel(void);
void ZNXP_vSetRfTestChannel(uint8_t u8Channel);
// Bit 0: set the manufacturer code after the next factory-new restart.
uint8_t ZNXP_u8GetFlags(void);
void ZNXP_vSetFlags(uint8_t u8Flags);

// ---- coordinator firmware upgrade ownership of the line ----
// While an upgrade owns the line, frames are neither written nor parsed and received bytes go
// to the upgrade's response collector.
typedef int (*ZNXP_tpfnUpgradeOwns)(void);
typedef void (*ZNXP_tpfnUpgradeCollect)(const uint8_t *pu8Data, int iLen);
void ZNXP_vSetUpgradeHooks(ZNXP_tpfnUpgradeOwns pfnOwns, ZNXP_tpfnUpgradeCollect pfnCollect);

// ---- inspection (diagnostics and tests) ----
const ZNXP_tsLinkTiming *ZNXP_psGetLinkTiming(void);
const ZNXP_tsUartMessageBuf *ZNXP_psGetQueueHead(void);
uint32_t ZNXP_u32GetNoTrafficCount(void);
void ZNXP_vSetNoTrafficCount(uint32_t u32Count);
// Frees the queue, clears the counters and the receive record and forgets the descriptor and
// timers without closing anything (tests that install their own descriptor; a descriptor >= 0
// counts as an open line, -1 as a link never started).
void ZNXP_vResetForTest(int fd);
// Current reopen back-off (0 while the line is up).
uint32_t ZNXP_u32ReopenBackoffMs(void);
