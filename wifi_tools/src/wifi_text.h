// The one bounded reader of the Wi-Fi tools: lines and tab-separated columns over a span of bytes,
// prefixes, searches and cuts. Every function stays inside the span it is given; nothing here
// needs a terminating NUL.
#pragma once

#include <stddef.h>

struct text_span {
    const char *data;
    size_t len;
};

struct line_reader {
    const char *data;
    size_t len;
    size_t pos;
};

text_span span_of(const char *text);  // a NUL-terminated text, without its NUL

void line_reader_init(line_reader *r, const void *data, size_t len);
// The next line without its newline; *ended tells whether a newline closed it. Text after the
// last newline is a line of its own when it is not empty. False once the span is used up.
bool line_reader_next(line_reader *r, text_span *line, bool *ended);

// Column `index` (from 0) of a line split at every tab; false when the line has fewer columns.
bool span_column(text_span line, size_t index, text_span *column);

bool span_starts_with(text_span s, text_span prefix);
bool span_equal(text_span a, text_span b);
// True when needle occurs in hay; an empty needle occurs in every text.
bool span_contains(text_span hay, text_span needle);
// The first `max` bytes of s (all of s when shorter).
text_span span_head(text_span s, size_t max);
