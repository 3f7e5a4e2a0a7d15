// File store: data directory, whole-file primitives and the per-file readers and writers.
#include "file_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "zlog.h"
#include "ztimer.h"

// Maps names to paths under one data directory and moves whole files between callers' buffers and
// storage. Writes go through bWriteOnce, which swaps in a synced temporary file; when that fails,
// ZFLS_iWriteMode keeps the content in s_pending and arms a single timer, whose callback runs
// iPendingTryAll. ZFLS_iRead and the size and existence checks look in s_pending before they turn
// to storage. The per-file functions at the end add a name and a mode. The data directory must be
// set first, since each path is built from its current value.
static char s_acDataPath[ZFLS_DATA_PATH_MAX + 2];

namespace {

// A write that did not land: the newest content of its file, tried again until it lands. Until
// then every read of the file through this module sees that content, so a later rewrite of the
// file is built from what the controller holds, never from the stale file on storage.
struct Pending {
    std::string data;
    mode_t mode;
    unsigned fails;  // failed tries since the first, said once and counted
    int err;         // errno of the last failed try
};

// Guards the pending writes: the coordinator-upgrade thread reads files too.
std::mutex s_mutex;
// Keyed by the path text exactly as passed, so readers and writers must name a file the same way:
// "ota.info" and "./ota.info" would be two entries.
std::map<std::string, Pending> s_pending;
uint16_t s_u16RetryTimer;
uint32_t s_u32RetryMs = ZFLS_RETRY_FIRST_MS;
int s_iLastError;

// The pending content of a path, copied out; false when none.
bool bPendingCopy(const char *pcPath, std::string *pOut)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    auto it = s_pending.find(pcPath);
    if (it == s_pending.end()) {
        return false;
    }
    if (pOut != nullptr) {
        *pOut = it->second.data;
    }
    return true;
}

}  // namespace

// Keeps at most 63 characters and ends them with "/", so names can be appended directly: "/data"
// becomes "/data/". The buffer's two extra bytes are for that slash and the terminator.
void ZFLS_vSetDataPath(const char *pcPath)
{
    s_acDataPath[0] = '\0';
    if (pcPath == NULL || pcPath[0] == '\0') {
        return;  // empty: names stay relative to the working directory
    }
    size_t len = strnlen(pcPath, ZFLS_DATA_PATH_MAX);
    memcpy(s_acDataPath, pcPath, len);
    if (s_acDataPath[len - 1] != '/') {
        s_acDataPath[len++] = '/';
    }
    s_acDataPath[len] = '\0';
}

const char *ZFLS_pcGetDataPath(void)
{
    return s_acDataPath;
}

// Runs before reads from storage and before each write try, so a directory removed at run time
// comes back. A failure is only logged; the file operation that follows then fails by itself.
void ZFLS_vDataPathCreat(void)
{
    if (s_acDataPath[0] == '\0') {
        return;
    }
    struct stat st;
    if (stat(s_acDataPath, &st) == 0) {
        return;
    }
    // Create each missing level, so a nested directory on a fresh storage works too.
    char acPath[sizeof(s_acDataPath)];
    memcpy(acPath, s_acDataPath, sizeof(acPath));
    // Starts after the first character so an absolute path never leads to mkdir of an empty name.
    // The stored path ends in "/", so the last level is made too: "/data/zb/" gives "/data", then
    // "/data/zb".
    for (char *p = acPath + 1; *p != '\0'; ++p) {
        if (*p != '/') {
            continue;
        }
        *p = '\0';
        if (mkdir(acPath, 0755) != 0 && errno != EEXIST) {
            ZLOG_ERROR("mkdir %s failed: %s", acPath, strerror(errno));
            return;
        }
        *p = '/';
    }
}

int ZFLS_iBuildPath(const char *pcName, char *pcOut, size_t size)
{
    int n = snprintf(pcOut, size, "%s%s", s_acDataPath, pcName ? pcName : "");
    // snprintf returns the length the full text needs, so size or more means it was cut: 10
    // characters need a size of 11.
    return (n < 0 || (size_t)n >= size) ? -1 : 0;
}

