// Channel choice (see coordinator_channel.h).
#include "coordinator/coordinator_channel.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "coordinator/coordinator.h"
#include "coordinator/coordinator_cmd.h"
#include "coordinator/coordinator_tasks.h"
#include "devices/device.h"
#include "zlog.h"
#include "ztimer.h"

namespace {

// The array order does not decide the result: the farthest usable channel wins, and no two of
// these centres (2405, 2425, 2450, 2475) are equally far from a Wi-Fi centre, since those end in 2
// or 7.
constexpr uint8_t kPreferred[] = {11, 15, 20, 25};
// Counts usable entries; excluded ones are skipped without using up a place.
constexpr int kCandidatesLooked = 4;
// The comparison is strict. Differences between the two channel grids are 2 or 3 modulo 5, so 13
// MHz is excluded and 17 MHz is the first distance kept.
constexpr int kExcludeBelowMhz = 16;
constexpr size_t kInfoMax = 2048;

uint8_t s_u8WifiValid;
uint8_t s_u8WifiChannel;
uint16_t s_u16WifiFrequency;
uint8_t s_u8DisableScan;
// All zero until a list is loaded, which the choice detects by the channel of the last entry. A
// choice clears u8Usable and just a reload sets it again, so load a list before each choice.
ZCDEV_tsCandidate s_asTable[ZCDEV_CANDIDATE_COUNT];

int zigbee_centre(uint8_t u8Channel)
{
    return 5 * u8Channel + 2350;
}

int wifi_centre(uint8_t u8WifiChannel)
{
    if (u8WifiChannel >= 1 && u8WifiChannel <= 13) {
        return 5 * u8WifiChannel + 2407;
    }
    // A 5180 MHz frequency gives 554, which is 42 in 8 bits, and so ends up here.
    return 2437;  // any other Wi-Fi channel counts as channel 6
}

void fixed_list_cb(uint16_t, uintptr_t)
{
    ZCDEV_vChangeChannelTask();
}

void log_devices_added(void)
{
    ZLOG_INFO("Devices have been added to the gateway to disable switching zigbee channels !");
}

}  // namespace

void ZCDEV_vSetDisableScan(uint8_t u8Value)
{
    s_u8DisableScan = u8Value;
}

uint8_t ZCDEV_u8WifiChannelOf(uint16_t u16FrequencyMhz)
{
    // Signed division truncates toward zero: 2437 gives 25 / 5 + 1 = 6, while 0 gives -481, kept
    // as 31, which wifi_centre() then treats as channel 6.
    return (uint8_t)(((int)u16FrequencyMhz - 2412) / 5 + 1);
}

uint16_t ZCDEV_u16GetWifiFrequency(void)
{
    return s_u8WifiValid ? s_u16WifiFrequency : 0;
}

int ZCDEV_iset_current_wifi_channel(uint16_t u16FrequencyMhz)
{
    // Recorded before the checks below, so the frequency can be read back even when the network
    // may not move.
    s_u8WifiValid = 1;
    s_u16WifiFrequency = u16FrequencyMhz;
    s_u8WifiChannel = ZCDEV_u8WifiChannelOf(u16FrequencyMhz);
    ZLOG_INFO("%d: set wifi channel:%d freq:%d ", __LINE__, s_u8WifiChannel, u16FrequencyMhz);
    bool bMovable = ZDEV_u16GetDeviceNum() == 0 && ZCDEV_u32GetCloudLink() != 0;
    if (s_u8DisableScan != 1) {
        if (!bMovable) {
            log_devices_added();
            return 0;
        }
        // No channel is chosen here; that happens when the energy result reaches
        // ZCDEV_iCoorHandle_zigbee_info(), which checks the device count again.
        ZCDEV_iSetCoorNwkInfo(1);
    } else if (bMovable) {
        // The task reads the device count afresh when the timer fires, so a device that joins
        // during the delay still prevents the move.
        ZTIMER_vCreat(ZCDEV_FIXED_LIST_DELAY_MS, 1, 0, fixed_list_cb, 0);
        ZLOG_INFO("Disable the scan channel !");
    }
    return 0;
}

void ZCDEV_vSetChannelEnergyList(const uint8_t *pu8List16)
{
    for (int i = 0; i < ZCDEV_CANDIDATE_COUNT; i++) {
        // Reversing decides which channels are among the first four looked at: the ascending list
        // 11..26 becomes 26, 25, 24 and so on.
        s_asTable[i].u8Channel = pu8List16[ZCDEV_CANDIDATE_COUNT - 1 - i];
        s_asTable[i].u8Usable = 1;
    }
}

