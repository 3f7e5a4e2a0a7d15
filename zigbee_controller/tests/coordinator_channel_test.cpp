// Channel choice away from the Wi-Fi channel: the fixed list, the coordinator's energy result, and
// the conditions under which the network is never moved.
#include "coordinator_fixture.h"

namespace coordinator_channel_test {

using namespace coor_test;

namespace {

class Channel : public CoordinatorTest {
protected:
    // Channel of the last change queued, or 0 when none.
    int changed_to()
    {
        std::vector<Msg> m = sent_of(ZNXP_MSG_CHANGE_CHANNEL);
        return m.empty() || m.back().payload.empty() ? 0 : m.back().payload.back();
    }
};

TEST_F(Channel, FixedListAvoidsTheWifiChannel)
{
    struct {
        uint16_t freq;
        int expected;
    } cases[] = {
        {2412, 25},  // Wi-Fi 1: 11..15 excluded; candidates 26, 25, 24, 23
        {2437, 25},  // Wi-Fi 6: 15..20 excluded
        {2462, 25},  // Wi-Fi 11: 20..25 excluded; candidates 26, 19, 18, 17 hold no preferred channel
        {5180, 25},  // 5 GHz counts as Wi-Fi 6
    };
    ZCDEV_vSetDisableScan(1);
    ZCDEV_vSetCloudLink(1);
    for (const auto &c : cases) {
        ZCDEV_vChannelChoiceReset();
        ZCDEV_iset_current_wifi_channel(c.freq);
        sent();
        advance(ZCDEV_FIXED_LIST_DELAY_MS);
        EXPECT_EQ(changed_to(), c.expected) << c.freq;
    }
    EXPECT_EQ(ZCDEV_u8WifiChannelOf(5180), 42);
}

TEST_F(Channel, FixedListExcludesWithinSixteenMegahertz)
{
    ZCDEV_vSetDisableScan(1);
    ZCDEV_vSetCloudLink(1);
    ZCDEV_iset_current_wifi_channel(2412);
    advance(ZCDEV_FIXED_LIST_DELAY_MS);
    const ZCDEV_tsCandidate *t = ZCDEV_psGetCandidates();
    EXPECT_EQ(t[0].u8Channel, 26);
    EXPECT_EQ(t[15].u8Channel, 11);
    for (int i = 0; i < ZCDEV_CANDIDATE_COUNT; i++) {
        bool excluded = t[i].u8Channel <= 15;  // centres 2405..2425 against 2412
        EXPECT_EQ(t[i].u8Usable, excluded ? 0 : 1) << int(t[i].u8Channel);
    }
}

TEST_F(Channel, EnergyResultChoosesFromTheCoordinatorsList)
{
    ZCDEV_vSetCloudLink(1);
    ZCDEV_iset_current_wifi_channel(2462);  // Wi-Fi 11, centre 2462
    std::vector<Msg> scan = sent_of(ZNXP_MSG_SET_SCAN_CHANNEL);
    ASSERT_EQ(scan.size(), 1u);
    // The list is loaded in reverse: the first four usable entries are 15, 11, 12, 13. Of the
    // preferred channels among them 11 (centre 2405) lies 57 MHz from the Wi-Fi centre, 15 only 37.
    Bytes list = {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 14, 13, 12, 11, 15};
    list.insert(list.end(), {0xAA, 0xBB});  // measurement data after the list is not used
    deliver(0x9F97, list);
    EXPECT_EQ(changed_to(), 11);
    // Once a device is registered, a later result moves nothing.
    sent();
    ASSERT_NE(addDevice(0x00158D0000000009ull, 0x4321), nullptr);
    deliver(0x9F97, list);
    EXPECT_TRUE(sent_of(ZNXP_MSG_CHANGE_CHANNEL).empty());
}

TEST_F(Channel, NeverMovedWithDevicesNoCloudLinkOrNoList)
{
    // Cloud link 0 with scanning allowed: nothing is sent.
    ZCDEV_iset_current_wifi_channel(2412);
    EXPECT_TRUE(sent().empty());
    // Before any list was loaded the choice does nothing.
    EXPECT_EQ(ZCDEV_iChoose_better_zigbee_channael(0), ZCDEV_CHOICE_NO_LIST);
    // No Wi-Fi frequency: nothing.
    ZCDEV_vChannelChoiceReset();
    uint8_t list[16];
    for (int i = 0; i < 16; i++) list[i] = (uint8_t)(11 + i);
    ZCDEV_vSetChannelEnergyList(list);
    EXPECT_EQ(ZCDEV_iChoose_better_zigbee_channael(0), ZCDEV_CHOICE_NO_WIFI);
    // A registered device: never moved, whatever the frequency.
    EXPECT_EQ(ZCDEV_iChoose_better_zigbee_channael(1), ZCDEV_CHOICE_DEVICES);
    EXPECT_TRUE(sent().empty());
    // A short energy result is dropped.
    ZCDEV_vSetCloudLink(1);
    deliver(0x9F97, Bytes(10, 11));
    EXPECT_TRUE(sent_of(ZNXP_MSG_CHANGE_CHANNEL).empty());
}

TEST_F(Channel, CloudLinkWriteReevaluatesTheLastFrequency)
{
    ZCDEV_iset_current_wifi_channel(2437);  // cloud link 0: nothing yet
    EXPECT_TRUE(sent_of(ZNXP_MSG_SET_SCAN_CHANNEL).empty());
    ZAPI_tsPropertyItem item = {};
    item.u16DevPropertyId = ZCDEV_PPTID_CLOUD;
    item.u8ValueClass = ZAPI_VALUE_TEXT;
    item.uValue.pcText = "{\"cloud_link\":1,\"tz_updated\":\"GMT+01:00\"}";
    ZCDEV_iCoorPropertyWrite(ZCDEV_psGetCoordinator(), &item);
    std::vector<Msg> out = sent();
    int times = 0, scans = 0;
    for (const Msg &m : out) {
        times += m.type == 0x9F06;
        scans += m.type == ZNXP_MSG_SET_SCAN_CHANNEL;
    }
    EXPECT_EQ(times, 2);  // the new zone's time, then the time for the cloud link
    EXPECT_EQ(scans, 1);
    EXPECT_STREQ(ZCDEV_pcGetTimeZone(), "GMT+01:00");
    EXPECT_EQ(ZCDEV_u8GetVersionReport(), 2);
}

}  // namespace

}  // namespace coordinator_channel_test