// The name of a device's attribute file; the module itself uses a buffer that always fits.
static void vAttributePath(uint64_t u64Mac, char *pcBuf, size_t size)
{
    // Hex without leading zeros: 0x158d000000004343 gives "158d000000004343.data", and 0x1a gives
    // "1a.data".
    int n = snprintf(pcBuf, size, "%s%" PRIx64 ".data", s_acDataPath, u64Mac);
    if (n < 0 || (size_t)n >= size) {
        ZLOG_ERROR("attribute file name of 0x%" PRIx64 " cut to %zu characters", u64Mac, size - 1);
    }
    ZLOG_DEBUG("%s", pcBuf);
}

void ZFLS_vGetDeviceAttributeFileAddr(uint64_t u64Mac, char *pcBuf)
{
    vAttributePath(u64Mac, pcBuf, 64);
}

// Pending content decides the size when there is some, to match what ZFLS_iRead hands out. An
// empty file gives 0, a missing one -1.
int ZFLS_iGetFileSize(const char *pcPath)
{
    std::string pending;
    if (pcPath != NULL && bPendingCopy(pcPath, &pending)) {
        return (int)pending.size();
    }
    struct stat st;
    if (pcPath == NULL || stat(pcPath, &st) != 0) {
        return -1;
    }
    return st.st_size > INT32_MAX ? INT32_MAX : (int)st.st_size;
}

int ZFLS_iGetFileExit(const char *pcPath)
{
    if (pcPath != NULL && bPendingCopy(pcPath, nullptr)) {
        return 0;
    }
    return (pcPath != NULL && access(pcPath, F_OK) == 0) ? 0 : -1;
}

// "rb+" opens an existing file and never creates one. On success the caller owns the handle and
// must close it.
int ZFLS_iOpenFile(const char *pcPath, FILE **ppsFile)
{
    if (ppsFile == NULL) {
        return -1;
    }
    *ppsFile = pcPath ? fopen(pcPath, "rb+") : NULL;
    return *ppsFile ? 0 : -1;
}

// Seeks on each call, so slices can be read in any order. The handle stays open for the caller.
int ZFLS_iReadByFd(FILE *psFile, uint8_t *pu8Buf, int iOffset, int iLen)
{
    if (psFile == NULL || pu8Buf == NULL || iOffset < 0 || iLen <= 0) {
        return 0;
    }
    if (fseek(psFile, iOffset, SEEK_SET) != 0) {
        return 0;
    }
    int n = (int)fread(pu8Buf, 1, (size_t)iLen, psFile);
    ZLOG_DEBUG("read file len: [%d]", n);
    ZLOG_vLogByte(ZLOG_LEVEL_DEBUG, "READ OTA DATA:", n, pu8Buf);
    return n;
}

// Returns the count copied, which is short at the end of the file. A missing file, bad arguments
// and an offset past the end all give 0.
int ZFLS_iRead(const char *pcPath, uint8_t *pu8Buf, int iOffset, int iLen)
{
    if (pcPath == NULL || pu8Buf == NULL || iOffset < 0 || iLen <= 0) {
        return 0;
    }
    std::string pending;
    if (bPendingCopy(pcPath, &pending)) {
        int n = 0;
        if ((size_t)iOffset < pending.size()) {
            // With 1500 bytes pending, offset 1024 and length 1024, 476 bytes are copied. The test
            // above keeps this unsigned subtraction from wrapping.
            n = (int)std::min(pending.size() - (size_t)iOffset, (size_t)iLen);
            memcpy(pu8Buf, pending.data() + iOffset, (size_t)n);
        }
        ZLOG_DEBUG("read [%s] file data len: [%d] (not yet on storage)", pcPath, n);
        return n;
    }
    ZFLS_vDataPathCreat();
    // Read-only: a reader never needs write access to the file.
    FILE *psFile = fopen(pcPath, "rb");
    if (psFile == NULL) {
        ZLOG_DEBUG("fopen failed!");
        psFile = fopen(pcPath, "rb");
        if (psFile == NULL) {
            ZLOG_DEBUG("read [%s] file data len: [%d]", pcPath, 0);
            return 0;
        }
    }
    int n = 0;
    if (fseek(psFile, iOffset, SEEK_SET) == 0) {
        n = (int)fread(pu8Buf, 1, (size_t)iLen, psFile);
    }
    fclose(psFile);
    ZLOG_DEBUG("read [%s] file data len: [%d]", pcPath, n);
    return n;
}

