// Silicon Labs host link: every sender text byte for byte (table), the manufacturer-code entry,
// refusals, the topic table and codes, the coordinator address learnt from the host's topics, the
// byte order of attribute values, and the firmware transfer tracking on a driven clock.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "coordinator/coordinator.h"
#include "coordinator/coordinator_property.h"
#include "devices/device.h"
#include "devices/device_join.h"
#include "devices/device_status.h"
#include "last_of.h"
#include "protocol/bacnet/zapi.h"
#include "ota/ota_report.h"
#include "links/silabs/silabs_link.h"
#include "links/silabs/silabs_recv.h"
#include "links/silabs/silabs_transfer.h"
#include "zcl/packet_record.h"
#include "zcl/zcl_port.h"
#include "zconfig.h"
#include "zdev_fixture.h"
#include "zdo/zdo.h"
#include "ztimer.h"

namespace silabs_link_test {

namespace {

// SetUp registers this pair as one device, so a command given the short address or the IEEE
// address must end up at the same 0x1234. The expected texts spell both values out, in lower case,
// and have to change together with them.
const uint16_t kShort = 0x1234;
const uint64_t kMac = 0x00124B0001ABCDEFull;
// SetUp stores this as the coordinator address, and the topics in the tests carry it as sixteen
// upper-case hex digits. Those topics are written out as literals, so a new value here has to be
// carried into each of them.
const uint64_t kCoor = 0x000B57FFFE123456ull;

// Topic and text of what the link published, in order. Tests clear it just before the step they
// look at, so that a count of one or an empty list speaks for that step alone.
std::vector<std::pair<std::string, std::string>> g_pub;
void record(const char *t, const char *x) { g_pub.emplace_back(t, x); }

// Milliseconds, moved only by the tests. SetUp does not set it back, so it keeps growing from one
// test to the next; tests therefore add to it and never rely on its absolute value. Timers run out
// only when a test also calls ZTIMER_vTick after moving it.
uint64_t g_now = 1000;
uint64_t fake_clock() { return g_now; }

// Reports are copied in arrival order. Tests clear the list between phases and read it through
// values(), which picks out one property.
std::vector<ZdevOta_tsReport> g_reports;
void report(const ZdevOta_tsReport *r) { g_reports.push_back(*r); }

// Each test gets the link with its three outward paths replaced: publishing goes to g_pub, time
// comes from g_now and upgrade reports go to g_reports. No broker or real waiting is involved, and
// host messages are fed straight into the message handler.
class SilabsLink : public ZdevTest {
protected:
    // Template header with the registered device as its target. Tests and cluster() work on copies
    // of it, so a changed cluster, address or manufacturer code does not leak into a later
    // command.
    ZCL_tsZclHeader h_ = {};

    void SetUp() override
    {
        ZdevTest::SetUp();
        ZCFG_psGetSettings()->u8Chip = ZCFG_CHIP_EFR32MG;
        ZCDEV_vSetSaveEnable(0);
        // The reset comes before the address is set because it also wipes the stored address; the
        // other way round the coordinator would be left at 0 and the expected command topic would
        // not come out.
        ZCDEV_vCoordinatorReset();
        ZCDEV_iSetCoordintorMacAddr(kCoor);
        ZSICL_vSetPublisher(record);
        ZSICL_vResetForTest();
        ZSICL_vUpgradeInfoClear();
        ZTIMER_vSetClock(fake_clock);
        ZdevOta_vSetReportSink(report);
        // Both lists are emptied after the link has been reset and hooked up, so nothing those
        // calls may have put there counts against a test.
        g_pub.clear();
        g_reports.clear();
        // The item and its device object come zeroed from calloc, so whatever is not set here
        // starts as 0. The device must be on the list before a test sends, since an address known
        // nowhere is refused with -1.
        ZDEV_tsDevListItem *e = (ZDEV_tsDevListItem *)calloc(1, sizeof(ZDEV_tsDevListItem));
        e->psDevObject = (ZDEV_tsDevObject *)calloc(1, sizeof(ZDEV_tsDevObject));
        e->psDevObject->u16ShortId = kShort;
        e->psDevObject->u64MacAddr = kMac;
        ZDEV_vDeviceListAdd(e);
        // Together with endpoint 1 this gives the closing entry "send 0x1234 1 1" that kSend
        // expects.
        h_.sAddress = {ZCL_ADDR_MODE_SHORT, kShort};
        h_.u8DstEndpoint = 1;
    }

    // The upgrade state and timers go first, while the fake clock is still installed, so no timer
    // armed on g_now is left to be measured against another clock. The recorders are then
    // unhooked, and the base class comes last, mirroring SetUp.
    void TearDown() override
    {
        ZSICL_vUpgradeInfoClear();
        ZTIMER_vClearAll();
        ZTIMER_vSetClock(nullptr);
        ZSICL_vSetPublisher(nullptr);
        ZdevOta_vSetReportSink(nullptr);
        ZCFG_psGetSettings()->u8Chip = ZCFG_CHIP_NONE;
        ZdevTest::TearDown();
    }

    std::string last()
    {
        // An empty string stands for "nothing published": the comparison then fails with a
        // readable message, where back() on an empty vector would be undefined.
        return g_pub.empty() ? std::string() : g_pub.back().second;
    }

