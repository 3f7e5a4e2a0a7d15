// Coordinator firmware upgrade: context, task threads, response collector and the hand-off of
// reports to the event loop (see coor_upgrade.h).
#include "ota/coor_upgrade.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "coordinator/coordinator.h"
#include "links/nxp/zigbee_nxp.h"
#include "file_store.h"
#include "ota/bootloader_jn516x.h"
#include "ota/bootloader_jn518x.h"
#include "ota/ota_report.h"
#include "tool/utility.h"
#include "zconfig.h"
#include "zlog.h"
#include "ztimer.h"
#include "zuart.h"

// Runs a coordinator firmware upgrade on a thread of its own while the event loop keeps reading
// the serial line. NxpCoorUg_iStart publishes a Context, claims the line and starts the thread,
// which runs the sequence for the configured chip. Each bootloader request passes through
// NxpCoorUg_eExchange, which sleeps on a condition variable until NxpCoorUg_vRecvData has
// collected the response. Reports travel back to the event loop as one-shot timers.
// NxpCoorUg_vInit must have installed the hooks first, and task_end gives the line back and frees
// the Context.
#define V2_ATTEMPTS 5
#define V1_BAUD 38400
#define LINK_BAUD 115200

// State of one upgrade. The mutex guards u8State, eFraming, au8Resp and count, which the collector
// and the upgrade thread share; the other fields are set before the thread starts and then used by
// that thread alone.
struct Context {
    std::mutex m;
    std::condition_variable cv;
    uint8_t u8State = NXPUG_STATE_IDLE;
    NxpCoorUg_teFraming eFraming = NXPUG_FRAMING_JN516X;
    uint8_t au8Resp[NXPUG_RESPONSE_MAX];
    size_t count = 0;
    uint16_t u16LastProgress = 0;
    uint32_t u32FileSize = 0;
    std::string path;
    uint64_t u64Mac = 0;
    FILE *psFile = nullptr;
};

static std::mutex s_ctxLock;  // guards s_psCtx itself
static Context *s_psCtx;
// 1 from NxpCoorUg_iStart until task_end. It keeps a second upgrade from starting and tells the
// link to pass received bytes to the collector.
static std::atomic<int> s_iOwnsLine{0};
static std::atomic<int> s_iFinishPending{0};
// Stays joinable after its function has returned, and assigning to a joinable std::thread ends the
// process, so it must be joined before the next start.
static std::thread s_thread;
static void (*s_pfnSleep)(uint32_t);

// ---------------------------------------------------------------- hand-off to the event loop

typedef enum { HANDOFF_STATUS, HANDOFF_PROGRESS, HANDOFF_INFO } HandoffKind;

// One report on its way to the event loop. handoff() allocates it and handoff_cb frees it. The
// text is copied, cut to 39 characters, so the caller's string need not outlive the call.
typedef struct {
    HandoffKind eKind;
    uint64_t u64Mac;
    uint8_t u8Value;
    char acWhat[40];
} Handoff;

static void handoff_cb(uint16_t, uintptr_t uUser)
{
    Handoff *h = (Handoff *)uUser;
    switch (h->eKind) {
    case HANDOFF_STATUS:
        ZdevOta_vDevUpgradeStatusReport(h->u64Mac, h->u8Value);
        break;
    case HANDOFF_PROGRESS:
        ZdevOta_vDevUpgradeProgressReport(h->u64Mac, h->u8Value);
        break;
    case HANDOFF_INFO: {
        char acText[128];
        snprintf(acText, sizeof acText, "ota coor %s;%s:0x%02x", UTLT_pcGetTimeString(), h->acWhat, h->u8Value);
        ZNXP_vCoorInfoStringReport(acText);
        break;
    }
    }
    free(h);
}

