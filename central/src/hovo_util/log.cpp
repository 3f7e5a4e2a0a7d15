// Log library: sinks, the shared control area and the level table.
#include "hovo_util/log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace {

// A sink serves one or more levels; open and close count the levels that use it.
struct log_sink {
    void (*write)(log_sink *sink, int level, const char *prefix, const char *format, va_list args);
    void (*close)(log_sink *sink);
    void (*open)(log_sink *sink);
    pthread_mutex_t lock;
    int open_count;
    FILE *file;  // file and standard-error sinks
    char *path;  // owned copy; null for standard error
};

struct level_name {
    const char *name;
    int level;
};

// The syslog priority-name table, in its own order: parse takes the first match by name, and the
// name of a level is its first entry.
const level_name LEVEL_NAMES[] = {
    {"alert", 1}, {"crit", 2},  {"debug", 7},  {"emerg", 0},  {"err", 3},   {"error", 3},
    {"info", 6},  {"none", 16}, {"notice", 5}, {"panic", 0}, {"warn", 4}, {"warning", 4},
};

const int LEVELS = 8;

struct log_state {
    log_sink *sinks[LEVELS];
    int env_level;
    log_control *control;
    bool control_writable;
};

log_state state;
pthread_once_t init_once = PTHREAD_ONCE_INIT;

// syslog() drops its records without a word when nothing listens on /dev/log: an operator who sees
// no log line learns why on standard error, once per process.
void say_once_when_no_syslog()
{
    static bool said = false;
    if (said) return;
    said = true;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", _PATH_LOG);
    if (connect(fd, (const struct sockaddr *)&addr, sizeof addr) != 0)
        fprintf(stderr, "%s: nothing listens on %s (%s): the log lines go nowhere\n", program_invocation_short_name,
                _PATH_LOG, strerror(errno));
    close(fd);
}

void syslog_open(log_sink *sink)
{
    pthread_mutex_lock(&sink->lock);
    if (sink->open_count == 0) {
        openlog(nullptr, LOG_PID, LOG_USER);
        say_once_when_no_syslog();
    }
    sink->open_count++;
    pthread_mutex_unlock(&sink->lock);
}

void syslog_close(log_sink *sink)
{
    pthread_mutex_lock(&sink->lock);
    if (sink->open_count > 0 && --sink->open_count == 0) closelog();
    pthread_mutex_unlock(&sink->lock);
}

void syslog_write(log_sink *, int level, const char *prefix, const char *format, va_list args)
{
    if (prefix == nullptr || prefix[0] == '\0') {
        vsyslog(level, format, args);
        return;
    }
    char *message = nullptr;
    if (vasprintf(&message, format, args) < 0) return;
    // The prefix is text, never a format: a '%' in it stays a '%'.
    syslog(level, "%s%s", prefix, message);
    free(message);
}

void file_open(log_sink *sink)
{
    pthread_mutex_lock(&sink->lock);
    // Opened by the first level that takes the sink: one attempt, one error line, not eight.
    if (sink->open_count == 0 && sink->file == nullptr && sink->path != nullptr) {
        sink->file = fopen(sink->path, "ae");
        if (sink->file == nullptr)
            fprintf(stderr, "hovo_util: log: Fail to open \"%s\": %m.\n", sink->path);
        else
            setvbuf(sink->file, nullptr, _IONBF, 0);
    }
    sink->open_count++;
    pthread_mutex_unlock(&sink->lock);
}

void file_close(log_sink *sink)
{
    pthread_mutex_lock(&sink->lock);
    if (sink->open_count > 0 && --sink->open_count == 0 && sink->path != nullptr &&
        sink->file != nullptr) {
        fclose(sink->file);
        sink->file = nullptr;
        free(sink->path);
        sink->path = nullptr;
    }
    pthread_mutex_unlock(&sink->lock);
}