void ZCDEV_vChangeChannelTask(void)
{
    ZLOG_INFO("choose zigbee channel to avoid the WIFI channel!");
    uint8_t au8List[ZCDEV_CANDIDATE_COUNT];
    for (int i = 0; i < ZCDEV_CANDIDATE_COUNT; i++) {
        au8List[i] = (uint8_t)(11 + i);
    }
    ZCDEV_vSetChannelEnergyList(au8List);
    ZCDEV_iChoose_better_zigbee_channael(ZDEV_u16GetDeviceNum());
}

int ZCDEV_iChoose_better_zigbee_channael(uint16_t u16DeviceCount)
{
    if (u16DeviceCount != 0) {
        return ZCDEV_CHOICE_DEVICES;
    }
    // This entry came from byte 0 of the list. It stands for the whole table: 0 means nothing was
    // loaded.
    uint8_t u8Last = s_asTable[ZCDEV_CANDIDATE_COUNT - 1].u8Channel;
    if (u8Last < 11 || u8Last > 26) {
        return ZCDEV_CHOICE_NO_LIST;
    }
    if (!s_u8WifiValid) {
        ZLOG_STDOUT(ZLOG_LEVEL_DEBUG, "wifi_ch = %d.\n", -1);
        ZLOG_INFO("%d: get wifi_ch:%d failed! ", __LINE__, -1);
        return ZCDEV_CHOICE_NO_WIFI;
    }
    ZLOG_STDOUT(ZLOG_LEVEL_DEBUG, "wifi_ch = %d.\n", s_u8WifiChannel);
    int iWifi = wifi_centre(s_u8WifiChannel);
    for (ZCDEV_tsCandidate &c : s_asTable) {
        if (abs(zigbee_centre(c.u8Channel) - iWifi) < kExcludeBelowMhz) {
            c.u8Usable = 0;
        }
    }
    const ZCDEV_tsCandidate *psBest = NULL;
    int iBestDistance = 0;
    // Each preferred channel scans the same first four usable entries. With the fixed list and
    // Wi-Fi channel 13 (2472 MHz), 26 to 22 are excluded, leaving 21, 20, 19, 18; channel 20 wins
    // at 22 MHz.
    for (uint8_t u8Preferred : kPreferred) {
        int iSeen = 0;
        for (const ZCDEV_tsCandidate &c : s_asTable) {
            if (iSeen >= kCandidatesLooked) {
                break;
            }
            if (!c.u8Usable) {
                continue;
            }
            iSeen++;
            int iDistance = abs(zigbee_centre(c.u8Channel) - iWifi);
            if (c.u8Channel == u8Preferred && iDistance > iBestDistance) {
                psBest = &c;
                iBestDistance = iDistance;
            }
        }
    }
    uint8_t u8New = 25;
    if (psBest && psBest->u8Channel != 0) {
        if (psBest->u8Channel < 11 || psBest->u8Channel > 26) {
            return ZCDEV_CHOICE_BAD_CHANNEL;
        }
        u8New = psBest->u8Channel;
    }
    ZCDEV_iSetChangeChannel(u8New);
    return ZCDEV_CHOICE_CHANGED;
}

int ZCDEV_iCoorHandle_zigbee_info(uint16_t u16Type, size_t len, const uint8_t *pu8Data)
{
    // With a null pointer the length becomes 0, so the energy branch rejects the message before
    // reading it.
    if (!pu8Data) {
        len = 0;
    }
    if (len > kInfoMax) {
        len = kInfoMax;
    }
    if (u16Type == ZCDEV_INFO_ENERGY_RESULT) {
        ZLOG_INFO("info type =0x%04x  set_zig_chan_rssi ", u16Type);
        if (ZDEV_u16GetDeviceNum() != 0) {
            log_devices_added();
            return 0;
        }
        // Exactly 16 bytes are read from the list; a longer result is accepted and its tail
        // ignored.
        if (len < ZCDEV_CANDIDATE_COUNT) {
            ZLOG_ERROR("channel energy result of %zu bytes, needs %d: dropped", len, ZCDEV_CANDIDATE_COUNT);
            return -1;
        }
        ZCDEV_vSetChannelEnergyList(pu8Data);
        ZCDEV_iChoose_better_zigbee_channael(0);
        return 0;
    }
    if (u16Type == ZCDEV_INFO_NEIGHBOUR_TABLE) {
        return ZCDEV_ibackup_router_nt_to_cloud(pu8Data, len);
    }
    return 0;
}

void ZCDEV_vChannelChoiceReset(void)
{
    // The disableScan value is configuration and survives the reset.
    s_u8WifiValid = 0;
    s_u8WifiChannel = 0;
    s_u16WifiFrequency = 0;
    memset(s_asTable, 0, sizeof(s_asTable));
}

const ZCDEV_tsCandidate *ZCDEV_psGetCandidates(void)
{
    return s_asTable;
}
