// NXP coordinator link: the serial line, the send queue, the resend timer, the heartbeat and the
// coordinator requests (see zigbee_nxp.h).
#include "links/nxp/zigbee_nxp.h"

#include <cJSON.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "links/nxp/zigbee_nxp_port.h"
#include "tool/byte_buffer.h"
#include "file_store.h"
#include "tool/utility.h"
#include "zconfig.h"
#include "zevent.h"
#include "zlog.h"
#include "ztimer.h"
#include "zuart.h"

#define RESEND_MAX 2
#define TIMEOUT_STEP_MS 200
#define TIMEOUT_CAP_MS 30000
#define UNANSWERED_LIMIT 4
#define QUEUE_FIRST_SEND_MS 10
#define HEARTBEAT_VERSION_TICKS 12
#define HEARTBEAT_RESET_TICKS 24
#define HEARTBEAT_NWK_INFO_TICKS 180

typedef enum {
    LINE_IDLE = 0,  // never opened (or closed on purpose)
    LINE_UP = 1,
    LINE_DOWN = 2,  // lost: closed, reopened by a timer with a growing back-off
} teLineState;

typedef struct {
    char acDevice[ZNXP_UART_DEVICE_MAX + 1];
    int iFd;
    uint8_t u8RfTestChannel;
    uint8_t u8Flags;
    ZNXP_tsSerialMsg sRx;
    teLineState eLine;
    uint32_t u32BackoffMs;
    uint16_t u16ReopenTimer;
} tsLink;

// A FIFO of queue entries with both ends at hand.
typedef struct {
    ZNXP_tsUartMessageBuf *psFirst;
    ZNXP_tsUartMessageBuf *psLast;
    int iCount;
} tsLane;

enum { LANE_CONTROL = 0, LANE_READ = 1, LANE_COUNT };

static const int s_aiLaneMax[LANE_COUNT] = {ZNXP_QUEUE_CONTROL_MAX, ZNXP_QUEUE_READ_MAX};

static tsLink s_sLink = {{0}, -1, 0, 0, {}, LINE_IDLE, 0, 0};
// The send queue: the head (in flight, or next to go out) and the waiting lanes behind it.
// Commands that change a device or the coordinator wait in the control lane and go before reads.
static ZNXP_tsUartMessageBuf *s_psNxpHead;
static tsLane s_asLane[LANE_COUNT];
static int s_iQueueCount;
// Refusals: the running total, and the counts since the last log line.
static struct {
    uint32_t u32Total;
    uint32_t u32LineDown;
    uint32_t u32QueueFull;
    uint64_t u64LastLogMs;
    int bLogged;
} s_sRefused;
static ZNXP_tsLinkTiming s_sTiming = {RESEND_MAX, 0, TIMEOUT_STEP_MS, TIMEOUT_STEP_MS, TIMEOUT_CAP_MS};
static uint32_t s_u32NoTrafficCount;
static uint32_t s_u32NwkInfoCount;
static uint16_t s_u16QueueTimer;
static uint16_t s_u16HeartbeatTimer;
static ZNXP_tpfnUpgradeOwns s_pfnUpgradeOwns;
static ZNXP_tpfnUpgradeCollect s_pfnUpgradeCollect;

static uint64_t nxp_now_ms(void)
{
    return ZTIMER_u64Now();
}

static int upgrade_owns_line(void)
{
    return s_pfnUpgradeOwns && s_pfnUpgradeOwns();
}

// ---------------------------------------------------------------------------------------------
// Link record

void ZNXP_vSetUartDevice(const char *pcPath)
{
    snprintf(s_sLink.acDevice, sizeof(s_sLink.acDevice), "%s", pcPath ? pcPath : "");
}

int ZNXP_iGetUartFd(void)
{
    return s_sLink.iFd;
}

static void reopen_timer_stop(void)
{
    if (s_sLink.u16ReopenTimer) {
        ZTIMER_vRemove(s_sLink.u16ReopenTimer);
        s_sLink.u16ReopenTimer = 0;
    }
}

// Drops the read event and closes the descriptor.
static void line_close(void)
{
    if (s_sLink.iFd >= 0) {
        ZEVENT_iReadEventRemove(s_sLink.iFd);
    }
    if (s_sLink.iFd > 0) {
        close(s_sLink.iFd);
    }
    s_sLink.iFd = -1;
}

void ZNXP_vClose(void)
{
    reopen_timer_stop();
    line_close();
    s_sLink.eLine = LINE_IDLE;
    s_sLink.u32BackoffMs = 0;
}

int ZNXP_bLineDown(void)
{
    return s_sLink.eLine == LINE_DOWN;
}

uint32_t ZNXP_u32RefusedCount(void)
{
    return s_sRefused.u32Total;
}

uint32_t ZNXP_u32ReopenBackoffMs(void)
{
    return s_sLink.u32BackoffMs;
}

uint8_t ZNXP_u8GetRfTestChannel(void)
{
    return s_sLink.u8RfTestChannel;
}

void ZNXP_vSetRfTestChannel(uint8_t u8Channel)
{
    s_sLink.u8RfTestChannel = u8Channel;
}

uint8_t ZNXP_u8GetFlags(void)
{
    return s_sLink.u8Flags;
}

void ZNXP_vSetFlags(uint8_t u8Flags)
{
    s_sLink.u8Flags = u8Flags;
}

void ZNXP_vSetUpgradeHooks(ZNXP_tpfnUpgradeOwns pfnOwns, ZNXP_tpfnUpgradeCollect pfnCollect)
{
    s_pfnUpgradeOwns = pfnOwns;
    s_pfnUpgradeCollect = pfnCollect;
}

const ZNXP_tsLinkTiming *ZNXP_psGetLinkTiming(void)
{
    return &s_sTiming;
}

const ZNXP_tsUartMessageBuf *ZNXP_psGetQueueHead(void)
{
    return s_psNxpHead;
}

uint32_t ZNXP_u32GetNoTrafficCount(void)
{
    return s_u32NoTrafficCount;
}

void ZNXP_vSetNoTrafficCount(uint32_t u32Count)
{
    s_u32NoTrafficCount = u32Count;
}

// ---------------------------------------------------------------------------------------------
// Send queue

static int is_ota_answer(uint16_t u16Type)
{
    return u16Type == ZNXP_MSG_OTA_BLOCK_RSP || u16Type == ZNXP_MSG_OTA_END_RSP ||
           u16Type == ZNXP_MSG_OTA_IMAGE_NOTIFY;
}