// Queues a report as a one-shot timer so that it is sent from the event loop and not from the
// upgrade thread. If memory runs out the report is dropped and the upgrade goes on.
static void handoff(HandoffKind eKind, uint64_t u64Mac, uint8_t u8Value, const char *pcWhat)
{
    Handoff *h = (Handoff *)calloc(1, sizeof(Handoff));
    if (!h) {
        return;
    }
    h->eKind = eKind;
    h->u64Mac = u64Mac;
    h->u8Value = u8Value;
    if (pcWhat) {
        snprintf(h->acWhat, sizeof h->acWhat, "%s", pcWhat);
    }
    // A result of 0 means that no timer exists and the callback will not run, so the record has to
    // be freed here.
    if (ZTIMER_vCreat(0, 1, 0, handoff_cb, (uintptr_t)h) == 0) {
        free(h);
    }
}

static void finish_timer_cb(uint16_t, uintptr_t)
{
    int iPending = s_iFinishPending.load();
    ZLOG_STDOUT(ZLOG_LEVEL_DEBUG, "NxpCoorUg_vFinishTimerCallBack:%d\n", iPending);
    ZLOG_INFO("NxpCoorUg_vFinishTimerCallBack:%d", iPending);
    // Asks the coordinator for its version once the delay set by task_end is over; the pending
    // flag is cleared only after the request has been made.
    if (iPending == 1) {
        ZNXP_iGetVersionReq();
    }
    s_iFinishPending.store(0);
}

// ---------------------------------------------------------------- link hooks

static int owns_line(void)
{
    return s_iOwnsLine.load();
}

void NxpCoorUg_vInit(void)
{
    ZNXP_vSetUpgradeHooks(owns_line, NxpCoorUg_vRecvData);
}

int NxpCoorUg_iIsRunning(void)
{
    return s_iOwnsLine.load();
}

int ZNXP_iLinkMode(void)
{
    return s_iOwnsLine.load() ? NXPUG_LINK_MODE_UPGRADE : NXPUG_LINK_MODE_NORMAL;
}

int NxpCoorUg_iFinishPending(void)
{
    return s_iFinishPending.load();
}

void NxpCoorUg_vSetSleeper(void (*pfnSleepMs)(uint32_t u32Ms))
{
    s_pfnSleep = pfnSleepMs;
}

// Pauses of the upgrade go through here, so a sleeper set with NxpCoorUg_vSetSleeper replaces the
// real waiting.
void NxpCoorUg_vSleepMs(uint32_t u32Ms)
{
    if (s_pfnSleep) {
        s_pfnSleep(u32Ms);
    } else {
        UTLT_vSleepMs(u32Ms);
    }
}

// Waits until the upgrade thread has ended and returns at once when there is none. It must not be
// called from the upgrade thread, which would be waiting for itself.
void NxpCoorUg_vJoin(void)
{
    if (s_thread.joinable()) {
        s_thread.join();
    }
}

// ---------------------------------------------------------------- collector (event-loop thread)

static bool response_complete(const Context *c)
{
    // The first byte of a JN516x response counts the bytes after it: with a value of 3 the
    // response is complete at 4 bytes.
    if (c->eFraming == NXPUG_FRAMING_JN516X) {
        return c->count >= 1 && c->count - 1 == c->au8Resp[0];
    }
    return c->count >= 3 && c->count == c->au8Resp[2];
}

void NxpCoorUg_vRecvData(const uint8_t *pu8Data, int iLen)
{
    if (!pu8Data || iLen <= 0) {
        return;
    }
    // Held for the whole call: task_end clears s_psCtx under this lock before it deletes the
    // context, so the context cannot vanish while bytes are copied. The order is s_ctxLock first,
    // then the context's mutex.
    std::lock_guard<std::mutex> g(s_ctxLock);
    Context *c = s_psCtx;
    if (!c) {
        return;
    }
    std::lock_guard<std::mutex> lk(c->m);
    // Bytes that arrive between exchanges, such as a reply after its timeout, are dropped here so
    // that they do not end up at the start of the next response.
    if (c->u8State != NXPUG_STATE_WAITING) {
        ZLOG_DEBUG("bootloader bytes outside an exchange dropped: %d", iLen);
        return;
    }
    // A response that would fill the buffer exactly counts as an overflow too. The waiting thread
    // is woken at once, and NxpCoorUg_eExchange returns the same result as for a timeout.
    if (c->count + (size_t)iLen >= NXPUG_RESPONSE_MAX) {
        c->u8State = NXPUG_STATE_OVERFLOW;
        c->cv.notify_all();
        return;
    }
    memcpy(c->au8Resp + c->count, pu8Data, (size_t)iLen);
    c->count += (size_t)iLen;
    // This length is for the log line only; response_complete decides when to stop. It shows 0
    // until a JN518x length byte has arrived.
    size_t want = c->eFraming == NXPUG_FRAMING_JN516X ? (size_t)c->au8Resp[0] + 1
                  : c->count >= 3                     ? c->au8Resp[2]
                                                      : 0;
    ZLOG_STDOUT(ZLOG_LEVEL_DEBUG, "%s ota receive len:%d/%d\n", c->eFraming == NXPUG_FRAMING_JN516X ? "jn5169" : "jn5189", (int)c->count,
           (int)want);
    if (response_complete(c)) {
        c->u8State = NXPUG_STATE_COMPLETE;
        c->cv.notify_all();
    }
}

