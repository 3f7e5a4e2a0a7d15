/*
 * Writes log lines and hides key material in text meant for the log. log_voutput is the central
 * path: it drops lines above the threshold in s_out, formats the rest, escapes or cuts them and
 * sends them to the kernel log, standard error or syslog. The destination is worked out at the
 * first line and again after log_output_set. The word level is a separate number that callers
 * translate and apply themselves. Byte dumps take the central path, while vLogMessagePrint and the
 * logger object print on their own and share only the threshold. The masking functions return new
 * text and log nothing.
 */
#include "zlog.h"

#include <cJSON.h>
#include <ctype.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

// ---------------------------------------------------------------- log output

static struct {
    // Syslog numbering, where a higher number is less urgent: 6 lets info through and holds debug
    // back.
    int threshold = 6;
    // -1, here and in facility, leaves the choice to log_output_resolve. Otherwise dest is tested
    // bit by bit, so several destinations can be on at once.
    int dest = -1;
    int facility = -1;
    char name[64] = "";
    int hasName = 0;
    int opened = 0;
    int syslogOpen = 0;
    char kmsgPath[256] = "/dev/kmsg";
} s_out;

// Fills in only what is still undecided, so values given to log_output_set win. PREINIT=1 picks
// the kernel log; otherwise a terminal on standard output picks standard error, and anything else
// syslog.
static void log_output_resolve(void)
{
    const char *pre = getenv("PREINIT");
    int preinit = pre != nullptr && strcmp(pre, "1") == 0;
    int tty = isatty(STDOUT_FILENO);
    if (s_out.dest == -1) {
        s_out.dest = preinit ? ZLOG_DEST_KMSG : (tty ? ZLOG_DEST_STDERR : ZLOG_DEST_SYSLOG);
    }
    if (s_out.facility == -1) {
        s_out.facility = preinit ? LOG_DAEMON : (tty ? LOG_USER : LOG_DAEMON);
    }
    // Standard error alone gets no automatic name. The others take the process name from the
    // kernel's status file, where "Name:\tostrel" yields "ostrel".
    if (!s_out.hasName && s_out.dest != ZLOG_DEST_STDERR) {
        FILE *f = fopen("/proc/self/status", "r");
        if (f != nullptr) {
            char line[256];
            while (fgets(line, sizeof line, f) != nullptr) {
                if (strncmp(line, "Name:", 5) == 0) {
                    const char *p = strchr(line, '\t');
                    p = p != nullptr ? p + 1 : line + 5;
                    size_t n = strcspn(p, "\r\n");
                    if (n >= sizeof s_out.name) n = sizeof s_out.name - 1;
                    memcpy(s_out.name, p, n);
                    s_out.name[n] = '\0';
                    s_out.hasName = 1;
                    break;
                }
            }
            fclose(f);
        }
    }
    if (s_out.dest & ZLOG_DEST_SYSLOG) {
        // openlog keeps the pointer: the name buffer is static.
        openlog(s_out.hasName ? s_out.name : nullptr, 0, s_out.facility);
        s_out.syslogOpen = 1;
    }
    s_out.opened = 1;
}

// Longest message a line shows; what is longer is cut and its length given.
#define ZLOG_LINE_MAX 8192

