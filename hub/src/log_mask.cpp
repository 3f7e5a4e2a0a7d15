#include "log_mask.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

#include <vector>

namespace {

// Parts of member names that mark a secret value; the same families the gateway application
// masks (tokens, keys, passwords, install and setup codes).
const char *const SECRET_WORDS[] = {"token", "key", "passw", "pswd", "secret", "install", "setupcode", "setup_code"};
// Resources whose "value" is key material, named by a "res_name" member beside it.
const char *const SECRET_RESOURCES[] = {"8.0.2085", "8.0.2111", "8.0.2194"};

bool contains_word(const char *text, size_t len, const char *word)
{
    size_t n = strlen(word);
    for (size_t i = 0; i + n <= len; i++)
        if (strncasecmp(text + i, word, n) == 0) return true;
    return false;
}

bool names_secret_resource(json_object *obj)
{
    json_object *res;
    if (!json_object_object_get_ex(obj, "res_name", &res) || !json_object_is_type(res, json_type_string)) return false;
    const char *name = json_object_get_string(res);
    for (const char *r : SECRET_RESOURCES)
        if (strcmp(name, r) == 0) return true;
    return false;
}

// The parser bounds the depth of what it builds, so this walk is bounded too.
void mask_tree(json_object *node)
{
    if (json_object_is_type(node, json_type_object)) {
        bool secret_value = names_secret_resource(node);
        std::vector<std::string> secret;
        json_object_object_foreach(node, key, child)
        {
            if (log_mask_is_secret_name(key) || (secret_value && strcmp(key, "value") == 0))
                secret.emplace_back(key);
            else
                mask_tree(child);
        }
        // Adding under an existing name replaces the value in place, so the member keeps its place.
        for (const std::string &key : secret)
            json_object_object_add(node, key.c_str(), json_object_new_string(LOG_MASK_TEXT));
    } else if (json_object_is_type(node, json_type_array)) {
        size_t n = json_object_array_length(node);
        for (size_t i = 0; i < n; i++) mask_tree(json_object_array_get_idx(node, i));
    }
}

// At most max bytes of the text, control bytes escaped, and the whole length after a cut.
std::string escape_cut(const char *data, size_t len, size_t max)
{
    static const char HEX[] = "0123456789abcdef";
    size_t shown = len < max ? len : max;
    std::string out;
    out.reserve(shown + 16);
    for (size_t i = 0; i < shown; i++) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7f)
            out += {'\\', 'x', HEX[c >> 4], HEX[c & 15]};
        else
            out += static_cast<char>(c);
    }
    if (len > shown) out += "... (" + std::to_string(len) + " bytes)";
    return out;
}

}  // namespace

std::string log_text(const char *data, size_t len) { return escape_cut(data, len, LOG_RAW_MAX); }

bool log_mask_is_secret_name(const char *name)
{
    size_t len = strlen(name);
    for (const char *w : SECRET_WORDS)
        if (contains_word(name, len, w)) return true;
    return false;
}

std::string log_mask_message(json_object *msg)
{
    json_object *copy = nullptr;
    if (json_object_deep_copy(msg, &copy, nullptr) != 0 || copy == nullptr) return "<message not shown>";
    mask_tree(copy);
    size_t len;
    const char *plain = json_object_to_json_string_length(copy, JSON_C_TO_STRING_PLAIN, &len);
    std::string text = escape_cut(plain, len, LOG_MESSAGE_MAX);
    json_object_put(copy);
    return text;
}

std::string log_mask_raw(const char *data, size_t len)
{
    for (const char *w : SECRET_WORDS)
        if (contains_word(data, len, w)) return "<" + std::to_string(len) + " bytes, not shown>";
    for (const char *r : SECRET_RESOURCES)
        if (contains_word(data, len, r)) return "<" + std::to_string(len) + " bytes, not shown>";
    std::string out(data, len < LOG_RAW_MAX ? len : LOG_RAW_MAX);
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '.';
    if (len > LOG_RAW_MAX) out += "... (" + std::to_string(len) + " bytes)";
    return out;
}