// ---------------------------------------------------------------- exchange (upgrade thread)

// The context is created before the thread starts and freed by the thread at its end, so the
// thread may use it without holding s_ctxLock; the collector takes s_ctxLock and the context's mutex.
static Context *task_ctx(void)
{
    std::lock_guard<std::mutex> g(s_ctxLock);
    return s_psCtx;
}

// Sends one request and blocks until its response is complete or the time is up. There is one
// response buffer, so exchanges must not overlap; the upgrade thread makes them one after another.
// pu8Resp needs room for NXPUG_RESPONSE_MAX bytes.
NxpCoorUg_teExchange NxpCoorUg_eExchange(const uint8_t *pu8Req, size_t reqLen, NxpCoorUg_teFraming eFraming,
                                         uint32_t u32TimeoutMs, uint8_t *pu8Resp, size_t *pRespLen)
{
    Context *c = task_ctx();
    *pRespLen = 0;
    if (!c) {
        return NXPUG_XCHG_NOT_RUNNING;
    }
    {
        // The state turns to waiting before the request is written. In the other order a quick
        // reply could reach the collector first and be dropped.
        std::lock_guard<std::mutex> lk(c->m);
        c->eFraming = eFraming;
        c->count = 0;
        c->u8State = NXPUG_STATE_WAITING;
    }
    int fd = ZNXP_iGetUartFd();
    // A missing port or an incomplete write ends the exchange as not running, without waiting for
    // a reply that cannot be expected.
    if (fd < 0 || ZUART_iWrite(fd, pu8Req, reqLen) != (int)reqLen) {
        std::lock_guard<std::mutex> lk(c->m);
        c->u8State = NXPUG_STATE_IDLE;
        return NXPUG_XCHG_NOT_RUNNING;
    }
    std::unique_lock<std::mutex> lk(c->m);
    // The deadline is a fixed point in time, so a spurious wake-up does not lengthen the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(u32TimeoutMs);
    while (c->u8State == NXPUG_STATE_WAITING) {
        // The state is looked at again after a timeout, because the response may have been
        // completed just as the time ran out; it then still counts.
        if (c->cv.wait_until(lk, deadline) == std::cv_status::timeout && c->u8State == NXPUG_STATE_WAITING) {
            c->u8State = NXPUG_STATE_TIMEOUT;
        }
    }
    NxpCoorUg_teExchange e = NXPUG_XCHG_OK;
    if (c->u8State == NXPUG_STATE_COMPLETE) {
        memcpy(pu8Resp, c->au8Resp, c->count);
        *pRespLen = c->count;
    } else {
        e = NXPUG_XCHG_TIMEOUT;
    }
    c->count = 0;
    c->u8State = NXPUG_STATE_IDLE;
    return e;
}

// Returns the number of bytes read, which is less than u32Len near the end of the file and 0 past
// it, or -1 on failure. Callers that need a full block must compare the count with what they asked
// for.
int NxpCoorUg_iReadFile(uint32_t u32Offset, uint8_t *pu8Buf, uint32_t u32Len)
{
    Context *c = task_ctx();
    if (!c || !c->psFile || !pu8Buf) {
        return -1;
    }
    if (fseek(c->psFile, (long)u32Offset, SEEK_SET) != 0) {
        return -1;
    }
    size_t n = fread(pu8Buf, 1, u32Len, c->psFile);
    if (n == 0 && ferror(c->psFile)) {
        return -1;
    }
    return (int)n;
}