// Lines carry text from outside (a device's model or name, a northbound message's field). A format
// whose only control bytes are its closing line ends makes one line, so any other control byte in
// the message came from an argument and is written as \n, \r, \t or \xHH: no peer can forge a
// line. A format that breaks its own lines keeps them. Either is cut after ZLOG_LINE_MAX bytes.
// Returns a malloc'd text, or NULL when the message stands as it is.
static char *log_one_line(const char *fmt, const char *msg, size_t len)
{
    // Closing line ends are set aside in format and message alike; they end the line and are
    // copied back unescaped.
    size_t fbody = strlen(fmt), mbody = len;
    while (fbody > 0 && fmt[fbody - 1] == '\n') fbody--;
    bool escape = true;
    // Judges the format, not the message: "id %s\n" allows escaping, while "a\nb %s" turns it off
    // for the whole text.
    for (size_t i = 0; i < fbody && escape; i++) escape = (unsigned char)fmt[i] >= 0x20 && fmt[i] != 0x7f;
    if (escape)
        while (mbody > 0 && msg[mbody - 1] == '\n') mbody--;
    // A short message without control bytes costs one scan and no allocation. Bytes from 0x80 up
    // count as plain, so UTF-8 text stays readable.
    bool clean = len <= ZLOG_LINE_MAX;
    for (size_t i = 0; i < mbody && clean && escape; i++)
        clean = (unsigned char)msg[i] >= 0x20 && msg[i] != 0x7f;
    if (clean) return nullptr;
    size_t shown = mbody < ZLOG_LINE_MAX ? mbody : ZLOG_LINE_MAX;
    // Worst case: each shown byte grows to four, as byte 1 becomes \x01. The 48 covers the length
    // note and the terminator, the last term the closing line ends.
    char *out = (char *)malloc(shown * 4 + 48 + (len - mbody));
    if (out == nullptr) return nullptr;
    static const char hex[] = "0123456789abcdef";
    size_t o = 0;
    for (size_t i = 0; i < shown; i++) {
        unsigned char c = (unsigned char)msg[i];
        if (!escape || (c >= 0x20 && c != 0x7f)) {
            out[o++] = (char)c;
        } else if (c == '\n' || c == '\r' || c == '\t') {
            out[o++] = '\\';
            out[o++] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
        } else {
            out[o++] = '\\';
            out[o++] = 'x';
            out[o++] = hex[c >> 4];
            out[o++] = hex[c & 15];
        }
    }
    // A body of 9000 bytes shows its first 8192, followed by "... (9000 bytes)".
    if (mbody > shown) o += (size_t)sprintf(out + o, "... (%zu bytes)", mbody);
    memcpy(out + o, msg + mbody, len - mbody);  // the closing line ends
    out[o + len - mbody] = '\0';
    return out;
}

void log_voutput(int level, const char *fmt, va_list ap)
{
    // Comes first, so a suppressed line costs neither formatting nor the choice of a destination.
    if (level > s_out.threshold) return;
    if (!s_out.opened) log_output_resolve();

    char stackBuf[1024];
    va_list cp;
    // The first formatting works on a copy, because it uses up its va_list and ap is needed again
    // when the message outgrows the stack buffer.
    va_copy(cp, ap);
    int n = vsnprintf(stackBuf, sizeof stackBuf, fmt, cp);
    va_end(cp);
    if (n < 0) return;
    char *msg = stackBuf;
    char *heap = nullptr;
    // vsnprintf returns the full length without the terminator: 1023 still fits, 1024 calls for a
    // heap block of 1025.
    if ((size_t)n >= sizeof stackBuf) {
        heap = (char *)malloc((size_t)n + 1);
        if (heap == nullptr) {
            msg = stackBuf;  // truncated line rather than none
        } else {
            vsnprintf(heap, (size_t)n + 1, fmt, ap);
            msg = heap;
        }
    }
    // Measured with strlen and not n, since the text may be the cut one in stackBuf.
    char *line = log_one_line(fmt, msg, strlen(msg));
    if (line != nullptr) msg = line;

    if (s_out.dest & ZLOG_DEST_KMSG) {
        int fd = open(s_out.kmsgPath, O_RDWR | O_APPEND | O_CLOEXEC);
        if (fd >= 0) {
            // The number in angle brackets is the priority, which the kernel reads from the start
            // of the record.
            dprintf(fd, "<%d>%s%s%s", level, s_out.hasName ? s_out.name : "", s_out.hasName ? ": " : "", msg);
            close(fd);
        }
    }
    if (s_out.dest & ZLOG_DEST_STDERR) {
        if (s_out.hasName) {
            fprintf(stderr, "%s: %s", s_out.name, msg);
        } else {
            fputs(msg, stderr);
        }
        size_t ml = strlen(msg);
        // Formats come with or without a line end; one is added only where it is missing, so lines
        // neither run together nor leave gaps.
        if (ml == 0 || msg[ml - 1] != '\n') fputc('\n', stderr);
        fflush(stderr);
    }
    if (s_out.dest & ZLOG_DEST_SYSLOG) {
        // Passed as an argument and not as the format, or a percent sign in the message would be
        // read as a conversion.
        syslog(level, "%s", msg);
    }
    // msg may point into either block, so both are kept until the last destination is written;
    // free accepts null for an unused one.
    free(line);
    free(heap);
}

void log_output(int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    log_voutput(level, fmt, ap);
    va_end(ap);
}

