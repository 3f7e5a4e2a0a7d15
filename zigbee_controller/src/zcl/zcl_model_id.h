// The model identifier a joining device reports, as the registry keeps it: a few bulbs that report
// a retail name are known to this platform under its own identifier.
#pragma once

#include <stddef.h>

// Copies a received model identifier (u8Len characters) into out (size bytes, terminated, at most
// size - 1 kept); a few bulbs whose identifiers this platform knows under its own name are renamed.
void ZclBasic_vModelIdFilter(const char *pcText, size_t len, char *pcOut, size_t size);