// iTotal serves both as file offset and as position in the buffer. An iSize of 2500 asks for 1024,
// 1024 and then 452 bytes, stopping early at a short piece. No terminator is added, so a caller
// that wants text must leave room for one.
int ZFLS_iReadAll(const char *pcPath, uint8_t *pu8Buf, int iSize)
{
    if (pu8Buf == NULL || iSize <= 0) {
        return 0;
    }
    int iTotal = 0;
    int iPieces = iSize / ZFLS_READ_PIECE;
    for (int i = 0; i < iPieces; ++i) {
        int n = ZFLS_iRead(pcPath, pu8Buf + iTotal, iTotal, ZFLS_READ_PIECE);
        iTotal += n;
        if (n < ZFLS_READ_PIECE) {
            return iTotal;
        }
    }
    int iRest = iSize % ZFLS_READ_PIECE;
    if (iRest != 0) {
        iTotal += ZFLS_iRead(pcPath, pu8Buf + iTotal, iTotal, iRest);
    }
    return iTotal;
}

// Makes the rename itself durable: the directory entry reaches the storage too.
static void vSyncParentDir(const char *pcPath)
{
    // "/data/zb/ota.info" syncs "/data/zb", a bare name syncs "." and "/ota.info" syncs "/".
    // Errors are ignored, as the rename has already taken effect.
    char acDir[ZFLS_PATH_SIZE];
    const char *pcSlash = strrchr(pcPath, '/');
    if (pcSlash == NULL) {
        snprintf(acDir, sizeof(acDir), ".");
    } else if (pcSlash == pcPath) {
        snprintf(acDir, sizeof(acDir), "/");
    } else {
        snprintf(acDir, sizeof(acDir), "%.*s", (int)(pcSlash - pcPath), pcPath);
    }
    int fd = open(acDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// One try: the bytes to a temporary file beside the target, synced, renamed over it. Nothing is
// logged; false with errno's value in *piErr leaves the old file whole and no temporary file.
static bool bWriteOnce(const char *pcPath, const uint8_t *pu8Data, int iLen, mode_t mode, int *piErr)
{
    ZFLS_vDataPathCreat();
    char acTmp[ZFLS_PATH_SIZE + 16];
    // The temporary file sits in the target's directory because rename replaces a file in one step
    // only within one file system. The suffix adds 10 characters, which the 16 spare bytes cover.
    if (snprintf(acTmp, sizeof(acTmp), "%s.tmpXXXXXX", pcPath) >= (int)sizeof(acTmp)) {
        *piErr = ENAMETOOLONG;
        return false;
    }
    int fd = mkstemp(acTmp);
    if (fd < 0) {
        *piErr = errno;
        return false;
    }
    int iErr = 0;
    int iDone = 0;
    // mkstemp creates the file with mode 0600, so the wanted mode is set here, unaffected by the
    // umask and before the file appears under its final name.
    if (fchmod(fd, mode) != 0) {
        iErr = errno;
    }
    while (iErr == 0 && iDone < iLen) {
        ssize_t n = write(fd, pu8Data + iDone, (size_t)(iLen - iDone));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            iErr = n < 0 ? errno : ENOSPC;  // no progress: the storage took nothing more
            break;
        }
        iDone += (int)n;
    }
    // The data must be on storage before the rename; otherwise a power cut could leave the final
    // name on a file whose bytes never arrived.
    if (iErr == 0 && fsync(fd) != 0) {
        iErr = errno;
    }
    // Closes after a failure too, so the descriptor is not leaked, and keeps the first error as
    // the cause.
    if (close(fd) != 0 && iErr == 0) {
        iErr = errno;
    }
    if (iErr == 0 && rename(acTmp, pcPath) != 0) {
        iErr = errno;
    }
    if (iErr != 0) {
        unlink(acTmp);
        *piErr = iErr;
        return false;
    }
    vSyncParentDir(pcPath);
    return true;
}

// Null data is accepted with length 0, which writes an empty file. The path limit leaves room for
// the suffix bWriteOnce adds.
static bool bWriteArgsOk(const char *pcPath, const uint8_t *pu8Data, int iLen)
{
    return pcPath != NULL && pcPath[0] != '\0' && iLen >= 0 && (pu8Data != NULL || iLen == 0) &&
           strlen(pcPath) < ZFLS_PATH_SIZE;
}

static void vRetryTimerArm(void);

static void vRetryCb(uint16_t, uintptr_t)
{
    // Cleared before the retry, so vRetryTimerArm cannot take the fired timer for a live one and
    // skip arming the next.
    s_u16RetryTimer = 0;
    ZFLS_vPendingRetry();
}

// Arms the one retry timer when writes are pending and none is armed.
static void vRetryTimerArm(void)
{
    // A nonzero id alone is not enough: if that timer is no longer live, a new one is needed or
    // the pending writes would stay waiting.
    if (s_u16RetryTimer != 0 && ZTIMER_bIsLive(s_u16RetryTimer)) {
        return;
    }
    s_u16RetryTimer = ZTIMER_vCreat(s_u32RetryMs, 1, 0, vRetryCb, 0);
}

// A landed write replaces whatever was pending for its path; says how long it waited.
static void vPendingLanded(const char *pcPath)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    auto it = s_pending.find(pcPath);
    if (it == s_pending.end()) {
        return;
    }
    ZLOG_WARN("write [%s] landed after %u failed tries", pcPath, it->second.fails);
    s_pending.erase(it);
}