// Null restores the default device. The path is opened anew for each line, so a change counts from
// the next one.
void log_output_kmsg_path_set(const char *path)
{
    snprintf(s_out.kmsgPath, sizeof s_out.kmsgPath, "%s", path != nullptr ? path : "/dev/kmsg");
}

void log_output_set(int dest, int facility, const char *name)
{
    // openlog holds on to s_out.name, so the connection is closed before that buffer is rewritten.
    if (s_out.syslogOpen) {
        closelog();
        s_out.syslogOpen = 0;
    }
    s_out.dest = dest;
    s_out.facility = facility;
    if (name != nullptr) {
        snprintf(s_out.name, sizeof s_out.name, "%s", name);
        s_out.hasName = 1;
    } else {
        s_out.name[0] = '\0';
        s_out.hasName = 0;
    }
    // Makes the next line run log_output_resolve, which opens syslog under the new name or looks
    // up the process name when none was given.
    s_out.opened = 0;
}

void log_output_level_set(int level) { s_out.threshold = level; }
int log_output_level_get(void) { return s_out.threshold; }

// ---------------------------------------------------------------- word level, system log

static uint8_t s_u8WordLevel = 3;

void ZLOG_vInit(void) { openlog("<ZB>", 0, LOG_USER); }

// Sets the word level only; the output threshold stays as it is. Words match by prefix and case:
// "warning" gives 2, while "Warn" and null give 3.
void ZLOG_vLevelWordSet(const char *pcWord)
{
    static const struct {
        const char *word;
        uint8_t level;
    } words[] = {{"debug", 4}, {"info", 3}, {"warn", 2}, {"error", 1}, {"fatal", 0}};
    s_u8WordLevel = 3;
    if (pcWord == nullptr) return;
    for (const auto &w : words) {
        if (strncmp(pcWord, w.word, strlen(w.word)) == 0) {
            s_u8WordLevel = w.level;
            return;
        }
    }
}

uint8_t ZLOG_u8LevelWordGet(void) { return s_u8WordLevel; }

int ZLOG_iLevelWordToOutput(uint8_t u8Word)
{
    // debug, info, warn, error, fatal -> syslog debug, info, warning, error, critical
    static const int outputs[] = {ZLOG_LEVEL_CRIT, ZLOG_LEVEL_ERROR, ZLOG_LEVEL_WARN, ZLOG_LEVEL_INFO,
                                  ZLOG_LEVEL_DEBUG};
    // The word level is the index, so the table runs from fatal at 0 to debug at 4. A number
    // beyond it, such as 9, is treated as info.
    return u8Word < sizeof outputs / sizeof outputs[0] ? outputs[u8Word] : ZLOG_LEVEL_INFO;
}

// ---------------------------------------------------------------- debug setting

static ZLOG_tsLogSetting s_sSetting;
static void (*s_pfnByteReporter)(const char *) = nullptr;

ZLOG_tsLogSetting *ZLOG_pcGetOfflineCtl(void) { return &s_sSetting; }

// A member that is missing or no number leaves the setting as it was. Others are held to the range
// of a byte before the cast: 300 becomes 255, -1 becomes 0 and 3.7 becomes 3.
static void read_u8_member(const cJSON *root, const char *name, uint8_t *out)
{
    const cJSON *it = cJSON_GetObjectItemCaseSensitive(root, name);
    if (cJSON_IsNumber(it)) {
        double d = it->valuedouble;
        *out = (d >= 0 && d <= 255) ? (uint8_t)d : (uint8_t)(d < 0 ? 0 : 255);
    }
}