uint32_t NxpCoorUg_u32FileSize(void)
{
    Context *c = task_ctx();
    return c ? c->u32FileSize : 0;
}

// Hands on a percentage only when it is at least 5 above the last one reported. That mark is kept
// across attempts, so a repeated programming run stays silent until it gets beyond it.
void NxpCoorUg_vProgress(uint32_t u32Done, uint32_t u32Total)
{
    Context *c = task_ctx();
    if (!c || u32Total == 0) {
        return;
    }
    // The product is formed in 64 bits, since in 32 bits it would wrap for more than 42949672
    // bytes. For example, 512 of 1200 bytes gives 51200 / 1200 = 42 percent.
    uint16_t u16Percent = (uint16_t)((uint64_t)u32Done * 100 / u32Total);
    if (u16Percent >= c->u16LastProgress + 5) {
        c->u16LastProgress = u16Percent;
        handoff(HANDOFF_PROGRESS, c->u64Mac, (uint8_t)u16Percent, nullptr);
    }
}

void NxpCoorUg_vInfoReport(const char *pcWhat, uint8_t u8Result)
{
    handoff(HANDOFF_INFO, 0, u8Result, pcWhat);
}

int NxpCoorUg_iSetBaud(int iBaud)
{
    int fd = ZNXP_iGetUartFd();
    return fd >= 0 ? ZUART_iSetBaud(fd, iBaud) : -1;
}

// ---------------------------------------------------------------- tasks

static int read_header(uint8_t *pu8Header)
{
    // A file shorter than the header counts as a failure: v1_run then ends with a file error,
    // while v2_run goes on with a cleared header and programs the file raw.
    memset(pu8Header, 0, IBL_HEADER_SIZE);
    return NxpCoorUg_iReadFile(0, pu8Header, IBL_HEADER_SIZE) == IBL_HEADER_SIZE ? 0 : -1;
}

static int file_present(Context *c)
{
    return c->psFile != nullptr;
}

// Makes a single attempt: reset into ISP mode, set the local port to V1_BAUD, read the header,
// identify the chip, then erase and program. Each failure maps to its own NXPUG_RESULT_ code,
// which task_end reports.
static int v1_run(Context *c)
{
    if (!file_present(c)) {
        return NXPUG_RESULT_FILE;
    }
    GPIO_vCoorIspReset();
    if (NxpCoorUg_iSetBaud(V1_BAUD) != 0) {
        return NXPUG_RESULT_BAUD;
    }
    uint8_t au8Header[IBL_HEADER_SIZE];
    if (read_header(au8Header) != 0) {
        return NXPUG_RESULT_FILE;
    }
    iBL_tsChip sChip;
    memset(&sChip, 0, sizeof sChip);
    if (iBL_ReadFlash(&sChip) != 0) {
        return NXPUG_RESULT_CONNECT;
    }
    iFW_tsInfo sInfo;
    iFW_GetInfo(au8Header, c->u32FileSize, &sInfo);
    return iBL_EraseFlash(&sChip, &sInfo) == 0 ? NXPUG_RESULT_OK : NXPUG_RESULT_PROGRAM;
}

