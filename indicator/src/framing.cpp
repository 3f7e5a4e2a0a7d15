/*
 * Cuts a packet into its top-level JSON objects with a byte scan, without parsing them.
 * frame_packet skips blanks, asks frame_length where the next object ends, delivers it and moves
 * on by that length. Two flags, for strings and escapes, decide which braces count.
 */
#include "framing.h"

int frame_length(const uint8_t *data, size_t length)
{
    if (length == 0 || data[0] != '{') return -1;
    int depth = 0;
    bool in_string = false, escaped = false;
    for (size_t i = 0; i < length; i++) {
        uint8_t c = data[i];
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            depth++;
        } else if (c == '}') {
            if (--depth < 0) return -1;
            // For {"a":"}"} the quoted brace is skipped and the last one, at index 8, gives length
            // 9.
            if (depth == 0) return i + 1 > static_cast<size_t>(INT32_MAX) ? -1 : static_cast<int>(i + 1);
        }
    }
    return 0;
}

size_t frame_packet(const uint8_t *data, size_t length, const std::function<void(const uint8_t *, size_t)> &deliver)
{
    size_t at = 0;
    while (at < length) {
        // blanks between objects are no frame and no loss
        uint8_t c = data[at];
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
            at++;
            continue;
        }
        int n = frame_length(data + at, length - at);
        // No later start is searched for: after a cut or foreign object the whole rest counts as
        // left.
        if (n <= 0) return length - at;
        deliver(data + at, static_cast<size_t>(n));
        at += static_cast<size_t>(n);
    }
    return 0;
}