// Returns the address of the offline setting inside s_sSetting, which the caller must not free.
// Text that does not parse gives the same address and changes nothing; only a null text gives
// null.
uint8_t *ZLOG_vLogSetting(const char *pcJson)
{
    if (pcJson == nullptr) {
        ZLOG_INFO("set zigbee debug payload is null !");
        return nullptr;
    }
    ZLOG_INFO("set zigbee debug info:%s !", pcJson);
    cJSON *root = cJSON_Parse(pcJson);
    if (root == nullptr) {
        ZLOG_DEBUG("parse json failed!");
        return &s_sSetting.u8OfflineCtl;
    }
    const cJSON *type = cJSON_GetObjectItemCaseSensitive(root, "log_type");
    read_u8_member(root, "log_level", &s_sSetting.u8LogLevel);
    read_u8_member(root, "offline_ctl", &s_sSetting.u8OfflineCtl);
    read_u8_member(root, "debugStatus", &s_sSetting.u8DebugStatus);
    // Without a log_type string the destination stays as it is. With one, the prefixes syslog and
    // kmsg are recognised and any other word selects standard error.
    if (cJSON_IsString(type) && type->valuestring != nullptr) {
        const char *w = type->valuestring;
        int dest = ZLOG_DEST_STDERR;
        if (strncmp(w, "syslog", 6) == 0) {
            dest = ZLOG_DEST_SYSLOG;
        } else if (strncmp(w, "kmsg", 4) == 0) {
            dest = ZLOG_DEST_KMSG;
        }
        log_output_set(dest, LOG_DAEMON, nullptr);
        snprintf(s_sSetting.acLogType, sizeof s_sSetting.acLogType, "%s", w);
    }
    // A level of 8 or more is stored in the setting but does not reach the threshold.
    if (s_sSetting.u8LogLevel < 8) log_output_level_set(s_sSetting.u8LogLevel);
    ZLOG_INFO("zigbee debug, offline_ctl:%d logType:%s loglevel:%d", s_sSetting.u8OfflineCtl,
              s_sSetting.acLogType, s_sSetting.u8LogLevel);
    // Has to wait until the log_type text is copied, since that string belongs to root.
    cJSON_Delete(root);
    return &s_sSetting.u8OfflineCtl;
}

void ZLOG_vSetByteReporter(void (*pfnReport)(const char *)) { s_pfnByteReporter = pfnReport; }

// Bytes from index iMaskStart up to, but not including, iMaskEnd appear as **: the bytes 01 02 03
// 04 with 1 and 3 end up as "01 ** ** 04 ".
static void log_byte(int level, const char *pcTitle, int iLen, const uint8_t *pu8Data, int iMaskStart, int iMaskEnd)
{
    if (iLen < 0 || (iLen > 0 && pu8Data == nullptr)) return;
    const char *title = pcTitle != nullptr ? pcTitle : "";
    // Three characters for each byte, the title, and 64 for the length part and the terminator.
    size_t cap = (size_t)iLen * 3 + 64 + strlen(title);
    char *text = (char *)malloc(cap);
    if (text == nullptr) return;
    int pos = snprintf(text, cap, "%s len:%d,data:", title, iLen);
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < iLen && (size_t)pos + 4 < cap; i++) {
        bool bMasked = i >= iMaskStart && i < iMaskEnd;
        text[pos++] = bMasked ? '*' : hex[pu8Data[i] >> 4];
        text[pos++] = bMasked ? '*' : hex[pu8Data[i] & 0xF];
        text[pos++] = ' ';
    }
    text[pos] = '\0';
    log_output(level, "[%s]: %d %s", "ZLOG_vLogByte", __LINE__, text);
    // Does not depend on level: a dump that the threshold holds back is still reported while the
    // debug status is set. The three excluded titles must match the callers' spelling exactly.
    if (s_sSetting.u8DebugStatus != 0 && s_pfnByteReporter != nullptr && strcmp(title, "UART WRITE") != 0 &&
        strcmp(title, "UART READ") != 0 && strcmp(title, "write_value") != 0) {
        // The reporter gets the masked text, and only for the length of the call, as the buffer is
        // freed right after.
        s_pfnByteReporter(text);
    }
    free(text);
}

void ZLOG_vLogByte(int level, const char *pcTitle, int iLen, const uint8_t *pu8Data)
{
    // The empty range from 0 to 0 masks nothing.
    log_byte(level, pcTitle, iLen, pu8Data, 0, 0);
}

void ZLOG_vLogByteMasked(int level, const char *pcTitle, int iLen, const uint8_t *pu8Data, int iMaskStart,
                         int iMaskEnd)
{
    log_byte(level, pcTitle, iLen, pu8Data, iMaskStart, iMaskEnd);
}

static ZLOG_tpfnSecretAttribute s_pfnSecretAttribute = nullptr;

void ZLOG_vSetSecretAttributeCheck(ZLOG_tpfnSecretAttribute pfnCheck) { s_pfnSecretAttribute = pfnCheck; }

// Until a check is registered no attribute counts as secret, so ZLOG_vSetSecretAttributeCheck
// belongs before the first use.
bool ZLOG_bSecretAttribute(uint16_t u16Cluster, uint16_t u16Attribute)
{
    return s_pfnSecretAttribute != nullptr && s_pfnSecretAttribute(u16Cluster, u16Attribute);
}