    int cluster(uint16_t u16Cluster, ZCL_tuClusterPayload p, ZCL_tsAddress a = {ZCL_ADDR_MODE_SHORT, kShort},
                uint16_t u16Manu = 0)
    {
        // The header and the command live on this stack frame, and the command only points at the
        // header, so both are good for the length of this one call. The sequence number is fixed
        // at 0x21 because it shows up in the raw private frame, which is compared byte for byte.
        ZCL_tsZclHeader h = h_;
        h.u16ClusterId = u16Cluster;
        h.sAddress = a;
        h.u16ManufacturerCode = u16Manu;
        h.u8Seq = 0x21;
        ZCL_tsClusterCmd c = {&h, p};
        return ZSICL_iZclSendClusterCmdInstance(&c);
    }
};

// Closing entry of a unicast list: the entries before it build the frame, this one sends it to the
// registered device. A group address ends in send_multicast instead.
const char kSend[] = "{\"commandcli\":\"send 0x1234 1 1\",\"postDelayMs\":0}";

std::string list(const std::string &entries)
{
    return "{\"commands\":[" + entries + "]}";
}

// Not every entry has a postDelayMs member. The manufacturer-code entry, a global read and the
// reload ahead of a device notify come without one, whereas the reload for a coordinator image has
// it; pass false for the former.
std::string cli(const std::string &text, bool delay = true)
{
    return "{\"commandcli\":\"" + text + "\"" + (delay ? ",\"postDelayMs\":0}" : "}");
}

// Same shape as cli() but under the key "command" instead of "commandcli". The two keys are not
// interchangeable in the expected texts: the network-creator, velk and dev entries use this one.
std::string cmd(const std::string &text)
{
    return "{\"command\":\"" + text + "\",\"postDelayMs\":0}";
}

TEST_F(SilabsLink, ClusterCommandTexts)
{
    // Written into the scene text as plain hex in array order, giving {00060101}.
    static const uint8_t ext[] = {0x00, 0x06, 0x01, 0x01};
    static const uint8_t priv[] = {0xAA, 0x01};
    struct Case {
        uint16_t cluster;
        // Runs on a payload that was just zeroed, so a case sets only the fields it is about and
        // the others are 0. The identify case, for example, leaves the command id alone.
        std::function<void(ZCL_tuClusterPayload &)> fill;
        ZCL_tsAddress addr;
        std::string want;
    };
    // The address mode decides the last entry: the unicast address gives "send 0x1234 1 1", the
    // group address gives "send_multicast 0x0010 1".
    ZCL_tsAddress unicast = {ZCL_ADDR_MODE_SHORT, kShort}, group = {ZCL_ADDR_MODE_GROUP, 0x0010};
    std::vector<Case> cases = {
        {0x0003, [](ZCL_tuClusterPayload &p) { p.sIdentify.u16IdentifyTime = 5; }, unicast,
         list(cli("zcl identify id 5") + "," + kSend)},
        {0x0004, [](ZCL_tuClusterPayload &p) { p.u32CmdId = 0; p.sGroup.u16GroupId = 0x0101; }, unicast,
         list(cli("zcl group add 0x0101 {}") + "," + kSend)},
        {0x0004, [](ZCL_tuClusterPayload &p) { p.u32CmdId = 1; p.sGroup.u16GroupId = 0x0101; }, unicast,
         list(cli("zcl group view 0x0101") + "," + kSend)},
        {0x0004, [](ZCL_tuClusterPayload &p) { p.u32CmdId = 3; p.sGroup.u16GroupId = 0x0101; }, unicast,
         list(cli("zcl group remove 0x0101") + "," + kSend)},
        {0x0005,
         [](ZCL_tuClusterPayload &p) {
             // In the text the group is hex, while the scene (3) and the transition time (10) are
             // decimal. The extension bytes stand in the second pair of braces, the first pair
             // staying empty.
             p.u32CmdId = 0;
             p.sScene.u16GroupId = 0x0101;
             p.sScene.u8SceneId = 3;
             p.sScene.u16TransitionTime = 10;
             p.sScene.pu8Ext = ext;
             p.sScene.u16ExtLength = sizeof ext;
         },
         unicast, list(cli("zcl scene add 0x0101 3 10 {} {00060101}") + "," + kSend)},
        {0x0005, [](ZCL_tuClusterPayload &p) { p.u32CmdId = 1; p.sScene.u16GroupId = 0x0101; p.sScene.u8SceneId = 3; },
         unicast, list(cli("zcl scene view 0x0101 3") + "," + kSend)},
        {0x0005, [](ZCL_tuClusterPayload &p) { p.u32CmdId = 2; p.sScene.u16GroupId = 0x0101; p.sScene.u8SceneId = 3; },
         unicast, list(cli("zcl scene remove 0x0101 3") + "," + kSend)},
        {0x0005,
         [](ZCL_tuClusterPayload &p) {
             // A recall writes its transition time as four hex digits, so 2 becomes 0x0002, unlike
             // the decimal time of the add case above.
             p.u32CmdId = 5;
             p.sScene.u16GroupId = 0x0101;
             p.sScene.u8SceneId = 3;
             p.sScene.u16TransitionTime = 2;
         },
         group, list(cli("zcl scene recall 0x0101 3 0x0002") + "," + cli("send_multicast 0x0010 1"))},
        {0x0006, [](ZCL_tuClusterPayload &p) { p.u32CmdId = 1; }, unicast, list(cli("zcl on-off on") + "," + kSend)},
        {0x0006, [](ZCL_tuClusterPayload &p) { p.u32CmdId = 2; }, group,
         list(cli("zcl on-off toggle") + "," + cli("send_multicast 0x0010 1"))},
        {0x0008,
         [](ZCL_tuClusterPayload &p) {
             p.u32CmdId = 0;
             p.sMoveToLevel.u8Level = 200;
             p.sMoveToLevel.u16TransitionTime = 10;
             p.sMoveToLevel.u8OptionsMask = 1;
             p.sMoveToLevel.u8OptionsOverride = 1;
         },
         unicast, list(cli("zcl level-control mv-to-level 200 10 1 1") + "," + kSend)},
        {0x0008,
         [](ZCL_tuClusterPayload &p) {
             p.u32CmdId = 6;
             p.sLevelStep.u8StepMode = 1;
             p.sLevelStep.u8StepSize = 20;
             p.sLevelStep.u16TransitionTime = 3;
         },
         unicast, list(cli("zcl level-control o-setp 1 20 3") + "," + kSend)},
        {0x0300,
         [](ZCL_tuClusterPayload &p) {
             p.u32CmdId = 10;
             p.sMoveToColorTemp.u16Mireds = 370;
             p.sMoveToColorTemp.u16TransitionTime = 5;
         },
         unicast, list(cli("zcl color-control movetocolortemp 370 5 0 0") + "," + kSend)},
        {0xFCC0,
         [](ZCL_tuClusterPayload &p) {
             // The text is the whole ZCL frame: 15 is the frame control (cluster command,
             // manufacturer specific, no default response), 5f 11 is the code 0x115F low byte
             // first, 21 the sequence number from cluster(), 02 the command and aa 01 the data. No
             // separate mfg-code entry is expected, as the frame already carries the code.
             p.sPrivate.u8CmdId = 0x02;
             p.sPrivate.u8Length = sizeof priv;
             p.sPrivate.pu8Data = priv;
         },
         unicast, list(cli("raw 0xfcc0 {15 5f 11 21 02 aa 01}") + "," + kSend)},
    };
    for (Case &c : cases) {
        g_pub.clear();
        ZCL_tuClusterPayload p;
        memset(&p, 0, sizeof p);
        c.fill(p);
        // Only the private cluster gets a manufacturer code. With a code on the other cases, their
        // lists would start with an additional mfg-code entry and not match.
        EXPECT_EQ(cluster(c.cluster, p, c.addr, c.cluster == 0xFCC0 ? 0x115F : 0), 0) << c.want;
        // An assertion that stops the test, since the next two lines index the first element.
        ASSERT_EQ(g_pub.size(), 1u) << c.want;
        EXPECT_EQ(g_pub[0].first, "gw/000B57FFFE123456/commands");
        EXPECT_EQ(g_pub[0].second, c.want);
    }
    // not carried: nothing published
    struct {
        uint16_t cluster;
        uint32_t cmd;
        // The result alone does not tell whether something was sent. Unknown commands of the
        // group, scene and on/off clusters give -1, but the clusters 0x0201, 0x0101 and 0x0500
        // give 0 and still publish nothing, which is why the empty list is checked as well.
        int result;
    } refused[] = {{0x0004, 2, -1}, {0x0005, 6, -1}, {0x0201, 0, 0}, {0x0101, 0, 0}, {0x0500, 0, 0}, {0x0006, 7, -1}};
    for (auto &r : refused) {
        g_pub.clear();
        ZCL_tuClusterPayload p;
        memset(&p, 0, sizeof p);
        p.u32CmdId = r.cmd;
        EXPECT_EQ(cluster(r.cluster, p), r.result) << r.cluster;
        EXPECT_TRUE(g_pub.empty()) << r.cluster;
    }
}

TEST_F(SilabsLink, GeneralCommandsAndTheManufacturerCode)
{
    ZCL_tsZclHeader h = h_;
    h.u16ClusterId = 0x0006;
    ZCL_tsGeneralCmd g;
    memset(&g, 0, sizeof g);
    // The command keeps pointing at h, so each later change to h takes effect on the next send
    // without building the command again.
    g.psHeader = &h;
    // two manufacturer-specific reads, an on/off, and a read without a code
    h.u16ManufacturerCode = 0x115F;
    // The kinds are the ZCL general command numbers: 0x00 reads attributes, 0x02 writes them and
    // 0x06 configures reporting.
    g.u8Kind = 0x00;
    g.uPayload.sRead.u16AttributeId = 0x00F7;
    ASSERT_EQ(ZSICL_iZclSendGeneralCmdInstance(&g), 0);
    ASSERT_EQ(ZSICL_iZclSendGeneralCmdInstance(&g), 0);
    ZCL_tuClusterPayload p;
    memset(&p, 0, sizeof p);
    p.u32CmdId = 0;
    // Goes out with code 0 right after two commands with 0x115F. The link has to tell the host to
    // drop the code first, otherwise the on/off command would be sent as manufacturer specific.
    ASSERT_EQ(cluster(0x0006, p), 0);
    h.u16ManufacturerCode = 0;
    ASSERT_EQ(ZSICL_iZclSendGeneralCmdInstance(&g), 0);
    std::string read = list(cli("zcl mfg-code 0x115f", false) + "," + cli("zcl global read 0x0006 0x00f7", false) + "," + kSend);
    // The four lists show how the code is handled: each command with a code sets it again, even
    // when it is unchanged (lists 0 and 1); the first one without a code sets it to 0x0000 (list
    // 2); after that a plain command needs no such entry (list 3).
    ASSERT_EQ(g_pub.size(), 4u);
    EXPECT_EQ(g_pub[0].second, read);
    EXPECT_EQ(g_pub[1].second, read);
    EXPECT_EQ(g_pub[2].second, list(cli("zcl mfg-code 0x0000", false) + "," + cli("zcl on-off off") + "," + kSend));
    EXPECT_EQ(g_pub[3].second, list(cli("zcl global read 0x0006 0x00f7", false) + "," + kSend));

    // a write of a three-character string: the length byte is not written
    static const uint8_t value[] = {0x03, 0x61, 0x62, 0x63};
    g.u8Kind = 0x02;
    g.uPayload.sWrite.u8DataType = 0x42;
    g.uPayload.sWrite.u16AttributeId = 0x0010;
    // The length is 4 because it counts the leading length byte; the text then holds just the
    // three characters 61 62 63.
    g.uPayload.sWrite.u8ValueLength = sizeof value;
    g.uPayload.sWrite.pu8Value = value;
    h.u16ClusterId = 0x0000;
    ASSERT_EQ(ZSICL_iZclSendGeneralCmdInstance(&g), 0);
    EXPECT_EQ(last(), list(cli("zcl global write 0x0000 0x0010 0x42 {616263}") + "," + kSend));
    // configure reporting: the reportable change low byte first
    g.u8Kind = 0x06;
    // Type 0x29 is a signed 16-bit integer, so the reportable change takes two bytes. The
    // intervals are written as numbers in four hex digits, 300 becoming 0x012c, and are not
    // byte-swapped like the change.
    g.uPayload.sConfigure.u8DataType = 0x29;
    g.uPayload.sConfigure.u16AttributeId = 0x0000;
    g.uPayload.sConfigure.u16MinInterval = 1;
    g.uPayload.sConfigure.u16MaxInterval = 300;
    g.uPayload.sConfigure.u16ReportableChange = 0x0102;
    h.u16ClusterId = 0x0402;
    ASSERT_EQ(ZSICL_iZclSendGeneralCmdInstance(&g), 0);
    EXPECT_EQ(last(), list(cli("zcl global send-me-a-report 0x0402 0x0000 0x29 0x0001 0x012c {0201}") + "," + kSend));
    // an address the registry does not know
    h.sAddress = {ZCL_ADDR_MODE_SHORT, 0x7777};
    g_pub.clear();
    EXPECT_EQ(ZSICL_iZclSendGeneralCmdInstance(&g), -1);
    EXPECT_TRUE(g_pub.empty());
}

TEST_F(SilabsLink, ZdoAndVendorCommandTexts)
{
    // Sixteen bytes, written in array order. The cases pass a length of their own, and that
    // length, not the array size, decides how much appears in the text.
    static const uint8_t code[16] = {0x83, 0xFE, 0xD3, 0x40, 0x7A, 0x93, 0x97, 0x23,
                                     0xA5, 0xC6, 0x39, 0xB2, 0x69, 0x16, 0xD5, 0x05};
    struct Case {
        uint16_t code;
        std::function<void(ZDO_tsZdoCmd &)> fill;
        std::string want;
    };
    // Some values are limited on the way out. A channel change stays within the 2.4 GHz channels
    // 11 to 26, so 5 becomes 0x0b and 30 becomes 0x1a, and a TX power of 0xFF goes out as 0x0a.
    std::vector<Case> cases = {
        {0x0001, [](ZDO_tsZdoCmd &c) { c.uPayload.sAddrReq.u16ShortAddr = 0x1234; }, list(cli("zdo ieee 0x1234"))},
        {0x0002, [](ZDO_tsZdoCmd &) {}, list(cli("zdo node 0x1234"))},
        {0x0004, [](ZDO_tsZdoCmd &c) { c.uPayload.sSimpleDescReq.u8Endpoint = 2; }, list(cli("zdo simple 0x1234 2"))},
        {0x0005, [](ZDO_tsZdoCmd &) {}, list(cli("zdo active 0x1234"))},
        {0x0021,
         [](ZDO_tsZdoCmd &c) {
             // Both braces hold the same address. The first is the source given here; the second
             // is looked up from the short destination address, which belongs to the same
             // registered device.
             c.uPayload.sBind.u64SrcIeee = kMac;
             c.uPayload.sBind.u8SrcEndpoint = 1;
             c.uPayload.sBind.u8DstEndpoint = 1;
             c.uPayload.sBind.u16ClusterId = 0x0006;
             c.uPayload.sBind.sDstAddress = {ZCL_ADDR_MODE_SHORT, kShort};
         },
         list(cli("zdo bind 0x1234 1 1 0x0006 {00124b0001abcdef} {00124b0001abcdef}"))},
        {0x0034, [](ZDO_tsZdoCmd &c) { c.uPayload.sLeave.u8Rejoin = 1; }, list(cli("zdo leave 0x1234 0 1"))},
        {0x0036, [](ZDO_tsZdoCmd &c) { c.uPayload.sPermitJoin.u32JoinMode = 1; },
         list(cmd("plugin network-creator-security close-network"))},
        {0x0036,
         [](ZDO_tsZdoCmd &c) {
             // Same mode as the case before it; only the duration tells them apart. The zero left
             // there by memset closes the network, 0xB4 opens it.
             c.uPayload.sPermitJoin.u32JoinMode = 1;
             c.uPayload.sPermitJoin.u8Duration = 0xB4;
         },
         list(cmd("velk open-network 0xb4"))},
        {0x0036,
         [](ZDO_tsZdoCmd &c) {
             // This mode needs both the install code and the address of the device it belongs to.
             // The address is written most significant byte first, as in the bind text.
             c.uPayload.sPermitJoin.u32JoinMode = 2;
             c.uPayload.sPermitJoin.u8Duration = 0x3C;
             c.uPayload.sPermitJoin.pu8InstallCode = code;
             c.uPayload.sPermitJoin.u8InstallCodeLen = sizeof code;
             c.uPayload.sPermitJoin.u64JoinMac = kMac;
         },
         list(cmd("velk open-with-install-code 0x3c {83fed3407a939723a5c639b26916d505} {00124b0001abcdef}"))},
        {0x0036,
         [](ZDO_tsZdoCmd &c) {
             c.uPayload.sPermitJoin.u32JoinMode = 3;
             c.uPayload.sPermitJoin.u8Duration = 0x3C;
         },
         list(cmd("velk open-with-cloud-install-code 0x3c"))},
        {0x0036,
         [](ZDO_tsZdoCmd &c) {
             c.uPayload.sPermitJoin.u32JoinMode = 4;
             c.uPayload.sPermitJoin.u8Duration = 0x3C;
             c.uPayload.sPermitJoin.u16NewShort = 0x4444;
             c.uPayload.sPermitJoin.u16ParentShort = 0x0000;
             c.uPayload.sPermitJoin.u64JoinMac = kMac;
             c.uPayload.sPermitJoin.pu8InstallCode = code;
             // Only two of the sixteen bytes are announced, so the text ends in {83fe}.
             c.uPayload.sPermitJoin.u8InstallCodeLen = 2;
         },
         list(cmd("velk send-nwk-key 0x4444 {00124b0001abcdef} 0x0000 {83fe}"))},
        {0xFF00, [](ZDO_tsZdoCmd &) {}, list(cmd("plugin network-creator start 1"))},
        {0xFF01,
         [](ZDO_tsZdoCmd &c) {
             c.uPayload.sNwkCreate.u16PanId = 0x1A62;
             c.uPayload.sNwkCreate.u8Channel = 15;
         },
         list(cmd("plugin network-creator form 1 0x1a62 0x14 0x0f"))},
        {0xFF02, [](ZDO_tsZdoCmd &) {}, list(cmd("network leave"))},
        {0xFF04, [](ZDO_tsZdoCmd &c) { c.uPayload.sChannel.u8Channel = 5; }, list(cli("network change-channel 0x0b"))},
        {0xFF04, [](ZDO_tsZdoCmd &c) { c.uPayload.sChannel.u8Channel = 30; }, list(cli("network change-channel 0x1a"))},
        {0xFF06, [](ZDO_tsZdoCmd &c) { c.uPayload.sTxPower.u8Power = 0xFF; }, list(cli("custom txPower 0x0a"))},
        {0xFF09, [](ZDO_tsZdoCmd &c) { c.uPayload.sChannel.u8Channel = 0x0B; }, list(cmd("velk enter-factory-mode 0x0b"))},
        {0xFF0C, [](ZDO_tsZdoCmd &c) { c.uPayload.sTime.u32Time = 0x12345678; }, list(cmd("velk set-UTC-time 0x12345678"))},
        {0xFF0F, [](ZDO_tsZdoCmd &) {}, list(cmd("dev get temperature"))},
        {0xFF10, [](ZDO_tsZdoCmd &c) { c.uPayload.sManuCode.u16Code = 0x115F; }, list(cmd("velk set-manufacturer-code 0x115f"))},
    };
    for (Case &c : cases) {
        g_pub.clear();
        // The command holds a pointer to this address, so it is declared in the same loop pass and
        // outlives the call.
        ZDO_tsZdoAddr a = {};
        a.sAddress = {ZCL_ADDR_MODE_SHORT, kShort};
        ZDO_tsZdoCmd z;
        memset(&z, 0, sizeof z);
        z.u16Code = c.code;
        z.psAddress = &a;
        c.fill(z);
        EXPECT_EQ(ZSICL_iZdoSendMessageInstance(&z), 0) << c.want;
        ASSERT_EQ(g_pub.size(), 1u) << c.want;
        EXPECT_EQ(g_pub[0].second, c.want);
    }
    // further senders
    g_pub.clear();
    ZSICL_iGetCoordinatorInfo();
    ZSICL_iZclSetOtaPolicy(2);
    ASSERT_EQ(g_pub.size(), 2u);
    EXPECT_EQ(g_pub[0].second, list(cmd("velk get-gateway-info")));
    EXPECT_EQ(g_pub[1].second, list(cli("plugin ota-server policy query 2")));

    // an install code longer than 32 bytes is refused, never sent as empty braces; an unknown
    // join mode sends nothing
    uint8_t longCode[33] = {0};
    for (uint32_t mode : {2u, 7u}) {
        g_pub.clear();
        ZDO_tsZdoAddr a = {};
        ZDO_tsZdoCmd z;
        memset(&z, 0, sizeof z);
        z.u16Code = 0x0036;
        z.psAddress = &a;
        z.uPayload.sPermitJoin.u32JoinMode = mode;
        z.uPayload.sPermitJoin.u8Duration = 10;
        z.uPayload.sPermitJoin.pu8InstallCode = longCode;
        z.uPayload.sPermitJoin.u8InstallCodeLen = sizeof longCode;
        EXPECT_EQ(ZSICL_iZdoSendMessageInstance(&z), -1);
        EXPECT_TRUE(g_pub.empty());
    }
}

TEST_F(SilabsLink, TopicTableAndCodes)
{
    size_t n = 0;
    const ZSICL_tsTopic *t = ZSICL_psTopicTable(&n);
    // The row count, two positions and one lookup by code are pinned here, so adding, removing or
    // moving a row has to be followed up in this test. The "+" in a pattern is the MQTT wildcard
    // for one topic level.
    ASSERT_EQ(n, 16u);
    EXPECT_STREQ(t[0].pcPattern, "gw/+/heartbeat");
    EXPECT_STREQ(t[14].pcPattern, "broker/ping");
    EXPECT_EQ(ostrel_test::Found(ZSICL_psTopicFind(13))->u32Code, 13u);
    // A topic needs the "gw" root, an address level and a known name. The address itself is not
    // judged at this point; the message handler does that, as the next test shows.
    struct {
        const char *topic;
        ZSICL_teTopic code;
    } cases[] = {
        {"gw/000B57FFFE123456/heartbeat", ZSICL_TOPIC_HEARTBEAT},
        {"gw/000B57FFFE123456/MessageReceived", ZSICL_TOPIC_MESSAGE_RECEIVED},
        {"gw/000B57FFFE123456/Message", ZSICL_TOPIC_MESSAGE_RECEIVED},  // a prefix of a row's name
        {"gw/000B57FFFE123456/device", ZSICL_TOPIC_DEVICE},
        {"gw/000B57FFFE123456/otaEvent", ZSICL_TOPIC_OTA_EVENT},
        {"gw/000B57FFFE123456/nothing", ZSICL_TOPIC_NONE},
        {"zz/000B57FFFE123456/heartbeat", ZSICL_TOPIC_NONE},
        {"gw/short", ZSICL_TOPIC_NONE},
    };
    for (auto &c : cases) {
        EXPECT_EQ(ZSICL_eGetTopicCode(c.topic), c.code) << c.topic;
    }
}

TEST_F(SilabsLink, CoordinatorAddressLearntOnlyFromTheHost)
{
    // Hands over the payload with an explicit length and returns the handler's result: 0 when the
    // message was taken, -1 when it was refused.
    auto handle = [](const std::string &topic, const std::string &payload) {
        return ZSICL_iMqttMessageHandle(topic.c_str(), (int)topic.size(), payload.c_str(), (int)payload.size());
    };
    // A publisher under another address (or none) is not the host: neither the stored address nor
    // the network values move, and nothing is asked of the host.
    const uint16_t u16Pan = ZCDEV_u16GetCoordinatorPanId();
    const uint8_t u8Channel = ZCDEV_u8GetCoordinatorChannel();
    // Chosen so that acceptance would show in several places: the PAN ID and channel would be
    // taken over, and "networkUp" false would make the link ask for a new network, as it does for
    // the real host further down.
    const std::string stray = R"({"networkUp":false,"networkPanId":"0x1a62","radioChannel":15})";
    for (const char *topic : {"gw/1111111111111111/Ping", "gw/1111111111111111/devicejoined",
                              "gw/000B57FFFE654321/heartbeat", "gw/000B57FFFE654321/settings",
                              "gw/zzzzzzzzzzzzzzzz/heartbeat"}) {
        g_pub.clear();
        EXPECT_EQ(handle(topic, stray), -1) << topic;
        EXPECT_EQ(ZCDEV_u64GetCoordinatorMac(), kCoor) << topic;
        EXPECT_EQ(ZCDEV_u16GetCoordinatorPanId(), u16Pan) << topic;
        EXPECT_EQ(ZCDEV_u8GetCoordinatorChannel(), u8Channel) << topic;
        EXPECT_TRUE(g_pub.empty()) << topic;
    }
    // the host's own heartbeat without a network asks it to start one, on its command topic
    EXPECT_EQ(handle("gw/000B57FFFE123456/heartbeat", "{\"networkUp\":false}"), 0);
    // Exactly one list, so the strays above left nothing behind that would be sent now.
    ASSERT_EQ(g_pub.size(), 1u);
    EXPECT_EQ(g_pub[0].first, "gw/000B57FFFE123456/commands");
    EXPECT_EQ(g_pub[0].second, list(cmd("plugin network-creator start 1")));
    // bad payloads are refused
    EXPECT_EQ(handle("gw/000B57FFFE123456/heartbeat", "not json"), -1);
    EXPECT_EQ(ZSICL_iMqttMessageHandle("gw/x", 4, nullptr, 0), -1);
    // While none is stored, the first of the host's own topics gives it (a topic the controller
    // publishes on does not), and it stays.
    ZCDEV_vCoordinatorReset();
    // Confirms that the reset really cleared the address; the learning below only happens from
    // this state.
    ASSERT_EQ(ZCDEV_u64GetCoordinatorMac(), 0u);
    EXPECT_EQ(handle("gw/000B57FFFE888888/commands", "{}"), -1);
    EXPECT_EQ(ZCDEV_u64GetCoordinatorMac(), 0u);
    EXPECT_EQ(handle("gw/000B57FFFE777777/Ping", "{}"), 0);
    EXPECT_EQ(ZCDEV_u64GetCoordinatorMac(), 0x000B57FFFE777777ull);
    // An address once learnt is not replaced. The host that was valid at the start of the test
    // would now be refused as well, because the stored address differs from it.
    EXPECT_EQ(handle("gw/000B57FFFE654321/heartbeat", "{\"networkUp\":true}"), -1);
    EXPECT_EQ(ZCDEV_u64GetCoordinatorMac(), 0x000B57FFFE777777ull);
}

// Texts published northwards. SetUp does not clear this list, so a test that uses it clears it
// first.
std::vector<std::string> g_north;

// What the host tells about itself lands in the coordinator record and goes north: TX power and
// directory from the heartbeat, versions and the chip version from the settings, and the "Info"
// summary with an association.
TEST_F(SilabsLink, HostInformationIsStoredAndReported)
{
    g_north.clear();
    // The text is taken by its given length and does not depend on a terminator. The hook outlives
    // the test body unless it is removed, and this class's TearDown does not do that, so each test
    // that sets it takes it away at its end.
    BACNET_vSetPublishHook([](const char *, const char *pcText, int iLen) { g_north.emplace_back(pcText, (size_t)iLen); });
    auto handle = [](const std::string &name, const std::string &payload) {
        std::string topic = "gw/000B57FFFE123456/" + name;
        return ZSICL_iMqttMessageHandle(topic.c_str(), (int)topic.size(), payload.c_str(), (int)payload.size());
    };
    // True as soon as one of the recorded messages contains the text; the order and number of
    // messages do not matter.
    auto north_has = [](const std::string &needle) {
        for (const std::string &m : g_north) {
            if (m.find(needle) != std::string::npos) return true;
        }
        return false;
    };
    handle("heartbeat", "{\"networkUp\":true,\"networkPanId\":\"0x1A62\",\"radioTxPower\":8,\"radioChannel\":15,"
                        "\"Directory\":\"/var/host\"}");
    EXPECT_FLOAT_EQ(ZCDEV_psGetCoordinatorInfo()->fTxPower, 8.0f);
    EXPECT_STREQ(ZCDEV_pcGetSiliconHostDir(), "/var/host");
    EXPECT_STREQ(ZSICL_pcHostDir(), "/var/host");
    handle("settings", "{\"ncpVersion\":\"6.10.3.0\",\"z3GatewayHostVersion\":\"1.2.3456789\",\"chipVersion\":\"EFR32MG21\"}");
    EXPECT_STREQ(ZCDEV_pcGetCoordinatorVersion(), "6.10.3.0");
    // "1.2.3456789" is cut after eight characters, not refused.
    EXPECT_STREQ(ZCDEV_psGetCoordinatorInfo()->acHostVer, "1.2.3456");  // 8 characters kept
    EXPECT_TRUE(north_has("\"8.0.2247\"")) << (g_north.empty() ? "" : g_north.back());

    g_north.clear();
    // Switched on before the "Info" message, whose joined version text is looked for at the end.
    ZCDEV_vSetVersionReport(1);
    // One message carries two things: the association (short address, IEEE address, parent) goes
    // to the join state, the remaining members to the coordinator record and the northbound
    // summary.
    handle("Info", "{\"MAC Message\":\"Association Response\",\"newNodeID\":\"0x4F21\","
                   "\"newNodeEui64\":\"0x00124B0009998877\",\"parentOfNewNode\":\"0x0000\","
                   "\"z3GatewayHostVersion\":\"1.2\",\"ncpVersion\":\"6.10\",\"networkUp\":true,"
                   "\"networkPanId\":\"0x2B3C\",\"radioTxPower\":10,\"radioChannel\":20}");
    EXPECT_EQ(ZNWKS_u16GetJoinShortId(), 0x4F21);
    EXPECT_EQ(ZNWKS_u64GetJoinMac(), 0x00124B0009998877ull);
    EXPECT_TRUE(north_has("124b0009998877"));
    EXPECT_EQ(ZCDEV_u16GetCoordinatorPanId(), 0x2B3C);
    // In the summary searched for next, "networkUp" true has become 1. The summary is itself a
    // string inside the northbound JSON, so its quotes appear there with backslashes.
    EXPECT_EQ(ZCDEV_u8GetCoordinatorChannel(), 20);
    // the summary as the network information, members in order; the versions joined
    EXPECT_TRUE(north_has("{\\\"hostVer\\\":\\\"1.2\\\",\\\"coorVer\\\":\\\"6.10\\\",\\\"networkUp\\\":1,"
                          "\\\"panId\\\":\\\"0x2B3C\\\",\\\"txPower\\\":10,\\\"channel\\\":20}"))
        << (g_north.empty() ? "" : g_north.back());
    // The coordinator's version comes first, then an underscore and the host's: 6.10 and 1.2 give
    // 6.10_1.2.
    EXPECT_TRUE(north_has("\"6.10_1.2\""));
    BACNET_vSetPublishHook(nullptr);
}

// The read that measures an LQI round trip reports its send time once, when it leaves for the host.
TEST_F(SilabsLink, LqiCheckSecondStageOnTheRead)
{
    g_north.clear();
    BACNET_vSetPublishHook([](const char *, const char *pcText, int iLen) { g_north.emplace_back(pcText, (size_t)iLen); });
    // The test keeps this pointer and reads u8Reported through it after the sends, so the record
    // on the list has to be this very block. The list is cleared only after that last read.
    ZDEV_tsDevLqiTimeCheck *rec = (ZDEV_tsDevLqiTimeCheck *)calloc(1, sizeof(ZDEV_tsDevLqiTimeCheck));
    rec->u16ShortId = kShort;
    snprintf(rec->acTid, sizeof rec->acTid, "tid-7");
    ZDEV_iDeviceLqiTimeCheckAdd(rec);
    ZCL_tsZclHeader h = h_;
    ZCL_tsGeneralCmd g;
    memset(&g, 0, sizeof g);
    g.psHeader = &h;
    g.u8Kind = 0x00;
    ASSERT_EQ(ZSICL_iZclSendGeneralCmdInstance(&g), 0);
    // The identical read a second time: the record is already marked as reported, so the count
    // below stays at 1.
    ASSERT_EQ(ZSICL_iZclSendGeneralCmdInstance(&g), 0);
    int n = 0;
    for (const std::string &m : g_north) {
        // Both texts must be in the same message, so a report for another record or another
        // property is not counted.
        if (m.find("200.1.14") != std::string::npos && m.find("tid-7") != std::string::npos) n++;
    }
    EXPECT_EQ(n, 1);
    EXPECT_EQ(rec->u8Reported, 1);
    ZDEV_vDeviceLqiTimeCheckClear();
    BACNET_vSetPublishHook(nullptr);
}

// A device that is being interviewed is not in the registry yet: its reads still reach the host.
TEST_F(SilabsLink, JoiningDeviceIsReachedThroughTheHost)
{
    // Puts the short address into the join list only. That list is the second place the link looks
    // for a target when the registry does not have it.
    ASSERT_EQ(ZNWKS_iJoinAnnounce(0x4B21, 0x00124B0001DD0001ull, 0x8E, 1), 0);
    ZCL_tsZclHeader h = h_;
    h.sAddress = {ZCL_ADDR_MODE_SHORT, 0x4B21};
    ZCL_tsGeneralCmd g;
    memset(&g, 0, sizeof g);
    g.psHeader = &h;
    // The kind is left at 0 by the memset, which makes this a read; the cluster is 0x0000 from the
    // template header.
    g.uPayload.sRead.u16AttributeId = 0x0005;
    ASSERT_EQ(ZSICL_iZclSendGeneralCmdInstance(&g), 0);
    EXPECT_EQ(last(), list(cli("zcl global read 0x0000 0x0005", false) + "," + cli("send 0x4b21 1 1")));
    // Removes the one place that knew 0x4B21, so the very same command is refused next.
    ZNWKS_vJoinListClear();
    g_pub.clear();
    EXPECT_EQ(ZSICL_iZclSendGeneralCmdInstance(&g), -1);  // unknown everywhere
    EXPECT_TRUE(g_pub.empty());
}

TEST(SilabsValues, HostOrderIntoTheStacksForm)
{
    // Numbers are reversed first and then placed to the right within a field of 2, 4 or 8 bytes.
    // Three bytes 01 02 03 become 03 02 01 and sit at offsets 1 to 3 of a four-byte field; six
    // bytes sit at offsets 2 to 7 of eight. Strings and single bytes stay as they are.
    struct {
        uint8_t type;
        std::vector<uint8_t> wire;
        std::vector<uint8_t> placed;  // the first 8 bytes of the buffer
    } cases[] = {
        {0x21, {0x34, 0x12}, {0x12, 0x34, 0, 0, 0, 0, 0, 0}},
        {0x22, {0x01, 0x02, 0x03}, {0x00, 0x03, 0x02, 0x01, 0, 0, 0, 0}},
        {0x23, {0x01, 0x02, 0x03, 0x04}, {0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0}},
        {0xF0, {1, 2, 3, 4, 5, 6, 7, 8}, {8, 7, 6, 5, 4, 3, 2, 1}},
        {0x25, {1, 2, 3, 4, 5, 6}, {0, 0, 6, 5, 4, 3, 2, 1}},
        {0xE2, {1, 2, 3, 4}, {0, 0, 0, 0, 0, 0, 0, 0}},  // UTC time: not placed
        {0x42, {0x03, 'a', 'b', 'c'}, {0x03, 'a', 'b', 'c', 0, 0, 0, 0}},
        {0x10, {0x01}, {0x01, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (auto &c : cases) {
        // A copy, because the reversal works in place and the table should keep its input.
        std::vector<uint8_t> v = c.wire;
        ZSICL_vValueReverse(v.data(), c.type, (uint8_t)v.size());
        // Zeroed first: the bytes in front of a right-placed value, and the whole buffer for a
        // type that is not placed, are compared as zeros.
        uint8_t buf[ZSICL_VALUE_BUFFER] = {0};
        ZSICL_vValuePlace(c.type, v.data(), (uint8_t)v.size(), buf);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), c.placed) << (int)c.type;
    }
}

// ---- transfer tracking ----

std::vector<uint8_t> values(uint16_t property)
{
    // Values of one property in the order they were reported, empty if there were none. In the
    // tests below 0x801E carries progress in percent and 0x801D the final status, 0 meaning
    // success.
    std::vector<uint8_t> out;
    for (const ZdevOta_tsReport &r : g_reports) {
        if (r.u16PropertyId == property) {
            out.push_back(r.u8Value);
        }
    }
    return out;
}

// Walks one coordinator image through the whole exchange: the request makes the host reload its
// files, the reported file name starts the transfer, the host's states and progress follow, and
// the end clears the pending name. After that the two ways to fail are run with the same request.
TEST_F(SilabsLink, CoordinatorImageThroughTheHost)
{
    auto handle = [](const char *name, const std::string &payload) {
        std::string topic = std::string("gw/000B57FFFE123456/") + name;
        return ZSICL_iMqttMessageHandle(topic.c_str(), (int)topic.size(), payload.c_str(), (int)payload.size());
    };
    ZDO_tsZdoAddr a = {};
    a.sAddress = {ZCL_ADDR_MODE_IEEE, kCoor};
    ZDO_tsZdoCmd z;
    memset(&z, 0, sizeof z);
    z.u16Code = 0xFF07;
    z.psAddress = &a;
    z.uPayload.sUpgrade.pcVersion = "1.2.3";
    // Only the part after the last slash is kept as the pending name, and it is compared with the
    // name the host reports after reloading.
    z.uPayload.sUpgrade.pcPath = "/data/a/b/ncp.gbl";
    ASSERT_EQ(ZSICL_iZdoSendMessageInstance(&z), 0);
    EXPECT_STREQ(ZSICL_psUpgradeInfo()->pcNcpImageName, "ncp.gbl");
    EXPECT_EQ(last(), list(cli("plugin ota-storage-common reload")));
    // a second request 100 s later: refused, and the watchdog starts over
    g_now += 100000;
    EXPECT_EQ(ZSICL_iZdoSendMessageInstance(&z), -1);
    // With the 180 s watchdog this adds 80 s: 180 s since the first request but only 80 s since
    // the second. A watchdog that had not been restarted would report here.
    g_now += ZSICL_NCP_WATCHDOG_MS - 100000;  // the first request's expiry passes without a status
    ZTIMER_vTick();
    EXPECT_TRUE(values(0x801D).empty());
    handle("FileManagement", "{\"ReloadFileName\":\"ncp.gbl\"}");
    EXPECT_EQ(last(), list(cli("plugin ota-storage-common upgradeNCP")));
    handle("upgradeNCP", "{\"state\":\"Prepare NCP upgrade\"}");
    // A timer number of 0 means stopped. Once the host has begun preparing, the watchdog no longer
    // limits the transfer.
    EXPECT_EQ(ZSICL_psUpgradeInfo()->u16WatchdogTimer, 0);
    handle("upgradeNCP", "{\"upgradeProgress\":\"37\"}");
    EXPECT_EQ(values(0x801E), std::vector<uint8_t>{37});
    handle("upgradeNCP", "{\"state\":\"Transfer completed successfully\"}");
    EXPECT_EQ(values(0x801D), std::vector<uint8_t>{0});
    // The cleared name marks the link as free; without that the next request would be refused like
    // the second one above.
    EXPECT_EQ(ZSICL_psUpgradeInfo()->pcNcpImageName, nullptr);

    // a reload failure ends it with 42; what follows is ignored
    g_reports.clear();
    ASSERT_EQ(ZSICL_iZdoSendMessageInstance(&z), 0);
    handle("FileManagement", "{\"ReloadFileFail\":\"ImageTypeNotMatch\"}");
    // Counted after the failure, so an unchanged number proves that the late file name did not
    // start a transfer.
    size_t published = g_pub.size();
    handle("FileManagement", "{\"ReloadFileName\":\"ncp.gbl\"}");
    EXPECT_EQ(g_pub.size(), published);
    EXPECT_EQ(values(0x801D), std::vector<uint8_t>{42});

    // the watchdog: 180 s after the request
    g_reports.clear();
    ASSERT_EQ(ZSICL_iZdoSendMessageInstance(&z), 0);
    // Ten milliseconds short of the limit nothing may be reported; the ten added below land
    // exactly on it, and that is already enough to expire.
    g_now += ZSICL_NCP_WATCHDOG_MS - 10;
    ZTIMER_vTick();
    EXPECT_TRUE(values(0x801D).empty());
    g_now += 10;
    ZTIMER_vTick();
    EXPECT_EQ(values(0x801D), std::vector<uint8_t>{6});
    EXPECT_EQ(ZSICL_psUpgradeInfo()->pcNcpImageName, nullptr);
}

TEST_F(SilabsLink, DeviceImageNotifyAndProgress)
{
    ZCL_tuClusterPayload p;
    memset(&p, 0, sizeof p);
    p.sOtaImageNotify.u32CmdId = 0;
    p.sOtaImageNotify.u32FileVersion = 0x00000002;
    p.sOtaImageNotify.u16ImageType = 0x0101;
    p.sOtaImageNotify.u16ManufacturerCode = 0x115F;
    p.sOtaImageNotify.u8QueryJitter = 48;
    // The target is given by IEEE address, yet the notify text names 0x1234, so the short address
    // is looked up in the registry.
    ASSERT_EQ(cluster(0x0019, p, {ZCL_ADDR_MODE_IEEE, kMac}), 0);
    EXPECT_EQ(last(), list(cli("plugin ota-storage-common reload", false) + "," +
                           cli("plugin ota-server notify 0x1234 1 0 48 0x115f 0x0101 0x00000002")));
    // The progress arrives as text with a percent sign, and the number in front of it is reported:
    // "45%" gives 45.
    std::string topic = "gw/000B57FFFE123456/otaEvent", payload = "{\"otaProgress\":\"45%\"}";
    ZSICL_iMqttMessageHandle(topic.c_str(), (int)topic.size(), payload.c_str(), (int)payload.size());
    EXPECT_EQ(values(0x801E), std::vector<uint8_t>{45});
    // The last progress is repeated after each interval even if the host stays silent. One direct
    // report and two repeats make the three values checked below.
    g_now += ZSICL_PROGRESS_REPEAT_MS;
    ZTIMER_vTick();
    g_now += ZSICL_PROGRESS_REPEAT_MS;
    ZTIMER_vTick();
    EXPECT_EQ(values(0x801E), (std::vector<uint8_t>{45, 45, 45}));
    EXPECT_TRUE(values(0x801D).empty());  // the watchdog stopped at the first progress
    // Ends the repeating; a further interval passes and the count stays at 3.
    ZSICL_vUpgradeProgressTimerStop();
    g_now += ZSICL_PROGRESS_REPEAT_MS;
    ZTIMER_vTick();
    EXPECT_EQ(values(0x801E).size(), 3u);

    // no progress within 300 s after a notify: status 6
    g_reports.clear();
    // A new notify arms the watchdog again, and this time no progress arrives to stop it.
    ASSERT_EQ(cluster(0x0019, p, {ZCL_ADDR_MODE_IEEE, kMac}), 0);
    g_now += ZSICL_DEVICE_WATCHDOG_MS;
    ZTIMER_vTick();
    EXPECT_EQ(values(0x801D), std::vector<uint8_t>{6});
}

std::vector<ZDO_tsZdoCmd> g_join;
// Copies the command while it is being handed over, so it can be looked at after the handler has
// returned. The test reads only plain values from the copy.
void join_rsp(const ZDO_tsZdoCmd *c) { g_join.push_back(*c); }

// Descriptor answers from the host: only successful ones reach the join procedure, a failed one is
// dropped even when it has the full length of a successful answer.
TEST_F(SilabsLink, FailedDescriptorAnswersDoNotReachTheJoin)
{
    // Only the join response is filled in, the other entries stay null. The port is a local
    // variable, so it is taken out again before the function ends.
    ZDO_tsPort port = {};
    port.pfnJoinResponse = join_rsp;
    ZDO_vSetPort(&port);
    struct Case {
        const char *name;
        uint16_t cluster;
        // In the node descriptor answer 01 is the sequence number, 00 the status, 3412 the short
        // address 0x1234 low byte first, and 5F11 further on the manufacturer code 0x115F. Each
        // failed variant differs from its successful one only in the status byte, 80 instead of
        // 00.
        const char *hex;
        bool handed;
    } cases[] = {
        {"node descriptor", 0x8002, "0100341202408E5F11505000002C500000", true},
        {"node descriptor failed", 0x8002, "0180341202408E5F11505000002C500000", false},
        {"simple descriptor", 0x8004, "010034120A010401000100010000010600", true},
        {"simple descriptor failed", 0x8004, "018034120A010401000100010000010600", false},
        {"active endpoints", 0x8005, "010034120101", true},
        {"active endpoints failed", 0x8005, "018034120101", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_join.clear();
        char json[512];
        snprintf(json, sizeof json,
                 "{\"eui64\":\"0x%016llX\",\"sourceAddress\":\"0x%04X\",\"clusterId\":\"0x%04X\","
                 "\"profileId\":\"0x0000\",\"sourceEndpoint\":\"00\",\"APSPlayload\":\"0x%s\"}",
                 (unsigned long long)kMac, kShort, c.cluster, c.hex);
        std::string topic = "gw/000B57FFFE123456/MessageReceived";
        // The handler returns 0 for the failed answers too: dropping one is not a refusal of the
        // message, so only the recorder shows the difference.
        ASSERT_EQ(ZSICL_iMqttMessageHandle(topic.c_str(), (int)topic.size(), json, (int)strlen(json)), 0);
        EXPECT_EQ(g_join.size(), c.handed ? 1u : 0u);
        // Covers the failed answers and also an unexpected miss, so front() is never called on an
        // empty list.
        if (g_join.empty()) {
            continue;
        }
        EXPECT_EQ(g_join.front().u16Code, c.cluster);
        if (c.cluster == 0x8002) {
            EXPECT_EQ(g_join.front().uPayload.sNodeDescRsp.u16ManufacturerCode, 0x115F);
        }
    }
    ZDO_vSetPort(nullptr);
}

std::vector<std::pair<uint16_t, uint64_t>> g_joins;
std::vector<uint64_t> g_leaves;
// The two unnamed arguments are not recorded; the test compares just the short and the IEEE
// address.
void join_announce(uint16_t s, uint64_t m, uint8_t, uint8_t) { g_joins.emplace_back(s, m); }
void device_leave(uint64_t m) { g_leaves.push_back(m); }

// The host's join and leave messages: a join needs "deviceEndpoint" and enters the join procedure
// unless "firstjoined" is 0 (absent counts as 1); a leave needs a non-zero "eui64".
TEST_F(SilabsLink, HostJoinAndLeaveMessages)
{
    ZDO_tsPort port = {};
    port.pfnJoinAnnounce = join_announce;
    port.pfnDeviceLeave = device_leave;
    ZDO_vSetPort(&port);
    // Starts with a comma so that it can be put behind another member; the case without it
    // therefore remains valid JSON.
    const std::string ep = ",\"deviceEndpoint\":{\"eui64\":\"0x00124B0001ABCDEF\",\"endpoint\":1}";
    struct Case {
        const char *name;
        const char *topic;
        std::string json;
        size_t joins;
        std::vector<uint64_t> leaves;
    } cases[] = {
        {"joined", "devicejoined", "{\"nodeId\":\"0x1234\"" + ep + "}", 1, {}},
        {"joined without deviceEndpoint", "devicejoined", "{\"nodeId\":\"0x1234\",\"firstjoined\":1}", 0, {}},
        {"joined again", "devicejoined", "{\"nodeId\":\"0x1234\",\"firstjoined\":0" + ep + "}", 0, {}},
        {"left", "deviceleft", "{\"eui64\":\"0x00124B0001ABCDEF\"}", 0, {kMac}},
        {"left without address", "deviceleft", "{\"eui64\":\"0x0000000000000000\"}", 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_joins.clear();
        g_leaves.clear();
        std::string topic = std::string("gw/000B57FFFE123456/") + c.topic;
        // Ignored joins and leaves also return 0, so the recorded lists are what tells the cases
        // apart.
        ASSERT_EQ(ZSICL_iMqttMessageHandle(topic.c_str(), (int)topic.size(), c.json.c_str(), (int)c.json.size()), 0);
        EXPECT_EQ(g_joins.size(), c.joins);
        if (c.joins && !g_joins.empty()) {
            // The short address comes from "nodeId" and the IEEE address from the "eui64" inside
            // "deviceEndpoint".
            EXPECT_EQ(g_joins.front(), std::make_pair(kShort, kMac));
        }
        EXPECT_EQ(g_leaves, c.leaves);
    }
    ZDO_vSetPort(nullptr);
}

// What the host answers that ends a pending coordinator image with a status, and forgets its name
// so a new upgrade may start; other answers, and any answer with nothing pending, change nothing.
TEST_F(SilabsLink, CoordinatorImageFailuresFromTheHost)
{
    ZDO_tsZdoAddr a = {};
    a.sAddress = {ZCL_ADDR_MODE_IEEE, kCoor};
    ZDO_tsZdoCmd z;
    memset(&z, 0, sizeof z);
    z.u16Code = 0xFF07;
    z.psAddress = &a;
    z.uPayload.sUpgrade.pcVersion = "1.2.3";
    z.uPayload.sUpgrade.pcPath = "/data/a/ncp.gbl";
    struct Case {
        bool pending;
        const char *topic;
        const char *payload;
        // The expected reports of 0x801D; empty means that no status is reported. The same wrong
        // file name gives 23 as a reload answer but 8 in an upgradeNCP message.
        std::vector<uint8_t> status;
    } cases[] = {
        {true, "FileManagement", "{\"ReloadFileName\":\"other.gbl\"}", {23}},
        {true, "FileManagement", "{\"ReloadFileFail\":\"NotFindOtaFile\"}", {23}},
        {true, "FileManagement", "{\"ReloadFileFail\":\"ImageTypeNotMatch\"}", {42}},
        {true, "upgradeNCP", "{\"reloadFile\":\"other.gbl\"}", {8}},
        {true, "FileManagement", "{\"ReloadFileFail\":\"SomethingElse\"}", {}},
        {false, "FileManagement", "{\"ReloadFileFail\":\"NotFindOtaFile\"}", {}},
        {false, "upgradeNCP", "{\"reloadFile\":\"other.gbl\"}", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.payload);
        // The unknown failure text leaves its image pending, and a request made while one is
        // pending is refused, so each case starts from a cleared state.
        ZSICL_vUpgradeInfoClear();
        if (c.pending) {
            ASSERT_EQ(ZSICL_iZdoSendMessageInstance(&z), 0);
        }
        // Cleared after the request, because the request itself publishes a reload; from here on
        // nothing may be published.
        g_reports.clear();
        g_pub.clear();
        std::string topic = std::string("gw/000B57FFFE123456/") + c.topic, payload = c.payload;
        ZSICL_iMqttMessageHandle(topic.c_str(), (int)topic.size(), payload.c_str(), (int)payload.size());
        EXPECT_EQ(values(0x801D), c.status);
        EXPECT_TRUE(g_pub.empty());
        // The name survives in just one kind of case: an image was pending and the answer gave no
        // status. With a status it is forgotten, and with nothing pending it was never set.
        EXPECT_EQ(ZSICL_psUpgradeInfo()->pcNcpImageName != nullptr, c.pending && c.status.empty());
    }
}

}  // namespace

}  // namespace silabs_link_test