// Reads only ask a device; everything else changes a device or the coordinator and goes first.
static int lane_of(uint16_t u16MsgType)
{
    switch (u16MsgType) {
    case ZNXP_MSG_READ_ATTR:
    case ZNXP_MSG_READ_ATTR_RETRANS:
    case ZNXP_MSG_DISCOVER_ATTR:
    case ZNXP_MSG_DISCOVER_ATTR_EXT:
        return LANE_READ;
    default:
        return LANE_CONTROL;
    }
}

// The lanes are chained behind the head (head, commands, reads), so psNext walks the whole queue
// in sending order; a lane's own ends are its first and last pointers.
static void queue_relink(void)
{
    ZNXP_tsUartMessageBuf *psReads = s_asLane[LANE_READ].psFirst;
    if (s_asLane[LANE_CONTROL].psLast) {
        s_asLane[LANE_CONTROL].psLast->psNext = psReads;
    }
    if (s_asLane[LANE_READ].psLast) {
        s_asLane[LANE_READ].psLast->psNext = NULL;
    }
    if (s_psNxpHead) {
        s_psNxpHead->psNext = s_asLane[LANE_CONTROL].psFirst ? s_asLane[LANE_CONTROL].psFirst : psReads;
    }
}

static void lane_push_back(tsLane *psLane, ZNXP_tsUartMessageBuf *ps)
{
    ps->psNext = NULL;
    if (psLane->psLast) {
        psLane->psLast->psNext = ps;
    } else {
        psLane->psFirst = ps;
    }
    psLane->psLast = ps;
    psLane->iCount++;
}

static void lane_push_front(tsLane *psLane, ZNXP_tsUartMessageBuf *ps)
{
    ps->psNext = psLane->psFirst;
    psLane->psFirst = ps;
    if (!psLane->psLast) {
        psLane->psLast = ps;
    }
    psLane->iCount++;
}

static ZNXP_tsUartMessageBuf *lane_pop(tsLane *psLane)
{
    ZNXP_tsUartMessageBuf *ps = psLane->psFirst;
    if (ps) {
        if (ps == psLane->psLast) {
            psLane->psFirst = psLane->psLast = NULL;
        } else {
            psLane->psFirst = ps->psNext;
        }
        psLane->iCount--;
        ps->psNext = NULL;
    }
    return ps;
}

// The next waiting entry becomes the head: commands first, then reads.
static void queue_advance(void)
{
    s_psNxpHead = lane_pop(&s_asLane[LANE_CONTROL]);
    if (!s_psNxpHead) {
        s_psNxpHead = lane_pop(&s_asLane[LANE_READ]);
    }
    queue_relink();
}

// A read at the head gives way to a waiting command: it goes back to the front of the reads, with
// its tries and time kept, and the command becomes the head.
static int queue_read_yields(void)
{
    if (!s_psNxpHead || lane_of(s_psNxpHead->u16MsgType) != LANE_READ || !s_asLane[LANE_CONTROL].psFirst) {
        return 0;
    }
    lane_push_front(&s_asLane[LANE_READ], s_psNxpHead);
    queue_advance();
    return 1;
}

static void queue_free_head(void)
{
    ZNXP_tsUartMessageBuf *ps = s_psNxpHead;
    if (!ps) {
        return;
    }
    free(ps->pu8Payload);
    free(ps);
    if (s_iQueueCount > 0) {
        s_iQueueCount--;
    }
    queue_advance();
}

static void queue_clear(void)
{
    while (s_psNxpHead) {
        queue_free_head();
    }
    s_iQueueCount = 0;
}

// One line per interval with the refusals since the last one; the first refusal is logged at once.
static void refusal_log(int bForce)
{
    if (!s_sRefused.u32LineDown && !s_sRefused.u32QueueFull) {
        return;
    }
    uint64_t u64Now = nxp_now_ms();
    if (!bForce && s_sRefused.bLogged && u64Now - s_sRefused.u64LastLogMs < ZNXP_REFUSAL_LOG_MS) {
        return;
    }
    if (s_sRefused.u32QueueFull) {
        ZLOG_WARN("coordinator send queue full: %u messages refused (commands %d, reads %d waiting)",
                  s_sRefused.u32QueueFull, s_asLane[LANE_CONTROL].iCount, s_asLane[LANE_READ].iCount);
    }
    if (s_sRefused.u32LineDown) {
        ZLOG_WARN("coordinator line %s down: %u messages refused", s_sLink.acDevice, s_sRefused.u32LineDown);
    }
    s_sRefused.u32QueueFull = 0;
    s_sRefused.u32LineDown = 0;
    s_sRefused.u64LastLogMs = u64Now;
    s_sRefused.bLogged = 1;
}

static int refuse(int iResult)
{
    s_sRefused.u32Total++;
    if (iResult == ZNXP_SEND_LINE_DOWN) {
        s_sRefused.u32LineDown++;
    } else {
        s_sRefused.u32QueueFull++;
    }
    refusal_log(0);
    ZTIMER_vWake(s_u16QueueTimer);  // the count not logged yet goes out with the next line
    return iResult;
}

static void link_clear(void)
{
    queue_clear();
    ZNXP_vSerialMsgClear(&s_sLink.sRx);
    s_sTiming = {RESEND_MAX, 0, TIMEOUT_STEP_MS, TIMEOUT_STEP_MS, TIMEOUT_CAP_MS};
    s_u32NoTrafficCount = 0;
    s_u32NwkInfoCount = 0;
}

void ZNXP_vResetForTest(int fd)
{
    link_clear();
    s_sLink.iFd = fd;
    s_sLink.eLine = fd >= 0 ? LINE_UP : LINE_IDLE;
    s_sLink.u32BackoffMs = 0;
    s_sLink.u16ReopenTimer = 0;
    s_sLink.u8Flags = 0;
    s_sLink.u8RfTestChannel = 0;
    s_sRefused = {};
    s_u16QueueTimer = 0;
    s_u16HeartbeatTimer = 0;
}

int ZNXP_iUartMessageBufCount(void)
{
    return s_iQueueCount;
}

int ZNXP_iUartCommandBufCount(void)
{
    return (s_psNxpHead ? 1 : 0) + s_asLane[LANE_CONTROL].iCount;
}

// ---------------------------------------------------------------------------------------------
// Frames out