// ---------------------------------------------------------------- secret masking

// Member names whose values are key material or random codes.
static int is_secret_name(const char *name)
{
    // Found anywhere in the name and in any case: "NetworkKey" matches key. So does "keyboard";
    // the list prefers masking too much to showing too much.
    static const char *const words[] = {"key", "install_code", "installcode", "random", "passw", "token", "secret"};
    char low[64];
    size_t i = 0;
    for (; name[i] != '\0' && i + 1 < sizeof low; i++) low[i] = (char)tolower((unsigned char)name[i]);
    low[i] = '\0';
    for (const char *w : words) {
        if (strstr(low, w) != nullptr) return 1;
    }
    return 0;
}

// Resources whose value is key material: the install code for the next join, the cloud install
// code, the network key, and the random codes of the cloud platform and of the maker.
static int is_secret_resource(const char *res)
{
    static const char *const names[] = {"8.0.2085", "8.0.2111", "8.0.2194", "8.0.2087", "8.1.2087"};
    for (const char *n : names) {
        if (strcmp(res, n) == 0) return 1;
    }
    return 0;
}

static ZLOG_tpfnSecretValue s_apfnSecretValue[4];

// Keeps up to four different checks, filled from the front; adding one again takes no further
// slot.
void ZLOG_vAddSecretValueCheck(ZLOG_tpfnSecretValue pfnCheck)
{
    for (ZLOG_tpfnSecretValue &slot : s_apfnSecretValue) {
        if (slot == pfnCheck) return;
        if (slot == nullptr) {
            slot = pfnCheck;
            return;
        }
    }
}

// A registered check can make more resources secret, also for a single did, but cannot lift one
// from the fixed list.
static int is_secret_value(const char *did, const char *res)
{
    if (is_secret_resource(res)) return 1;
    for (ZLOG_tpfnSecretValue pfn : s_apfnSecretValue) {
        if (pfn != nullptr && pfn(did, res)) return 1;
    }
    return 0;
}

// pcDid: the did of the nearest enclosing object that names one.
static void mask_tree(cJSON *node, const char *pcDid)
{
    if (cJSON_IsObject(node)) {
        const cJSON *didItem = cJSON_GetObjectItemCaseSensitive(node, "did");
        // Inner objects inherit this: in {"did":"a","params":[{"res_name":"r","value":1}]} the
        // inner value is judged with did a.
        if (cJSON_IsString(didItem) && didItem->valuestring != nullptr) pcDid = didItem->valuestring;
        const cJSON *res = cJSON_GetObjectItemCaseSensitive(node, "res_name");
        // Decided before the members are walked, so "value" is masked whether it stands before or
        // after "res_name".
        int secretValue =
            cJSON_IsString(res) && res->valuestring != nullptr && is_secret_value(pcDid, res->valuestring);
        for (cJSON *child = node->child; child != nullptr;) {
            // Fetched now, because child may be freed below.
            cJSON *next = child->next;
            const char *name = child->string != nullptr ? child->string : "";
            // A match replaces the whole member, including an object or array beneath it.
            if (is_secret_name(name) || (secretValue && strcmp(name, "value") == 0)) {
                // The replacement takes over the member's name: only the value is masked.
                cJSON *masked = cJSON_CreateString(ZLOG_SECRET_MASK);
                // Without memory for the mask the member is removed rather than printed as it is.
                if (masked == nullptr) {
                    cJSON_DetachItemViaPointer(node, child);
                    cJSON_Delete(child);
                } else {
                    masked->string = child->string;
                    // The name now belongs to masked; left in child it would be freed together
                    // with it.
                    child->string = nullptr;
                    cJSON_ReplaceItemViaPointer(node, child, masked);
                }
            } else {
                mask_tree(child, pcDid);
            }
            child = next;
        }
    } else if (cJSON_IsArray(node)) {
        for (cJSON *child = node->child; child != nullptr; child = child->next) mask_tree(child, pcDid);
    }
}