// On failure s_pending is left alone, so older content already waiting for this path is still
// tried again. On success vPendingLanded drops it, as a retry would otherwise write it over the
// new file.
int ZFLS_iWriteNow(const char *pcPath, const uint8_t *pu8Data, int iLen, mode_t mode)
{
    if (!bWriteArgsOk(pcPath, pu8Data, iLen)) {
        s_iLastError = EINVAL;
        return 0;
    }
    int iErr = 0;
    if (!bWriteOnce(pcPath, pu8Data, iLen, mode, &iErr)) {
        s_iLastError = iErr;
        ZLOG_ERROR("write [%s] failed: %s", pcPath, strerror(iErr));
        return 0;
    }
    vPendingLanded(pcPath);
    ZLOG_DEBUG("write [%s] file len: [%d]", pcPath, iLen);
    return iLen;
}

int ZFLS_iWriteMode(const char *pcPath, const uint8_t *pu8Data, int iLen, mode_t mode)
{
    // Bad arguments are refused before anything is kept, since no retry could cure them.
    if (!bWriteArgsOk(pcPath, pu8Data, iLen)) {
        s_iLastError = EINVAL;
        return 0;
    }
    int iErr = 0;
    if (bWriteOnce(pcPath, pu8Data, iLen, mode, &iErr)) {
        vPendingLanded(pcPath);
        ZLOG_DEBUG("write [%s] file len: [%d]", pcPath, iLen);
        return iLen;
    }
    s_iLastError = iErr;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        // An existing entry is updated in place, so its failure count goes on and the error line
        // is logged for the first failure only.
        auto it = s_pending.find(pcPath);
        if (it == s_pending.end()) {
            ZLOG_ERROR("write [%s] failed: %s; kept, and tried again until it lands", pcPath, strerror(iErr));
            s_pending[pcPath] = Pending{std::string((const char *)pu8Data, (size_t)iLen), mode, 1, iErr};
        } else {
            it->second.data.assign((const char *)pu8Data, (size_t)iLen);  // the newest content wins
            it->second.mode = mode;
            it->second.fails++;
            it->second.err = iErr;
        }
    }
    vRetryTimerArm();
    return 0;
}

int ZFLS_iWrite(const char *pcPath, const uint8_t *pu8Data, int iLen)
{
    return ZFLS_iWriteMode(pcPath, pu8Data, iLen, ZFLS_MODE_PUBLIC);
}

// A later success does not clear this value, so it has a meaning only right after a failed write.
// Timer retries record their errors in the pending entry instead.
int ZFLS_iLastWriteError(void)
{
    return s_iLastError;
}

const char *ZFLS_pcWriteErrorText(int iErr)
{
    return iErr == ENOSPC ? "disk full" : strerror(iErr);
}

int ZFLS_iPendingCount(void)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return (int)s_pending.size();
}

// One try of every pending write; returns how many still wait.
static int iPendingTryAll(void)
{
    // Copied out, so no lock is held during a write.
    std::map<std::string, Pending> work;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        work = s_pending;
    }
    for (const auto &kv : work) {
        int iErr = 0;
        bool bOk = bWriteOnce(kv.first.c_str(), (const uint8_t *)kv.second.data.data(), (int)kv.second.data.size(),
                              kv.second.mode, &iErr);
        // The map may have changed during the unlocked write, so the entry is looked up afresh. If
        // "A" landed while "B" took its place, the entry keeps "B" for the next round.
        std::lock_guard<std::mutex> lock(s_mutex);
        auto it = s_pending.find(kv.first);
        // Gone (removed) or replaced by newer content meanwhile: nothing to settle here.
        if (it == s_pending.end() || (bOk && it->second.data != kv.second.data)) {
            continue;
        }
        if (bOk) {
            ZLOG_WARN("write [%s] landed after %u failed tries", kv.first.c_str(), it->second.fails);
            s_pending.erase(it);
        } else {
            it->second.fails++;
            it->second.err = iErr;
        }
    }
    // The loop's lock ends with each pass, so ZFLS_iPendingCount can take it here; one thread must
    // not lock a std::mutex twice.
    return ZFLS_iPendingCount();
}

