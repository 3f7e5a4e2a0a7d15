// File store: the data directory, whole-file reads and writes, and one reader and writer per
// controller file. Every file is read whole (or a slice) into the caller's buffer and written whole.
//
// Writes never leave a half-written file behind: the bytes go to a temporary file in the same
// directory, reach the storage, and the temporary file is renamed over the original. A reader sees
// either the old or the new content, never a mix.
//
// A write that fails (a full disk, an I/O error) is not lost: its content is kept pending and
// tried again on the event loop after a bounded back-off (a second, then two, then four) until it
// lands, the newest content of a file winning. Until then every read of that file through this
// module sees the pending content, so a later rewrite is built from what the controller holds and
// never from the stale file on storage. The failure is logged once per file, the further tries are
// counted and the count is logged when the write lands.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

// Longest data directory kept (characters before the added "/").
#define ZFLS_DATA_PATH_MAX 63
// Size of a buffer that holds any controller file name.
#define ZFLS_PATH_SIZE 256
// Piece size of whole-file reads.
#define ZFLS_READ_PIECE 1024
// Back-off of the tries of pending writes: the first after this, doubled up to the most.
#define ZFLS_RETRY_FIRST_MS 1000
#define ZFLS_RETRY_MAX_MS 4000
// At a stop the pending writes get this many more tries, this far apart, within a supervisor's
// usual stop time; the error line names this many files at most.
#define ZFLS_STOP_TRIES 3
#define ZFLS_STOP_GAP_MS 1000
#define ZFLS_STOP_NAMES_MAX 8

// File modes: ordinary files may be read by other programs; files that can hold key material
// (network backup, child table, attribute files with lock keys) are for the owner only.
#define ZFLS_MODE_PUBLIC 0644
#define ZFLS_MODE_PRIVATE 0600

#define ZFLS_FILE_DEVICE_INFO "device.info"
#define ZFLS_FILE_DEVICE_OBJECT "deviceObject.info"
#define ZFLS_FILE_FAST_JOIN "fastJoindev.info"
#define ZFLS_FILE_COORDINATOR "coordinator.info"
#define ZFLS_FILE_NETWORK_BAK "networkBak.info"
#define ZFLS_FILE_CHILD_TABLE_BAK "childTabeBak.info"
#define ZFLS_FILE_OTA "ota.info"
#define ZFLS_FILE_HOVO "hovo.info"

// ---- data directory ----
void ZFLS_vSetDataPath(const char *pcPath);
const char *ZFLS_pcGetDataPath(void);
void ZFLS_vDataPathCreat(void);
// Builds "<data directory><name>" into the buffer; -1 when it does not fit.
int ZFLS_iBuildPath(const char *pcName, char *pcOut, size_t size);

// ---- primitives ----
void ZFLS_vGetDeviceAttributeFileAddr(uint64_t u64Mac, char *pcBuf /* 64 characters */);
int ZFLS_iGetFileSize(const char *pcPath);
int ZFLS_iGetFileExit(const char *pcPath);
int ZFLS_iOpenFile(const char *pcPath, FILE **ppsFile);
int ZFLS_iReadByFd(FILE *psFile, uint8_t *pu8Buf, int iOffset, int iLen);
int ZFLS_iRead(const char *pcPath, uint8_t *pu8Buf, int iOffset, int iLen);
int ZFLS_iReadAll(const char *pcPath, uint8_t *pu8Buf, int iSize);
// Replaces the file with the bytes (mode ZFLS_MODE_PUBLIC); returns the length once they are on
// storage, or 0 when they are not yet: the old content then stays whole on storage and the new
// one is kept pending (above), so a caller that answers "stored" answers only on the length.
int ZFLS_iWrite(const char *pcPath, const uint8_t *pu8Data, int iLen);
// The same with the mode of the new file.
int ZFLS_iWriteMode(const char *pcPath, const uint8_t *pu8Data, int iLen, mode_t mode);
// One try, nothing kept on failure: for content whose writer answers a failure itself and must
// not have it land later. The length, or 0.
int ZFLS_iWriteNow(const char *pcPath, const uint8_t *pu8Data, int iLen, mode_t mode);
// errno of the last failed write, and the reason named in an answer ("disk full" for ENOSPC).
int ZFLS_iLastWriteError(void);
const char *ZFLS_pcWriteErrorText(int iErr);
// Pending writes: how many files wait, one try of each now (the retry timer's work; returns how
// many still wait), and dropping them all (tests).
int ZFLS_iPendingCount(void);
int ZFLS_iPendingRetry(void);
void ZFLS_vPendingRetry(void);
void ZFLS_vPendingDropAll(void);
// At a stop: a few more tries of the pending writes (none when nothing waits); what still does not
// land is named in one error line. Returns how many files are not stored.
int ZFLS_iPendingFlushAtStop(void);
// Removes the file and any content pending for it; -1 when neither existed.
int ZFLS_iRemoveFile(const char *pcPath);
// Removes the temporary files a write cut short by a crash left in the data directory. Only at
// start-up, before anything writes.
void ZFLS_vTempFilesClean(void);

// ---- per-file operations (readers return the count read, writers write the whole text) ----
int ZFLS_iDevInfoRead(uint8_t *pu8Buf, int iSize);
int ZFLS_iDevInfoSave(const char *pcText, int iLen);
int ZFLS_iDevAttributeRestore(uint64_t u64Mac, uint8_t *pu8Buf, int iSize);
void ZFLS_vDevAttributeSave(uint64_t u64Mac, const char *pcText, int iLen);
// Same as ZFLS_vDevAttributeSave with the written count (0 when the write failed).
int ZFLS_iDevAttributeSave(uint64_t u64Mac, const char *pcText, int iLen);
int ZFLS_iDevAttributeRemove(uint64_t u64Mac);
int ZFLS_iDevAttributeGetSize(uint64_t u64Mac);
int ZFLS_iDevObjectInfoRead(uint8_t *pu8Buf, int iSize);
int ZFLS_iDevObjectInfoSave(const char *pcText, int iLen);
int ZFLS_iDevFastJoinInfoRead(uint8_t *pu8Buf, int iSize);
int ZFLS_iDevFastJoinInfoSave(const char *pcText, int iLen);
int ZFLS_iCoorInfoRead(uint8_t *pu8Buf, int iSize);
void ZFLS_vCoorInfoWrite(const char *pcText, int iLen);
int ZFLS_iNetworkBakRead(uint8_t *pu8Buf, int iSize);
// The length once on storage, else 0 (kept pending).
int ZFLS_iNetworkBakWrite(const char *pcText, int iLen);
void ZFLS_vNetworkBakWrite(const char *pcText, int iLen);
int ZFLS_iNetworkBakCheck(void);
void ZFLS_vNetworkBakRemove(void);
int ZFLS_iChildTableBakRead(uint8_t *pu8Buf, int iSize);
void ZFLS_vChildTableBakWrite(const uint8_t *pu8Data, int iLen);
int ZFLS_iChildTableBakCheck(void);
void ZFLS_vChildTableBakRemove(void);
int ZFLS_iOtaInfoRead(uint8_t *pu8Buf, int iSize);
void ZFLS_vOtaInfoWrite(const char *pcText, int iLen);
int ZFLS_iOtaInfoGetSize(void);
int ZFLS_iHovoInfoRead(uint8_t *pu8Buf, int iSize);
void ZFLS_vHovoInfoWrite(const char *pcText, int iLen);
int ZFLS_iHovoInfoGetSize(void);