// Tries each offset of a text that need not be terminated, ignoring case. The resource names
// repeat those of is_secret_resource, so an addition there belongs here too.
int ZLOG_bNamesSecret(const char *pcText, size_t len)
{
    static const char *const words[] = {"key",    "install", "random",   "passw",   "token",
                                        "secret", "8.0.2085", "8.0.2111", "8.0.2194", "8.0.2087", "8.1.2087"};
    if (pcText == nullptr) return 0;
    for (size_t i = 0; i < len; i++) {
        for (const char *w : words) {
            size_t n = strlen(w);
            // Only len - i bytes remain, so a longer word is ruled out before the comparison could
            // run past the end.
            if (n <= len - i && strncasecmp(pcText + i, w, n) == 0) return 1;
        }
    }
    return 0;
}

// The caller frees the result; null means null input or no memory. JSON comes back reprinted
// without whitespace, so it may differ from the input even when nothing was masked.
char *ZLOG_pcMaskSecrets(const char *pcText, size_t len)
{
    if (pcText == nullptr) return nullptr;
    cJSON *root = cJSON_ParseWithLength(pcText, len);
    if (root == nullptr) {
        // Not JSON: nothing can be masked member by member, so a text that names key material is
        // not shown at all.
        if (ZLOG_bNamesSecret(pcText, len)) return strdup(ZLOG_SECRET_MASK);
        // Otherwise a bounded, terminated copy with control bytes shown as '.'.
        char *out = (char *)malloc(len + 1);
        if (out == nullptr) return nullptr;
        for (size_t i = 0; i < len; i++) {
            unsigned char c = (unsigned char)pcText[i];
            out[i] = (c < 0x20 || c == 0x7F) ? '.' : (char)c;
        }
        out[len] = '\0';
        return out;
    }
    mask_tree(root, "");
    char *printed = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    if (printed == nullptr) return nullptr;
    // cJSON can be given its own allocator, so the text is copied into a block that plain free
    // releases, like the results for text that is not JSON.
    char *out = strdup(printed);
    cJSON_free(printed);
    return out;
}

// ---------------------------------------------------------------- plain print

void vLogMessagePrint(const char *pcTag, const char *pcFunc, const char *pcFile, int iLine, int iLevel,
                      const char *fmt, ...)
{
    // Output goes to standard output whatever destination s_out names. No line end is added, so
    // the format has to bring one.
    if (iLevel > s_out.threshold) return;
    char *msg = nullptr;
    va_list ap;
    va_start(ap, fmt);
    int r = vasprintf(&msg, fmt, ap);
    va_end(ap);
    if (r < 0 || msg == nullptr) {
        printf("vasprintf create msg fail");
        return;
    }
    if (iLevel >= 5) fputs("===> ", stdout);
    if (pcFunc != nullptr) printf("%s() ", pcFunc);
    fputs(msg, stdout);
    fflush(stdout);
    free(msg);
}

// ---------------------------------------------------------------- logger object

logger_t *logger_inst = nullptr;

// One logger serves the whole process: later calls return the same object, count another user and
// do not apply their name.
logger_t *logger_create(int level, const char *name)
{
    (void)level;
    if (logger_inst != nullptr) {
        logger_inst->users++;
        return logger_inst;
    }
    logger_t *lg = (logger_t *)calloc(1, sizeof *lg);
    if (lg == nullptr) return nullptr;
    lg->threshold = 7;
    snprintf(lg->name, sizeof lg->name, "%s", name != nullptr ? name : "logger");
    lg->users = 1;
    logger_inst = lg;
    return lg;
}

const char *logger_category(logger_t *lg, int level, int coloured)
{
    (void)lg;
    static const char *const plain[] = {"E", "A", "C", "E", "W", "N", "I", "D"};
    static const char *const colour[] = {
        "\033[31m[E]\033[0m", "\033[31m[A]\033[0m", "\033[31m[C]\033[0m", "\033[31m[E]\033[0m",
        "\033[33m[W]\033[0m", "\033[35m[N]\033[0m", "\033[32m[I]\033[0m", "\033[34m[D]\033[0m"};
    // Held to 0..7, the range of both tables: 12 gives D and -3 gives the E of level 0.
    if (level < 0) level = 0;
    if (level > 7) level = 7;
    return coloured ? colour[level] : plain[level];
}

void logger_affix(logger_t *lg, int which, const char *fmt, ...)
{
    if (lg == nullptr) return;
    // Nonzero selects the prefix, 0 the suffix. The 128 passed to vsnprintf has to fit both fields
    // of logger_t.
    char *dst = which ? lg->prefix : lg->suffix;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(dst, 128, fmt, ap);
    va_end(ap);
}

