// The scene machine: every status_table row, the status text split, return timers, the alarm
// skip, reset, the bind flag and start-up.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "aal.h"
#include "testing/support/last_of.h"
#include "recording_device.h"
#include "scene.h"
#include "silent_mode.h"
#include "status.h"

namespace {

// Fixture with a machine on virtual time, already switched to network scene 0 as at start-up. Both
// directory levels of bind_dir below the temporary directory are missing at first, so a test can
// watch them being made or put something in their way.
struct machine : ::testing::Test {
    void SetUp() override
    {
        // mkdtemp writes the generated name over the X's, so the template has to be a writable
        // array.
        char tmpl[] = "/tmp/plovix-scene-XXXXXX";
        dir = mkdtemp(tmpl);
        bind_dir = dir + "/data/plovix";
        m.reset(new sm(b.service, bind_dir));
        m->switch_scene(STATE_NETWORK, 0);
    }
    void TearDown() override
    {
        // The machine was built on b.service, so it goes first, while the board and its recording
        // device still stand.
        m.reset();
        system(("rm -rf " + dir).c_str());
    }
    // Passes the length along, so the text is not cut at a NUL byte. The result is 1 when a scene
    // was selected and 0 otherwise, even for words such as stop_alarm that act without selecting
    // one.
    int status(const std::string &text) { return apply_status_word(*m, parse_status_params(text.data(), text.size())); }
    // State and scene id as a pair: a reset machine gives -1/-1, and a state without a current
    // scene would give its own id with -1.
    std::pair<int, int> where() const
    {
        if (!m->current_state) return {-1, -1};
        scene *c = m->current_state->current();
        return {m->current_state->node::id(), c ? c->id() : -1};
    }
    // Matches a complete line, not a part of one, among those kept since the board was built or
    // log_lines was last cleared.
    bool logged(const std::string &text) const
    {
        return std::find(b.log_lines.begin(), b.log_lines.end(), text) != b.log_lines.end();
    }

