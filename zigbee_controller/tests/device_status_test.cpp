// Device status tasks: a silent device goes offline at its class's threshold and online again with
// its next frame (reports and device file), the power-on report, announces of known devices, the
// LQI-time check records and the diagnostic items.
#include <string>
#include <vector>

#include "devices/device_status.h"
#include "last_of.h"
#include "protocol/bacnet/zapi.h"
#include "zcl/zcl_port.h"
#include "zdev_fixture.h"
#include "zlog.h"
#include "ztimer.h"

namespace device_status_test {

namespace {

std::vector<std::string> g_published;
void hook(const char *, const char *pcText, int iLen) { g_published.emplace_back(pcText, (size_t)iLen); }

uint64_t g_now = 7000000;
uint64_t fake_clock(void) { return g_now; }

constexpr uint64_t kMac = 0x00158d0000c0ffeeull;

class Status : public ZdevTest {
protected:
    void SetUp() override
    {
        ZdevTest::SetUp();
        log_output_level_set(0);
        ZCL_vSetPort(nullptr);
        BACNET_vSetPublishHook(hook);
        ZTIMER_vSetClock(fake_clock);
        g_published.clear();
    }
    void TearDown() override
    {
        ZDEV_vDeviceLqiTimeCheckClear();
        BACNET_vSetPublishHook(nullptr);
        ZTIMER_vSetClock(nullptr);
        ZdevTest::TearDown();
    }
    // Published messages holding all the given texts.
    size_t published(std::initializer_list<const char *> parts)
    {
        size_t n = 0;
        for (const std::string &m : g_published) {
            bool all = true;
            for (const char *p : parts) all = all && m.find(p) != std::string::npos;
            n += all;
        }
        return n;
    }
    ZDEV_tsDevObject *joined(uint8_t cls)
    {
        EXPECT_EQ(join(kMac, 0x3131, "velk.kind"), 0);
        ZDEV_tsDevObject *d = ZDEV_psDeviceFindByMac(kMac);
        d->iDeviceType = cls;
        g_published.clear();
        return d;
    }
};

// Class 1 goes offline at 1200 s, class 0 at 10800 s; the next frame brings it back online.
TEST_F(Status, SilentDeviceGoesOfflineAtItsThresholdAndBackOnline)
{
    struct Case {
        uint8_t cls;
        int runs;
    };
    for (Case c : {Case{1, 120}, Case{2, 120}, Case{0, 1080}}) {
        SCOPED_TRACE(c.cls);
        ZDEV_tsDevObject *d = joined(c.cls);
        for (int i = 0; i < c.runs - 1; i++) ZDEV_vDeviceOfflineCheckTask();
        EXPECT_EQ(d->u8DevStatus, 0);
        EXPECT_EQ(published({"offline"}), 0u);
        ZDEV_vDeviceOfflineCheckTask();
        EXPECT_EQ(d->u8DevStatus, 1);
        std::string t = "\"time\":" + std::to_string(c.runs * 10);
        EXPECT_EQ(published({"offline", t.c_str()}), 1u) << (g_published.empty() ? "" : g_published.back());
        EXPECT_NE(read("device.info").find("\"status\":1"), std::string::npos);
        ZDEV_vDeviceOfflineCheckTask();
        EXPECT_EQ(published({"offline"}), 1u) << "reported once";
        // Any frame of the device (here through the ZCL core's status call).
        ZCL_vPortDeviceStatusUpdate({ZCL_ADDR_MODE_SHORT, 0x3131});
        EXPECT_EQ(d->u8DevStatus, 0);
        EXPECT_EQ(d->u16OfflineTime, 0);
        EXPECT_EQ(published({"online", "\"time\":0"}), 1u);
        EXPECT_NE(read("device.info").find("\"status\":0"), std::string::npos);
        // A frame of an online device only resets its counter.
        ZDEV_vDeviceOfflineCheckTask();
        ZCL_vPortDeviceStatusUpdate({ZCL_ADDR_MODE_IEEE, kMac});
        EXPECT_EQ(d->u16OfflineTime, 0);
        EXPECT_EQ(published({"online"}), 1u);
        ZDEV_vDeviceListEmpty();
    }
}

// The silence counter steps by 10 only while below 65525, so it never wraps past 65535.
TEST_F(Status, SilenceCounterStopsBelowItsLimit)
{
    ZDEV_tsDevObject *d = joined(0);
    const uint16_t cases[][2] = {{65524, 65534}, {65525, 65525}, {65534, 65534}};
    for (const auto &c : cases) {
        d->u16OfflineTime = c[0];
        ZDEV_vDeviceOfflineCheckTask();
        EXPECT_EQ(d->u16OfflineTime, c[1]) << c[0];
    }
}

// A short address that is unchanged, or that no device may have, leaves the device and its file
// as they are.
TEST_F(Status, ShortAddressChangeOnlyForANewValidAddress)
{
    ZDEV_tsDevObject *d = joined(1);
    for (uint16_t u16Short : {0x3131, 0x0000, 0xFFFC, 0xFFFF}) {
        write("device.info", "untouched");
        ZDEV_vDevShortIdUpdate(u16Short, kMac);
        EXPECT_EQ(d->u16ShortId, 0x3131) << u16Short;
        EXPECT_EQ(read("device.info"), "untouched") << u16Short;
    }
    ZDEV_vDevShortIdUpdate(0xFFFB, kMac);
    EXPECT_EQ(d->u16ShortId, 0xFFFB);
    EXPECT_NE(read("device.info").find("0xfffb"), std::string::npos);
}

TEST_F(Status, PowerOnReportsEveryDevice)
{
    joined(1)->u8DevStatus = 1;
    ZDEV_psDeviceFindByMac(kMac)->u16OfflineTime = 1200;
    ZDEV_vDevicePowerOnTask();
    EXPECT_EQ(published({"offline", "\"time\":1200"}), 1u);
}

TEST_F(Status, AnnounceOfAKnownDevice)
{
    ZDEV_tsDevObject *d = joined(1);
    // Same short address: nothing stored, still reported.
    g_published.clear();
    ZDEV_vAnnounceUpdata(0x3131, kMac);
    EXPECT_EQ(d->u16ShortId, 0x3131);
    EXPECT_EQ(published({"\"res_name\":\"8.0.2156\",\"value\":12593"}), 1u);
    ZDEV_vAnnounceUpdata(0x4242, kMac);
    EXPECT_EQ(d->u16ShortId, 0x4242);
    EXPECT_NE(read("device.info").find("0x4242"), std::string::npos);
    // The coordinator's or a broadcast address is never stored.
    ZDEV_vAnnounceUpdata(0xFFFC, kMac);
    ZDEV_vAnnounceUpdata(0x0000, kMac);
    EXPECT_EQ(d->u16ShortId, 0x4242);
    ZDEV_vAnnounceUpdata(0x5555, 0x1234);  // unknown device: nothing
}

TEST_F(Status, LqiTimeCheckRecords)
{
    auto rec = [](uint16_t s, uint8_t serial) {
        ZDEV_tsDevLqiTimeCheck *p = (ZDEV_tsDevLqiTimeCheck *)calloc(1, sizeof(ZDEV_tsDevLqiTimeCheck));
        p->u16ShortId = s;
        p->u8SerialNum = serial;
        p->u64CreateTime = g_now;
        return p;
    };
    EXPECT_EQ(ZDEV_vDeviceLqiTimeCheckRemove(0x1111), -1);
    ZDEV_iDeviceLqiTimeCheckAdd(rec(0x1111, 1));
    g_now += 4000;
    ZDEV_iDeviceLqiTimeCheckAdd(rec(0x1111, 2));
    ZDEV_iDeviceLqiTimeCheckAdd(rec(0x2222, 3));
    EXPECT_EQ(ostrel_test::Found(ZDEV_psDeviceLqiTimeCheckFind(0x1111))->u8SerialNum, 1);
    EXPECT_EQ(ZDEV_vDeviceLqiTimeCheckRemove(0x1111), 0);  // the older one first
    EXPECT_EQ(ostrel_test::Found(ZDEV_psDeviceLqiTimeCheckFind(0x1111))->u8SerialNum, 2);
    EXPECT_EQ(ZDEV_vDeviceLqiTimeCheckRemove(0x9999), 0);  // no match: nothing
    g_now += 9999;
    ZDEV_vDeviceLqiTimeCheckTimeout();
    EXPECT_NE(ZDEV_psDeviceLqiTimeCheckFind(0x2222), nullptr);
    g_now += 1;
    ZDEV_vDeviceLqiTimeCheckTimeout();
    EXPECT_EQ(ZDEV_psDeviceLqiTimeCheckFind(0x1111), nullptr);
    EXPECT_EQ(ZDEV_psDeviceLqiTimeCheckFind(0x2222), nullptr);
}

TEST_F(Status, DiagnosticItems)
{
    struct Case {
        std::vector<uint8_t> data;
        const char *text;
    };
    const Case cases[] = {
        {{7, 1, 0x20, 5, 2, 0x21, 0x10, 0x00}, "{\"1\":5,\"2\":16}"},
        {{7, 1, 0x20, 5, 2, 0x21, 0x10}, "{\"1\":5}"},               // length beyond the bytes received
        {{4, 1, 0x20, 5, 2}, "{\"1\":5}"},                           // an item cut short
        {{9, 3, 0x23, 1, 0, 0, 0, 4, 0x18, 9}, "{\"3\":1,\"4\":9}"},  // u32 and an 8-bit bitmap
        {{13, 1, 0x27, 1, 2, 3, 4, 5, 6, 7, 8, 2, 0x20, 7}, "{\"2\":7}"},  // a u64 is skipped, not the rest
        {{8, 1, 0x22, 1, 2, 3, 2, 0x20, 7}, "{\"2\":7}"},                  // so is a u24
        {{0}, "{}"},
    };
    for (const Case &c : cases) {
        char *t = ZDEV_pcDiagnosticItemsText(c.data.data(), c.data.size());
        ASSERT_NE(t, nullptr);
        EXPECT_STREQ(t, c.text);
        cJSON_free(t);
    }
    EXPECT_EQ(ZDEV_pcDiagnosticItemsText(nullptr, 0), nullptr);
    joined(1);
    const uint8_t d[] = {7, 1, 0x20, 5, 2, 0x21, 0x10, 0x00};
    EXPECT_EQ(ZDEV_vDevDiagnosticInfoReport(ZDEV_psDeviceListFindByMac(kMac), d, sizeof d), 0);
    EXPECT_EQ(published({"\"res_name\":\"8.0.2239\"", "velk.158d0000c0ffee"}), 1u);
}

}  // namespace

}  // namespace device_status_test
