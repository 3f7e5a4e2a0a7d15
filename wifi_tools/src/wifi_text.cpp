/*
 * Splits a span of bytes into lines and tab-separated columns and compares spans. Results are
 * views into the caller's buffer, which must outlive them; nothing is copied. A line_reader needs
 * line_reader_init first, after which each line_reader_next moves pos past one line.
 */
#include "wifi_text.h"

#include <string.h>

text_span span_of(const char *text)
{
    return text_span{text, text ? strlen(text) : 0};
}

void line_reader_init(line_reader *r, const void *data, size_t len)
{
    r->data = static_cast<const char *>(data);
    // Null data reads as empty, whatever length was given.
    r->len = data ? len : 0;
    r->pos = 0;
}

bool line_reader_next(line_reader *r, text_span *line, bool *ended)
{
    if (r->pos >= r->len) return false;
    const char *start = r->data + r->pos;
    size_t left = r->len - r->pos;
    const char *nl = static_cast<const char *>(memchr(start, '\n', left));
    if (nl) {
        line->data = start;
        line->len = static_cast<size_t>(nl - start);
        *ended = true;
        // The extra 1 steps over the newline, so "a\n" yields one line and "a\n\nb" yields a, an
        // empty line and b.
        r->pos += line->len + 1;
        return true;
    }
    line->data = start;
    line->len = left;
    *ended = false;
    r->pos = r->len;
    return true;
}

// Offset of the first tab at or after pos, or line.len when there is none.
static size_t next_tab(text_span line, size_t pos)
{
    if (pos >= line.len) return line.len;
    const void *tab = memchr(line.data + pos, '\t', line.len - pos);
    return tab ? static_cast<size_t>(static_cast<const char *>(tab) - line.data) : line.len;
}

bool span_column(text_span line, size_t index, text_span *column)
{
    size_t pos = 0;
    for (size_t i = 0; i < index; ++i) {
        size_t tab = next_tab(line, pos);
        // A real tab lies before line.len, so that value can only mean no tab is left.
        if (tab == line.len) return false;
        // A tab at the very end puts pos at line.len, which gives an empty last column.
        pos = tab + 1;
    }
    size_t end = next_tab(line, pos);
    column->data = line.data + pos;
    column->len = end - pos;
    return true;
}

bool span_starts_with(text_span s, text_span prefix)
{
    // The length test comes first so that memcmp stays inside s.
    return s.len >= prefix.len && (prefix.len == 0 || memcmp(s.data, prefix.data, prefix.len) == 0);
}

bool span_equal(text_span a, text_span b)
{
    return a.len == b.len && (a.len == 0 || memcmp(a.data, b.data, a.len) == 0);
}

bool span_contains(text_span hay, text_span needle)
{
    if (needle.len == 0) return true;
    if (needle.len > hay.len) return false;
    return memmem(hay.data, hay.len, needle.data, needle.len) != nullptr;
}

text_span span_head(text_span s, size_t max)
{
    return text_span{s.data, s.len < max ? s.len : max};
}