    virtual_board b;
    std::unique_ptr<sm> m;
    std::string dir, bind_dir;
};

TEST_F(machine, every_status_table_row_selects_its_scene)
{
    // Indexed by state id, then scene id. The four lists hold 23 names against 21 table rows, so
    // at least two scenes have no row.
    const char *names[][7] = {
        {"scene_network_ready", "scene_network_waiting", "scene_network_connecting", "scene_network_connected",
         "scene_network_failed", "scene_network_cloud", "scene_network_cloud_retry"},
        {"scene_arming_guard", "scene_arming_unguard", "scene_arming_shortOne", "scene_arming_shortTwo",
         "scene_arming_longOne"},
        {"scene_device_idle", "scene_device_success", "scene_device_failure", "scene_device_ok",
         "scene_device_remove", "homekit_device_scan"},
        {"scene_system_ota", "scene_system_ota_failed", "scene_shutdown_ap", "scene_shutdown_led",
         "scene_reopen_led"},
    };
    // Stops the test when a row is added or dropped, since the names above and the final pair
    // below may then need a change too.
    ASSERT_EQ(status_table_size, 21u);
    for (size_t i = 0; i < status_table_size; i++) {
        const status_row &row = status_table[i];
        SCOPED_TRACE(row.word);
        EXPECT_EQ(status(row.word), 1);
        EXPECT_EQ(where(), std::make_pair(row.state, row.scene));
        EXPECT_STREQ(m->current_state->current()->name(), names[row.state][row.scene]);
        EXPECT_TRUE(logged("state was switched to " + std::to_string(row.state) + "/" + std::to_string(row.scene)));
    }
    EXPECT_EQ(where(), std::make_pair(3, 4));
}

TEST_F(machine, words_outside_the_table_select_nothing)
{
    // A result of 0 does not mean that nothing happened: stop_alarm resets the machine and
    // start_alarm,1,2 starts an alarm. Selecting wifi_connected before each word puts a scene back
    // after such a reset. With its single comma, start_alarm,30 is not split and stays one unknown
    // word.
    for (const char *w : {"start_alarm,30", "stop_alarm", "scan_dev_join", "cloud_trying", "sta_mode", "",
                          "WIFI_READY", "wifi_ready ", "start_alarm,1,2"}) {
        SCOPED_TRACE(w);
        status("wifi_connected");
        EXPECT_EQ(status(w), 0);
    }
    // Just outside each range: states run from 0 to 3, and state 1 has scenes 0 to 4.
    EXPECT_EQ(m->switch_scene(4, 0), 0);
    EXPECT_EQ(m->switch_scene(1, 5), 0);
    EXPECT_EQ(m->switch_scene(-1, 0), 0);
}

// Ids must equal positions, because the status rows address a state and its scene by number.
TEST_F(machine, group_order_and_scene_counts)
{
    ASSERT_EQ(m->list::count(), 4u);
    size_t sizes[] = {7, 5, 6, 5};
    for (int g = 0; g < 4; g++) {
        auto *s = static_cast<state *>(m->at(static_cast<size_t>(g)));
        EXPECT_EQ(s->node::id(), g);
        EXPECT_EQ(s->count(), sizes[g]);
        for (size_t i = 0; i < s->count(); i++) EXPECT_EQ(s->at(i)->id(), static_cast<int>(i));
    }
}

// With two or more commas the word ends at the first, the volume starts after the last, and the
// time lies between; with fewer, the whole text is the word, with time 0 and volume 3. Numbers are
// read from their leading digits: "12abc" gives 12 and "b" gives 0, not the default. Values too
// large stop at the maximum of their type.
TEST(status_params, split_table)
{
    struct {
        std::string text, word;
        int64_t time;
        int32_t volume;
    } rows[] = {
        {"start_alarm,30,2", "start_alarm", 30, 2},
        {"start_alarm,30", "start_alarm,30", 0, 3},
        {"wifi_ready", "wifi_ready", 0, 3},
        {"a,b,c", "a", 0, 0},
        {"x,12abc,7z", "x", 12, 7},
        {"x,1,2,3", "x", 1, 3},  // the time is read from "1,2", the text between first and last comma
        {",5,", "", 5, 0},
        {"w,99999999999999999999,1", "w", INT64_MAX, 1},
        {"w,-4,99999999999", "w", -4, INT32_MAX},
        {std::string("w\0x,1,2", 7), std::string("w\0x", 3), 1, 2},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.text);
        status_params p = parse_status_params(r.text.data(), r.text.size());
        EXPECT_EQ(p.word, r.word);
        EXPECT_EQ(p.alarm_time, r.time);
        EXPECT_EQ(p.volume, r.volume);
    }
}

// SetUp has already done the start-up, so this reads what it left behind: the LED opened before
// the buzzer, and a last LED request that goes with channels 0 and 1 set.
TEST_F(machine, start_up_is_ready_with_every_device_open)
{
    EXPECT_EQ(where(), std::make_pair(0, 0));
    EXPECT_EQ(b.device.opened, (std::vector<std::string>{LED_DEVICE, BUZZER_DEVICE}));
    EXPECT_EQ(test::LastOf(b.device.records).text(), "led 0x1510 1");
    EXPECT_EQ(AalLed_State()->channel[0], 1);
    EXPECT_EQ(AalLed_State()->channel[1], 1);
    EXPECT_EQ(AalLed_State()->channel[2], 0);
}

// The join and failure returns are checked 1 ms early and again on the spot, at 1999 and 2000 and
// at 1199 and 1200, so a delay that is off by 1 ms either way fails.
TEST_F(machine, short_lived_scenes_return_to_idle)
{
    status("dev_join_success");
    b.advance(1999);
    EXPECT_EQ(where(), std::make_pair(2, 1));
    b.advance(1);
    EXPECT_EQ(where(), std::make_pair(2, 0));

    status("homekit_identity");
    b.advance(2000);
    EXPECT_EQ(where(), std::make_pair(2, 0));

    status("dev_join_fail");  // three flashes end at 1000, idle 200 ms later
    b.advance(1199);
    EXPECT_EQ(where(), std::make_pair(2, 2));
    b.advance(1);
    EXPECT_EQ(where(), std::make_pair(2, 0));

    // These two must not return to idle by themselves; they hold until another word comes.
    for (const char *stays : {"dev_query_connect", "scan_dev_remove"}) {
        status(stays);
        std::pair<int, int> at = where();
        b.advance(10000);
        EXPECT_EQ(where(), at);
    }
}

