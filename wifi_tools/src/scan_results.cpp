/*
 * Searches scan-results text for one network name and hands back the flags that go with it.
 * scan_results_find walks the reply line by line, cuts out the flags and name columns, decodes the
 * name through scan_name_decode and stops at the first equal one. The caller's scan_hit is written
 * only on a match.
 */
#include "scan_results.h"

#include <string.h>

static int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static size_t count_escapes(const char *name, size_t len)
{
    size_t n = 0;
    for (size_t i = 0; i + 1 < len; ++i) {
        if (name[i] == '\\' && name[i + 1] == 'x') ++n;
    }
    return n;
}

size_t scan_name_decode(const char *name, size_t len, char *out)
{
    // One escape alone is taken as literal text: a\x41 stays five bytes, while \x41\x42 becomes
    // AB.
    if (count_escapes(name, len) < 2) {
        if (len) memcpy(out, name, len);
        return len;
    }
    size_t o = 0;
    size_t i = 0;
    while (i < len) {
        // An escape cut short at the end of the name, or one without two hex digits, stays as
        // it is: only complete escapes are decoded.
        if (name[i] == '\\' && i + 3 < len && name[i + 1] == 'x') {
            int hi = hex_value(name[i + 2]);
            int lo = hex_value(name[i + 3]);
            if (hi >= 0 && lo >= 0) {
                // For \x41 the digits 4 and 1 give 4 << 4 | 1, the byte 0x41.
                out[o++] = static_cast<char>(hi << 4 | lo);
                i += 4;
                continue;
            }
        }
        out[o++] = name[i++];
    }
    return o;
}

scan_match scan_results_find(const char *reply, size_t len, text_span name, text_span word, scan_hit *hit)
{
    char flags[SCAN_FLAGS_MAX + 1];
    size_t flags_len = 0;
    char decoded[SCAN_NAME_MAX];

    line_reader r;
    line_reader_init(&r, reply, len);
    text_span line;
    bool ended;
    while (line_reader_next(&r, &line, &ended)) {
        text_span column;
        if (span_column(line, 3, &column)) {
            // The cut to 127 bytes leaves room for the NUL in the 128-byte flags arrays.
            text_span kept = span_head(column, SCAN_FLAGS_MAX);
            if (kept.len) memcpy(flags, kept.data, kept.len);
            flags_len = kept.len;
        }
        text_span raw{line.data, 0};
        // Decoding never lengthens a name, so cutting the raw column to 255 bytes also bounds what
        // goes into decoded.
        if (span_column(line, 4, &column)) raw = span_head(column, SCAN_NAME_MAX);
        size_t decoded_len = scan_name_decode(raw.data, raw.len, decoded);
        if (!span_equal(text_span{decoded, decoded_len}, name)) continue;

        if (flags_len) memcpy(hit->flags, flags, flags_len);
        hit->flags[flags_len] = '\0';
        hit->flags_len = flags_len;
        hit->has_word = span_contains(text_span{hit->flags, flags_len}, word);
        return SCAN_MATCH_FOUND;
    }
    return SCAN_MATCH_NONE;
}