// One line: UTC time with milliseconds, the level name in brackets, the prefix, the message, and
// a newline unless the message ends with one; written with one write call so lines from threads
// and processes never interleave and reach the file even when the process dies.
void file_write(log_sink *sink, int level, const char *prefix, const char *format, va_list args)
{
    if (sink->file == nullptr) return;
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    // The date and time text changes once a second: each thread keeps its last one.
    thread_local time_t when_second = -1;
    thread_local char when[32];
    if (now.tv_sec != when_second) {
        tm parts {};
        gmtime_r(&now.tv_sec, &parts);
        strftime(when, sizeof(when), "%F %T", &parts);
        when_second = now.tv_sec;
    }
    // Most lines fit the stack buffer; a longer one is formatted again into the heap.
    char stack[1024];
    int head = snprintf(stack, sizeof(stack), "%s.%03d [%.6s] %s", when, static_cast<int>(now.tv_nsec / 1000000),
                        log_level_name(level), prefix);
    if (head < 0 || static_cast<size_t>(head) >= sizeof(stack) / 2) return;
    va_list again;
    va_copy(again, args);
    int body = vsnprintf(stack + head, sizeof(stack) - static_cast<size_t>(head), format, args);
    if (body < 0) {
        va_end(again);
        return;
    }
    size_t length = static_cast<size_t>(head) + static_cast<size_t>(body);
    char *line = stack;
    char *heap = nullptr;
    if (length + 2 > sizeof(stack)) {
        heap = static_cast<char *>(malloc(length + 2));
        if (heap == nullptr) {
            va_end(again);
            return;  // no memory: the line is dropped
        }
        memcpy(heap, stack, static_cast<size_t>(head));
        vsnprintf(heap + head, static_cast<size_t>(body) + 1, format, again);
        line = heap;
    }
    va_end(again);
    if (body == 0 || line[length - 1] != '\n') line[length++] = '\n';
    pthread_mutex_lock(&sink->lock);
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(fileno(sink->file), line + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    pthread_mutex_unlock(&sink->lock);
    free(heap);
}

log_sink syslog_sink = {syslog_write, syslog_close, syslog_open, PTHREAD_MUTEX_INITIALIZER, 0, nullptr, nullptr};
log_sink file_sink = {file_write, file_close, file_open, PTHREAD_MUTEX_INITIALIZER, 0, nullptr, nullptr};

// A new area: the mutex set up error-checking, process-shared and robust; the threshold from
// HOVO_LOG_LEVEL when it names a level, else debug.
int control_init(void *area, size_t size)
{
    if (size < LOG_CONTROL_SIZE) return -1;
    log_control *control = static_cast<log_control *>(area);
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return -1;
    int rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    if (rc == 0) rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    if (rc == 0) rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (rc == 0) rc = pthread_mutex_init(&control->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) return -1;
    __atomic_store_n(&control->threshold, state.env_level, __ATOMIC_RELAXED);
    return 0;
}

void init_once_body()
{
    const char *file = getenv("HOVO_LOG_FILE");
    const char *level_text = getenv("HOVO_LOG_LEVEL");
    int level = level_text ? log_level_parse(level_text) : -1;
    state.env_level = level < 0 ? LOG_LEVEL_DEBUG : level;
    bool writable = false;
    state.control = static_cast<log_control *>(
        shm_map_named("log-control", LOG_CONTROL_SIZE, control_init, &writable));
    state.control_writable = state.control != nullptr && writable;

    log_sink *sink = &syslog_sink;
    if (file != nullptr && file[0] != '\0') {
        sink = &file_sink;
        if (strcmp(file, "-") == 0) {
            file_sink.file = stderr;
            file_sink.path = nullptr;
        } else {
            file_sink.path = strdup(file);
        }
    }
    for (int i = 0; i < LEVELS; i++) {
        if (state.sinks[i] != nullptr) state.sinks[i]->close(state.sinks[i]);
        state.sinks[i] = sink;
        sink->open(sink);
    }
}

}  // namespace

void log_init(void)
{
    // Guarded although main writes the first line before other threads exist: a library user
    // (a test, a benchmark) may not.
    pthread_once(&init_once, init_once_body);
}

int log_vwrite(int level, const char *prefix, const char *format, va_list args)
{
    if (level < 0 || level >= LEVELS || format == nullptr) return -1;
    log_init();
    if (state.control != nullptr &&
        __atomic_load_n(&state.control->threshold, __ATOMIC_RELAXED) < level)
        return 0;
    log_sink *sink = state.sinks[level];
    if (sink == nullptr) return -1;
    sink->write(sink, level, prefix ? prefix : "", format, args);
    return 1;
}