// Offset in a ZCL write, read response or report payload from which its bytes are a secret
// attribute's value (a lock's codes and key exchange values), or -1. The payload may be partial
// (a frame still arriving): until the attribute id is in, nothing is known to be secret.
static int secret_attribute_offset(uint16_t u16MsgType, const uint8_t *pu8Payload, uint16_t u16Len)
{
    uint16_t u16ClusterAt, u16AttrAt, u16ValueAt;
    switch (u16MsgType) {
    case ZNXP_MSG_WRITE_ATTR:  // mode, short, endpoints, cluster, 0, manufacturer, count, type, attribute
        u16ClusterAt = 5, u16AttrAt = 13, u16ValueAt = 15;
        break;
    case ZNXP_MSG_WRITE_ATTR_RETRANS:  // the same with the sequence number after the short address
        u16ClusterAt = 6, u16AttrAt = 14, u16ValueAt = 16;
        break;
    case ZNXP_MSG_READ_ATTR_RSP:  // sequence, short, endpoint, cluster, attribute, status, type
        u16ClusterAt = 4, u16AttrAt = 6, u16ValueAt = 10;
        break;
    case ZNXP_MSG_REPORT_ATTR:  // sequence, short, endpoint, ZCL sequence, cluster, attribute, type
        u16ClusterAt = 5, u16AttrAt = 7, u16ValueAt = 10;
        break;
    default:
        return -1;
    }
    if (pu8Payload == nullptr || u16Len < u16AttrAt + 2) {
        return -1;
    }
    uint16_t u16Cluster = (uint16_t)(pu8Payload[u16ClusterAt] << 8 | pu8Payload[u16ClusterAt + 1]);
    uint16_t u16Attr = (uint16_t)(pu8Payload[u16AttrAt] << 8 | pu8Payload[u16AttrAt + 1]);
    return ZLOG_bSecretAttribute(u16Cluster, u16Attr) ? u16ValueAt : -1;
}

// The payload offset from which a frame's bytes stay out of the dumps, or -1.
static int secret_offset(uint16_t u16MsgType, const uint8_t *pu8Payload, uint16_t u16Len)
{
    int iKey = ZNXP_iSecretPayloadOffset(u16MsgType);
    return iKey >= 0 ? iKey : secret_attribute_offset(u16MsgType, pu8Payload, u16Len);
}

// The frame dump: key frames masked and never reported north; a secret attribute's frame masked,
// and reported north masked like every other frame dump.
// At debug: every frame, the idle line's own checks among them, would otherwise be a line each.
static void dump_frame(const char *pcTitle, uint16_t u16MsgType, const uint8_t *pu8Payload, uint16_t u16Len)
{
    int iKey = ZNXP_iSecretPayloadOffset(u16MsgType);
    if (iKey >= 0) {
        ZUART_vLogByteMasked(ZLOG_LEVEL_DEBUG, pcTitle, u16Len, pu8Payload, iKey, u16Len);
        return;
    }
    int iAttr = secret_attribute_offset(u16MsgType, pu8Payload, u16Len);
    if (iAttr >= 0) {
        ZLOG_vLogByteMasked(ZLOG_LEVEL_DEBUG, pcTitle, u16Len, pu8Payload, iAttr, u16Len);
    } else {
        ZLOG_vLogByte(ZLOG_LEVEL_DEBUG, pcTitle, u16Len, pu8Payload);
    }
}

int ZNXP_iUartFrameWrite(uint16_t u16MsgType, const uint8_t *pu8Payload, uint16_t u16Len)
{
    if (upgrade_owns_line()) {
        return -1;
    }
    uint8_t au8Frame[ZNXP_FRAME_MAX];
    int iLen = ZNXP_iFrameEncode(u16MsgType, pu8Payload, u16Len, au8Frame, sizeof(au8Frame));
    if (iLen < 0) {
        ZLOG_ERROR("frame 0x%04x not sent: payload of %u bytes", u16MsgType, u16Len);
        return -1;
    }
    char acTitle[32];
    snprintf(acTitle, sizeof(acTitle), "SEND TYPE[0x%04x]", u16MsgType);
    dump_frame(acTitle, u16MsgType, pu8Payload, u16Len);
    int iSecret = secret_offset(u16MsgType, pu8Payload, u16Len);
    if (iSecret < 0) {
        return ZUART_iWrite(s_sLink.iFd, au8Frame, (size_t)iLen);
    }
    // Key material and secret values stay out of the raw dump too.
    int iStart, iEnd;
    ZNXP_vFramePayloadSpan(au8Frame, iLen, (uint16_t)iSecret, u16Len, &iStart, &iEnd);
    return ZUART_iWriteMasked(s_sLink.iFd, au8Frame, (size_t)iLen, iStart, iEnd);
}

static void transmit(ZNXP_tsUartMessageBuf *ps, uint8_t u8Tries)
{
    ps->u8Tries = u8Tries;
    ps->u64Time = nxp_now_ms();
    ZNXP_iUartFrameWrite(ps->u16MsgType, ps->pu8Payload, ps->u16Len);
}

int ZNXP_iUartSend(uint16_t u16MsgType, uint16_t u16Len, const uint8_t *pu8Payload, uint16_t u16ShortAddr)
{
    if (u16Len > ZNXP_TX_PAYLOAD_MAX || (u16Len && !pu8Payload)) {
        ZLOG_ERROR("message 0x%04x refused: payload of %u bytes", u16MsgType, u16Len);
        return ZNXP_SEND_FAILED;
    }
    if (s_sLink.eLine == LINE_DOWN) {
        return refuse(ZNXP_SEND_LINE_DOWN);
    }
    int iLane = lane_of(u16MsgType);
    if (s_asLane[iLane].iCount >= s_aiLaneMax[iLane]) {
        return refuse(ZNXP_SEND_QUEUE_FULL);
    }
    int bWasEmpty = (s_psNxpHead == NULL);
    ZNXP_tsUartMessageBuf *ps = (ZNXP_tsUartMessageBuf *)calloc(1, sizeof(*ps));
    if (ps && u16Len) {
        ps->pu8Payload = (uint8_t *)malloc(u16Len);
        if (!ps->pu8Payload) {
            free(ps);
            ps = NULL;
        } else {
            memcpy(ps->pu8Payload, pu8Payload, u16Len);
        }
    }
    if (ps) {
        ps->u16ShortAddr = u16ShortAddr;
        ps->u16MsgType = u16MsgType;
        ps->u16Len = u16Len;
        ps->u64Time = nxp_now_ms();
        ps->u8Tries = bWasEmpty ? 1 : 0;
        if (bWasEmpty) {
            s_psNxpHead = ps;
        } else {
            lane_push_back(&s_asLane[iLane], ps);
            if (s_psNxpHead->u8Tries == 0 && !is_ota_answer(u16MsgType)) {
                queue_read_yields();  // a read not sent yet lets a command go first
            }
            queue_relink();
        }
        s_iQueueCount++;
        ZTIMER_vWake(s_u16QueueTimer);
    }
    if (!bWasEmpty) {
        return 0;
    }
    // Into an empty queue: out at once (a lost queue entry still goes out once).
    return ZNXP_iUartFrameWrite(u16MsgType, pu8Payload, u16Len);
}

// ---------------------------------------------------------------------------------------------
// Resend timer and response matching

