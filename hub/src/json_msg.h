// Reading the few members of a hub message that the hub acts on. Every other member passes through.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <json-c/json.h>

// Parses one JSON object from the start of (data, len): leading blanks allowed, bytes after the
// first complete value ignored. Returns the object (caller puts it) or null when the bytes do not
// begin with a complete object. *consumed gets the bytes the value took.
json_object *json_msg_parse(const char *data, size_t len, size_t *consumed);
// What reading one member found.
enum json_msg_result {
    JSON_MSG_OK = 0,
    JSON_MSG_ABSENT = -1,      // no member of that name
    JSON_MSG_WRONG_TYPE = -2,  // not the kind asked for (a string with an embedded NUL included)
    JSON_MSG_TOO_LONG = -3,    // a string longer than the field
};

// The "id" member as an integer, clamped to int32.
json_msg_result json_msg_get_id(json_object *msg, int32_t *id);
// Copies a string member into a field of field_size bytes (terminator included).
json_msg_result json_msg_get_string(json_object *msg, const char *name, char *field, size_t field_size);
json_msg_result json_msg_get_int64(json_object *msg, const char *name, int64_t *value);
// The plain serialised form every message leaves the hub in.
const char *json_msg_text(json_object *msg, size_t *len);