// At 450 ms the flashes, which end at 1000, are still running. A return timer that survived
// reset() would select idle at 1200, so the second check waits well beyond that.
TEST_F(machine, reset_during_failure_flashes_leaves_the_group_alone)
{
    status("dev_join_fail");
    b.advance(450);
    m->reset();
    EXPECT_EQ(where(), std::make_pair(-1, -1));
    b.advance(5000);
    EXPECT_EQ(where(), std::make_pair(-1, -1));
    EXPECT_TRUE(b.service.time_is_over || !b.service.is_alarm);
}

TEST_F(machine, running_alarm_skips_the_after_entry_step)
{
    // The 30 is the time and the 2 the volume; the logged repeat count is twice the time, 60.
    status("start_alarm,30,2");
    EXPECT_TRUE(b.service.is_alarm);
    EXPECT_TRUE(logged("start_alarm:alarmTime=30"));
    EXPECT_TRUE(logged("alarmSet:repeat=60,vol=2"));
    // The clock does not move between this count and its check, so a new record could come only
    // from entering the scene.
    size_t before = b.device.records.size();
    EXPECT_EQ(status("alarm_short_one"), 1);
    EXPECT_EQ(where(), std::make_pair(1, 2));
    EXPECT_EQ(b.device.records.size(), before);  // no beep cut into the alarm
    EXPECT_TRUE(logged("trigger:is_alarm&&!time_is_over=true"));
    // 60 tones of 0x7C0C, then the alarm is over
    b.advance(40000);
    // Counts over all records since start-up. The value is lower-case hex, as recording_device
    // formats it.
    int tones = 0;
    for (auto &r : b.device.records)
        if (r.value == "0x7c0c,0x0,0x0") tones++;
    EXPECT_EQ(tones, 60);
    EXPECT_FALSE(b.service.is_alarm);
    EXPECT_FALSE(AalBuzzer_IsOn());
}

// stop_alarm returns 0 as it selects no scene, yet it clears is_alarm, sets time_is_over and
// leaves no current state. The five quiet seconds show that no ticker is left to write another
// tone.
TEST_F(machine, stop_alarm_resets)
{
    status("start_alarm,0,1");
    b.advance(1000);
    EXPECT_EQ(status("stop_alarm"), 0);
    EXPECT_FALSE(b.service.is_alarm);
    EXPECT_TRUE(b.service.time_is_over);
    EXPECT_EQ(where(), std::make_pair(-1, -1));
    size_t after = b.device.records.size();
    b.advance(5000);
    EXPECT_EQ(b.device.records.size(), after);
    EXPECT_FALSE(AalBuzzer_IsOn());
}

// Silent mode is global, so it is set again before each word. The last word, wifi_ready, is the
// counter-example that leaves it on.
TEST_F(machine, link_words_leave_silent_mode)
{
    for (const char *w : {"cloud_connected", "cloud_retry", "wifi_failed"}) {
        set_silent_mode(true);
        status(w);
        EXPECT_FALSE(silent_mode()) << w;
    }
    set_silent_mode(true);
    status("wifi_ready");
    EXPECT_TRUE(silent_mode());
}

// scan_dev_join starts the LED ticker without selecting a scene, hence the 0. The next word that
// drives the LED has to stop that ticker, or a late flash would overwrite the steady light of
// wifi_ready.
TEST_F(machine, joining_flash_runs_until_the_next_led_step)
{
    EXPECT_EQ(status("scan_dev_join"), 0);
    EXPECT_EQ(AalLed_State()->channel[2], 1);
    b.advance(10000);
    EXPECT_TRUE(b.service.running(*static_cast<led *>(m->indicator().at(0))));
    status("wifi_ready");
    b.advance(1000);
    EXPECT_EQ(test::LastOf(b.device.records).text(), "led 0x1510 1");
    EXPECT_FALSE(b.service.running(*static_cast<led *>(m->indicator().at(0))));
}

