// The board access layer and its drivers over the recording device: handles, busy and missing
// devices, failing requests, silent mode and the buzzer's limits.
#include <gtest/gtest.h>

#include <climits>

#include "aal.h"
#include "beeper.h"
#include "indicator.h"
#include "testing/support/last_of.h"
#include "recording_device.h"
#include "silent_mode.h"

namespace {

// Counts the end reports, so a test can tell that a counted pattern finished once and not once per
// flash.
struct no_listener : led_event {
    void on_blink_over() override { overs++; }
    int overs = 0;
};

// The device can be held by one handle at a time. The open count of 1 shows that the second
// attempt is turned away before it reaches the device, and closing the first handle makes the next
// open succeed.
TEST(aal_led, second_open_is_busy_and_gives_no_handle)
{
    virtual_board b;
    AalLedHandle *h = AalLed_Open(0);
    ASSERT_NE(h, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(AalLed_Open(0), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "AalLed_Open led dev is busy!!!\n");
    EXPECT_EQ(b.device.open_count(), 1);
    EXPECT_EQ(AalLed_Close(h), AAL_OK);
    h = AalLed_Open(0);  // free again once closed
    ASSERT_NE(h, nullptr);
    AalLed_Close(h);
}

// Without a device each call must answer with an error code and send nothing. The codes differ:
// IsOn gives AAL_NOT_OPEN where the others give AAL_NO_HANDLE.
TEST(aal_led, missing_device_answers_6_and_requests_nothing)
{
    virtual_board b;
    b.device.fail_open.insert(LED_DEVICE);
    testing::internal::CaptureStdout();
    AalLedHandle *h = AalLed_Open(0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "AalLed_Open led dev open error!!!! /dev/led: No such file or directory\n");
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(AalLed_SetChannel(h, 0, 1), AAL_NO_HANDLE);
    EXPECT_EQ(AalLed_Switch(h, 1), AAL_NO_HANDLE);
    EXPECT_EQ(AalLed_IsOn(h), AAL_NOT_OPEN);
    EXPECT_EQ(AalLed_Close(h), AAL_NO_HANDLE);
    // A handle that is not null but did not come from AalLed_Open() is refused just like a null
    // one.
    AalLedHandle forged{7, 0};
    EXPECT_EQ(AalLed_Switch(&forged, 1), AAL_NO_HANDLE);

    // The indicator built over it does nothing and keeps working.
    no_listener l;
    rgb light(b.service, &l);
    light.set_solid({1, 1, 0});
    light.flash({1, 1, 0}, 2);
    b.advance(2000);
    EXPECT_TRUE(b.device.records.empty());
    // The flash still reports its end exactly once: its timing comes from the tickers and not from
    // answers of the device.
    EXPECT_EQ(l.overs, 1);
}

// The stored state follows successful requests only. After the failures the LED still counts as on
// and channel 2 still holds 9, not the 5 that was refused.
TEST(aal_led, failing_request_returns_2_and_keeps_the_stored_state)
{
    virtual_board b;
    AalLedHandle *h = AalLed_Open(3);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(AalLed_Switch(h, 1), AAL_OK);
    EXPECT_EQ(AalLed_SetChannel(h, 2, 9), AAL_OK);
    b.device.fail_requests = true;
    EXPECT_EQ(AalLed_Switch(h, 0), AAL_REQUEST_FAILED);
    EXPECT_EQ(AalLed_SetChannel(h, 2, 5), AAL_REQUEST_FAILED);
    EXPECT_EQ(AalLed_SetChannel(h, 3, 5), AAL_REQUEST_FAILED);  // no such channel: no request
    EXPECT_EQ(AalLed_IsOn(h), 1);
    EXPECT_EQ(AalLed_State()->channel[2], 9);
    EXPECT_EQ(AalLed_State()->user, 3);
    // Two successful requests and two failed ones: the device records a request even when it fails
    // it, while the call for channel 3 ends before the device.
    EXPECT_EQ(b.device.records.size(), 4u);
    AalLed_Close(h);
}

// A blink toggles by asking for the opposite of the stored state. As that state stays at on while
// requests fail, each further switch asks for "0" again instead of alternating.
TEST(aal_led, toggle_goes_by_the_last_stored_state_when_requests_fail)
{
    virtual_board b;
    no_listener l;
    rgb light(b.service, &l);
    light.set_solid({0, 0, 1});  // on
    b.device.fail_requests = true;
    // Skips the requests of set_solid(), which did succeed and include a switch to "1".
    size_t from = b.device.records.size();
    light.blink_fast({0, 0, 1});  // every switch fails: the LED stays "on" as far as it knows
    b.advance(600);
    for (size_t i = from; i < b.device.records.size(); i++) {
        const device_record &r = b.device.records[i];
        if (r.request == LED_REQ_SWITCH) {
            EXPECT_EQ(r.value, "0") << r.text();
        }
    }
}

// Stop sends a request when there is a sound to end, and Close stops a sounding buzzer by itself.
// That is why the list holds exactly two requests: the tone from Set and the zeros from Close.
TEST(aal_buzzer, busy_missing_and_stop_only_when_sounding)
{
    virtual_board b;
    AalBuzzerHandle *h = AalBuzzer_Open();
    ASSERT_NE(h, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(AalBuzzer_Open(), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "buzzer dev is busy!!!!\n");
    EXPECT_EQ(AalBuzzer_Stop(h), AAL_OK);
    EXPECT_TRUE(b.device.records.empty());  // not sounding: nothing sent
    EXPECT_EQ(AalBuzzer_Set(h, TONE_BEEP), AAL_OK);
    EXPECT_TRUE(AalBuzzer_IsOn());
    EXPECT_EQ(AalBuzzer_Close(h), AAL_OK);  // stops first
    EXPECT_EQ(b.device.lines(), (std::vector<std::string>{"buzzer 0x1600 0x7c0c,0x0,0x0",
                                                          "buzzer 0x1600 0x0,0x0,0x0"}));
    EXPECT_EQ(AalBuzzer_Set(h, 1), AAL_NO_HANDLE);

    // The buzzer was closed above, so this open gets as far as the device and reports the missing
    // file instead of a busy one.
    b.device.fail_open.insert(BUZZER_DEVICE);
    testing::internal::CaptureStdout();
    EXPECT_EQ(AalBuzzer_Open(), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "buzzer dev open error!!!! /dev/buzzer: No such file or directory\n");
}

// After a failed Set, Stop answers AAL_REQUEST_FAILED and not the AAL_OK it gives on a buzzer that
// was not set, while AalBuzzer_IsOn() reports false.
TEST(aal_buzzer, failing_request_returns_2)
{
    virtual_board b;
    AalBuzzerHandle *h = AalBuzzer_Open();
    b.device.fail_requests = true;
    EXPECT_EQ(AalBuzzer_Set(h, TONE_BEEP), AAL_REQUEST_FAILED);
    EXPECT_EQ(AalBuzzer_Stop(h), AAL_REQUEST_FAILED);
    EXPECT_FALSE(AalBuzzer_IsOn());
    b.device.fail_requests = false;
    AalBuzzer_Close(h);
}

// The beeper must accept patterns without a handle; the 5000 ms let the timers of the alarm run
// with nothing to drive.
TEST(beeper, without_device_every_pattern_is_silent_and_runs_on)
{
    virtual_board b;
    b.device.fail_open.insert(BUZZER_DEVICE);
    testing::internal::CaptureStdout();
    beeper bz(b.service);
    bz.open();
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(bz.is_open());
    bz.beep(2);
    bz.alarmSet(3, 1);
    b.advance(5000);
    EXPECT_TRUE(b.device.records.empty());
}

// The alarm time is turned into a limit of expiries, which has to stop at INT32_MAX instead of
// wrapping to a negative number.
TEST(beeper, huge_alarm_time_counts_without_overflow)
{
    virtual_board b;
    beeper bz(b.service);
    bz.open();
    bz.alarmSet(INT32_MAX, 2);
    EXPECT_EQ(bz.limit, INT32_MAX);
    bz.alarmSet(-5, 2);
    // A negative time becomes 0 because start_ticker() leaves a ticker with a limit below 0 idle,
    // whereas 0 runs without end.
    EXPECT_EQ(bz.limit, 0);  // endless
    bz.silence();
    EXPECT_FALSE(b.service.running(bz));
    EXPECT_EQ(test::LastOf(b.device.records).value, "0x0,0x0,0x0");
}

// The whistle is cut off 100 ms in. The four requests are its tone, its stop, the beep's tone and
// the beep's stop; the 2000 ms give leftover whistle steps time to show up as extra lines.
TEST(beeper, a_new_pattern_stops_the_running_one_first)
{
    virtual_board b;
    beeper bz(b.service);
    bz.open();
    bz.whistle(3);
    b.advance(100);
    bz.beep(1);
    b.advance(2000);
    EXPECT_EQ(b.device.lines(), (std::vector<std::string>{
                                    "buzzer 0x1600 0x7c0c,0x0,0x0",
                                    "buzzer 0x1600 0x0,0x0,0x0",
                                    "buzzer 0x1600 0x7c0c,0x0,0x0",
                                    "buzzer 0x1600 0x0,0x0,0x0",
                                }));
    ASSERT_EQ(b.device.records.size(), 4u);
    // The beep began at 100, so a stop at 400 means it sounded for 300 ms, counted from its own
    // start and not from the whistle's.
    EXPECT_EQ(b.device.records[3].t, 400);
}

// In blink(100, 200, 3) the 100 is the dark time, the 200 the lit time and the 3 the number of lit
// spans.
TEST(indicator, counted_blink_timeline_and_end_report)
{
    virtual_board b;
    no_listener l;
    led light(b.service, 0, nullptr);
    // Built after light, which already holds the device, so the requests recorded below come from
    // light alone.
    rgb owner(b.service, &l);  // a second LED: busy device, no handle
    EXPECT_EQ(owner.count(), 1u);
    light.blink(100, 200, 3);
    b.advance(2000);
    std::vector<std::pair<int64_t, std::string>> got;
    for (auto &r : b.device.records) got.emplace_back(r.t, r.value);
    // Dark for the first 200 ms, then lit from 200 to 400, 500 to 700 and 800 to 1000. Nothing
    // follows up to 2000, so the blink has ended.
    EXPECT_EQ(got, (std::vector<std::pair<int64_t, std::string>>{
                       {0, "0"}, {200, "1"}, {400, "0"}, {500, "1"}, {700, "0"}, {800, "1"}, {1000, "0"}}));
}

// Each way of changing the light is tried under silent mode, and the 3000 ms let the blink timers
// run as well; none of it may produce a switch request.
TEST(indicator, silent_mode_writes_channels_but_never_switches)
{
    virtual_board b;
    no_listener l;
    rgb light(b.service, &l);
    set_silent_mode(true);
    light.set_solid({1, 0, 1});
    light.blink_slow({1, 0, 1});
    light.shut_down();
    light.reopen();
    b.advance(3000);
    for (auto &r : b.device.records) EXPECT_NE(r.request, LED_REQ_SWITCH) << r.text();
    // The flag is shared by the whole process, so it must be cleared or the tests that run
    // afterwards would find their switches suppressed.
    set_silent_mode(false);
    light.set_solid({1, 0, 1});
    EXPECT_EQ(test::LastOf(b.device.records).text(), "led 0x1510 1");
}

// Between shut_down() and reopen() neither a new blink nor restore() may light the LED, and the
// pattern from before the shutdown has to survive.
TEST(indicator, shut_down_keeps_dark_until_reopened)
{
    virtual_board b;
    no_listener l;
    rgb light(b.service, &l);
    light.blink_fast({0, 1, 1});
    light.shut_down();
    EXPECT_TRUE(light.is_shut_down());
    light.blink_slow_unless_off({0, 0, 1});
    light.restore();
    // Counted after the calls above, so what is checked is that no timer is left running to send
    // more.
    size_t from = b.device.records.size();
    b.advance(3000);
    EXPECT_EQ(b.device.records.size(), from);  // dark, no blinking
    EXPECT_EQ(AalLed_State()->on, 0);
    light.reopen();  // the standing fast blink comes back
    EXPECT_FALSE(light.is_shut_down());
    b.advance(200);
    EXPECT_EQ(test::LastOf(b.device.records).text(), "led 0x1510 1");
    // Channel 1 tells the patterns apart: it is 1 in the fast blink {0, 1, 1} and 0 in the slow
    // one {0, 0, 1} that was asked for while shut down.
    EXPECT_EQ(AalLed_State()->channel[1], 1);
    light.flash({1, 0, 0}, 1);  // overlays without changing the standing pattern
    EXPECT_TRUE(light.blinking() && light.fast());
    // The flash colour {1, 0, 0} has 0 here, so a 1 shows that the standing colour was not
    // overwritten.
    EXPECT_EQ(light.standing().c1, 1);
}

}  // namespace
