// The configuration file parser over any text. Paths in the text are kept inside a scratch
// folder (every '/' becomes '_', so a data path is a relative name there), as the parser creates
// the data directory it is given.
#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "zconfig.h"
#include "zlog.h"

namespace {

char g_dir[32];

int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

void remove_scratch(void) { nftw(g_dir, remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

void enter_scratch(void)
{
    if (g_dir[0] != '\0') return;
    log_output_level_set(ZLOG_LEVEL_ERROR);
    snprintf(g_dir, sizeof g_dir, "/tmp/ostrel_conf_XXXXXX");
    if (mkdtemp(g_dir) == nullptr || chdir(g_dir) != 0) abort();
    atexit(remove_scratch);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    enter_scratch();
    std::string text(reinterpret_cast<const char *>(data), size);
    for (char &c : text)
        if (c == '/') c = '_';
    ZCFG_tsSettings settings;
    ZCFG_vSetDefaults(&settings);
    ZCFG_iParseText(&settings, text.data(), text.size());
    if (memchr(settings.acDataPath, '\0', sizeof settings.acDataPath) == nullptr) abort();
    if (memchr(settings.acNxpUart, '\0', sizeof settings.acNxpUart) == nullptr) abort();
    return 0;
}