// The first cloud_connected creates the missing directories, writes the flag and whistles; the
// second finds the flag and stays quiet.
TEST_F(machine, first_bind_whistles_once_and_writes_the_flag)
{
    std::string flag = bind_dir + "/bind_succeed.flag";
    EXPECT_TRUE(m->not_yet_bound());
    status("cloud_connected");
    std::ifstream in(flag);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "bind_succeed");
    struct stat st;
    ASSERT_EQ(stat(bind_dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(logged("whistle:repeat=2"));
    EXPECT_FALSE(m->not_yet_bound());
    // logged() searches all kept lines, so the line of the first whistle has to go before the
    // second check.
    b.log_lines.clear();
    status("cloud_connected");
    EXPECT_FALSE(logged("whistle:repeat=2"));
}

// The first whitespace-separated word of the file must equal bind_succeed exactly; leading spaces
// and later lines do not matter. One machine gives a new answer after each rewrite, so the answer
// must be read from the file and not be cached.
TEST_F(machine, bind_flag_word_decides)
{
    mkdir((dir + "/data").c_str(), 0755);
    mkdir(bind_dir.c_str(), 0755);
    for (auto row : std::vector<std::pair<std::string, bool>>{
             {"  bind_succeed\nrest", false}, {"bind_succeeded", true}, {"", true}, {"bind_succeed", false}}) {
        std::ofstream(bind_dir + "/bind_succeed.flag") << row.first;
        EXPECT_EQ(m->not_yet_bound(), row.second) << row.first;
    }
}

// A plain file named data blocks both directory levels. Each failed step is logged, and none of
// them may hold back the whistle.
TEST_F(machine, unwritable_bind_dir_is_logged_and_the_whistle_still_sounds)
{
    std::ofstream(dir + "/data") << "a file where a directory should be";
    status("cloud_connected");
    EXPECT_TRUE(logged("exist inode: " + dir + "/data, but not dir"));
    EXPECT_TRUE(logged("make dir: " + bind_dir + " failed."));
    EXPECT_TRUE(logged("can't open file: " + bind_dir + "/bind_succeed.flag"));
    EXPECT_TRUE(logged("whistle:repeat=2"));
}

TEST_F(machine, shutdown_then_retry_stays_dark_until_reopen)
{
    status("wifi_connected");
    status("shutdown_led");
    status("cloud_retry");
    // Counted after cloud_retry was taken while shut down: a blink started by it would add records
    // within the next three seconds.
    size_t n = b.device.records.size();
    b.advance(3000);
    EXPECT_EQ(b.device.records.size(), n);
    status("dev_join_fail");  // flashes, then idle: still dark while shut down
    b.advance(3000);
    EXPECT_EQ(AalLed_State()->on, 0);
    // Counted again, because the failure scene may have written requests of its own.
    n = b.device.records.size();
    b.advance(3000);
    EXPECT_EQ(b.device.records.size(), n);
    status("reopen_led");
    b.advance(800);
    EXPECT_EQ(AalLed_State()->on, 1);  // the standing slow blink is back
    status("cloud_retry");
    EXPECT_TRUE(b.service.running(*static_cast<led *>(m->indicator().at(0))));
}

TEST_F(machine, missing_devices_leave_the_machine_running)
{
    m.reset();
    // The recorder sets ENOENT for these paths, which gives the error text below. The constructor
    // opens both devices and reports on stdout, hence the capture around it.
    b.device.fail_open = {LED_DEVICE, BUZZER_DEVICE};
    testing::internal::CaptureStdout();
    m.reset(new sm(b.service, bind_dir));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "AalLed_Open led dev open error!!!! /dev/led: No such file or directory\n"
              "buzzer dev open error!!!! /dev/buzzer: No such file or directory\n");
    // The recorder keeps nothing for a descriptor it did not hand out, so the count must stand
    // still while every word still selects its scene.
    size_t n = b.device.records.size();
    for (size_t i = 0; i < status_table_size; i++) EXPECT_EQ(status(status_table[i].word), 1);
    status("start_alarm,5,2");
    b.advance(20000);
    EXPECT_EQ(b.device.records.size(), n);
}

}  // namespace