static long thread_id(void) { return (long)syscall(SYS_gettid); }

int logger_stamp(logger_t *lg, int level, const char *fmt, ...)
{
    if (lg == nullptr) return 0;
    if (level > lg->threshold) return lg->threshold;
    // With no callback nobody would receive the line, so it is dropped before formatting. The
    // pending error number is cleared all the same, or it would turn up on a later, unrelated
    // line.
    if (lg->callback == nullptr && level > s_out.threshold) {
        lg->error_number = 0;
        return 0;
    }
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    char err[32] = "";
    if (lg->error_number != 0) snprintf(err, sizeof err, " [errno:%d]", lg->error_number);
    int written = 0;
    if (lg->callback != nullptr) {
        char line[1536];
        snprintf(line, sizeof line, "[%ld:%03ld] %s %s [%ld]: %s%s%s%s", (long)tv.tv_sec, (long)(tv.tv_usec / 1000),
                 logger_category(lg, level, 0), lg->name, thread_id(), lg->prefix, msg, lg->suffix, err);
        lg->callback(level, line, lg->user);
        // The callback stands in for printing unless also_print is set. It also gets lines that
        // s_out.threshold holds back from the print below.
        if (!lg->also_print) {
            lg->error_number = 0;
            return 0;
        }
    }
    // What is printed follows the configured log level, like every other line.
    if (level > s_out.threshold) {
        lg->error_number = 0;
        return 0;
    }
    if (lg->use_syslog) {
        syslog(LOG_USER | LOG_INFO, "%s%s%s%s", lg->prefix, msg, lg->suffix, err);
    } else {
        // Colour codes only for a terminal: in a file or a pipe they are noise to every reader.
        int coloured = isatty(STDOUT_FILENO);
        written = printf("[%ld:%03ld] %s %s [%ld]: %s%s%s%s\n", (long)tv.tv_sec, (long)(tv.tv_usec / 1000),
                         logger_category(lg, level, coloured), lg->name, thread_id(), lg->prefix, msg, lg->suffix, err);
        fflush(stdout);
    }
    lg->error_number = 0;
    // The character count from printf; syslog reports none, so 0 is returned for it.
    return lg->use_syslog ? 0 : written;
}

int logger_print(logger_t *lg, int level, const char *fmt, ...)
{
    if (lg == nullptr || level < lg->threshold) return 0;
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    // A callback takes the text in place of any printing and is not bound by s_out.threshold.
    // Unlike logger_stamp, no time, level or affixes are added.
    if (lg->callback != nullptr) {
        lg->callback(level, msg, lg->user);
    } else if (level > s_out.threshold) {
        return 0;
    } else if (lg->use_syslog) {
        syslog(LOG_USER | LOG_INFO, "%s", msg);
    } else {
        printf("%s\n", msg);
        fflush(stdout);
    }
    return 0;
}

// Sends rows of 16 bytes, as hex and then as text, through logger_print at level 7, so a callback
// receives them one row at a time.
void logger_dump(logger_t *lg, const uint8_t *data, size_t len)
{
    if (lg == nullptr || data == nullptr || lg->threshold < 7) return;
    char head[96];
    // The return value of snprintf serves as the width of name and thread id, so the rows shift
    // with their length.
    int indent = snprintf(head, sizeof head, "%s [%ld]", lg->name, thread_id()) + 19;
    for (size_t off = 0; off < len; off += 16) {
        char line[256];
        int p = snprintf(line, sizeof line, "%*s", indent, "");
        size_t n = len - off < 16 ? len - off : 16;
        for (size_t i = 0; i < 16; i++) {
            // Places missing in the last row are filled with three blanks each: of 20 bytes the
            // second row shows 4 and then 36 blanks, which keeps the text column in line.
            if (i < n) p += snprintf(line + p, sizeof line - p, "%02x ", data[off + i]);
            else p += snprintf(line + p, sizeof line - p, "   ");
        }
        p += snprintf(line + p, sizeof line - p, "\t\t");
        for (size_t i = 0; i < n && p + 1 < (int)sizeof line; i++) {
            uint8_t c = data[off + i];
            // Only printable ASCII stands for itself; control bytes and bytes from 0x7f up become
            // dots.
            line[p++] = (c >= ' ' && c <= '~') ? (char)c : '.';
        }
        line[p] = '\0';
        logger_print(lg, 7, "%s", line);
    }
}
