// Splits the cloud link's byte stream (JSON objects back to back, no delimiter) into objects.
// Bytes are read straight into the stream's buffer; an object split across reads waits there until
// it completes. The buffer is bounded: an unfinished object that fills it cannot be received.
#pragma once

#include <stddef.h>

#include <json-c/json.h>

#define CLOUD_OBJECT_MAX (64 * 1024)

struct cloud_stream {
    char *buf;
    size_t cap;
    size_t start;  // first byte of the value being parsed
    size_t fed;    // bytes up to here were given to the tokener
    size_t len;    // bytes held
    json_tokener *tok;
};

enum cloud_item_kind {
    CLOUD_ITEM_MORE = 0,  // nothing complete: read on
    CLOUD_ITEM_OBJECT,    // obj is a complete object (the caller puts it)
    CLOUD_ITEM_JUNK,      // text could not be taken as an object and was dropped
};

struct cloud_item {
    json_object *obj;
    const char *text;  // valid until the next call on the stream
    size_t text_len;
};

int cloud_stream_init(cloud_stream *cs, size_t cap);
void cloud_stream_free(cloud_stream *cs);
void cloud_stream_reset(cloud_stream *cs);
// Free room at the end of the buffer (compacting first); 0 means the buffer is full of one
// unfinished value.
size_t cloud_stream_space(cloud_stream *cs, char **where);
void cloud_stream_commit(cloud_stream *cs, size_t n);
// Copies in as much of data as fits; returns how many bytes were taken.
size_t cloud_stream_write(cloud_stream *cs, const char *data, size_t len);
cloud_item_kind cloud_stream_next(cloud_stream *cs, cloud_item *item);
size_t cloud_stream_pending(const cloud_stream *cs);
