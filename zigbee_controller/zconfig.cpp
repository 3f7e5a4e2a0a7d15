/*
 * Fills the controller's settings record from defaults, the command line and a key:value file, and
 * offers a locked pid file as a single-instance guard. ZCFG_iParseArgs has to run before the file
 * is loaded: the path it stores names the file in messages, and its -d mark overrides the file's
 * log level. ZCFG_iLoadFile hands the text to ZCFG_iParseText, which strips each line and passes
 * it to a handler from the key table. Mistakes do not stop the reading; they are counted in the
 * record, and ZCFG_iCheckSettings turns the count into a verdict. The line number and the pending
 * directory are file-wide state, so one text is parsed at a time.
 */
#include "zconfig.h"

#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_store.h"
#include "tool/utility.h"
#include "zlog.h"

// This limit also sizes the line buffer in ZCFG_iParseText: stripping only shortens a line, so a
// single line of 2048 bytes still fits.
#define ZCFG_READ_MAX 2048
#define ZCFG_LINES_MAX 128

// Holds defaults only after the first ZCFG_psGetSettings call, which is why the getters go through
// that function.
static ZCFG_tsSettings s_sSettings;
static int s_iSettingsReady = 0;

// Zeroing comes first, so no chip, empty paths and an error count of 0 are defaults as well. The
// data path has no default, and ZCFG_iCheckSettings refuses a record without one.
void ZCFG_vSetDefaults(ZCFG_tsSettings *ps)
{
    memset(ps, 0, sizeof *ps);
    // 3 is info on the word scale and the 6 in iLogOutputLevel is info on the syslog scale; the
    // two describe one level and have to change together.
    ps->u8WordLogLevel = 3;
    ps->sPinReset = {18, 1, 1};
    ps->sPinIsp = {33, 0, 1};
    ps->iLogOutputLevel = 6;
}

ZCFG_tsSettings *ZCFG_psGetSettings(void)
{
    if (!s_iSettingsReady) {
        ZCFG_vSetDefaults(&s_sSettings);
        s_iSettingsReady = 1;
    }
    return &s_sSettings;
}

uint8_t ZCFG_u8GetChip(void) { return ZCFG_psGetSettings()->u8Chip; }
const char *ZCFG_pcGetDataPath(void) { return ZCFG_psGetSettings()->acDataPath; }

// ---------------------------------------------------------------- keys

// The line being applied, for the messages that name it.
static int s_iLine = 0;

static const char *config_name(const ZCFG_tsSettings *ps)
{
    return ps->acConfigPath[0] != '\0' ? ps->acConfigPath : "configuration";
}