static int never_resent(uint16_t u16Type)
{
    return u16Type == ZNXP_MSG_RESET || u16Type == ZNXP_MSG_READ_VOLTAGE || u16Type == ZNXP_MSG_CHANGE_CHANNEL ||
           u16Type == ZNXP_MSG_VENDOR_9F19;
}

static void timing_recompute(void)
{
    s_sTiming.u8MaxResends = s_sTiming.u32Unanswered < UNANSWERED_LIMIT ? RESEND_MAX : 0;
    uint64_t t = (uint64_t)s_sTiming.u32Unanswered * s_sTiming.u32TimeoutStepMs + s_sTiming.u32TimeoutStepMs;
    s_sTiming.u32TimeoutMs = (uint32_t)(t < s_sTiming.u32TimeoutCapMs ? t : s_sTiming.u32TimeoutCapMs);
}

void ZNXP_vCheckUartMessageBufTimer(uint16_t u16TimerID, uintptr_t uUser)
{
    refusal_log(0);
    ZNXP_tsUartMessageBuf *psHead = s_psNxpHead;
    if (!psHead) {
        // Nothing to send or to wait for: the check sleeps until a message or a refusal comes.
        if (!s_sRefused.u32LineDown && !s_sRefused.u32QueueFull) {
            ZTIMER_vSleep(u16TimerID);
        }
        return;
    }
    uint64_t u64Now = nxp_now_ms();
    uint64_t u64Elapsed = u64Now >= psHead->u64Time ? u64Now - psHead->u64Time : 0;
    if (psHead->u8Tries == 0 && !is_ota_answer(psHead->u16MsgType)) {
        if (u64Elapsed >= QUEUE_FIRST_SEND_MS) {
            transmit(psHead, 1);
        }
    } else if (u64Elapsed >= s_sTiming.u32TimeoutMs) {
        if (queue_read_yields()) {
            // An unanswered read waits behind the commands for its resend.
            transmit(s_psNxpHead, (uint8_t)(s_psNxpHead->u8Tries + 1));
            s_sTiming.u32Unanswered++;
        } else if (psHead->u8Tries < s_sTiming.u8MaxResends && !never_resent(psHead->u16MsgType)) {
            transmit(psHead, (uint8_t)(psHead->u8Tries + 1));
            ZLOG_INFO("NXP Uart Resent");
            s_sTiming.u32Unanswered++;
        } else {
            queue_free_head();
            if (s_psNxpHead) {
                transmit(s_psNxpHead, (uint8_t)(s_psNxpHead->u8Tries + 1));
                s_sTiming.u32Unanswered++;
            }
        }
    }
    timing_recompute();
}

// The ZCL commands whose confirmed sequence number the packet records stamp: message type (and
// its retransmission form), cluster command or general command, cluster or command id.
static const struct {
    uint16_t u16MsgType;
    bool bCluster;
    uint16_t u16Id;
} s_asStampRows[] = {
    {ZNXP_MSG_IDENTIFY, true, 0x0003},
    {ZNXP_MSG_LEVEL_MOVE, true, 0x0008},
    {ZNXP_MSG_LEVEL_MOVE_TO, true, 0x0008},
    {ZNXP_MSG_LEVEL_STEP, true, 0x0008},
    {ZNXP_MSG_LEVEL_STOP, true, 0x0008},
    {ZNXP_MSG_LEVEL_STOP_ONOFF, true, 0x0008},
    {ZNXP_MSG_LEVEL_MOVE_RETRANS, true, 0x0008},
    {ZNXP_MSG_LEVEL_MOVE_TO_RETRANS, true, 0x0008},
    {ZNXP_MSG_LEVEL_STEP_RETRANS, true, 0x0008},
    {ZNXP_MSG_LEVEL_STOP_RETRANS, true, 0x0008},
    {ZNXP_MSG_LEVEL_STOP_ONOFF_RETRANS, true, 0x0008},
    {ZNXP_MSG_ONOFF, true, 0x0006},
    {ZNXP_MSG_ONOFF_RETRANS, true, 0x0006},
    {ZNXP_MSG_COLOUR_MOVE_TO_HUE, true, 0x0300},
    {ZNXP_MSG_COLOUR_MOVE_TO_COLOUR, true, 0x0300},
    {ZNXP_MSG_COLOUR_MOVE_TO_TEMP, true, 0x0300},
    {ZNXP_MSG_COLOUR_MOVE_TO_COLOUR_RETRANS, true, 0x0300},
    {ZNXP_MSG_PRIVATE_CMD, true, 0xFCC0},
    {ZNXP_MSG_PRIVATE_CMD_RETRANS, true, 0xFCC0},
    {ZNXP_MSG_READ_ATTR, false, 0x00},
    {ZNXP_MSG_READ_ATTR_RETRANS, false, 0x00},
    {ZNXP_MSG_WRITE_ATTR, false, 0x02},
    {ZNXP_MSG_WRITE_ATTR_RETRANS, false, 0x02},
    {ZNXP_MSG_CONFIG_REPORT, false, 0x06},
    {ZNXP_MSG_CONFIG_REPORT_RETRANS, false, 0x06},
    {ZNXP_MSG_DISCOVER_ATTR, false, 0x0C},
    {ZNXP_MSG_DISCOVER_ATTR_EXT, false, 0x15},
};

static void stamp_sequence(uint16_t u16Short, uint16_t u16MsgType, uint8_t u8ZclSeq)
{
    for (const auto &r : s_asStampRows) {
        if (r.u16MsgType != u16MsgType) {
            continue;
        }
        if (r.bCluster) {
            ZNXP_vPortInsertZclClusterSeq(u16Short, r.u16Id, u8ZclSeq);
        } else {
            ZNXP_vPortInsertZclGeneralSeq(u16Short, (uint8_t)r.u16Id, u8ZclSeq);
        }
        return;
    }
}

void ZNXP_vUartMessageBufResponse(uint8_t u8ZclSeq, uint8_t u8ApsCount, uint16_t u16MsgType)
{
    ZLOG_DEBUG("seq:0x%x u16MsgType:0x%04x", u8ZclSeq, u16MsgType);
    s_sTiming.u32Unanswered = 0;
    s_sTiming.u8MaxResends = RESEND_MAX;
    s_sTiming.u32TimeoutMs = s_sTiming.u32TimeoutStepMs;
    ZNXP_tsUartMessageBuf *psHead = s_psNxpHead;
    if (!psHead || psHead->u16MsgType != u16MsgType) {
        return;
    }
    stamp_sequence(psHead->u16ShortAddr, psHead->u16MsgType, u8ZclSeq);
    queue_free_head();
    if (s_psNxpHead && is_ota_answer(s_psNxpHead->u16MsgType)) {
        transmit(s_psNxpHead, 2);
    }
}

