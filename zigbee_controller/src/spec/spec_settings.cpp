// Spec layer settings from the configuration file (see spec_settings.h).
#include "spec/spec_settings.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "spec/spec_property.h"
#include "zlog.h"

namespace {

// Reads at most this many bytes of the configuration file, picks out the two family prefixes line
// by line and hands them to the spec layer. The loader runs the parser, which offers each line to
// take() once per key, so lines with other keys are passed over. A prefix that was not taken stays
// empty and is passed on as nullptr.
const size_t k_uFileMax = 8192;

bool take(const char *pcKey, const char *pcName, const char *pcValue, size_t valueLen, char *pcOut, size_t size)
{
    if (strcmp(pcKey, pcName) != 0) return false;
    // Room for the terminator is kept: 31 characters pass, 32 are refused. A refusal leaves an
    // earlier accepted value in place.
    if (valueLen == 0 || valueLen >= size) {
        ZLOG_WARN("setting %s refused: %u characters, 1 to %u allowed", pcName, (unsigned)valueLen,
                  (unsigned)(size - 1));
        return false;
    }
    memcpy(pcOut, pcValue, valueLen);
    pcOut[valueLen] = '\0';
    return true;
}

}  // namespace

int BACNET_iSpecSettingsParse(const char *pcText, size_t len, BACNET_tsSpecSettings *psOut)
{
    if (psOut == nullptr) return 0;
    memset(psOut, 0, sizeof *psOut);
    if (pcText == nullptr) return 0;
    int taken = 0;
    size_t i = 0;
    while (i < len) {
        // One line, blanks dropped and the comment cut, into a bounded buffer.
        char line[128];
        size_t n = 0;
        bool comment = false, tooLong = false;
        for (; i < len && pcText[i] != '\n'; i++) {
            char c = pcText[i];
            if (c == '#') comment = true;
            if (comment || c == ' ' || c == '\t' || c == '\r' || c == '\0') continue;
            if (n + 1 >= sizeof line) {
                // The rest of the line is still consumed, so its tail is not parsed as a line of
                // its own.
                tooLong = true;
                continue;
            }
            line[n++] = c;
        }
        i++;  // the line feed
        line[n] = '\0';
        char *colon = strchr(line, ':');
        if (colon == nullptr) continue;
        *colon = '\0';
        const char *value = colon + 1;
        // An overlong line gets length 32, which take() refuses, rather than storing a cut prefix.
        size_t valueLen = tooLong ? sizeof psOut->acMotion : strlen(value);
        if (take(line, "MotionFamilyPrefix", value, valueLen, psOut->acMotion, sizeof psOut->acMotion)) taken++;
        if (take(line, "MagnetFamilyPrefix", value, valueLen, psOut->acMagnet, sizeof psOut->acMagnet)) taken++;
    }
    return taken;
}

void BACNET_vSpecSettingsLoad(const char *pcPath)
{
    if (pcPath == nullptr || pcPath[0] == '\0') return;
    int fd = open(pcPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[k_uFileMax];
    size_t got = 0;
    while (got < sizeof buf) {
        ssize_t n = read(fd, buf + got, sizeof buf - got);
        // A read interrupted by a signal is tried again; any other error ends the loop like the
        // end of the file.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    close(fd);
    BACNET_tsSpecSettings s;
    BACNET_iSpecSettingsParse(buf, got, &s);
    BACNET_vSetSpecFamilyPrefixes(s.acMotion[0] ? s.acMotion : nullptr, s.acMagnet[0] ? s.acMagnet : nullptr);
    if (s.acMotion[0] || s.acMagnet[0]) {
        ZLOG_INFO("spec family prefixes: motion %s, magnet %s", s.acMotion[0] ? s.acMotion : "(built-in)",
                  s.acMagnet[0] ? s.acMagnet : "(built-in)");
    }
}