int ZFLS_iPendingRetry(void)
{
    // The new delay is set before the timer is armed: the first retry comes after 1000 ms, and
    // failures then give 2000, 4000 and 4000 again.
    int iLeft = iPendingTryAll();
    // A bounded back-off: a second, then two, then four at most; from a second again once all landed.
    s_u32RetryMs = iLeft == 0 ? ZFLS_RETRY_FIRST_MS : std::min<uint32_t>(s_u32RetryMs * 2, ZFLS_RETRY_MAX_MS);
    if (iLeft > 0) {
        vRetryTimerArm();
    }
    return iLeft;
}

// Calls iPendingTryAll directly, so no timer is armed, and blocks the calling thread between
// rounds. Three rounds have two gaps, about two seconds of sleep at most.
int ZFLS_iPendingFlushAtStop(void)
{
    int iLeft = ZFLS_iPendingCount();
    for (int i = 0; i < ZFLS_STOP_TRIES && iLeft > 0; ++i) {
        if (i > 0) {
            usleep(ZFLS_STOP_GAP_MS * 1000);
        }
        iLeft = iPendingTryAll();
    }
    if (iLeft == 0) {
        return 0;
    }
    // One line for all of them; the list is cut after a few names, the rest counted.
    std::string names;
    int iNamed = 0;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        for (const auto &kv : s_pending) {
            // With 10 files waiting, 8 are named and the list ends in "and 2 more". The map's size
            // is read directly, as ZFLS_iPendingCount would lock the held mutex again.
            if (iNamed == ZFLS_STOP_NAMES_MAX) {
                names += ", and " + std::to_string(s_pending.size() - (size_t)iNamed) + " more";
                break;
            }
            names += (iNamed++ ? ", " : "") + kv.first + " (" + ZFLS_pcWriteErrorText(kv.second.err) + ")";
        }
    }
    ZLOG_ERROR("stopping with %d file(s) not stored: %s", iLeft, names.c_str());
    return iLeft;
}

void ZFLS_vPendingRetry(void)
{
    (void)ZFLS_iPendingRetry();
}

// Forgets the content without writing it. A timer still armed then finds an empty map and arms no
// other.
void ZFLS_vPendingDropAll(void)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_pending.clear();
    s_u32RetryMs = ZFLS_RETRY_FIRST_MS;
}

int ZFLS_iRemoveFile(const char *pcPath)
{
    if (pcPath == NULL) {
        return -1;
    }
    // A removed file's pending content must never land after it.
    bool bWasPending = false;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        bWasPending = s_pending.erase(pcPath) > 0;
    }
    // With no file on storage, dropping pending content still counts as a removal, because readers
    // could see it.
    if (access(pcPath, F_OK) != 0) {
        return bWasPending ? 0 : -1;
    }
    return remove(pcPath) == 0 ? 0 : -1;
}

// A temporary name: "<name>.tmp" and the six characters mkstemp put in place of "XXXXXX".
static bool bIsTempName(const char *pcName)
{
    // The last 10 characters are ".tmp" plus six: "ota.info.tmpAb12Cd" has 18, so the comparison
    // starts at position 8. The length must exceed 10, so some name comes before the suffix.
    size_t n = strlen(pcName);
    return n > 10 && memcmp(pcName + n - 10, ".tmp", 4) == 0;
}

// Leftovers come from a process that ended between mkstemp and the rename in bWriteOnce. Run
// during a write, this would delete the file about to be renamed.
void ZFLS_vTempFilesClean(void)
{
    const char *pcDir = s_acDataPath[0] ? s_acDataPath : ".";
    DIR *psDir = opendir(pcDir);
    if (psDir == NULL) {
        return;
    }
    while (struct dirent *psEnt = readdir(psDir)) {
        if (!bIsTempName(psEnt->d_name)) {
            continue;
        }
        char acPath[ZFLS_PATH_SIZE];
        if (ZFLS_iBuildPath(psEnt->d_name, acPath, sizeof(acPath)) == 0) {
            ZLOG_WARN("remove unfinished write %s", acPath);
            unlink(acPath);
        }
    }
    closedir(psDir);
}