// ---------------------------------------------------------------------------------------------
// Frames in

static void send_ack(uint8_t u8Seq)
{
    uint8_t au8Ack[ZNXP_ACK_FRAME_MAX];
    int iLen = ZNXP_iAckEncode(u8Seq, au8Ack, sizeof(au8Ack));
    if (iLen > 0) {
        ZUART_iWrite(s_sLink.iFd, au8Ack, (size_t)iLen);
    }
}

static void frame_accepted(ZNXP_tsSerialMsg *psRx)
{
    if (psRx->u8FrameSeq != 0 && !upgrade_owns_line()) {
        send_ack(psRx->u8FrameSeq);
    }
    psRx->u8FrameSeq = 0;
    char acTitle[32];
    snprintf(acTitle, sizeof(acTitle), "RECV TYPE[0x%04x]", psRx->u16MsgType);
    dump_frame(acTitle, psRx->u16MsgType, psRx->au8Payload, psRx->u16Stored);
    s_u32NoTrafficCount = 0;
    ZNXP_iDataParse(psRx->u16MsgType, psRx->au8Payload, psRx->u16Stored);
}

// Raw dump of a read block with the payload bytes of key-carrying frames masked. It runs a copy
// of the parser ahead of the real one so frames split across reads are masked too.
static void dump_read_block(const uint8_t *pu8Data, size_t len)
{
    if (ZLOG_LEVEL_DEBUG > log_output_level_get()) {
        return;
    }
    ZNXP_tsSerialMsg sShadow = s_sLink.sRx;
    uint8_t au8Mask[ZNXP_READ_BLOCK];
    int bAny = 0;
    for (size_t i = 0; i < len; i++) {
        ZNXP_teParseEvent e = ZNXP_eParseByte(&sShadow, pu8Data[i]);
        int iSecret = secret_offset(sShadow.u16MsgType, sShadow.au8Payload, sShadow.u16Stored);
        // A payload byte j is masked when j >= iSecret; an escape byte belongs to the byte after it.
        // The rest of a key-carrying frame dropped for its declared length is masked whole.
        int bEscape = pu8Data[i] == ZNXP_ESCAPE_BYTE;
        int bPayload = sShadow.u8State == 6 && (bEscape ? sShadow.u16Seen >= iSecret : sShadow.u16Seen > iSecret);
        int bDroppedRest = sShadow.u8State == 0 && sShadow.u16Length > ZNXP_RX_PAYLOAD_MAX;
        au8Mask[i] = (e == ZNXP_E_PARSE_NONE && iSecret >= 0 && (bPayload || bDroppedRest)) ? 1 : 0;
        bAny |= au8Mask[i];
        if (e == ZNXP_E_PARSE_FRAME) {
            ZNXP_vSerialMsgClear(&sShadow);
        }
    }
    if (!bAny) {
        ZLOG_vLogByte(ZLOG_LEVEL_DEBUG, "UART READ", (int)len, pu8Data);
        return;
    }
    // Mask from the first key byte to the end of the block's key-carrying run.
    int iStart = -1, iEnd = -1;
    for (size_t i = 0; i < len; i++) {
        if (au8Mask[i]) {
            if (iStart < 0) {
                iStart = (int)i;
            }
            iEnd = (int)i + 1;
        }
    }
    ZUART_vLogByteMasked(ZLOG_LEVEL_DEBUG, "UART READ", (int)len, pu8Data, iStart, iEnd);
}

void ZNXP_vRecvBytes(const uint8_t *pu8Data, size_t len)
{
    while (len > ZNXP_READ_BLOCK) {
        ZNXP_vRecvBytes(pu8Data, ZNXP_READ_BLOCK);
        pu8Data += ZNXP_READ_BLOCK;
        len -= ZNXP_READ_BLOCK;
    }
    dump_read_block(pu8Data, len);
    ZNXP_tsSerialMsg *psRx = &s_sLink.sRx;
    for (size_t i = 0; i < len; i++) {
        switch (ZNXP_eParseByte(psRx, pu8Data[i])) {
        case ZNXP_E_PARSE_FRAME:
            frame_accepted(psRx);
            ZNXP_vSerialMsgClear(psRx);
            break;
        case ZNXP_E_PARSE_CRC_ERROR:
            log_output(ZLOG_LEVEL_ERROR, "[%s]: %d CRC Error", "ZNXP_vRecvDataHandle", __LINE__);
            break;
        case ZNXP_E_PARSE_LENGTH_ERROR:
            log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d length is %d, type:%d", "ZNXP_vRecvDataHandle", __LINE__,
                       psRx->u16Length, psRx->u16MsgType);
            break;
        case ZNXP_E_PARSE_LENGTH_MISMATCH:
            log_output(ZLOG_LEVEL_ERROR, "[%s]: %d frame dropped: declared length does not match the bytes received",
                       "ZNXP_vRecvDataHandle", __LINE__);
            break;
        default:
            break;
        }
    }
}

// Whether a read of 0 bytes means the far end is gone: the line reads 0 bytes at once when it
// has nothing (no minimum count), so only a hang-up or error condition counts.
static int line_hung_up(int fd)
{
    struct pollfd sPoll = {fd, POLLIN, 0};
    return poll(&sPoll, 1, 0) > 0 && (sPoll.revents & (POLLHUP | POLLERR | POLLNVAL));
}

void ZNXP_vRecvDataHandle(int fd, short events)
{
    uint8_t au8Buf[ZNXP_READ_BLOCK];
    int n = ZUART_iRead(fd, au8Buf, sizeof(au8Buf));
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        ZNXP_vLineLost(strerror(errno));
        return;
    }
    if (n == 0 && line_hung_up(fd)) {
        ZNXP_vLineLost("hang-up (end of file)");
        return;
    }
    if (n <= 0) {
        return;
    }
    if (upgrade_owns_line()) {
        if (s_pfnUpgradeCollect) {
            s_pfnUpgradeCollect(au8Buf, n);
        }
        return;
    }
    ZNXP_vRecvBytes(au8Buf, (size_t)n);
}

// ---------------------------------------------------------------------------------------------
// Start

static void timer_queue_cb(uint16_t u16Id, uintptr_t uUser)
{
    ZNXP_vCheckUartMessageBufTimer(u16Id, uUser);
}

// Opens the device and watches it; the descriptor or -1.
static int line_open(void)
{
    int fd = ZUART_iOpen(s_sLink.acDevice, 115200, 8, 'N', 1);
    if (fd < 0) {
        return -1;
    }
    s_sLink.iFd = fd;
    s_sLink.eLine = LINE_UP;
    s_sLink.u32BackoffMs = 0;
    if (ZEVENT_iReadEventCreate(fd, 0x12, ZNXP_vRecvDataHandle) != 0) {
        ZLOG_ERROR("read event on %s failed", s_sLink.acDevice);
    }
    return fd;
}

