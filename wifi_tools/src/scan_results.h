// The scan-results text of wpa_supplicant's control interface: a header line, then one line per
// access point with the columns bssid, frequency, signal level, flags and network name, split by
// tabs. The name column shows bytes outside printable ASCII as \xHH escapes.
#pragma once

#include <stddef.h>

#include "wifi_text.h"

// Bytes of a column that are kept; the rest of a longer column is cut off.
#define SCAN_NAME_MAX 255
#define SCAN_FLAGS_MAX 127

enum scan_match {
    SCAN_MATCH_NONE = 0,  // no line carries the name
    SCAN_MATCH_FOUND,     // a line carries the name
};

struct scan_hit {
    char flags[SCAN_FLAGS_MAX + 1];  // the flags text when the name was found, NUL-terminated
    size_t flags_len;
    bool has_word;                   // the flags text contains the word looked for
};

// Decodes a name column into out (room for len bytes). With at least two "\x" sequences in the
// name, each "\x" followed by two hex digits becomes the byte they give and everything else is
// copied; with fewer the name is copied as it stands. Returns the decoded length.
size_t scan_name_decode(const char *name, size_t len, char *out);

// Looks for `name` in a scan-results reply of len bytes. The flags text starts empty and is taken
// from every line that has a fourth column, so a line with a name but no flags column matches
// with the flags of the line before it; a line with fewer than five columns has an empty name.
scan_match scan_results_find(const char *reply, size_t len, text_span name, text_span word, scan_hit *hit);
