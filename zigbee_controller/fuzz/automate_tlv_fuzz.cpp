// Bodies of the automation reports a device sends (TLV elements, heartbeats, error codes): the
// decoders, then the agent's report handlers on a device of the sync list.
#include <stdint.h>
#include <string.h>

#include "automation/automate_agent.h"
#include "fuzz_scratch.h"
#include "private/velk_transport.h"
#include "storage.h"
#include "ztimer.h"

// Feeds one input to two decoders and then to three report handlers, which get the address of a
// fake device built on the first run and kept for later ones. The device joins the sync list in
// each run before the handlers are called, and the resets at the end keep state from leaking into
// the next input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static ZDEV_tsDevListItem *entry = nullptr;
    if (entry == nullptr) {
        fuzz_scratch::enter("automate_tlv_fuzz", true);
        entry = (ZDEV_tsDevListItem *)calloc(1, sizeof *entry);
        entry->psDevObject = (ZDEV_tsDevObject *)calloc(1, sizeof(ZDEV_tsDevObject));
        entry->psDevObject->u16ShortId = 0x4343;
        entry->psDevObject->u64MacAddr = 0x158d000000004343ull;
        entry->psDevObject->u32ModelKey = AUTOMATE_MODEL_KEY;
        entry->psDevObject->u8AppVer = 40;
        ZDEV_vDeviceListAdd(entry);
    }
    // A heap copy of the exact size lets a memory checker catch reads past the end.
    uint8_t *body = new uint8_t[size ? size : 1];
    if (size) memcpy(body, data, size);
    Automate_tsDataReport r;
    Automate_iDataReportDecode(body, size, &r);
    uint8_t seq;
    Automate_iHeartbeatSeqDecode(body, size, &seq);
    Automate_AddDevToSyncList(entry->psDevObject);
    uint64_t mac = entry->psDevObject->u64MacAddr;
    Automate_iReportDataVersion(mac, body, size);
    Automate_iReportPxyHeatbeat(mac, body, size);
    Automate_iReportErrorCode(mac, body, size);
    delete[] body;
    ZSDEV_vVelkTransportV2Reset();
    Automate_vReset();
    ZTIMER_vClearAll();
    storage_entry_list_reset();
    return 0;
}