// A mistake that stops the start: one line naming the file, the line and what is expected.
static void config_error(ZCFG_tsSettings *ps, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats into a fixed buffer, so a long message is cut at 255 characters. It only logs and
// counts; the handler itself has to leave its setting alone.
static void config_error(ZCFG_tsSettings *ps, const char *fmt, ...)
{
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    ZLOG_ERROR("%s:%d: %s", config_name(ps), s_iLine, text);
    ps->iConfigErrors++;
}

// Names must match whole and in lower case; an unknown one keeps the chip set before.
static void key_chip(ZCFG_tsSettings *ps, const char *v)
{
    if (strcmp(v, "jn5169") == 0) ps->u8Chip = ZCFG_CHIP_JN5169;
    else if (strcmp(v, "jn5189") == 0) ps->u8Chip = ZCFG_CHIP_JN5189;
    else if (strcmp(v, "efr32mg") == 0) ps->u8Chip = ZCFG_CHIP_EFR32MG;
    else config_error(ps, "chip: unknown chip \"%s\" (expected jn5169, jn5189 or efr32mg)", v);
}

static void key_nxp_uart(ZCFG_tsSettings *ps, const char *v)
{
    // A shortened device name could open a different port, so a value of 32 characters or more is
    // refused instead of cut.
    if (strlen(v) >= sizeof ps->acNxpUart) {
        config_error(ps, "nxp_uart: \"%.40s...\" is longer than %zu characters", v, sizeof ps->acNxpUart - 1);
        return;
    }
    snprintf(ps->acNxpUart, sizeof ps->acNxpUart, "%s", v);
}

// The data directory itself is made when missing (searchable, so the programs that read its files
// reach them); a missing parent is a typo to report, never a tree to build wherever it points. It
// is made only once the whole file has been read without a mistake: a file refused further down
// leaves nothing behind.
static char s_acPendingDir[sizeof(ZCFG_tsSettings::acDataPath)];
// Line of the waiting dataPath entry, kept because s_iLine has moved on by the time mkdir can
// fail.
static int s_iPendingLine = 0;

// Changes the record and the file store together. The store is handed the record's buffer, not the
// caller's, which may be a local array.
static void data_path_set(ZCFG_tsSettings *ps, const char *path)
{
    snprintf(ps->acDataPath, sizeof ps->acDataPath, "%s", path);
    ZFLS_vSetDataPath(ps->acDataPath);
}

// Whether the folder that would hold `path` (which ends in "/") is a directory; errno when not.
static bool parent_is_directory(const char *path)
{
    char parent[sizeof(ZCFG_tsSettings::acDataPath)];
    snprintf(parent, sizeof parent, "%s", path);
    // Closing slashes go first, or the last one would be taken for the separator: "/data/zigbee/"
    // becomes "/data/zigbee" and then "/data".
    size_t n = strlen(parent);
    while (n > 1 && parent[n - 1] == '/') parent[--n] = '\0';
    char *slash = strrchr(parent, '/');
    // Without a slash the parent is the working directory. A slash at the very front is kept, so
    // "/zigbee" gives "/" and not an empty string.
    if (slash == nullptr)
        snprintf(parent, sizeof parent, ".");
    else
        slash[slash == parent ? 1 : 0] = '\0';
    struct stat st;
    if (stat(parent, &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        // stat succeeded and left no reason, so errno is set by hand for the caller's message.
        errno = ENOTDIR;
        return false;
    }
    return true;
}

static void key_data_path(ZCFG_tsSettings *ps, const char *v)
{
    s_acPendingDir[0] = '\0';  // a later dataPath line replaces an earlier one
    // Also protects path[n - 1] below, which for an empty value would lie before the array.
    if (v[0] == '\0') {
        config_error(ps, "dataPath: empty (expected the data directory, such as /data/zigbee)");
        return;
    }
    // Of the 64 bytes two are set aside: 62 characters are accepted, the added slash makes 63, and
    // the terminator takes the last byte.
    size_t room = sizeof ps->acDataPath - 2;  // the closing "/" and the terminator
    size_t n = strlen(v);
    if (n > room) {
        config_error(ps, "dataPath: \"%s\" is longer than %zu characters", v, room);
        return;
    }
    char path[sizeof ps->acDataPath];
    memcpy(path, v, n + 1);
    if (path[n - 1] != '/') {
        path[n] = '/';
        path[n + 1] = '\0';
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        // Only a missing entry under an existing parent goes on to be created. When
        // parent_is_directory fails it leaves its own errno, so the message then gives the
        // parent's problem.
        if (errno != ENOENT || !parent_is_directory(path)) {
            config_error(ps, "dataPath: %s: %s (its parent must exist)", path, strerror(errno));
            return;
        }
        memcpy(s_acPendingDir, path, sizeof path);
        s_iPendingLine = s_iLine;
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        config_error(ps, "dataPath: %s is not a directory", path);
        return;
    }
    data_path_set(ps, path);
}

// After the whole text: the data directory that was missing is made, when nothing was wrong.
static void data_path_make(ZCFG_tsSettings *ps)
{
    if (s_acPendingDir[0] == '\0') return;
    if (ps->iConfigErrors == 0) {
        // Parsing has passed on to later lines, so a failure is reported under the number of the
        // dataPath line.
        s_iLine = s_iPendingLine;
        // EEXIST is accepted because the directory may have appeared since key_data_path looked.
        if (mkdir(s_acPendingDir, 0755) != 0 && errno != EEXIST)
            config_error(ps, "dataPath: %s: %s (its parent must exist)", s_acPendingDir, strerror(errno));
        else {
            ZLOG_INFO("data directory %s created", s_acPendingDir);
            data_path_set(ps, s_acPendingDir);
        }
    }
    // Cleared whether or not the directory was made, so a later parse does not act on this text's
    // path.
    s_acPendingDir[0] = '\0';
}

// The word is translated by the zlog module and read back as a number. With -d given, the word
// level still follows the file, but the output level stays where -d put it.
static void key_log_level(ZCFG_tsSettings *ps, const char *v)
{
    ZLOG_vLevelWordSet(v);
    ps->u8WordLogLevel = ZLOG_u8LevelWordGet();
    if (ps->bDebugOption) return;
    ps->iLogOutputLevel = ZLOG_iLevelWordToOutput(ps->u8WordLogLevel);
    log_output_level_set(ps->iLogOutputLevel);
}

// Turns "18,low,out" into gpio 18, level 0, direction 1. A value with too few fields keeps the
// earlier setting and is not counted as a mistake, so it does not fail ZCFG_iCheckSettings.
static void key_pin(ZCFG_tsGpioLine *line, const char *v)
{
    char gpio[16], level[32], dir[32];
    if (UTLT_u32StringFieldNum(v, ',') < 3) {  // fewer than two commas: the line is left out
        ZLOG_WARN("line ignored: \"%s\" is not gpio,level,direction", v);
        return;
    }
    UTLT_iStringFieldGet(0, v, ',', gpio, sizeof gpio);
    UTLT_iStringFieldGet(1, v, ',', level, sizeof level);
    UTLT_iStringFieldGet(2, v, ',', dir, sizeof dir);
    line->u8Gpio = UTLT_u8DecStringToU8(gpio);
    // Only a text starting with "low" gives 0, as "in" does for the direction; any other text
    // gives 1.
    line->u8Level = strncmp(level, "low", 3) == 0 ? 0 : 1;
    line->u8Direction = strncmp(dir, "in", 2) == 0 ? 0 : 1;
}

static void key_pin_reset(ZCFG_tsSettings *ps, const char *v) { key_pin(&ps->sPinReset, v); }
static void key_pin_isp(ZCFG_tsSettings *ps, const char *v) { key_pin(&ps->sPinIsp, v); }

static void key_ill_cfg(ZCFG_tsSettings *ps, const char *v)
{
    char field[16];
    UTLT_iStringFieldGet(0, v, ',', field, sizeof field);
    ps->u16IllReportTime = UTLT_u16DecStringToU16(field);
    // The threshold is optional: "300,50" sets both numbers, while "300" puts the threshold back
    // to 0 instead of keeping an older one.
    ps->i32IllThreshold = 0;
    if (UTLT_iStringFieldGet(1, v, ',', field, sizeof field) == 0) {
        ps->i32IllThreshold = UTLT_iDecStringToInt(field);
    }
}

static void key_disable_scan(ZCFG_tsSettings *ps, const char *v)
{
    ps->iDisableScan = UTLT_iDecStringToInt(v);
    ZLOG_DEBUG("scanCfg enable:%d", ps->iDisableScan & 0xFF);
}

// Keys of this file that the spec-property module reads for itself (spec_settings.h).
static void key_read_elsewhere(ZCFG_tsSettings *, const char *) {}

typedef struct {
    const char *pcKey;
    void (*pfnApply)(ZCFG_tsSettings *, const char *);
} ZCFG_tsKey;

// Keys match by exact spelling. Those with key_read_elsewhere are listed so that they are not
// refused as unknown. A new key also belongs in the message at the end of apply_line.
static const ZCFG_tsKey s_asKeys[] = {
    {"chip", key_chip},         {"nxp_uart", key_nxp_uart}, {"dataPath", key_data_path},
    {"logLevel", key_log_level}, {"pinReset", key_pin_reset}, {"pinIsp", key_pin_isp},
    {"illCfg", key_ill_cfg},    {"disableScan", key_disable_scan},
    {"MotionFamilyPrefix", key_read_elsewhere}, {"MagnetFamilyPrefix", key_read_elsewhere},
};

// Cuts the caller's buffer in place at the first colon, so a value may hold further colons.
static void apply_line(ZCFG_tsSettings *ps, char *line)
{
    char *colon = strchr(line, ':');
    if (colon == nullptr) {
        config_error(ps, "\"%.40s\" is no \"key:value\" line", line);
        return;
    }
    *colon = '\0';
    const char *key = line;
    const char *value = colon + 1;
    ZLOG_DEBUG("[%s][%s]", key, value);
    // Seven characters decide, ahead of the table: "disable:1" and "disableScan:1" both end up
    // here.
    if (strncmp(key, "disable", 7) == 0) {
        key_disable_scan(ps, value);
        return;
    }
    for (const ZCFG_tsKey &k : s_asKeys) {
        if (strcmp(key, k.pcKey) == 0) {
            k.pfnApply(ps, value);
            return;
        }
    }
    config_error(ps, "unknown key \"%.40s\" (known: chip, nxp_uart, dataPath, logLevel, pinReset, pinIsp, "
                     "illCfg, disableScan, MotionFamilyPrefix, MagnetFamilyPrefix)", key);
}

int ZCFG_iParseText(ZCFG_tsSettings *ps, const char *pcText, size_t len)
{
    if (ps == nullptr || pcText == nullptr) return 0;
    if (len > ZCFG_READ_MAX) len = ZCFG_READ_MAX;
    // Blanks are dropped everywhere, comments run to the line end, lines split at line feeds;
    // lines left empty do not count.
    char line[ZCFG_READ_MAX + 1];
    size_t o = 0;
    int inComment = 0;
    int lines = 0;
    // Counts empty lines too, so messages agree with an editor's numbering; lines counts only what
    // was applied or refused.
    int number = 1;
    // Runs one step past the text and supplies a terminator there, so a last line without a line
    // feed is applied too. A zero byte inside the text ends the parse the same way.
    for (size_t i = 0; i <= len; i++) {
        char c = i < len ? pcText[i] : '\0';
        if (c == '\n' || c == '\0') {
            if (o > 0) {
                if (lines == ZCFG_LINES_MAX) {
                    s_iLine = number;
                    ZLOG_WARN("%s:%d: more than %d lines; this line and the rest are ignored", config_name(ps),
                              number, ZCFG_LINES_MAX);
                    break;
                }
                line[o] = '\0';
                s_iLine = number;
                apply_line(ps, line);
                lines++;
            }
            if (c == '\0') break;
            o = 0;
            inComment = 0;
            number++;
            continue;
        }
        // Spaces go even from inside keys and values: "data Path : /x" reads as "dataPath:/x".
        // Tabs are kept.
        if (inComment || c == ' ' || c == '\r') continue;
        // Starts a comment wherever it stands, so no value can contain a #.
        if (c == '#') {
            inComment = 1;
            continue;
        }
        line[o++] = c;
    }
    data_path_make(ps);
    s_iLine = 0;
    return lines;
}

// Returns 0 once some text was read, even when lines in it were refused.
int ZCFG_iLoadFile(ZCFG_tsSettings *ps, const char *pcPath)
{
    if (pcPath == nullptr) return -1;
    int fd = open(pcPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    // One byte more than is used: receiving 2049 bytes shows that the file exceeds the limit.
    char buf[ZCFG_READ_MAX + 1];
    size_t got = 0;
    while (got < sizeof buf) {
        ssize_t n = read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    // close may change errno, so the reason for a failed read is put aside for the caller.
    int err = errno;
    close(fd);
    if (got == 0) {
        errno = err;
        return -1;
    }
    if (got > ZCFG_READ_MAX) {
        ZLOG_WARN("%s: only its first %d bytes are read", pcPath, ZCFG_READ_MAX);
        got = ZCFG_READ_MAX;
    }
    ZCFG_iParseText(ps, buf, got);
    return 0;
}

int ZCFG_iCheckSettings(ZCFG_tsSettings *ps)
{
    // Without a data directory the device files would land in whatever the working directory is.
    if (ps->acDataPath[0] == '\0' && ps->iConfigErrors == 0) {
        ZLOG_ERROR("%s: no dataPath line (expected the data directory, such as dataPath:/data/zigbee)",
                   config_name(ps));
        // Counted like a mistake in the file, so a second call still returns -1 but does not log
        // this again.
        ps->iConfigErrors++;
    }
    return ps->iConfigErrors == 0 ? 0 : -1;
}

// ---------------------------------------------------------------- command line

void ZCFG_vPrintUsage(FILE *out)
{
    fprintf(out, "\nUsage: ostrel[options] [type] [M:must][O:optional]\n\n");
    fprintf(out, "[options] [type]\n");
    fprintf(out, "-f        string    [M]configuratrion file addr:/data/zigbee/ostrel.conf\n");
    fprintf(out, "-d                  [O]debug output, whatever the file's logLevel\n");
    fprintf(out, "-r                  [O]reset the coordinator before the event loop starts\n");
    fprintf(out, "-h --help           [O]print this help and exit\n");
    fprintf(out, "-V --version        [O]print the version and exit\n");
    fprintf(out, "\n\n");
    fflush(out);
}

int ZCFG_iParseArgs(ZCFG_tsSettings *ps, int argc, char **argv)
{
    // Help and version are looked for before the line is checked, so they work even on a line that
    // would be refused.
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) return ZCFG_ARGS_HELP;
        if (strcmp(argv[i], "-V") == 0 || strcmp(argv[i], "--version") == 0) return ZCFG_ARGS_VERSION;
    }
    // Validate the whole line first: every value needs an option right before it, and -f needs a value.
    int prevOption = 0;
    // Only shows that some -f has a value; the last pass finds the path again and copies it.
    const char *path = nullptr;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (a[0] == '-') {
            prevOption = i;
            continue;
        }
        if (prevOption == 0) {
            fprintf(stderr, "ostrel: '%s' has no option before it\n", a);
            return ZCFG_ARGS_USAGE;
        }
        if (strcmp(argv[prevOption], "-f") == 0) path = a;
        // A value uses up its option: in "-f a b" the b is refused.
        prevOption = 0;
    }
    if (path == nullptr) {
        fputs("ostrel: no configuration file (-f FILE)\n", stderr);
        return ZCFG_ARGS_USAGE;
    }

    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (a[0] != '-') continue;
        if (strcmp(a, "-f") == 0) {
            if (i + 1 < argc && argv[i + 1][0] != '-') {
                snprintf(ps->acConfigPath, sizeof ps->acConfigPath, "%s", argv[i + 1]);
            }
        } else if (strcmp(a, "-d") == 0) {
            // Raises the output level right away, so debug lines written while the file is read
            // already appear.
            ps->bDebugOption = 1;
            ps->iLogOutputLevel = 7;
            log_output_level_set(7);
            ZLOG_vLevelWordSet("debug");
            ps->u8WordLogLevel = ZLOG_u8LevelWordGet();
        } else if (strcmp(a, "-r") == 0) {
            ps->bResetAtStart = 1;
        } else {
            // Accepted as before, but a mistyped option no longer passes unseen.
            fprintf(stderr, "ostrel: unknown option %s ignored (-h lists the options)\n", a);
        }
    }
    return ZCFG_ARGS_OK;
}