// Makes up to V2_ATTEMPTS complete attempts, each starting from an ISP reset so that nothing is
// left over from the one before. The result returned is that of the last attempt.
static int v2_run(Context *c)
{
    if (!file_present(c)) {
        return NXPUG_RESULT_FILE;
    }
    // The image header is read from the file (a cleared header would program every image raw from
    // offset 0, header words included).
    uint8_t au8Header[IBL_HEADER_SIZE];
    if (read_header(au8Header) != 0) {
        memset(au8Header, 0, sizeof au8Header);
    }
    int iResult = NXPUG_RESULT_CONNECT;
    for (int iLeft = V2_ATTEMPTS - 1; iLeft >= 0; iLeft--) {
        GPIO_vCoorIspReset();
        log_output(ZLOG_LEVEL_INFO, "[%s]: %d ISP upgrade retry times:%d", "NxpCoorUg_pvCoordinatorOtaV2Task", __LINE__,
                   iLeft);
        eBL2_tsChip sChip;
        memset(&sChip, 0, sizeof sChip);
        iFW_tsInfo sInfo;
        memset(&sInfo, 0, sizeof sInfo);
        if (eBL2_Connect(&sChip) != 0) {
            log_output(ZLOG_LEVEL_INFO, "[%s]: %d ISP Connect Error", "NxpCoorUg_pvCoordinatorOtaV2Task", __LINE__);
            iResult = NXPUG_RESULT_CONNECT;
        } else {
            // The faster rate is optional: if the bootloader refuses it, the attempt goes on at
            // the present rate. The local port follows only after the bootloader has agreed, since
            // otherwise the two ends would stop understanding each other.
            if (eBL2_SetBaudRate(LINK_BAUD) == 0) {
                NxpCoorUg_iSetBaud(LINK_BAUD);
                log_output(ZLOG_LEVEL_INFO, "[%s]: %d ISP Set BaudRate Success:%d", "NxpCoorUg_pvCoordinatorOtaV2Task",
                           __LINE__, LINK_BAUD);
                NxpCoorUg_vSleepMs(400);
            }
            // The order matters: the header check gives the length to erase and comes before the
            // flash is touched, so an invalid file or an unreadable MAC address leaves the old
            // firmware in place.
            if (eBL2_FwGetInfo(&sInfo, au8Header, c->u32FileSize) != 0) {
                log_output(ZLOG_LEVEL_INFO, "[%s]: %d ISP: Error INVALID_FILE", "NxpCoorUg_pvCoordinatorOtaV2Task",
                           __LINE__);
                iResult = NXPUG_RESULT_INVALID_FILE;
            } else if (eBL2_GetMacAddress(&sChip) != 0) {
                log_output(ZLOG_LEVEL_INFO, "[%s]: %d ISP: Error Get MacAddress", "NxpCoorUg_pvCoordinatorOtaV2Task",
                           __LINE__);
                iResult = NXPUG_RESULT_CONNECT;
            } else if (eBL2_EraseFlash(sInfo.u32ImageLength) != 0) {
                log_output(ZLOG_LEVEL_INFO, "[%s]: %d ISP: Error erasing Flash", "NxpCoorUg_pvCoordinatorOtaV2Task",
                           __LINE__);
                iResult = NXPUG_RESULT_ERASE;
            } else if (eBL2_FlashProgram(&sInfo) == 0) {
                return NXPUG_RESULT_OK;
            } else {
                iResult = NXPUG_RESULT_PROGRAM;
            }
        }
        NxpCoorUg_vSleepMs(2000);
    }
    return iResult;
}

// Ends an upgrade whatever its result: resets the coordinator, restores LINK_BAUD, reports, and
// releases the line and the context. bBaudFirst says whether the port is set before the reset, as
// for v2_run, or after it, as for v1_run. The context must not be used afterwards.
static void task_end(Context *c, int iResult, int bBaudFirst)
{
    if (bBaudFirst) {
        NxpCoorUg_iSetBaud(LINK_BAUD);
        GPIO_vCoorReset();
    } else {
        GPIO_vCoorReset();
        NxpCoorUg_iSetBaud(LINK_BAUD);
    }
    handoff(HANDOFF_STATUS, c->u64Mac, (uint8_t)iResult, nullptr);
    ZLOG_INFO("coordinator upgrade ended: %d", iResult);
    // Upgrade mode ends before the context goes, so the link never hands bytes to a freed context.
    s_iOwnsLine.store(0);
    {
        std::lock_guard<std::mutex> g(s_ctxLock);
        s_psCtx = nullptr;
    }
    // By now the collector cannot reach the context any more, so the file and the memory can go
    // without a lock.
    if (c->psFile) {
        fclose(c->psFile);
    }
    delete c;
    // The flag is set before the timer is created, so the callback finds it at 1 and sends the
    // version request.
    s_iFinishPending.store(1);
    ZTIMER_vCreat(NXPUG_FINISH_DELAY_MS, 1, 0, finish_timer_cb, 0);
}

