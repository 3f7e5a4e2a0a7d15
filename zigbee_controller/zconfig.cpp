#include "zconfig.h"

#include <errno.h>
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

#define ZCFG_READ_MAX 2048
#define ZCFG_LINES_MAX 128

static ZCFG_tsSettings s_sSettings;
static int s_iSettingsReady = 0;

void ZCFG_vSetDefaults(ZCFG_tsSettings *ps)
{
    memset(ps, 0, sizeof *ps);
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

static void key_chip(ZCFG_tsSettings *ps, const char *v)
{
    if (strcmp(v, "jn5169") == 0) ps->u8Chip = ZCFG_CHIP_JN5169;
    else if (strcmp(v, "jn5189") == 0) ps->u8Chip = ZCFG_CHIP_JN5189;
    else if (strcmp(v, "efr32mg") == 0) ps->u8Chip = ZCFG_CHIP_EFR32MG;
    else ZLOG_ERROR("unknown chip: \"%s\" (known: jn5169, jn5189, efr32mg); the chip setting is unchanged", v);
}

static void key_nxp_uart(ZCFG_tsSettings *ps, const char *v)
{
    snprintf(ps->acNxpUart, sizeof ps->acNxpUart, "%s", v);
}

// mkdir -p with searchable directories: files inside must be reachable by the programs that read them.
static void make_dirs(const char *path)
{
    char buf[sizeof(((ZCFG_tsSettings *)nullptr)->acDataPath) + 1];
    snprintf(buf, sizeof buf, "%s", path);
    for (char *p = buf + 1; *p != '\0'; p++) {
        if (*p == '/') {
            *p = '\0';
            if (mkdir(buf, 0755) != 0 && errno != EEXIST) ZLOG_ERROR("mkdir %s failed: %d", buf, errno);
            *p = '/';
        }
    }
    if (mkdir(buf, 0755) != 0 && errno != EEXIST) ZLOG_ERROR("mkdir %s failed: %d", buf, errno);
}

static void key_data_path(ZCFG_tsSettings *ps, const char *v)
{
    if (v[0] == '\0') return;
    size_t room = sizeof ps->acDataPath - 1;  // 63 characters, the "/" included
    size_t n = strlen(v);
    if (n > room) n = room;
    char path[sizeof ps->acDataPath];
    memcpy(path, v, n);
    path[n] = '\0';
    if (path[n - 1] != '/') {
        if (n == room) n--;  // keep room for the closing "/"
        path[n] = '/';
        path[n + 1] = '\0';
    }
    if (access(path, R_OK) != 0) make_dirs(path);
    memcpy(ps->acDataPath, path, sizeof path);
    ZFLS_vSetDataPath(path);
}

// The word level also sets what the log output writes (a gateway's flash pays for every idle
// line); -d on the command line keeps everything, whatever the file says.
static void key_log_level(ZCFG_tsSettings *ps, const char *v)
{
    ZLOG_vLevelWordSet(v);
    ps->u8WordLogLevel = ZLOG_u8LevelWordGet();
    if (ps->bDebugOption) return;
    ps->iLogOutputLevel = ZLOG_iLevelWordToOutput(ps->u8WordLogLevel);
    log_output_level_set(ps->iLogOutputLevel);
}

static void key_pin(ZCFG_tsGpioLine *line, const char *v)
{
    char gpio[16], level[32], dir[32];
    if (UTLT_u32StringFieldNum(v, ',') < 3) return;  // fewer than two commas
    UTLT_iStringFieldGet(0, v, ',', gpio, sizeof gpio);
    UTLT_iStringFieldGet(1, v, ',', level, sizeof level);
    UTLT_iStringFieldGet(2, v, ',', dir, sizeof dir);
    line->u8Gpio = UTLT_u8DecStringToU8(gpio);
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

typedef struct {
    const char *pcKey;
    void (*pfnApply)(ZCFG_tsSettings *, const char *);
} ZCFG_tsKey;

static const ZCFG_tsKey s_asKeys[] = {
    {"chip", key_chip},         {"nxp_uart", key_nxp_uart}, {"dataPath", key_data_path},
    {"logLevel", key_log_level}, {"pinReset", key_pin_reset}, {"pinIsp", key_pin_isp},
    {"illCfg", key_ill_cfg},    {"disableScan", key_disable_scan},
};

static void apply_line(ZCFG_tsSettings *ps, char *line)
{
    char *colon = strchr(line, ':');
    const char *key = line;
    const char *value = "";
    if (colon != nullptr) {
        *colon = '\0';
        value = colon + 1;
    }
    ZLOG_DEBUG("[%s][%s]", key, value);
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
}

int ZCFG_iParseText(ZCFG_tsSettings *ps, const char *pcText, size_t len)
{
    if (ps == nullptr || pcText == nullptr) return 0;
    if (len > ZCFG_READ_MAX) len = ZCFG_READ_MAX;
    // Blanks are dropped everywhere, comments run to the line end, lines split at line feeds.
    char text[ZCFG_READ_MAX + 1];
    size_t o = 0;
    int inComment = 0;
    for (size_t i = 0; i < len; i++) {
        char c = pcText[i];
        if (c == '\0') break;
        if (c == '\n') {
            inComment = 0;
            text[o++] = c;
            continue;
        }
        if (inComment || c == ' ' || c == '\r') continue;
        if (c == '#') {
            inComment = 1;
            continue;
        }
        text[o++] = c;
    }
    text[o] = '\0';

    int lines = 0;
    char *save = nullptr;
    for (char *line = strtok_r(text, "\n", &save); line != nullptr && lines < ZCFG_LINES_MAX;
         line = strtok_r(nullptr, "\n", &save)) {
        apply_line(ps, line);
        lines++;
    }
    return lines;
}

int ZCFG_iLoadFile(ZCFG_tsSettings *ps, const char *pcPath)
{
    if (pcPath == nullptr) return -1;
    int fd = open(pcPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[ZCFG_READ_MAX];
    size_t got = 0;
    while (got < sizeof buf) {
        ssize_t n = read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    close(fd);
    if (got == 0) return -1;
    ZCFG_iParseText(ps, buf, got);
    return 0;
}

// ---------------------------------------------------------------- command line

void ZCFG_vPrintUsage(void)
{
    printf("\nUsage: ostrel[options] [type] [M:must][O:optional]\n\n");
    printf("[options] [type]\n");
    printf("-f        string    [M]configuratrion file addr:/data/zigbee/ostrel.conf\n");
    printf("\n\n");
    fflush(stdout);
}

int ZCFG_iParseArgs(ZCFG_tsSettings *ps, int argc, char **argv)
{
    // Validate the whole line first: every value needs an option right before it, and -f needs a value.
    int prevOption = 0;
    const char *path = nullptr;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (a[0] == '-') {
            prevOption = i;
            continue;
        }
        if (prevOption == 0) return 1;
        if (strcmp(argv[prevOption], "-f") == 0) path = a;
        prevOption = 0;
    }
    if (path == nullptr) return 1;

    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (strcmp(a, "-f") == 0 && i + 1 < argc && argv[i + 1][0] != '-') {
            snprintf(ps->acConfigPath, sizeof ps->acConfigPath, "%s", argv[i + 1]);
        } else if (strcmp(a, "-d") == 0) {
            ps->bDebugOption = 1;
            ps->iLogOutputLevel = 7;
            log_output_level_set(7);
            ZLOG_vLevelWordSet("debug");
            ps->u8WordLogLevel = ZLOG_u8LevelWordGet();
        } else if (strcmp(a, "-r") == 0) {
            ps->bResetAtStart = 1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------- single instance

int ZCFG_iSingleInstance(const char *pcPidFile)
{
    int fd = open(pcPidFile, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -2;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -2;
    }
    char buf[32];
    int n = snprintf(buf, sizeof buf, "%d\n", (int)getpid());
    if (pwrite(fd, buf, (size_t)n, 0) != n) {
        close(fd);
        return -2;
    }
    // Only now, holding the lock, drop what a longer pid of an earlier run left behind.
    if (ftruncate(fd, n) != 0) ZLOG_WARN("pid file not truncated: %d", errno);
    // The descriptor stays open: the lock lasts as long as the process.
    return 0;
}