// ---- per-file operations ----

static int iReadNamed(const char *pcName, uint8_t *pu8Buf, int iSize)
{
    char acPath[ZFLS_PATH_SIZE];
    if (ZFLS_iBuildPath(pcName, acPath, sizeof(acPath)) != 0) {
        return 0;
    }
    return ZFLS_iReadAll(acPath, pu8Buf, iSize);
}

// A path that does not fit returns 0 with nothing kept pending. The directory has at most 64
// characters and the longest fixed name 17, far below ZFLS_PATH_SIZE.
static int iWriteNamed(const char *pcName, const void *pvData, int iLen, mode_t mode)
{
    char acPath[ZFLS_PATH_SIZE];
    if (ZFLS_iBuildPath(pcName, acPath, sizeof(acPath)) != 0) {
        return 0;
    }
    return ZFLS_iWriteMode(acPath, (const uint8_t *)pvData, iLen, mode);
}

static int iSizeNamed(const char *pcName)
{
    char acPath[ZFLS_PATH_SIZE];
    if (ZFLS_iBuildPath(pcName, acPath, sizeof(acPath)) != 0) {
        return -1;
    }
    return ZFLS_iGetFileSize(acPath);
}

// An empty file counts as missing: only a size above 0 passes.
static int iCheckNamed(const char *pcName)
{
    return iSizeNamed(pcName) > 0 ? 0 : -1;
}

static void vRemoveNamed(const char *pcName)
{
    char acPath[ZFLS_PATH_SIZE];
    if (ZFLS_iBuildPath(pcName, acPath, sizeof(acPath)) == 0) {
        ZFLS_iRemoveFile(acPath);
    }
}

int ZFLS_iDevInfoRead(uint8_t *pu8Buf, int iSize)
{
    return iReadNamed(ZFLS_FILE_DEVICE_INFO, pu8Buf, iSize);
}

int ZFLS_iDevInfoSave(const char *pcText, int iLen)
{
    // The precision limits the log to iLen characters, so the text needs no terminator.
    ZLOG_DEBUG("Wri_devInfo:%.*s", iLen, pcText ? pcText : "");
    return iWriteNamed(ZFLS_FILE_DEVICE_INFO, pcText, iLen, ZFLS_MODE_PUBLIC);
}

int ZFLS_iDevAttributeRestore(uint64_t u64Mac, uint8_t *pu8Buf, int iSize)
{
    char acPath[ZFLS_PATH_SIZE];
    vAttributePath(u64Mac, acPath, sizeof(acPath));
    ZLOG_DEBUG("size: %d, cnt:%d", iSize, iSize / ZFLS_READ_PIECE);
    return ZFLS_iReadAll(acPath, pu8Buf, iSize);
}

int ZFLS_iDevAttributeSave(uint64_t u64Mac, const char *pcText, int iLen)
{
    char acPath[ZFLS_PATH_SIZE];
    vAttributePath(u64Mac, acPath, sizeof(acPath));
    // Attribute files can hold a lock's key: owner only.
    return ZFLS_iWriteMode(acPath, (const uint8_t *)pcText, iLen, ZFLS_MODE_PRIVATE);
}

void ZFLS_vDevAttributeSave(uint64_t u64Mac, const char *pcText, int iLen)
{
    (void)ZFLS_iDevAttributeSave(u64Mac, pcText, iLen);
}

int ZFLS_iDevAttributeRemove(uint64_t u64Mac)
{
    char acPath[ZFLS_PATH_SIZE];
    vAttributePath(u64Mac, acPath, sizeof(acPath));
    return ZFLS_iRemoveFile(acPath);
}

// Counts pending content too, so the size matches what ZFLS_iDevAttributeRestore reads.
int ZFLS_iDevAttributeGetSize(uint64_t u64Mac)
{
    char acPath[ZFLS_PATH_SIZE];
    vAttributePath(u64Mac, acPath, sizeof(acPath));
    return ZFLS_iGetFileSize(acPath);
}

int ZFLS_iDevObjectInfoRead(uint8_t *pu8Buf, int iSize)
{
    return iReadNamed(ZFLS_FILE_DEVICE_OBJECT, pu8Buf, iSize);
}

