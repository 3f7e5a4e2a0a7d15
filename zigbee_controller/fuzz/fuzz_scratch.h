// A scratch folder for fuzz targets whose code writes files: made once below /tmp, made the
// working directory (and the data path, when asked), removed with its content at exit.
#pragma once

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "file_store.h"
#include "zlog.h"

namespace fuzz_scratch {

inline char *dir()
{
    static char path[32];
    return path;
}

inline int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

inline void remove_all(void) { nftw(dir(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

// Enters "/tmp/<name>_XXXXXX" on the first call; quiet logs (errors only).
inline void enter(const char *name, bool asDataPath)
{
    if (dir()[0] != '\0') return;
    log_output_level_set(ZLOG_LEVEL_ERROR);
    snprintf(dir(), 32, "/tmp/%s_XXXXXX", name);
    if (mkdtemp(dir()) == nullptr || chdir(dir()) != 0) abort();
    if (asDataPath) ZFLS_vSetDataPath("");  // file names relative to the scratch folder
    atexit(remove_all);
}

}  // namespace fuzz_scratch
