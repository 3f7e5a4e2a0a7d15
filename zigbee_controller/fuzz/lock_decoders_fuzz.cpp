// Door lock attribute values through every decoder: the first byte picks the decoder (and, for the
// bolt state and alarm, the model), the rest is the value as received. The user-id list
// accumulator lives across inputs, as it does across a lock's frames.
#include <stddef.h>
#include <stdint.h>

#include "handlers/lock_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static ZdevLock_tsUidList list;
    if (size < 1) return 0;
    const uint8_t *v = data + 1;
    size_t n = size - 1;
    static const uint32_t models[4] = {59, 70, 163, 379};
    uint32_t model = models[(data[0] >> 4) & 3];
    ZdevLock_tReports out;
    switch (data[0] & 0x0F) {
    case 0: ZdevLock_vAlarmDecode(v, n, model, out); break;
    case 1: ZdevLock_vUserEventDecode(v, n, out); break;
    case 2: ZdevLock_vTongueDecode(v, n, model, out); break;
    case 3: ZdevLock_vPassthroughDecode(v, n, &list, out); break;
    case 4: ZdevLock_vCylinderDecode(v, n, data[0], out); break;
    case 5: ZdevLock_vBasicInfoDecode(v, n, out); break;
    case 6: ZdevLock_vVersionDecode(v, n, out); break;
    case 7: ZdevLock_vSmallDecode(0x0045, v, n, out); break;
    case 8: ZdevLock_vSmallDecode(0x004B, v, n, out); break;
    case 9: ZdevLock_vSmallDecode(0x004C, v, n, out); break;
    default: ZdevLock_vSmallDecode(0x004F, v, n, out); break;
    }
    return 0;
}