int ZFLS_iDevObjectInfoSave(const char *pcText, int iLen)
{
    ZLOG_DEBUG("Wri_devObjectInfo:%.*s", iLen, pcText ? pcText : "");
    return iWriteNamed(ZFLS_FILE_DEVICE_OBJECT, pcText, iLen, ZFLS_MODE_PUBLIC);
}

int ZFLS_iDevFastJoinInfoRead(uint8_t *pu8Buf, int iSize)
{
    return iReadNamed(ZFLS_FILE_FAST_JOIN, pu8Buf, iSize);
}

int ZFLS_iDevFastJoinInfoSave(const char *pcText, int iLen)
{
    ZLOG_DEBUG("Wri_fastJoindev:%.*s", iLen, pcText ? pcText : "");
    return iWriteNamed(ZFLS_FILE_FAST_JOIN, pcText, iLen, ZFLS_MODE_PUBLIC);
}

int ZFLS_iCoorInfoRead(uint8_t *pu8Buf, int iSize)
{
    return iReadNamed(ZFLS_FILE_COORDINATOR, pu8Buf, iSize);
}

// Returns nothing, so the caller is not told of a failed write; the content then waits in
// s_pending.
void ZFLS_vCoorInfoWrite(const char *pcText, int iLen)
{
    // Also read by the gateway application.
    iWriteNamed(ZFLS_FILE_COORDINATOR, pcText, iLen, ZFLS_MODE_PUBLIC);
}

int ZFLS_iNetworkBakRead(uint8_t *pu8Buf, int iSize)
{
    return iReadNamed(ZFLS_FILE_NETWORK_BAK, pu8Buf, iSize);
}

int ZFLS_iNetworkBakWrite(const char *pcText, int iLen)
{
    // The network backup holds the network key.
    return iWriteNamed(ZFLS_FILE_NETWORK_BAK, pcText, iLen, ZFLS_MODE_PRIVATE);
}

void ZFLS_vNetworkBakWrite(const char *pcText, int iLen)
{
    (void)ZFLS_iNetworkBakWrite(pcText, iLen);
}

int ZFLS_iNetworkBakCheck(void)
{
    return iCheckNamed(ZFLS_FILE_NETWORK_BAK);
}

// Goes through ZFLS_iRemoveFile, so a backup still waiting to be written is dropped too and no
// retry brings it back.
void ZFLS_vNetworkBakRemove(void)
{
    vRemoveNamed(ZFLS_FILE_NETWORK_BAK);
}

int ZFLS_iChildTableBakRead(uint8_t *pu8Buf, int iSize)
{
    return iReadNamed(ZFLS_FILE_CHILD_TABLE_BAK, pu8Buf, iSize);
}

void ZFLS_vChildTableBakWrite(const uint8_t *pu8Data, int iLen)
{
    iWriteNamed(ZFLS_FILE_CHILD_TABLE_BAK, pu8Data, iLen, ZFLS_MODE_PRIVATE);
}

int ZFLS_iChildTableBakCheck(void)
{
    return iCheckNamed(ZFLS_FILE_CHILD_TABLE_BAK);
}

void ZFLS_vChildTableBakRemove(void)
{
    vRemoveNamed(ZFLS_FILE_CHILD_TABLE_BAK);
}

int ZFLS_iOtaInfoRead(uint8_t *pu8Buf, int iSize)
{
    return iReadNamed(ZFLS_FILE_OTA, pu8Buf, iSize);
}

void ZFLS_vOtaInfoWrite(const char *pcText, int iLen)
{
    iWriteNamed(ZFLS_FILE_OTA, pcText, iLen, ZFLS_MODE_PUBLIC);
}

// Gives -1 for no file and 0 for an empty one, which the backup checks treat alike.
int ZFLS_iOtaInfoGetSize(void)
{
    return iSizeNamed(ZFLS_FILE_OTA);
}

int ZFLS_iHovoInfoRead(uint8_t *pu8Buf, int iSize)
{
    return iReadNamed(ZFLS_FILE_HOVO, pu8Buf, iSize);
}

void ZFLS_vHovoInfoWrite(const char *pcText, int iLen)
{
    iWriteNamed(ZFLS_FILE_HOVO, pcText, iLen, ZFLS_MODE_PUBLIC);
}

int ZFLS_iHovoInfoGetSize(void)
{
    return iSizeNamed(ZFLS_FILE_HOVO);
}
