// Choice of the Zigbee channel away from the gateway's Wi-Fi channel. While no device has joined
// and the gateway is linked to the cloud, a Wi-Fi frequency starts a choice: from the coordinator's
// channel energy measurement, or (scanning disabled by configuration) from the fixed list 11..26.
// A channel whose centre lies less than 16 MHz from the Wi-Fi centre is excluded; of the first four
// usable candidates the preferred channels 11, 15, 20, 25 are tried in that order and the one
// farthest from the Wi-Fi centre wins; with none the network goes to 25. Event-loop thread only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define ZCDEV_CANDIDATE_COUNT 16
#define ZCDEV_INFO_ENERGY_RESULT 0x9F97
#define ZCDEV_INFO_NEIGHBOUR_TABLE 0x9F8C
#define ZCDEV_FIXED_LIST_DELAY_MS 3000

typedef enum {
    ZCDEV_CHOICE_CHANGED = 0,      // the change was sent
    ZCDEV_CHOICE_DEVICES = -1,     // devices are registered: never moved
    ZCDEV_CHOICE_NO_LIST = -2,     // no channel list loaded yet
    ZCDEV_CHOICE_NO_WIFI = -3,     // no Wi-Fi frequency known
    ZCDEV_CHOICE_BAD_CHANNEL = -4  // the best candidate holds no Zigbee channel
} ZCDEV_teChoice;

typedef struct {
    uint8_t u8Usable;
    uint8_t u8Channel;
} ZCDEV_tsCandidate;

// The configured `disableScan` value (1 disables the coordinator's energy scan).
void ZCDEV_vSetDisableScan(uint8_t u8Value);

// Records the Wi-Fi frequency (MHz) and starts a choice. 0.
int ZCDEV_iset_current_wifi_channel(uint16_t u16FrequencyMhz);
// The last recorded frequency (0: none) and whether one was given.
uint16_t ZCDEV_u16GetWifiFrequency(void);
// Wi-Fi channel number of a frequency: (f - 2412) / 5 + 1, truncated, kept to 8 bits.
uint8_t ZCDEV_u8WifiChannelOf(uint16_t u16FrequencyMhz);

// Loads the candidate table from a 16-byte channel list, in reverse (entry 0 gets the last byte).
void ZCDEV_vSetChannelEnergyList(const uint8_t *pu8List16);
// The choice itself with the device count; returns what happened.
int ZCDEV_iChoose_better_zigbee_channael(uint16_t u16DeviceCount);
// The fixed-list choice (timer task while scanning is disabled).
void ZCDEV_vChangeChannelTask(void);
// The coordinator's information messages: energy result (0x9F97) and neighbour-table data (0x9F8C).
int ZCDEV_iCoorHandle_zigbee_info(uint16_t u16Type, size_t len, const uint8_t *pu8Data);

// Forgets the Wi-Fi state and the table (tests).
void ZCDEV_vChannelChoiceReset(void);
const ZCDEV_tsCandidate *ZCDEV_psGetCandidates(void);
