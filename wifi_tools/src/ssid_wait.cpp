/*
 * Polls the control interface until a network name turns up or the passes allowed by the time-out
 * are used up. ssid_wait_main checks the arguments, opens the link, repeats ssid_wait_pass and
 * turns the last result and the count of failed passes into an exit status. Each pass sends its
 * commands through request and gives the second reply to scan_results_find. The link, the clock
 * and both output streams come from ssid_wait_env.
 */
#include "ssid_wait.h"

#include <ctype.h>
#include <errno.h>
#include <string.h>

#include "scan_results.h"

// A time-out this long already waits more than a month; larger numbers are held here so that
// counting passes cannot overflow.
static const long long TIMEOUT_MAX_S = 100LL * 1000 * 1000;

long long ssid_wait_timeout(const char *text)
{
    const char *p = text;
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    // One sign at most is taken: "-5" gives -5, but "+-5" stops at the second sign and gives 0.
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    long long value = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
        // Testing before multiplying keeps value at 999,999,999 or less; further digits are
        // skipped and the clamp below brings it down to the bound.
        if (value < TIMEOUT_MAX_S) value = value * 10 + (*p - '0');
    }
    if (value > TIMEOUT_MAX_S) value = TIMEOUT_MAX_S;
    return negative ? -value : value;
}

// *len carries the room in and the reply's length out, so it is set afresh for every call. One
// byte of the buffer is held back for the NUL.
static bool request(const ssid_wait_env *env, void *link, const char *cmd, char *reply, size_t *len)
{
    *len = SSID_WAIT_REPLY_SIZE - 1;
    if (env->link->request(link, cmd, reply, len) != 0) return false;
    if (*len > SSID_WAIT_REPLY_SIZE - 1) *len = SSID_WAIT_REPLY_SIZE - 1;
    reply[*len] = '\0';
    return true;
}

scan_pass_result ssid_wait_pass(const ssid_wait_env *env, void *link, text_span name, text_span word)
{
    char reply[SSID_WAIT_REPLY_SIZE];
    size_t len;
    // The answer to SCAN is not looked at: a scan already running still has results to read.
    if (!request(env, link, "SCAN", reply, &len)) return SCAN_PASS_REQUEST_FAILED;
    // This overwrites the answer to SCAN in the same buffer. The results may predate the scan just
    // asked for; a later pass picks up what it finds.
    if (!request(env, link, "SCAN_RESULTS", reply, &len)) return SCAN_PASS_REQUEST_FAILED;

    scan_hit hit;
    if (scan_results_find(reply, len, name, word, &hit) != SCAN_MATCH_FOUND) return SCAN_PASS_NOT_FOUND;
    // A network without the word still counts as found; it just prints nothing.
    if (hit.has_word) {
        fwrite(hit.flags, 1, hit.flags_len, env->out);
        fputc('\n', env->out);
        fflush(env->out);
    }
    return SCAN_PASS_FOUND;
}

static void usage(FILE *out, const char *prog)
{
    fprintf(out, "usage:\n\t%s [ssid] [encryption] [waitting for timeout(sec),(at least 1 sec)]\n", prog);
    fprintf(out, "\t%s -h|--help | -V|--version\n"
                 "exit status: 0 seen, 1 usage, 2 not seen within the time-out, 3 no answer from %s\n",
            prog, SSID_WAIT_CTRL_PATH);
    fflush(out);
}

int ssid_wait_main(int argc, char **argv, const ssid_wait_env *env)
{
    const char *prog = argc > 0 && argv[0] ? argv[0] : "ssid_wait";
    if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        usage(env->out, prog);
        return SSID_WAIT_EXIT_FOUND;
    }
    if (argc == 2 && (strcmp(argv[1], "-V") == 0 || strcmp(argv[1], "--version") == 0)) {
        fprintf(env->out, "%s\n", SSID_WAIT_VERSION);
        fflush(env->out);
        return SSID_WAIT_EXIT_FOUND;
    }
    if (argc != 4) {
        fprintf(env->err, "ssid_wait: expected 3 arguments (network name, encryption, time-out), got %d\n", argc - 1);
        fflush(env->err);
        usage(env->out, prog);
        return SSID_WAIT_EXIT_USAGE;
    }
    long long timeout = ssid_wait_timeout(argv[3]);

    // Cleared so that an open that fails without setting errno is reported as "no control
    // interface" and not with a stale error.
    errno = 0;
    void *link = env->link->open(SSID_WAIT_CTRL_PATH);
    if (!link) {
        // Saved at once, because the output calls below may change errno.
        int err = errno;
        fputs("wpa_ctrl_open error!\n", env->err);
        fprintf(env->err, "ssid_wait: %s: %s\n", SSID_WAIT_CTRL_PATH,
                err != 0 ? strerror(err) : "no control interface");
        fflush(env->err);
        return SSID_WAIT_EXIT_NO_CONTROL;
    }
    text_span name = span_of(argv[1]);
    text_span word = span_of(argv[2]);
    // A time-out of 3 gives 15 passes, 200 ms apart. The time spent in requests comes on top, so
    // the real wait can be longer. Zero or a negative number gives no pass at all.
    long long passes = timeout > 0 ? timeout * SSID_WAIT_PASSES_PER_SECOND : 0;
    long long failed = 0;
    scan_pass_result result = SCAN_PASS_NOT_FOUND;
    for (long long i = 0; i < passes; ++i) {
        result = ssid_wait_pass(env, link, name, word);
        if (result == SCAN_PASS_FOUND) break;
        // The increment runs for every failed pass, since it stands after the && test, but the
        // message appears only for the first.
        if (result == SCAN_PASS_REQUEST_FAILED && failed++ == 0) {
            fprintf(env->err, "ssid_wait: a request to %s got no answer; still trying\n", SSID_WAIT_CTRL_PATH);
            fflush(env->err);
        }
        env->clock.sleep_ms(env->clock.ctx, SSID_WAIT_PASS_GAP_MS);
    }
    env->link->close(link);
    if (result == SCAN_PASS_FOUND) return SSID_WAIT_EXIT_FOUND;
    // Tested before failed == passes: with no passes both are 0, and the run would wrongly count
    // as an unanswered control interface.
    if (passes == 0) {
        fprintf(env->err, "ssid_wait: time-out \"%s\" allows no scan (at least 1 second)\n", argv[3]);
    } else if (failed == passes) {
        fprintf(env->err, "ssid_wait: none of %lld scans got an answer from %s\n", passes, SSID_WAIT_CTRL_PATH);
        fflush(env->err);
        return SSID_WAIT_EXIT_NO_CONTROL;
    } else {
        fprintf(env->err, "ssid_wait: \"%s\" not seen in %lld scans (%lld got no answer)\n", argv[1], passes,
                failed);
    }
    fflush(env->err);
    return SSID_WAIT_EXIT_NOT_FOUND;
}
