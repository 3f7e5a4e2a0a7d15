/*
 * Turns message bytes into a json-c object, reads single members with a type check, and serialises
 * the object again. The getters write their output only when they return JSON_MSG_OK, so a value
 * the caller set beforehand survives a failed read.
 */
#include "json_msg.h"

#include <string.h>

json_object *json_msg_parse(const char *data, size_t len, size_t *consumed)
{
    // One tokener for the process (one thread): it is reset per message, not reallocated.
    static json_tokener *tok = json_tokener_new();
    *consumed = 0;
    if (tok == nullptr) return nullptr;
    // A message cut short leaves the tokener in the middle of a value; without the reset the next
    // message would be parsed as its continuation.
    json_tokener_reset(tok);
    json_object *obj = json_tokener_parse_ex(tok, data, static_cast<int>(len));
    *consumed = json_tokener_get_parse_end(tok);
    // An array or a string parses but is no message: it is released, while *consumed still tells
    // how far it reached.
    if (obj && !json_object_is_type(obj, json_type_object)) {
        json_object_put(obj);
        return nullptr;
    }
    return obj;
}

json_msg_result json_msg_get_id(json_object *msg, int32_t *id)
{
    json_object *v;
    if (!json_object_object_get_ex(msg, "id", &v)) return JSON_MSG_ABSENT;
    // Checked first because json_object_get_int would also convert a double or a numeric string.
    if (!json_object_is_type(v, json_type_int)) return JSON_MSG_WRONG_TYPE;
    *id = json_object_get_int(v);  // clamps to the nearest 32-bit bound
    return JSON_MSG_OK;
}

json_msg_result json_msg_get_string(json_object *msg, const char *name, char *field, size_t field_size)
{
    json_object *v;
    if (!json_object_object_get_ex(msg, name, &v)) return JSON_MSG_ABSENT;
    if (!json_object_is_type(v, json_type_string)) return JSON_MSG_WRONG_TYPE;
    size_t len = static_cast<size_t>(json_object_get_string_len(v));
    const char *text = json_object_get_string(v);
    if (strlen(text) != len) return JSON_MSG_WRONG_TYPE;  // an embedded NUL would name another key
    // The terminator needs a byte: a 32-byte field takes 31 characters, and 32 are refused rather
    // than cut.
    if (len >= field_size) return JSON_MSG_TOO_LONG;
    memcpy(field, text, len);
    field[len] = '\0';
    return JSON_MSG_OK;
}

json_msg_result json_msg_get_int64(json_object *msg, const char *name, int64_t *value)
{
    json_object *v;
    if (!json_object_object_get_ex(msg, name, &v)) return JSON_MSG_ABSENT;
    if (!json_object_is_type(v, json_type_int)) return JSON_MSG_WRONG_TYPE;
    *value = json_object_get_int64(v);
    return JSON_MSG_OK;
}

const char *json_msg_text(json_object *msg, size_t *len)
{
    // The text belongs to msg: it must be used before msg is released or serialised again.
    return json_object_to_json_string_length(msg, JSON_C_TO_STRING_PLAIN, len);
}