// ---------------------------------------------------------------- single instance

int ZCFG_iSingleInstance(const char *pcPidFile)
{
    // Opened without O_TRUNC, because a process that fails to get the lock must not wipe the
    // holder's pid. O_CLOEXEC keeps programs started later from inheriting the lock.
    int fd = open(pcPidFile, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -2;
    // The lock decides, not the file's existence, so a pid file left by a dead process is simply
    // reused. LOCK_NB makes a held lock fail at once instead of waiting.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -2;
    }
    char buf[32];
    int n = snprintf(buf, sizeof buf, "%d\n", (int)getpid());
    // Writing "87\n" over "12345\n" leaves "87\n45\n" until the file is cut to 3 bytes.
    if (pwrite(fd, buf, (size_t)n, 0) != n) {
        close(fd);
        return -2;
    }
    // Only now, holding the lock, drop what a longer pid of an earlier run left behind.
    if (ftruncate(fd, n) != 0) ZLOG_WARN("pid file not truncated: %d", errno);
    // The descriptor stays open: the lock lasts as long as the process.
    return 0;
}

// Does not look at the lock, so the process named may be gone. An empty file, text without a
// leading number, and numbers of 0 or less all give 0.
long ZCFG_lPidFileOwner(const char *pcPidFile)
{
    int fd = open(pcPidFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[24];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    char *end = nullptr;
    long pid = strtol(buf, &end, 10);
    return (end != buf && pid > 0) ? pid : 0;
}

// Sources may be compiled in batches: this file's macros end here.
#undef ZCFG_READ_MAX
#undef ZCFG_LINES_MAX
