// Press and hold of the maker's switches through the ZCL receive path on a driven clock: click,
// hold and release, presses of two buttons of one device, a press repeated before the release.
#include <utility>
#include <vector>

#include "zcl/packet_record.h"
#include "zcl/zcl.h"
#include "clusters/zcl_onoff.h"
#include "zcl/zcl_port.h"
#include "zdev_fixture.h"
#include "zlog.h"
#include "ztimer.h"

namespace press_tracker_test {

namespace {

// The clock is never set back: only run() moves it, and it keeps its value from one test to the
// next, so time seen by the timers never goes backwards.
uint64_t g_now = 3000000;
uint64_t fake_clock(void) { return g_now; }

using Report = std::pair<int, int>;  // endpoint, value
std::vector<Report> g_reports;
void on_press(ZDEV_tsDevListItem *, uint8_t ep, uint8_t v) { g_reports.emplace_back(ep, v); }

constexpr uint16_t kShort = 0x2a2a;

class Press : public ZdevTest {
protected:
    // Counted up before each frame, so two equal presses in a row still carry different sequence
    // numbers and are not repeats of one frame.
    uint8_t seq = 0;
    void SetUp() override
    {
        ZdevTest::SetUp();
        log_output_level_set(0);
        ZCL_vSetPort(nullptr);
        ZTIMER_vSetClock(fake_clock);
        ZWLH_vPacketRecordClear();
        ZclOnOff_vSetPressReport(on_press);
        g_reports.clear();
        ASSERT_EQ(join(0x00158d0000aa0001ull, kShort, "velk.kind"), 0);
        // The key can be set only after the join, since the lookup needs the device in the
        // registry. A failed join leaves SetUp at the ASSERT above, before this pointer is used.
        ZDEV_psDeviceFindByShortId(kShort)->u32ModelKey = 1;  // the maker's wireless switch
    }
    void TearDown() override
    {
        ZclOnOff_vPressClear();
        ZclOnOff_vSetPressReport(nullptr);
        ZWLH_vPacketRecordClear();
        ZTIMER_vClearAll();
        ZTIMER_vSetClock(nullptr);
        ZdevTest::TearDown();
    }
    void button(uint8_t ep, uint8_t v)
    {
        // The value travels as one byte of ZCL type 0x10 (boolean) for On/Off attribute 0x0000,
        // whatever number the test passes, so the value 5 of the last case reaches the handler
        // too.
        ZCL_vRecvReportAttribute({ZCL_ADDR_MODE_SHORT, kShort}, ep, 0x0006, 0x0000, 0, -50, 0x10, &v, 1, ++seq);
    }
    void run(uint32_t ms)
    {
        // Ticking every 10 ms lets a timer fire close to its due time instead of after one big
        // jump. A time that is not a multiple of 10 is rounded up: 395 would advance 400 ms.
        for (uint32_t t = 0; t < ms; t += 10) {
            g_now += 10;
            ZTIMER_vTick();
        }
    }
};

TEST_F(Press, ClickHoldAndRelease)
{
    struct Step {
        int ep;     // 0: let the clock run instead
        int value;  // button value, or the milliseconds to run
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
        std::vector<Report> reports;
    };
    // Value 0 is the press and 1 the release. At 390 ms the release still makes a click (1); from
    // 400 ms the hold is reported (0x10) and the release becomes 0x11. In the repeated press, 600
    // ms pass since the first press but only 300 since the second, so it stays a click. With two
    // buttons, the release of button 1 must not stop the wait of button 2.
    const Case cases[] = {
        {"click", {{1, 0}, {0, 390}, {1, 1}}, {{1, 1}}},
        {"hold then release", {{1, 0}, {0, 400}, {0, 1000}, {1, 1}}, {{1, 0x10}, {1, 0x11}}},
        {"release without press", {{1, 1}}, {{1, 1}}},
        {"press again before release restarts the wait", {{1, 0}, {0, 300}, {1, 0}, {0, 300}, {1, 1}}, {{1, 1}}},
        {"two buttons of one device", {{1, 0}, {2, 0}, {1, 1}, {0, 400}, {2, 1}}, {{1, 1}, {2, 0x10}, {2, 0x11}}},
        {"other values do nothing", {{1, 5}}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_reports.clear();
        for (const Step &s : c.steps) {
            if (s.ep == 0) {
                run((uint32_t)s.value);
            } else {
                button((uint8_t)s.ep, (uint8_t)s.value);
            }
        }
        EXPECT_EQ(g_reports, c.reports);
        // The cases share one device, so a press left over here would change the next case.
        EXPECT_EQ(ZclOnOff_iPressCount(), 0);
        // Well past the 400 ms hold time, so a wait that the release failed to end would show up
        // as an extra report.
        run(1000);
        EXPECT_EQ(g_reports, c.reports) << "nothing more after the release";
    }
}

TEST_F(Press, OtherDevicesFollowTheSharedHandler)
{
    // Replaces the key set in SetUp. The same press then leaves no record and no report, even
    // after 500 ms, which would be a hold for the maker's switch.
    ZDEV_psDeviceFindByShortId(kShort)->u32ModelKey = ZDEV_MODEL_KEY_UNKNOWN;
    button(1, 0);
    run(500);
    EXPECT_TRUE(g_reports.empty());
    EXPECT_EQ(ZclOnOff_iPressCount(), 0);
}

}  // namespace

}  // namespace press_tracker_test
