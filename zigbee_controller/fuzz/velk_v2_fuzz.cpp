// Frames of the private segmented transport from a device: each input is a sequence of chunks
// (a length byte, then that many bytes), fed one by one through the receive path with the history
// transfer and the automation reports behind it, so split messages are reassembled, history
// records built and pages decoded, and automation reports walked.
#include <stdint.h>
#include <string.h>

#include "automation/automate_agent.h"
#include "fuzz_scratch.h"
#include "private/velk_history.h"
#include "private/velk_transport.h"
#include "storage.h"
#include "zcl/zcl_velk_object_name.h"
#include "ztimer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static ZDEV_tsDevListItem *entry = nullptr;
    if (entry == nullptr) {
        fuzz_scratch::enter("velk_v2_fuzz", true);
        entry = (ZDEV_tsDevListItem *)calloc(1, sizeof *entry);
        entry->psDevObject = (ZDEV_tsDevObject *)calloc(1, sizeof(ZDEV_tsDevObject));
        entry->psDevObject->u16ShortId = 0x4242;
        entry->psDevObject->u64MacAddr = 0x158d000000004242ull;
        entry->psDevObject->u32ModelKey = AUTOMATE_MODEL_KEY;
        ZDEV_vDeviceListAdd(entry);
        ZSDEV_tsVelkTransportV2Hooks h = {ZSDEV_vVelkTransportHistoryData, ZSDEV_vVelkDevAutomateReport,
                                          ZSDEV_vVelkDevObjectNameTimeOut};
        ZSDEV_vVelkTransportV2SetHooks(&h);
    }
    size_t i = 0;
    while (i < size) {
        size_t n = data[i++];
        if (n > size - i) n = size - i;
        // Each frame in a buffer of its own size, so a read past it is caught.
        uint8_t *frame = new uint8_t[n ? n : 1];
        memcpy(frame, data + i, n);
        ZSDEV_vVelkTransportV2RecvComm(entry, frame, n, 1);
        delete[] frame;
        i += n;
    }
    ZSDEV_vVelkTransportV2Reset();
    ZSDEV_vVelkDevObjectNameRemove(entry->psDevObject->u64MacAddr);
    ZTIMER_vClearAll();
    storage_entry_list_reset();
    return 0;
}