// The start-up exchange: version, network parameters, permit join off, start acknowledgement.
static void line_greet(void)
{
    ZNXP_iGetVersionReq();
    ZNXP_iUartSend(ZNXP_MSG_GET_NWK_PARAMS, 0, NULL, 0);
    ZNXP_vPermitJoinReq(0x0000, 0);
    ZNXP_iUartSend(ZNXP_MSG_START_ACK, 0, NULL, 0);
}

static void reopen_cb(uint16_t u16Id, uintptr_t uUser)
{
    s_sLink.u16ReopenTimer = 0;
    if (s_sLink.eLine != LINE_DOWN) {
        return;
    }
    // Checked first so that a device still missing costs no error line per attempt.
    const char *pcWhy = NULL;
    if (access(s_sLink.acDevice, R_OK | W_OK) != 0) {
        pcWhy = strerror(errno);
    } else if (line_open() < 0) {
        pcWhy = "open failed";
    }
    if (pcWhy == NULL) {
        ZLOG_WARN("coordinator line %s reopened", s_sLink.acDevice);
        refusal_log(1);
        line_greet();
        return;
    }
    ZLOG_DEBUG("coordinator line %s: reopen failed (%s), next try in %u ms", s_sLink.acDevice, pcWhy,
               s_sLink.u32BackoffMs);
    s_sLink.u16ReopenTimer = ZTIMER_vCreat(s_sLink.u32BackoffMs, 1, 0, reopen_cb, 0);
    s_sLink.u32BackoffMs = s_sLink.u32BackoffMs * 2 < ZNXP_REOPEN_CAP_MS ? s_sLink.u32BackoffMs * 2
                                                                        : ZNXP_REOPEN_CAP_MS;
}

void ZNXP_vLineLost(const char *pcReason)
{
    if (s_sLink.eLine != LINE_UP) {
        return;
    }
    line_close();
    s_sLink.eLine = LINE_DOWN;
    // Nothing queued can be answered any more; the start-up exchange runs again on the new line.
    int iDropped = s_iQueueCount;
    queue_clear();
    ZNXP_vSerialMsgClear(&s_sLink.sRx);
    ZLOG_ERROR("coordinator line %s lost: %s; reopening (%d queued messages dropped)", s_sLink.acDevice,
               pcReason ? pcReason : "", iDropped);
    s_sLink.u32BackoffMs = ZNXP_REOPEN_FIRST_MS;
    reopen_timer_stop();
    s_sLink.u16ReopenTimer = ZTIMER_vCreat(s_sLink.u32BackoffMs, 1, 0, reopen_cb, 0);
    s_sLink.u32BackoffMs *= 2;
}

int ZNXP_iInit(void)
{
    if (s_u16QueueTimer) {
        ZTIMER_vRemove(s_u16QueueTimer);
        s_u16QueueTimer = 0;
    }
    if (s_u16HeartbeatTimer) {
        ZTIMER_vRemove(s_u16HeartbeatTimer);
        s_u16HeartbeatTimer = 0;
    }
    reopen_timer_stop();
    link_clear();
    if (line_open() < 0) {
        return -1;
    }
    s_u16QueueTimer = ZTIMER_vCreat(10, 0, 1, timer_queue_cb, 0);
    s_u16HeartbeatTimer = ZTIMER_vCreat(10000, 0, 1, ZNXP_HeartbeatCheck, 0);
    line_greet();
    return 0;
}

