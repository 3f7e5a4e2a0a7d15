/*
 * Cuts a byte stream into JSON values with one incremental json-c tokener over a fixed buffer.
 * Bytes come in through cloud_stream_space and cloud_stream_commit, or through cloud_stream_write,
 * which joins the two; cloud_stream_next can then be called until it answers CLOUD_ITEM_MORE. The
 * offsets keep start <= fed <= len <= cap. The tokener's state stands for the bytes from start to
 * fed, so offsets and tokener have to be reset together.
 */
#include "cloud_stream.h"

#include <stdlib.h>
#include <string.h>

namespace {
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}

int cloud_stream_init(cloud_stream *cs, size_t cap)
{
    cs->buf = static_cast<char *>(malloc(cap));
    cs->tok = json_tokener_new();
    cs->cap = cap;
    cs->start = cs->fed = cs->len = 0;
    // cloud_stream_free accepts null members, so a half-built stream is released and left zeroed.
    if (cs->buf == nullptr || cs->tok == nullptr) {
        cloud_stream_free(cs);
        return -1;
    }
    return 0;
}

void cloud_stream_free(cloud_stream *cs)
{
    free(cs->buf);
    cs->buf = nullptr;
    if (cs->tok) json_tokener_free(cs->tok);
    cs->tok = nullptr;
    cs->cap = cs->start = cs->fed = cs->len = 0;
}

void cloud_stream_reset(cloud_stream *cs)
{
    cs->start = cs->fed = cs->len = 0;
    if (cs->tok) json_tokener_reset(cs->tok);
}

size_t cloud_stream_space(cloud_stream *cs, char **where)
{
    // All offsets shift alike: start 100, fed 150, len 180 become 0, 50, 80. Item text handed out
    // earlier may be overwritten here.
    if (cs->start > 0) {
        memmove(cs->buf, cs->buf + cs->start, cs->len - cs->start);
        cs->len -= cs->start;
        cs->fed -= cs->start;
        cs->start = 0;
    }
    *where = cs->buf + cs->len;
    return cs->cap - cs->len;
}

// Precondition: n is at most the room cloud_stream_space just returned.
void cloud_stream_commit(cloud_stream *cs, size_t n) { cs->len += n; }

size_t cloud_stream_write(cloud_stream *cs, const char *data, size_t len)
{
    char *where;
    size_t room = cloud_stream_space(cs, &where);
    size_t n = len < room ? len : room;
    memcpy(where, data, n);
    cloud_stream_commit(cs, n);
    return n;
}

size_t cloud_stream_pending(const cloud_stream *cs) { return cs->len - cs->start; }

cloud_item_kind cloud_stream_next(cloud_stream *cs, cloud_item *item)
{
    item->obj = nullptr;
    item->text = nullptr;
    item->text_len = 0;
    if (cs->fed == cs->start) {
        // Blanks between values are not kept: they would count against the bound.
        while (cs->start < cs->len && is_blank(cs->buf[cs->start])) cs->start++;
        cs->fed = cs->start;
    }
    if (cs->fed >= cs->len) return CLOUD_ITEM_MORE;

    // Only bytes past fed go in, because the tokener remembers the earlier part of the value.
    json_object *obj = json_tokener_parse_ex(cs->tok, cs->buf + cs->fed, static_cast<int>(cs->len - cs->fed));
    json_tokener_error err = json_tokener_get_error(cs->tok);
    // The parse end counts from this call's chunk, so fed is added to get a buffer offset.
    size_t pos = cs->fed + json_tokener_get_parse_end(cs->tok);
    if (obj == nullptr && err == json_tokener_continue) {
        cs->fed = cs->len;
        return CLOUD_ITEM_MORE;
    }
    json_tokener_reset(cs->tok);
    item->text = cs->buf + cs->start;
    if (obj) {
        item->text_len = pos - cs->start;
        cs->start = cs->fed = pos;
        if (json_object_is_type(obj, json_type_object)) {
            item->obj = obj;
            return CLOUD_ITEM_OBJECT;
        }
        json_object_put(obj);
        return CLOUD_ITEM_JUNK;
    }
    // Not JSON: drop up to the next '{' after the fault, where a new object may begin.
    size_t from = pos > cs->start ? pos : cs->start + 1;
    // For {x {"a":1} the fault is at 1 and the next brace at 3: three bytes are dropped. Searching
    // from at least start + 1 guarantees progress.
    const char *brace = from < cs->len ? static_cast<const char *>(memchr(cs->buf + from, '{', cs->len - from)) : nullptr;
    size_t resume = brace ? static_cast<size_t>(brace - cs->buf) : cs->len;
    item->text_len = resume - cs->start;
    cs->start = cs->fed = resume;
    return CLOUD_ITEM_JUNK;
}
