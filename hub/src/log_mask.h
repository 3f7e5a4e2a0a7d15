// Messages as the hub's log shows them: values of secret-bearing members (tokens, keys,
// passwords, install and setup codes, at any depth) masked, and text that does not parse shown
// only while it names no secret. The hub forwards messages unchanged; only log lines are masked.
#pragma once

#include <stddef.h>
#include <string.h>

#include <string>

#include <json-c/json.h>

#define LOG_MASK_TEXT "***"
// Longest stretch of unparsed text, or of a name from outside, a log line shows.
#define LOG_RAW_MAX 256
// Longest message text a log line shows.
#define LOG_MESSAGE_MAX 1024

// True when a member of this name carries a secret (case does not matter).
bool log_mask_is_secret_name(const char *name);
// The message in its plain serialised form with every secret value replaced by LOG_MASK_TEXT,
// cut after LOG_MESSAGE_MAX bytes.
std::string log_mask_message(json_object *msg);
// A name from outside (a key, a method): at most LOG_RAW_MAX bytes, control bytes as \n, \r, \t
// or \xHH, so no peer can forge a line or flood one.
std::string log_text(const char *data, size_t len);
inline std::string log_text(const char *text) { return log_text(text, strlen(text)); }
// Bytes that did not parse: a bounded copy with control bytes as '.', or only their length when
// they name a secret.
std::string log_mask_raw(const char *data, size_t len);
