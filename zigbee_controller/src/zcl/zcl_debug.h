// Debug commands of the ZCL core ("debug/host" messages with object "zcl"): a read or a write of
// one attribute of a device, sent through the packet records like any other request, so an
// operator can exercise a device and its answers by hand.
#pragma once

#include <cJSON.h>

// method "read": param address (short), endpoint, cluster, attribute, manuCode, origin, id;
// method "write": the same plus type and data (hex bytes, most significant first; strings with
// their length byte first) and key (a command name: writes with the same name replace each other).
// Members are decimal or "0x" hexadecimal strings or numbers; a missing member reads as 0.
// Returns 0, or -1 for an unknown method or a value that does not fit its type.
int ZCL_iDebugCommand(const char *pcMethod, const cJSON *psParam);
