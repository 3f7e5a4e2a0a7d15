// The log library of brivel_lite: one entry, log_write, that every line of the program goes
// through. Where lines go is chosen once per process from the environment: HOVO_LOG_FILE unset or
// empty selects syslog (user facility, tagged with the process id), "-" standard error, any other
// text a file appended to. Which levels pass is decided by the threshold in the control area
// /dev/shm/hovo-log-control, read afresh for every line, so one setting covers every process that
// maps it. Levels are the syslog priorities 0 (emerg) to 7 (debug); a line passes when its level is
// not above the threshold.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <cstdarg>
#include <string>

// The shared control area: the native robust mutex, then the threshold. On the 32-bit target the
// mutex takes 24 bytes, so the threshold lies at offset 24 of a 28-byte area; 64-bit glibc has a
// 40-byte mutex, so there it lies at 40 of 44. Only this program maps the area.
struct log_control {
    pthread_mutex_t mutex;  // error-checking, process-shared, robust
    int32_t threshold;      // read without the mutex: one aligned 32-bit word
};
static_assert(offsetof(log_control, threshold) == sizeof(pthread_mutex_t),
              "the threshold follows the mutex directly");
// The bytes of the area file: the mutex and the threshold, without the struct's tail padding.
constexpr size_t LOG_CONTROL_SIZE = offsetof(log_control, threshold) + sizeof(int32_t);
#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(pthread_mutex_t) != 24 || LOG_CONTROL_SIZE == 28,
              "with a 24-byte mutex the area is 28 bytes");
#endif

enum {
    LOG_LEVEL_EMERG = 0,
    LOG_LEVEL_ALERT = 1,
    LOG_LEVEL_CRIT = 2,
    LOG_LEVEL_ERR = 3,
    LOG_LEVEL_WARNING = 4,
    LOG_LEVEL_NOTICE = 5,
    LOG_LEVEL_INFO = 6,
    LOG_LEVEL_DEBUG = 7,
    LOG_LEVEL_NONE = 16,  // as a threshold: every level passes
};

// Writes one line at level (0 to 7; others are dropped) with the prefix (may be empty) before the
// message. The result carries no meaning for callers.
int log_write(int level, const char *prefix, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int log_vwrite(int level, const char *prefix, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));

// log_write at err, warning, info and debug with an empty prefix.
void log_err(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_warning(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_info(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_debug(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Text from outside (a packet, a peer's name, a file's content) as a line may show it: at most
// LOG_TEXT_MAX bytes of it, control bytes written as \n, \r, \t or \xHH, and after a cut its
// whole length, so no peer can forge a line or flood one with a single text.
#define LOG_TEXT_MAX 256
std::string log_text(const char *data, size_t len);
inline std::string log_text(const char *text) { return text == nullptr ? "(null)" : log_text(text, strlen(text)); }
inline std::string log_text(const std::string &text) { return log_text(text.data(), text.size()); }

// Reads the environment, maps the control area and installs the sink. The first log_write runs
// it; later calls do nothing.
void log_init(void);

// A level name of the syslog table (any case) or a number in base 0 ("6", "0x6", "06"); -1 when
// the text is neither.
int log_level_parse(const char *text);
// The first name of the table for the level ("emerg" ... "debug"), "unknown" for others.
const char *log_level_name(int level);

// The threshold of the mapped control area, or -1 when none is mapped.
int log_threshold(void);
// Stores a new threshold under the area's mutex (a holder that died is recovered from). 0, or -1
// when no writable area is mapped or the mutex cannot be taken.
int log_threshold_set(int threshold);

// Maps "/dev/shm/hovo-<name>" shared, size bytes, creating it (0664) when missing; init runs once
// on a new area and returns 0 on success. An area this process may only read is mapped read-only
// (*writable, when given, tells which). Null on failure.
void *shm_map_named(const char *name, size_t size, int (*init)(void *area, size_t size),
                    bool *writable);
