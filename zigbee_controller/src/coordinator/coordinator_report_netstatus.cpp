// Cloud-link state notification of devices (see coordinator_report_netstatus.h).
#include "coordinator/coordinator_report_netstatus.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <cJSON.h>

#include "coordinator/coordinator.h"
#include "devices/device_file.h"
#include "storage.h"
#include "tool/utility.h"
#include "zcl/zcl.h"
#include "zlog.h"

namespace {

// Keeps a stored list of devices, one JSON item per MAC address, and writes the cloud-link state
// to them as a Zigbee attribute. A heartbeat wish creates or deletes an item. A state change is
// written to each item whose device is still found and raises its DevNotifyFlg to 1; a separate
// call sets the flag once the device has responded. A flag still at 1 on the next heartbeat makes
// the write go out again.
constexpr uint16_t kPrivateCluster = 0xFCC0;

std::string mac_key(uint64_t u64Mac)
{
    char ac[24];
    ZDEV_vMacText(u64Mac, ac, sizeof(ac));
    return ac;
}

cJSON *find_item(const std::string &key)
{
    return storage_entry_list_query_string(ZDEV_LIST_GW_NET_STATUS, "mac", key.c_str());
}

int write_state(const ZDEV_tsDevObject *o, uint32_t u32State)
{
    // The attribute value travels low byte first, so state 1 becomes 01 00 00 00; type 0x23 is the
    // unsigned 32-bit integer.
    uint8_t au8[4] = {(uint8_t)u32State, (uint8_t)(u32State >> 8), (uint8_t)(u32State >> 16),
                      (uint8_t)(u32State >> 24)};
    ZLOG_INFO("cloud link state %u written to 0x%04x", u32State, o->u16ShortId);
    return ZclGeneralCmd_iWriteAttributeCmd({ZCL_ADDR_MODE_SHORT, o->u16ShortId}, kPrivateCluster,
                                            ZCDEV_NET_STATUS_ATTR, 1, o->u16ManufacturerCode, 0x23, au8, sizeof(au8),
                                            NULL);
}

void set_flag(cJSON *psItem, int iFlag)
{
    // cJSON's add call appends without replacing an entry of the same name, so the old flag has to
    // go first.
    cJSON_DeleteItemFromObjectCaseSensitive(psItem, "DevNotifyFlg");
    cJSON_AddNumberToObject(psItem, "DevNotifyFlg", iFlag);
}

}  // namespace

// Four cases: a listed device with a nonzero wish is written to again if its flag is 1, a listed
// device with wish 0 loses its item, an unlisted device with wish 1 gets one, and any other wish
// of an unlisted device changes nothing.
int ZCDEV_iGwSaveDevNetworkNotifyStatus(ZDEV_tsDevObject *psDevObject, uint8_t u8Status)
{
    if (!psDevObject) {
        return -1;
    }
    std::string key = mac_key(psDevObject->u64MacAddr);
    cJSON *psItem = find_item(key);
    if (psItem && u8Status != 0) {
        const cJSON *psFlag = cJSON_GetObjectItemCaseSensitive(psItem, "DevNotifyFlg");
        if (cJSON_IsNumber(psFlag) && psFlag->valueint == 1) {
            // An earlier notification was not confirmed: the device is told again.
            write_state(psDevObject, ZCDEV_u32GetCloudLink());
        }
    } else if (psItem) {
        storage_entry_list_del(ZDEV_LIST_GW_NET_STATUS, "mac", key.c_str());
    } else if (u8Status == 1) {
        cJSON *psNew = cJSON_CreateObject();
        if (!psNew) {
            return -1;
        }
        char acShort[8];
        snprintf(acShort, sizeof(acShort), "0x%04x", psDevObject->u16ShortId);
        cJSON_AddStringToObject(psNew, "mac", key.c_str());
        cJSON_AddStringToObject(psNew, "shortId", acShort);
        cJSON_AddNumberToObject(psNew, "DeviceType", psDevObject->iDeviceType);
        cJSON_AddNumberToObject(psNew, "DevStatus", psDevObject->u8DevStatus);
        cJSON_AddNumberToObject(psNew, "DevNotifyStatus", 1);
        // Starts at 0 because nothing has been written yet: the device first hears of the state at
        // the next change.
        cJSON_AddNumberToObject(psNew, "DevNotifyFlg", 0);
        int iRet = storage_entry_list_add(ZDEV_LIST_GW_NET_STATUS, psNew);
        cJSON_Delete(psNew);
        return iRet == 0 ? 0 : -1;
    }
    return 0;
}

int ZDEV_vGwWriteNetworkStatusToDev(uint8_t u8State)
{
    cJSON *psList = storage_entry_get_itemObject(ZDEV_LIST_GW_NET_STATUS);
    if (!cJSON_IsArray(psList) || !psList->child) {
        ZLOG_INFO("no dev need notify!");
        return 0;
    }
    // Collected here and deleted after the loop, since removing an item inside cJSON_ArrayForEach
    // would free the node the loop steps on from.
    std::vector<std::string> gone;
    const cJSON *e = NULL;
    cJSON_ArrayForEach(e, psList)
    {
        const cJSON *psMac = cJSON_GetObjectItemCaseSensitive(e, "mac");
        const char *pcMac = cJSON_IsString(psMac) && psMac->valuestring ? psMac->valuestring : "";
        uint64_t u64Mac = UTLT_u64HexStringToU64(pcMac);
        const ZDEV_tsDevObject *o = u64Mac ? ZDEV_psDeviceFindByMac(u64Mac) : NULL;
        if (!o) {
            ZLOG_INFO("no find dev!");
            gone.push_back(pcMac);
            continue;
        }
        write_state(o, u8State);
        // Raised whatever write_state returned, so a write that could not be sent is also repeated
        // at the next heartbeat.
        set_flag((cJSON *)e, 1);
    }
    // A device that is gone no longer holds up the others; its item goes.
    for (const std::string &mac : gone) {
        storage_entry_list_del(ZDEV_LIST_GW_NET_STATUS, "mac", mac.c_str());
    }
    storage_entry_list_save();
    return gone.empty() ? 0 : -1;
}

// A device without an item is no error: nothing is stored and the result is still 0.
int ZDEV_iGwSetDevNetworkNotifyStatus(ZDEV_tsDevObject *psDevObject, uint8_t u8Flag)
{
    if (!psDevObject) {
        return -1;
    }
    cJSON *psItem = find_item(mac_key(psDevObject->u64MacAddr));
    if (psItem) {
        set_flag(psItem, u8Flag);
        storage_entry_list_save();
    }
    return 0;
}