int ZNXP_iLinkStart(void)
{
    const ZCFG_tsSettings *ps = ZCFG_psGetSettings();
    GPIO_vSetResetPin(ps->sPinReset.u8Gpio, ps->sPinReset.u8Level, ps->sPinReset.u8Direction);
    GPIO_vSetIspPin(ps->sPinIsp.u8Gpio, ps->sPinIsp.u8Level, ps->sPinIsp.u8Direction);
    if (ps->u8Chip != ZCFG_CHIP_JN5169 && ps->u8Chip != ZCFG_CHIP_JN5189) {
        return 0;
    }
    ZNXP_vSetUartDevice(ps->acNxpUart);
    ZLOG_vSetByteReporter(ZNXP_vCoorInfoStringReport);
    // Start-up waits here for the line; a stop signal ends the wait at once. A missing line is said
    // once; the tries after it wait longer each time, up to ZNXP_REOPEN_CAP_MS, are checked without
    // an open (so they cost no line each), and are counted in one line a minute and when the line
    // comes.
    int iTries = 0;
    int iUnsaid = 0;
    uint32_t u32WaitMs = 1000;
    uint64_t u64SaidMs = 0;
    for (;;) {
        const bool bTry = iTries == 0 || access(s_sLink.acDevice, R_OK | W_OK) == 0;
        if (bTry && ZNXP_iInit() == 0) break;
        iTries++;
        const uint64_t u64Now = ZTIMER_u64Now();
        if (iTries == 1) {
            ZLOG_CRIT("nxp init: uart can't connect");
            u64SaidMs = u64Now;
        } else if (u64Now - u64SaidMs >= ZNXP_START_SAY_MS) {
            ZLOG_CRIT("nxp init: uart can't connect (%d more tries since the last line)", iUnsaid + 1);
            u64SaidMs = u64Now;
            iUnsaid = 0;
        } else {
            iUnsaid++;
            ZLOG_DEBUG("nxp init: uart can't connect (try %d), next in %u ms", iTries, u32WaitMs);
        }
        if (ZEVENT_bStopWait(u32WaitMs)) return -1;
        u32WaitMs = u32WaitMs * 2 < ZNXP_REOPEN_CAP_MS ? u32WaitMs * 2 : ZNXP_REOPEN_CAP_MS;
    }
    if (iTries > 0) {
        ZLOG_WARN("coordinator line %s opened after %d failed tries", s_sLink.acDevice, iTries);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Reports north and diagnostic files

static void report_envelope(cJSON *psParams)
{
    cJSON *psRoot = cJSON_CreateObject();
    if (!psRoot) {
        cJSON_Delete(psParams);
        return;
    }
    cJSON_AddStringToObject(psRoot, "cmd", "report");
    cJSON_AddNumberToObject(psRoot, "id", ZNXP_u32PortNextPacketId());
    cJSON_AddStringToObject(psRoot, "did", "velk.0");
    cJSON_AddStringToObject(psRoot, "dev_src", "0");
    cJSON_AddNumberToObject(psRoot, "time", (double)UTLT_u64GetTimeMs());
    cJSON_AddNumberToObject(psRoot, "rssi", ZNXP_iPortRecvRssi());
    cJSON_AddItemToObject(psRoot, "params", psParams);
    char *pcText = cJSON_PrintUnformatted(psRoot);
    if (pcText) {
        ZNXP_iPortPublishNorth(pcText);
        free(pcText);
    }
    cJSON_Delete(psRoot);
}

void ZNXP_vCoorInfoStringReport(const char *pcText)
{
    cJSON *psParams = cJSON_CreateArray();
    cJSON *psItem = cJSON_CreateObject();
    if (!psParams || !psItem) {
        cJSON_Delete(psParams);
        cJSON_Delete(psItem);
        return;
    }
    cJSON_AddStringToObject(psItem, "res_name", "8.0.2021");
    cJSON_AddStringToObject(psItem, "value", pcText ? pcText : "");
    cJSON_AddItemToArray(psParams, psItem);
    report_envelope(psParams);
}

void ZNXP_vCoorErrorReport(int iCode, const char *pcText, const char *pcDid)
{
    char acCode[16];
    snprintf(acCode, sizeof(acCode), "%d", iCode);
    cJSON *psParams = cJSON_CreateArray();
    cJSON *psItem = cJSON_CreateObject();
    cJSON *psValue = cJSON_CreateObject();
    cJSON *psData = cJSON_CreateArray();
    cJSON *psEntry = cJSON_CreateObject();
    if (!psParams || !psItem || !psValue || !psData || !psEntry) {
        cJSON_Delete(psParams);
        cJSON_Delete(psItem);
        cJSON_Delete(psValue);
        cJSON_Delete(psData);
        cJSON_Delete(psEntry);
        return;
    }
    cJSON_AddStringToObject(psEntry, "code", acCode);
    cJSON_AddStringToObject(psEntry, "did", pcDid ? pcDid : "");
    cJSON_AddStringToObject(psEntry, "desc", pcText ? pcText : "");
    cJSON_AddNumberToObject(psEntry, "time", (double)UTLT_u64GetTimeMs());
    cJSON_AddItemToArray(psData, psEntry);
    cJSON_AddItemToObject(psValue, "data", psData);
    cJSON_AddStringToObject(psItem, "res_name", "200.1.15");
    cJSON_AddItemToObject(psItem, "value", psValue);
    cJSON_AddItemToArray(psParams, psItem);
    report_envelope(psParams);
}

static void nxp_write_data_file(const char *pcName, const char *pcText)
{
    char acPath[ZFLS_PATH_SIZE];
    if (ZFLS_iBuildPath(pcName, acPath, sizeof(acPath)) < 0) {
        return;
    }
    ZFLS_iWrite(acPath, (const uint8_t *)pcText, (int)strlen(pcText));
}

// ---------------------------------------------------------------------------------------------
// Heartbeat

void ZNXP_HeartbeatCheck(uint16_t u16TimerID, uintptr_t uUser)
{
    char acText[256];
    s_u32NoTrafficCount++;
    if (s_u32NoTrafficCount >= HEARTBEAT_RESET_TICKS) {
        snprintf(acText, sizeof(acText), "time:%s,check coordintor version fail, force(gpio) reset coordintor...",
                 UTLT_pcGetTimeString());
        ZLOG_INFO("%s", acText);
        GPIO_vCoorReset();
        s_u32NoTrafficCount = 0;
        ZNXP_vCoorInfoStringReport(acText);
        nxp_write_data_file("resetCoor.log", acText);
    } else if (s_u32NoTrafficCount >= HEARTBEAT_VERSION_TICKS) {
        ZLOG_INFO("check coordintor version...");
        ZNXP_iGetVersionReq();
    }
    s_u32NwkInfoCount++;
    if (s_u32NwkInfoCount >= HEARTBEAT_NWK_INFO_TICKS) {
        s_u32NwkInfoCount = 0;
        uint8_t u8Channel;
        uint16_t u16Pan;
        uint64_t u64Mac;
        char acVersion[32];
        ZNXP_vPortCoordinatorInfo(&u8Channel, &u16Pan, &u64Mac, acVersion, sizeof(acVersion));
        snprintf(acText, sizeof(acText), "time:%s,channel 0x%02x, pan 0x%04x, mac 0x%016llx, version %s noUartMsgCount:%d",
                 UTLT_pcGetTimeString(), u8Channel, u16Pan, (unsigned long long)u64Mac, acVersion,
                 (int)s_u32NoTrafficCount);
        ZNXP_vCoorInfoStringReport(acText);
        nxp_write_data_file("nwkInfoCheck.log", acText);
    }
    ZLOG_DEBUG("exec heartbeat timer,noUartMsgCount:%d nwkInfoCheck:%d", (int)s_u32NoTrafficCount,
               (int)s_u32NwkInfoCount);
}

// ---------------------------------------------------------------------------------------------
// Coordinator requests

int ZNXP_iGetVersionReq(void)
{
    return ZNXP_iUartSend(ZNXP_MSG_GET_VERSION, 0, NULL, 0);
}

void ZNXP_vPermitJoinReq(uint16_t u16ShortAddr, uint8_t u8Seconds)
{
    ZBUF_tsOwnedWriter<4> w;
    w.be16(u16ShortAddr);
    w.u8(u8Seconds);
    w.u8(0);
    ZNXP_iUartSend(ZNXP_MSG_PERMIT_JOIN, (uint16_t)w.len, w.au8Buf, u16ShortAddr);
}

void ZNXP_vSetSecurityKeyReq(uint8_t u8Kind, uint8_t u8Len, const uint8_t *pu8Key)
{
    if (u8Len > ZNXP_TX_PAYLOAD_MAX - 3 || (u8Len && !pu8Key)) {
        ZLOG_ERROR("security key refused: length %u", u8Len);
        return;
    }
    ZBUF_tsOwnedWriter<ZNXP_TX_PAYLOAD_MAX> w;  // wiped when it goes: it holds the key
    w.u8(u8Kind);
    w.u8(u8Len);
    w.u8(0);
    w.bytes(pu8Key, u8Len);
    ZNXP_iUartSend(ZNXP_MSG_SET_SECURITY_KEY, (uint16_t)w.len, w.au8Buf, 0);
}

void ZNXP_vChangeChannelReq(uint8_t u8Channel)
{
    if (u8Channel < 11) {
        u8Channel = 11;
    } else if (u8Channel > 26) {
        u8Channel = 26;
    }
    char acText[128];
    snprintf(acText, sizeof(acText), "update time:%s modify zigbee channel:%d ", UTLT_pcGetTimeString(), u8Channel);
    ZNXP_vCoorInfoStringReport(acText);
    char acPath[ZFLS_PATH_SIZE];
    if (ZFLS_iBuildPath(ZFLS_FILE_NETWORK_BAK, acPath, sizeof(acPath)) >= 0) {
        ZFLS_iRemoveFile(acPath);
    }
    ZNXP_vPortRestartNetworkCheck(30000);
    ZNXP_iUartSend(ZNXP_MSG_CHANGE_CHANNEL, 1, &u8Channel, 0);
}

void ZNXP_vEraseCoorDataReq(void)
{
    char acText[128];
    snprintf(acText, sizeof(acText), "update time:%s erase coordinator data", UTLT_pcGetTimeString());
    ZNXP_vCoorInfoStringReport(acText);
    ZNXP_iUartSend(ZNXP_MSG_ERASE_PDM, 0, NULL, 0);
}

void ZNXP_vCoorReset(void)
{
    char acText[128];
    snprintf(acText, sizeof(acText), "update time:%s send msg reset coordinator...", UTLT_pcGetTimeString());
    ZNXP_vCoorInfoStringReport(acText);
    GPIO_vCoorReset();
}

int ZNXP_iNetworkBackupReq(void)
{
    return ZNXP_iUartSend(ZNXP_MSG_NETWORK_BACKUP, 0, NULL, 0);
}

int ZNXP_iChildTableReq(uint16_t u16StartIndex)
{
    ZBUF_tsOwnedWriter<2> w;
    w.be16(u16StartIndex);
    return ZNXP_iUartSend(ZNXP_MSG_CHILD_TABLE_REQ, (uint16_t)w.len, w.au8Buf, 0);
}

// Three 16-bit words and one 32-bit word: the layout the child-table transfer and restore share.
static int send_three_u16_u32(uint16_t u16Type, uint16_t a, uint16_t b, uint16_t c, uint32_t d)
{
    ZBUF_tsOwnedWriter<10> w;
    w.be16(a);
    w.be16(b);
    w.be16(c);
    w.be32(d);
    return ZNXP_iUartSend(u16Type, (uint16_t)w.len, w.au8Buf, 0);
}

int ZNXP_iChildTableMsgSend0D00(uint16_t a, uint16_t b, uint16_t c, uint32_t d)
{
    return send_three_u16_u32(ZNXP_MSG_CHILD_TRANS_0D00, a, b, c, d);
}

int ZNXP_iChildTableMsgSend0D02(uint16_t a, uint16_t b, uint16_t c, uint16_t e, uint32_t d)
{
    ZBUF_tsOwnedWriter<12> w;
    w.be16(a);
    w.be16(b);
    w.be16(c);
    w.be16(e);
    w.be32(d);
    return ZNXP_iUartSend(ZNXP_MSG_CHILD_TRANS_0D02, (uint16_t)w.len, w.au8Buf, 0);
}

int ZNXP_iChildTableMsgSend0C16(uint16_t a, uint16_t b, uint16_t c, uint32_t d)
{
    return send_three_u16_u32(ZNXP_MSG_CHILD_RESTORE_START, a, b, c, d);
}

int ZNXP_iChildTableMsgSend0D03(uint16_t a, uint16_t b, uint16_t c, uint16_t e, uint32_t d, uint16_t u16Len,
                                const uint8_t *pu8Data)
{
    if (u16Len > ZNXP_TX_PAYLOAD_MAX - 14 || (u16Len && !pu8Data)) {
        ZLOG_ERROR("child table block refused: %u bytes", u16Len);
        return -1;
    }
    ZBUF_tsOwnedWriter<ZNXP_TX_PAYLOAD_MAX> w;
    w.be16(a);
    w.be16(b);
    w.be16(c);
    w.be16(e);
    w.be32(d);
    w.be16(u16Len);
    w.bytes(pu8Data, u16Len);
    return ZNXP_iUartSend(ZNXP_MSG_CHILD_TRANS_0D03, (uint16_t)w.len, w.au8Buf, 0);
}

void ZNXP_vSetManufactureCodeReq(uint16_t u16Code)
{
    ZLOG_ERROR("[EVENT] SET MANUFACTURER CODE: 0x%04x", u16Code);
    if (u16Code == ZCFG_psGetSettings()->u16SecondManufacturerCode) {
        ZNXP_iUartSend(ZNXP_MSG_SET_MANU_CODE, 0, NULL, 0);
    }
}

int ZNXP_iDevAutoTest(const char *pcJson)
{
    if (!pcJson) {
        return -1;
    }
    cJSON *psRoot = cJSON_Parse(pcJson);
    if (!psRoot) {
        const char *pcErr = cJSON_GetErrorPtr();
        printf("Error before: [%s]\n", pcErr ? pcErr : "");
        return -1;
    }
    const cJSON *psType = cJSON_GetObjectItemCaseSensitive(psRoot, "type");
    const cJSON *psSid = cJSON_GetObjectItemCaseSensitive(psRoot, "sid");
    const cJSON *psMsg = cJSON_GetObjectItemCaseSensitive(psRoot, "message");
    if (!cJSON_IsString(psMsg) || !psMsg->valuestring) {
        cJSON_Delete(psRoot);
        return -1;
    }
    // Hex text without blanks, at most 256 bytes.
    size_t n = strlen(psMsg->valuestring);
    char *pcHex = (char *)malloc(n + 1);
    if (!pcHex) {
        cJSON_Delete(psRoot);
        return -1;
    }
    size_t k = 0;
    for (size_t i = 0; i < n; i++) {
        if (psMsg->valuestring[i] != ' ') {
            pcHex[k++] = psMsg->valuestring[i];
        }
    }
    pcHex[k] = '\0';
    uint8_t au8Bytes[256];
    size_t iBytes = 0;
    for (size_t i = 0; i + 1 < k && iBytes < sizeof(au8Bytes); i += 2) {
        int hi = UTLT_iHexDigitValue(pcHex[i]);
        int lo = UTLT_iHexDigitValue(pcHex[i + 1]);
        if (hi < 0 || lo < 0) {
            break;
        }
        au8Bytes[iBytes++] = (uint8_t)(hi << 4 | lo);
    }
    free(pcHex);
    printf("type:%s sid:%s data:", cJSON_IsString(psType) ? psType->valuestring : "",
           cJSON_IsString(psSid) ? psSid->valuestring : "");
    for (size_t i = 0; i < iBytes; i++) {
        printf("%02x ", au8Bytes[i]);
    }
    printf("\n");
    cJSON_Delete(psRoot);
    return 0;
}

// Sources may be compiled in batches: this file's macros end here.
#undef RESEND_MAX
#undef TIMEOUT_STEP_MS
#undef TIMEOUT_CAP_MS
#undef UNANSWERED_LIMIT
#undef QUEUE_FIRST_SEND_MS
#undef HEARTBEAT_VERSION_TICKS
#undef HEARTBEAT_RESET_TICKS
#undef HEARTBEAT_NWK_INFO_TICKS
