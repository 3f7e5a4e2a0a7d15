// Reading the few members of a hub message that the hub acts on. Every other member passes through.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <json-c/json.h>

// Parses one JSON object from the start of (data, len): leading blanks allowed, bytes after the
// first complete value ignored. Returns the object (caller puts it) or null when the bytes do not
// begin with a complete object. *consumed gets the bytes the value took.
json_object *json_msg_parse(const char *data, size_t len, size_t *consumed);
// -1 absent, -2 not an integer, else 0 with the value clamped to int32.
int json_msg_get_id(json_object *msg, int32_t *id);
// Copies a string member into a field of field_size bytes (terminator included): -1 absent,
// -2 not a string, -3 too long for the field, else 0.
int json_msg_get_string(json_object *msg, const char *name, char *field, size_t field_size);
// -1 absent, -2 not an integer, else 0.
int json_msg_get_int64(json_object *msg, const char *name, int64_t *value);
// The plain serialised form every message leaves the hub in.
const char *json_msg_text(json_object *msg, size_t *len);
