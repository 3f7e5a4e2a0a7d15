// Whole-file reads and writes of wpa_conf_gen.
#pragma once

#include <sys/types.h>

#include <string>

enum file_result {
    FILE_OK = 0,
    FILE_OPEN_FAILED,   // the path cannot be opened (or created) at all
    FILE_IO_FAILED,     // opened, but reading, writing or putting the file in place failed
};

file_result file_read_all(const char *path, std::string *out);

// Writes text as the whole content of path. A regular file (or a new one) is written to a
// temporary file in the same folder, synced and renamed over the path, so a power cut leaves the
// old or the new content and never a part; a symbolic link is followed and its target replaced.
// A path that names something else (a device, a pipe) is written in place. New files get `mode`.
file_result file_write_whole(const char *path, const std::string &text, mode_t mode);
