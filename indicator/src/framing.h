// Framing of hub packets: each sequenced packet carries JSON objects back to back. An object is
// cut out by brace depth; braces inside strings (with their escapes) do not count, so a string
// holding a brace never breaks the frame. Nothing carries over from one packet to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// Length of the first complete object at the start of data, 0 when it does not end within
// length, -1 when data does not start with "{".
int frame_length(const uint8_t *data, size_t length);

// Delivers each complete object of one packet in order; returns the number of bytes the packet
// leaves unframed (a cut object or bytes that are no object), which the caller drops.
size_t frame_packet(const uint8_t *data, size_t length, const std::function<void(const uint8_t *, size_t)> &deliver);
