// The configuration file parser over any text. Paths in the text are kept inside a scratch
// folder (every '/' becomes '_', so a data path is a relative name there), as the parser creates
// the data directory it is given.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz_scratch.h"
#include "zconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_scratch::enter("ostrel_conf", false);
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