static void task(Context *c, int iChip)
{
    log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d start ", iChip == ZCFG_CHIP_JN5169 ? "NxpCoorUg_pvCoordinatorOtaV1Task"
                                                                                : "NxpCoorUg_pvCoordinatorOtaV2Task",
               __LINE__);
    NxpCoorUg_vSleepMs(500);
    if (iChip == ZCFG_CHIP_JN5169) {
        task_end(c, v1_run(c), 0);
    } else {
        task_end(c, v2_run(c), 1);
    }
}

// Returns 0 once the thread runs; the outcome of the upgrade comes later as a status report. It
// returns -1 when an upgrade is already running, the path is null, the file is missing or empty,
// the chip is neither of the two known ones, or no thread can be started.
int NxpCoorUg_iStart(const char *pcText, const char *pcPath)
{
    log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d start ", __func__, __LINE__);
    if (s_iOwnsLine.load() || !pcPath) {
        return -1;
    }
    NxpCoorUg_vJoin();  // the thread of an ended upgrade
    Context *c = new Context();
    c->path = pcPath;
    int iSize = ZFLS_iGetFileSize(pcPath);
    c->u64Mac = ZCDEV_u64GetCoordinatorMac();
    // A missing or empty file is reported directly, without a hand-off, as no upgrade thread
    // exists yet. An unknown chip type further down is only logged.
    if (iSize <= 0) {
        ZdevOta_vDevUpgradeStatusReport(c->u64Mac, NXPUG_RESULT_FILE);
        delete c;
        return -1;
    }
    c->u32FileSize = (uint32_t)iSize;
    int iChip = ZCFG_u8GetChip();
    log_output(ZLOG_LEVEL_INFO, "[%s]: %d %s, %s, %d, %d", __func__, __LINE__, pcText ? pcText : "", pcPath,
               ZCDEV_vGetChipPlatform(), iSize);
    if (iChip == ZCFG_CHIP_JN5169) {
        log_output(ZLOG_LEVEL_INFO, "[%s]: %d jn5169 upgrade", __func__, __LINE__);
    } else if (iChip == ZCFG_CHIP_JN5189) {
        log_output(ZLOG_LEVEL_INFO, "[%s]: %d jn5189 upgrade", __func__, __LINE__);
    } else {
        log_output(ZLOG_LEVEL_ERROR, "[%s]: %d nxp coordinator upgrade type error", __func__, __LINE__);
        delete c;
        return -1;
    }
    // The image is only read: a read-only file or mount serves as well.
    c->psFile = fopen(pcPath, "rb");
    char acKey[ZFLS_PATH_SIZE];
    // The key file is optional: without a valid one the key set earlier stays in use, and the
    // upgrade starts all the same.
    if (ZFLS_iBuildPath("isp.key", acKey, sizeof acKey) == 0 && eBL2_iLoadUnlockKeyFile(acKey) == 0) {
        ZLOG_INFO("ISP unlock key from the data directory");
    }
    {
        // The context is published before the line is claimed and the thread started, so both the
        // collector and the thread's first exchange find it in place.
        std::lock_guard<std::mutex> g(s_ctxLock);
        s_psCtx = c;
    }
    s_iOwnsLine.store(1);
    try {
        s_thread = std::thread(task, c, iChip);
    } catch (...) {
        // Without a thread there is no task_end, so its clean-up is done here in the same order:
        // release the line, withdraw the context, close the file, free the memory.
        s_iOwnsLine.store(0);
        {
            std::lock_guard<std::mutex> g(s_ctxLock);
            s_psCtx = nullptr;
        }
        if (c->psFile) {
            fclose(c->psFile);
        }
        delete c;
        return -1;
    }
    return 0;
}

// Sources may be compiled in batches: this file's macros end here.
#undef V2_ATTEMPTS
#undef V1_BAUD
#undef LINK_BAUD
