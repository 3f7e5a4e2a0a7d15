// Controller logging: the common log output ("[function]: line text"), the small logger object of
// the coordinator module, the plain message print, the run-time debug setting and hex dumps.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// Syslog levels: 0 emergency .. 7 debug. A line is written when its level is not above the threshold.
#define ZLOG_LEVEL_EMERG 0
#define ZLOG_LEVEL_ALERT 1
#define ZLOG_LEVEL_CRIT 2
#define ZLOG_LEVEL_ERROR 3
#define ZLOG_LEVEL_WARN 4
#define ZLOG_LEVEL_NOTICE 5
#define ZLOG_LEVEL_INFO 6
#define ZLOG_LEVEL_DEBUG 7

// Log-output destination bits.
#define ZLOG_DEST_KMSG 1
#define ZLOG_DEST_SYSLOG 2
#define ZLOG_DEST_STDERR 4

// Every controller line starts with the reporting function's name in brackets and a line number.
#define ZLOG_PRINT(level, fmt, ...) \
    log_output((level), "[%s]: %d " fmt, __func__, __LINE__, ##__VA_ARGS__)
#define ZLOG_EMERG(fmt, ...) ZLOG_PRINT(ZLOG_LEVEL_EMERG, fmt, ##__VA_ARGS__)
#define ZLOG_CRIT(fmt, ...) ZLOG_PRINT(ZLOG_LEVEL_CRIT, fmt, ##__VA_ARGS__)
#define ZLOG_ERROR(fmt, ...) ZLOG_PRINT(ZLOG_LEVEL_ERROR, fmt, ##__VA_ARGS__)
#define ZLOG_WARN(fmt, ...) ZLOG_PRINT(ZLOG_LEVEL_WARN, fmt, ##__VA_ARGS__)
#define ZLOG_NOTICE(fmt, ...) ZLOG_PRINT(ZLOG_LEVEL_NOTICE, fmt, ##__VA_ARGS__)
#define ZLOG_INFO(fmt, ...) ZLOG_PRINT(ZLOG_LEVEL_INFO, fmt, ##__VA_ARGS__)
#define ZLOG_DEBUG(fmt, ...) ZLOG_PRINT(ZLOG_LEVEL_DEBUG, fmt, ##__VA_ARGS__)
// A line of a helper split out of a longer function, under that function's name, so the line reads
// as it always has.
#define ZLOG_PRINT_AS(func, level, fmt, ...) log_output((level), "[%s]: %d " fmt, (func), __LINE__, ##__VA_ARGS__)

// A plain console line on standard output, the text as it stands, written only when its level
// passes the log output threshold like every other line.
#define ZLOG_STDOUT(level, fmt, ...)                  \
    do {                                              \
        if ((level) <= log_output_level_get()) {      \
            printf(fmt, ##__VA_ARGS__);               \
            fflush(stdout);                           \
        }                                             \
    } while (0)

// Fixed text written in place of keys, install codes and random codes.
#define ZLOG_SECRET_MASK "******"

// ---- log output ----
void log_output(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void log_voutput(int level, const char *fmt, va_list ap);
void log_output_set(int dest, int facility, const char *name);
// Where the kernel-log destination writes (nullptr: /dev/kmsg, the default).
void log_output_kmsg_path_set(const char *path);
void log_output_level_set(int level);
int log_output_level_get(void);

// ---- word log level and system log ----
void ZLOG_vInit(void);                      // openlog("<ZB>", 0, LOG_USER)
void ZLOG_vLevelWordSet(const char *pcWord);  // "debug" 4 .. "fatal" 0, other 3
uint8_t ZLOG_u8LevelWordGet(void);
// The log output threshold that a word level stands for: debug 7, info 6, warn 4, error 3, fatal 2.
int ZLOG_iLevelWordToOutput(uint8_t u8Word);

// ---- debug setting changed at run time by the northbound API ----
typedef struct {
    uint8_t u8LogLevel;
    uint8_t u8OfflineCtl;
    char acLogType[32];
    uint8_t u8DebugStatus;
} ZLOG_tsLogSetting;

uint8_t *ZLOG_vLogSetting(const char *pcJson);
ZLOG_tsLogSetting *ZLOG_pcGetOfflineCtl(void);

// Hex dump "title len:N,data:aa bb ..". When the debug status is set the text is also handed to the
// reporter installed here (the coordinator link's debug-resource report).
void ZLOG_vLogByte(int level, const char *pcTitle, int iLen, const uint8_t *pu8Data);
void ZLOG_vSetByteReporter(void (*pfnReport)(const char *pcText));
// The same dump with the bytes [iMaskStart, iMaskEnd) shown as "**": the length stays readable,
// the values do not. The reporter gets the masked text.
void ZLOG_vLogByteMasked(int level, const char *pcTitle, int iLen, const uint8_t *pu8Data, int iMaskStart,
                         int iMaskEnd);
// ZCL attributes whose values are secret (a lock's codes, its key exchange's random values). The
// family that knows them installs the check; without one no attribute is secret.
typedef bool (*ZLOG_tpfnSecretAttribute)(uint16_t u16Cluster, uint16_t u16Attribute);
void ZLOG_vSetSecretAttributeCheck(ZLOG_tpfnSecretAttribute pfnCheck);
bool ZLOG_bSecretAttribute(uint16_t u16Cluster, uint16_t u16Attribute);

// Text of a payload for a log line, with key material masked: in a JSON text the values of members
// named for keys, install codes or random codes, and the values of the key resources, become
// ZLOG_SECRET_MASK; any other text is copied with control bytes shown as '.', unless it names key
// material (ZLOG_bNamesSecret): then it is ZLOG_SECRET_MASK as a whole. The input needs no
// terminator. Returns a malloc'd text (caller frees) or NULL.
char *ZLOG_pcMaskSecrets(const char *pcText, size_t len);
// Checks that name further secret values by the device and resource a payload entry belongs to
// (a lock's codes, say): 1 when the "value" beside that "res_name" must be masked. The did is the
// nearest enclosing "did" member, or "" when there is none. At most four; a check is kept once.
typedef int (*ZLOG_tpfnSecretValue)(const char *pcDid, const char *pcResName);
void ZLOG_vAddSecretValueCheck(ZLOG_tpfnSecretValue pfnCheck);
// 1 when the text (no terminator needed) names key material anywhere: a member name like those
// above or a key resource, compared without regard to case.
int ZLOG_bNamesSecret(const char *pcText, size_t len);

// ---- plain message print ----
void vLogMessagePrint(const char *pcTag, const char *pcFunc, const char *pcFile, int iLine, int iLevel,
                      const char *fmt, ...) __attribute__((format(printf, 6, 7)));

// ---- logger object ----
typedef void (*logger_callback_t)(int level, const char *pcText, void *pvUser);

typedef struct logger {
    logger_callback_t callback;
    void *user;
    int also_print;
    int threshold;
    int error_number;
    int use_syslog;
    char name[32];
    char prefix[128];
    char suffix[128];
    int users;
} logger_t;

extern logger_t *logger_inst;

logger_t *logger_create(int level, const char *name);
const char *logger_category(logger_t *lg, int level, int coloured);
void logger_affix(logger_t *lg, int which, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int logger_stamp(logger_t *lg, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int logger_print(logger_t *lg, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void logger_dump(logger_t *lg, const uint8_t *data, size_t len);

// The source file's own name: the build machine's folders say nothing to a reader of the log.
#ifdef __FILE_NAME__
#define ZLOG_SOURCE_FILE __FILE_NAME__
#else
#define ZLOG_SOURCE_FILE __FILE__
#endif

// The coordinator module's form: prefix "func: ", suffix " (file:line)", then a stamped line.
#define ZLOGGER(level, fmt, ...)                                                         \
    do {                                                                                 \
        logger_affix(logger_inst, 1, "%s: ", __func__);                                  \
        logger_affix(logger_inst, 0, " (%s:%d)", ZLOG_SOURCE_FILE, __LINE__);            \
        logger_stamp(logger_inst, (level), fmt, ##__VA_ARGS__);                          \
    } while (0)