int log_write(int level, const char *prefix, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int rc = log_vwrite(level, prefix, format, args);
    va_end(args);
    return rc;
}

#define LOG_AT(name, level)                         \
    void name(const char *format, ...)              \
    {                                               \
        va_list args;                               \
        va_start(args, format);                     \
        log_vwrite(level, "", format, args);        \
        va_end(args);                               \
    }
LOG_AT(log_err, LOG_LEVEL_ERR)
LOG_AT(log_warning, LOG_LEVEL_WARNING)
LOG_AT(log_info, LOG_LEVEL_INFO)
LOG_AT(log_debug, LOG_LEVEL_DEBUG)
#undef LOG_AT

std::string log_text(const char *data, size_t len)
{
    static const char HEX[] = "0123456789abcdef";
    size_t shown = len < LOG_TEXT_MAX ? len : LOG_TEXT_MAX;
    std::string out;
    out.reserve(shown + 16);
    for (size_t i = 0; i < shown; i++) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7f)
            out += {'\\', 'x', HEX[c >> 4], HEX[c & 15]};
        else
            out += static_cast<char>(c);
    }
    if (len > shown) out += "... (" + std::to_string(len) + " bytes)";
    return out;
}

int log_level_parse(const char *text)
{
    if (text == nullptr) return -1;
    for (const level_name &entry : LEVEL_NAMES)
        if (strcasecmp(text, entry.name) == 0) return entry.level;
    char *end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 0);
    if (end == text || errno == ERANGE || value < INT_MIN || value > INT_MAX) return -1;
    return static_cast<int>(value);
}

const char *log_level_name(int level)
{
    // The first entry of the level in table order: emerg (before panic), err (before error) and
    // warn (before warning). "none" is a threshold, not the level of a line.
    if (level < 0 || level >= LEVELS) return "unknown";
    for (const level_name &entry : LEVEL_NAMES)
        if (entry.level == level) return entry.name;
    return "unknown";
}

int log_threshold(void)
{
    log_init();
    if (state.control == nullptr) return -1;
    return __atomic_load_n(&state.control->threshold, __ATOMIC_RELAXED);
}

int log_threshold_set(int threshold)
{
    log_init();
    if (state.control == nullptr || !state.control_writable) return -1;
    int rc = pthread_mutex_lock(&state.control->mutex);
    // A process that died holding the mutex left nothing half-written worth keeping: the area
    // holds one word, stored atomically.
    if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(&state.control->mutex);
    if (rc != 0) return -1;
    __atomic_store_n(&state.control->threshold, threshold, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&state.control->mutex);
    return 0;
}

void *shm_map_named(const char *name, size_t size, int (*init)(void *area, size_t size),
                    bool *writable)
{
    char path[64];
    int n = snprintf(path, sizeof(path), "/dev/shm/hovo-%s", name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(path)) return nullptr;
    int fd = -1;
    bool can_write = true;
    for (;;) {
        fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) break;
        if (errno == ENOENT) {
            fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0664);
            if (fd >= 0) {
                fchmod(fd, 0664);  // whatever the umask: the group may set the threshold too
                break;
            }
            if (errno == EEXIST) continue;  // another process created it first
            return nullptr;
        }
        if (errno == EACCES) {
            fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0) return nullptr;
            can_write = false;
            break;
        }
        return nullptr;
    }
    if (flock(fd, LOCK_EX) != 0) {
        close(fd);
        return nullptr;
    }
    struct stat st {};
    bool fresh = false;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);  // closing releases the lock
        return nullptr;
    }
    if (static_cast<size_t>(st.st_size) < size) {
        if (!can_write || ftruncate(fd, static_cast<off_t>(size)) != 0) {
            close(fd);
            return nullptr;
        }
        fresh = true;
    }
    void *area = mmap(nullptr, size, can_write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    if (area == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    if (fresh && init != nullptr && init(area, size) != 0) {
        munmap(area, size);
        if (ftruncate(fd, 0) != 0) {
            // Nothing more to undo: the next process finds a short file and sets it up afresh.
        }
        close(fd);
        return nullptr;
    }
    flock(fd, LOCK_UN);
    close(fd);
    if (writable != nullptr) *writable = can_write;
    return area;
}
