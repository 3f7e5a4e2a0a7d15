// The hub conversation on the driven clock: replies to every kind of request, status polling,
// the light request, the listen monitor, scripts, and the gestures with their addresses.
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "command_runner.h"
#include "gestures.h"
#include "hub_message.h"
#include "testing/support/last_of.h"
#include "recording_device.h"
#include "scene.h"
#include "silent_mode.h"

namespace {

// Drives hovo_msg and its keyer on a virtual board, with no socket and no real scripts. Requests
// go in through handle() and key levels through on_level(); the results are read from the sink's
// texts, the runner's command lines and the state of the machine. Time moves by b.advance(), so
// waits are exact to the millisecond. taken() returns messages from a mark that it moves on, so
// tests also call it to discard what came before the step they check.
struct sink : message_sink {
    void send(const std::string &text) override { sent.push_back(text); }
    std::vector<std::string> sent;
};

// Records commands instead of running them: "wait" or "start" tells whether the caller waits for
// the end, and the arguments follow, as in "wait reboot". The result is 0 for every command.
struct runner : command_runner {
    int run(const std::vector<std::string> &argv, bool wait) override
    {
        std::string line = wait ? "wait" : "start";
        for (auto &a : argv) line += " " + a;
        runs.push_back(line);
        return 0;
    }
    std::vector<std::string> runs;
};

Json::Value parse(const std::string &text)
{
    Json::Value v;
    std::istringstream in(text);
    in >> v;
    return v;
}

struct hub : ::testing::Test {
    void SetUp() override
    {
        char tmpl[] = "/tmp/plovix-hub-XXXXXX";
        dir = mkdtemp(tmpl);
        msg_settings s;
        s.bind_dir = dir + "/plovix";
        s.wifi_conf = dir + "/wifi.conf";
        s.wpa_conf = dir + "/wpa_client.conf";
        s.factory_marker = dir + "/start_fac";
        settings = s;
        msg.reset(new hovo_msg(b.service, out, run, s));
        // The keyer gets a raw pointer to the message object, so it is built after it and
        // destroyed before it.
        key.reset(new keyer(b.service, 0, msg.get()));
    }
    void TearDown() override
    {
        key.reset();
        msg.reset();
        system(("rm -rf " + dir).c_str());
    }
    void handle(const std::string &text) { msg->handle(text.data(), text.size()); }
    // The messages sent since the last call, parsed.
    std::vector<Json::Value> taken()
    {
        std::vector<Json::Value> v;
        for (size_t i = seen; i < out.sent.size(); i++) v.push_back(parse(out.sent[i]));
        seen = out.sent.size();
        return v;
    }
    // Discards the backlog first, so the last message afterwards comes from this request; if there
    // is none, the result is an empty string. The message is written again without indentation and
    // with sorted keys, which is the form the expected texts have.
    std::string reply_to(const std::string &text)
    {
        taken();
        handle(text);
        auto v = taken();
        if (v.empty()) return "";
        Json::StreamWriterBuilder w;
        w["indentation"] = "";
        return Json::writeString(w, v.back());
    }
    // Level 0 is pressed and 1 is released; the clock moves only while the key is down.
    void press(int64_t down_ms)
    {
        key->on_level(0);
        b.advance(down_ms);
        key->on_level(1);
    }
    // Each click is 100 ms down and 100 ms up, so three take 600 ms and this returns 100 ms after
    // the last release. Waits that follow start from there.
    void clicks(int n)
    {
        for (int i = 0; i < n; i++) {
            press(100);
            b.advance(100);
        }
    }
    // The id of the machine's state, then the id of what is current within it. The pair -1, -1
    // means that there is no state, as after a click.
    std::pair<int, int> where()
    {
        sm &m = msg->machine();
        if (!m.current_state) return {-1, -1};
        return {m.current_state->node::id(), m.current_state->current()->id()};
    }
    std::vector<Json::Value> of_method(const std::vector<Json::Value> &msgs, const std::string &method)
    {
        std::vector<Json::Value> v;
        for (auto &m : msgs)
            if (m["method"].asString() == method) v.push_back(m);
        return v;
    }

    virtual_board b;
    sink out;
    runner run;
    msg_settings settings;
    std::string dir;
    std::unique_ptr<hovo_msg> msg;
    std::unique_ptr<keyer> key;
    size_t seen = 0;
};

TEST_F(hub, replies_table)
{
    struct {
        const char *request, *reply;
    } rows[] = {
        {R"({"method":"local.status","params":"cloud_connected","id":7})", R"({"id":7,"result":["ok"]})"},
        {R"({"method":"local.status","params":"wifi_ready","id":8,"_from":32})", R"({"_to":32,"id":8,"result":["ok"]})"},
        {R"({"method":"local.status","params":"start_alarm,30,2","id":"x"})",
         R"({"error":{"code":-4004,"message":"Unknown error"},"id":"x"})"},
        {R"({"method":"local.status","params":"no_such_word","id":9})",
         R"({"error":{"code":-4004,"message":"Unknown error"},"id":9})"},
        {R"({"method":"local.status","params":{"w":"wifi_ready"},"id":10})",
         R"({"error":{"code":-4004,"message":"Unknown error"},"id":10})"},
        {R"({"method":"local.status","params":5,"id":11})", R"({"error":{"code":-4004,"message":"Unknown error"},"id":11})"},
        {R"({"method":"local.status","params":null,"id":12})", R"({"error":{"code":-4004,"message":"Unknown error"},"id":12})"},
        {R"({"method":"local.nothing","params":"x","id":13})", R"({"error":{"code":-4004,"message":"Unknown error"},"id":13})"},
        {R"({"id":14,"result":["ok"]})", R"({"error":{"code":-4004,"message":"Unknown error"},"id":14})"},
        {R"({"method":"hoVO.restore","params":"","id":15})", R"({"id":15,"result":["ok"]})"},
        {R"({"method":"gateway.try_unbind","params":"maybe","id":16})", R"({"id":16,"result":["ok"]})"},
        {R"({"method":"local.status","params":"wifi_ready"})", ""},
        {R"({"method":"local.status","params":"wifi_ready","id":null})", ""},
        {R"({"method":"local.status","params":"wifi_ready","id":5)", ""},
        {R"([1,2])", ""},
        {R"({"method":["local.status"],"params":"wifi_ready","id":17})",
         R"({"error":{"code":-4004,"message":"Unknown error"},"id":17})"},
    };
    // The rows share one hub, so what a request changes stays for the rows after it. An empty
    // expected text means no reply: the id is absent or null, the JSON is unfinished, or it is not
    // an object.
    for (auto &r : rows) EXPECT_EQ(reply_to(r.request), r.reply) << r.request;
    // One script for the whole table: try_unbind with "maybe" is answered ok but starts nothing.
    EXPECT_EQ(run.runs, std::vector<std::string>{"start /bin/hovo_restore.sh"});
}

TEST_F(hub, cloud_connected_arms_one_light_request)
{
    handle(R"({"method":"local.status","params":"cloud_connected","id":7})");
    EXPECT_TRUE(msg->cloud());
    EXPECT_EQ(where(), std::make_pair(0, 5));
    // The second message, at 2000 ms, starts the 3000 ms wait again. The request is due at 5000
    // ms, and the first message's mark at 3000 ms passes in silence.
    b.advance(2000);
    handle(R"({"method":"local.status","params":"cloud_connected","id":8})");
    taken();
    b.advance(2999);
    EXPECT_TRUE(of_method(taken(), "local.request").empty());
    b.advance(1);
    EXPECT_EQ(test::LastOf(out.sent),
              R"({"_to":32,"id":0,"method":"local.request","params":{"request":"light_enable"}})");
    handle(R"({"method":"local.status","params":"cloud_connected"})");
    b.advance(3000);
    EXPECT_EQ(test::LastOf(out.sent),
              R"({"_to":32,"id":1,"method":"local.request","params":{"request":"light_enable"}})");
    for (const char *w : {"cloud_retry", "cloud_trying", "wifi_ap_mode", "sta_mode"}) {
        // Sets the flag again, so each word is shown to clear it alone.
        handle(R"({"method":"local.status","params":"cloud_connected"})");
        handle(std::string(R"({"method":"local.status","params":")") + w + "\"}");
        EXPECT_FALSE(msg->cloud()) << w;
    }
}

TEST_F(hub, link_up_registers_binds_and_polls_until_a_status_comes)
{
    msg->on_link_up();
    auto v = taken();
    ASSERT_EQ(v.size(), 5u);
    EXPECT_EQ(out.sent[0], R"({"key":"local.status","method":"register"})");
    EXPECT_EQ(out.sent[1], R"({"key":"hoVO.restore","method":"register"})");
    EXPECT_EQ(out.sent[2], R"({"key":"gateway.try_unbind","method":"register"})");
    EXPECT_EQ(out.sent[3], R"({"address":1,"method":"bind"})");
    EXPECT_EQ(v[4]["method"].asString(), "local.query_status");
    int first = v[4]["id"].asInt();
    EXPECT_TRUE(first >= 1 && first <= 100);
    b.advance(6000);
    v = taken();
    ASSERT_EQ(v.size(), 3u);
    // The first id can be any from 1 to 100, so the three polls are checked relative to it: a
    // first id of 40 would give 41, 42 and 43.
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(v[i]["id"].asInt(), first + 1 + static_cast<int>(i));
    handle(R"({"method":"local.status","params":"wifi_connecting"})");
    b.advance(10000);
    EXPECT_TRUE(taken().empty());
    // a script run polls again 5 s later
    handle(R"({"method":"hoVO.restore","params":""})");
    b.advance(4999);
    EXPECT_TRUE(taken().empty());
    b.advance(1);
    EXPECT_EQ(of_method(taken(), "local.query_status").size(), 1u);
}

TEST_F(hub, unbind_answers)
{
    handle(R"({"method":"local.status","params":"wifi_connected"})");
    handle(R"({"method":"gateway.try_unbind","params":"disable","id":3})");
    EXPECT_EQ(where(), std::make_pair(0, 0));
    EXPECT_TRUE(msg->monitor_enabled());
    EXPECT_EQ(run.runs, std::vector<std::string>{"start /bin/netcfg_clear.sh"});
    handle(R"({"method":"gateway.try_unbind","params":"enable","id":4})");
    EXPECT_EQ(where(), std::make_pair(2, 3));
    // Still the one script from "disable": "enable" changes the state and starts nothing.
    EXPECT_EQ(run.runs.size(), 1u);
}

TEST_F(hub, listen_monitor_shuts_the_access_point_after_600_s_without_wifi_files)
{
    b.advance(599000);
    EXPECT_TRUE(run.runs.empty());
    // Ends at 619 s, so the script must start within 19 s after the 600 s limit; the exact moment
    // is not tested.
    b.advance(20000);
    EXPECT_EQ(run.runs, std::vector<std::string>{"start /bin/ap_stop.sh"});
    EXPECT_EQ(where(), std::make_pair(3, 2));
    EXPECT_FALSE(msg->monitor_enabled());
    EXPECT_EQ(reply_to(R"({"method":"local.status","params":"wifi_ap_mode","id":1})"), R"({"id":1,"result":["ok"]})");
    EXPECT_EQ(where(), std::make_pair(3, 2));  // changed nothing
    b.advance(1200000);
    EXPECT_EQ(run.runs.size(), 1u);
}

TEST_F(hub, listen_monitor_counts_only_while_no_wifi_file_exists)
{
    b.advance(400000);
    // The temporary stream closes at the end of this statement, so the file is written before the
    // clock moves.
    std::ofstream(settings.wifi_conf) << "ssid=home\n";
    b.advance(20000);
    EXPECT_EQ(msg->monitor_elapsed(), 0u);
    unlink(settings.wifi_conf.c_str());
    // 400 s and 580 s would make 980 s, past the limit, had the count survived the time with the
    // file. It began again from 0, and 580 s is too short.
    b.advance(580000);
    EXPECT_TRUE(run.runs.empty());
}

TEST_F(hub, click_and_double_click_reset_and_report)
{
    handle(R"({"method":"local.status","params":"start_alarm,30,2"})");
    taken();
    press(100);
    EXPECT_FALSE(b.service.is_alarm);
    EXPECT_EQ(where(), std::make_pair(-1, -1));
    b.advance(100);
    // Each release reports at once, without waiting for a further click, so no advance is needed
    // here. The second sends double_click in place of another click.
    press(100);
    auto v = taken();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0]["_to"].asInt(), 32);
    EXPECT_EQ(v[0]["params"]["button"].asString(), "click");
    EXPECT_EQ(v[1]["params"]["button"].asString(), "double_click");
    EXPECT_EQ(v[1]["id"].asInt(), v[0]["id"].asInt() + 1);
}

TEST_F(hub, three_clicks_and_a_pause_open_joining_once)
{
    handle(R"({"method":"local.status","params":"wifi_connected"})");  // no status retry now
    clicks(3);
    taken();
    b.advance(299);  // the series ended 100 ms ago: it acts 400 ms after its last release
    EXPECT_TRUE(taken().empty());
    b.advance(1);
    auto v = taken();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(out.sent[out.sent.size() - 2].substr(0, 9), R"({"_to":4,)");
    EXPECT_EQ(v[0]["params"].asString(), "start_dev_join");
    EXPECT_EQ(v[1]["method"].asString(), "event_occured");
    EXPECT_EQ(v[1]["params"]["arguments"][0]["value"].asInt(), 2);
    EXPECT_EQ(v[1]["params"]["did"].asString(), "velk.01");
    EXPECT_FALSE(v[1].isMember("_to"));
    EXPECT_EQ(msg->factory_step(), 1);
    b.advance(GESTURE_WINDOW_MS);
    EXPECT_EQ(msg->factory_step(), 0);
    EXPECT_TRUE(of_method(taken(), "local.status").empty());
}

TEST_F(hub, a_fourth_click_within_400_ms_stops_the_join)
{
    clicks(3);
    // Goes down 100 ms after the third release, while the series can still grow, so the three
    // clicks no longer count as a finished series.
    clicks(1);
    b.advance(1000);
    EXPECT_TRUE(of_method(taken(), "local.status").empty());
    EXPECT_EQ(msg->factory_step(), 0);
}

TEST_F(hub, six_clicks_interrupt_the_homekit_server)
{
    clicks(6);
    // The list has one entry, so the counts from one to five started nothing on the way.
    EXPECT_EQ(run.runs, std::vector<std::string>{"wait killall -SIGINT kesterd"});
}

TEST_F(hub, eight_to_ten_clicks_each_start_the_factory_reset)
{
    // Counts act as they are reached, so ten clicks pass 8, 9 and 10 and give three resets. They
    // also pass six, which runs killall, so the wipe script is counted below instead of comparing
    // the whole list.
    clicks(10);
    auto cleans = of_method(taken(), "local.status");
    ASSERT_EQ(cleans.size(), 3u);
    for (auto &c : cleans) {
        EXPECT_EQ(c["_to"].asInt(), 4);
        EXPECT_EQ(c["params"].asString(), "clean_dev");
    }
    EXPECT_EQ(std::count(run.runs.begin(), run.runs.end(), "start /bin/unit_wipe.sh"), 3);
}

TEST_F(hub, ten_second_hold_unbinds_with_the_cloud_and_resets_without)
{
    key->on_level(0);
    // Two seconds past the ten-second mark: neither the longer hold nor the release adds a second
    // script.
    b.advance(12000);
    key->on_level(1);
    EXPECT_EQ(run.runs, std::vector<std::string>{"start /bin/netcfg_clear.sh"});
    EXPECT_EQ(where(), std::make_pair(0, 0));
    EXPECT_EQ(test::LastOf(b.device.records).text(), "led 0x1510 1");
    EXPECT_EQ(AalLed_State()->channel[2], 0);

    handle(R"({"method":"local.status","params":"cloud_connected"})");
    taken();
    key->on_level(0);
    b.advance(10000);
    key->on_level(1);
    auto unbind = of_method(taken(), "gateway.try_unbind");
    ASSERT_EQ(unbind.size(), 1u);
    EXPECT_EQ(unbind[0]["_to"].asInt(), 32);
    // With the cloud connected the hold sends a request and starts no script, so the count stays
    // at one.
    EXPECT_EQ(run.runs.size(), 1u);
}

TEST_F(hub, ten_minute_hold_shuts_the_access_point)
{
    key->on_level(0);
    b.advance(600000);
    // The hold passes the ten-second mark first and starts netcfg_clear.sh there, so only the last
    // run is compared.
    EXPECT_EQ(test::LastOf(run.runs), "start /bin/ap_stop.sh");
    EXPECT_EQ(where(), std::make_pair(3, 2));
    EXPECT_FALSE(msg->monitor_enabled());
}

TEST_F(hub, factory_test_sequence_reboots_once_the_marker_exists)
{
    clicks(3);
    b.advance(400);
    ASSERT_EQ(msg->factory_step(), 1);
    b.advance(300);
    press(100);
    EXPECT_EQ(msg->factory_step(), 2);
    // The 700 ms pauses keep the presses single; 100 ms apart they would make a double click,
    // which ends the sequence. The hold begins 2000 ms after step 1 was reached: 100 + 300 + 100 +
    // 700 + 100 + 700.
    b.advance(700);
    press(100);
    EXPECT_EQ(msg->factory_step(), 3);
    b.advance(700);
    key->on_level(0);
    b.advance(FACTORY_HOLD_SECONDS * 1000);
    struct stat st;
    EXPECT_EQ(stat(settings.factory_marker.c_str(), &st), 0);
    EXPECT_EQ(test::LastOf(run.runs), "wait reboot");
    EXPECT_EQ(msg->factory_step(), 0);
    EXPECT_TRUE(std::find(b.log_lines.begin(), b.log_lines.end(), "trigger factory_test!!!!!!!!") != b.log_lines.end());
}

TEST_F(hub, factory_test_out_of_order_or_late_does_nothing)
{
    clicks(3);
    b.advance(700);
    ASSERT_EQ(msg->factory_step(), 1);
    clicks(2);  // its click fits, the double click does not
    EXPECT_EQ(msg->factory_step(), 0);
    b.advance(5000);
    clicks(3);
    b.advance(700);
    press(100);
    b.advance(700);
    press(100);
    b.advance(GESTURE_WINDOW_MS);  // the window closes before the hold
    EXPECT_EQ(msg->factory_step(), 0);
    key->on_level(0);
    // The full hold and 500 ms more, but begun at step 0, so it counts for nothing here.
    b.advance(FACTORY_HOLD_SECONDS * 1000 + 500);
    key->on_level(1);
    EXPECT_TRUE(std::find(run.runs.begin(), run.runs.end(), "wait reboot") == run.runs.end());
}

TEST_F(hub, factory_marker_that_cannot_be_made_means_no_reboot)
{
    // A directory cannot be opened as a file for writing, so the marker fails. Gestures and pauses
    // match the full sequence, which leaves this as the only difference.
    mkdir(settings.factory_marker.c_str(), 0755);  // a directory in the way
    clicks(3);
    b.advance(700);
    press(100);
    b.advance(700);
    press(100);
    b.advance(700);
    key->on_level(0);
    b.advance(FACTORY_HOLD_SECONDS * 1000);
    EXPECT_TRUE(std::find(run.runs.begin(), run.runs.end(), "wait reboot") == run.runs.end());
}

TEST_F(hub, debug_sequence_runs_the_debug_script)
{
    clicks(DEBUG_OPEN_COUNT);
    b.advance(400);
    ASSERT_EQ(msg->debug_step(), 1);
    b.advance(300);
    // Each round is 400 ms of clicking and a 700 ms pause. The pause ends the series, so the next
    // pair is a new double click and not clicks three and four.
    for (int i = 0; i < DEBUG_GESTURES; i++) {
        clicks(2);
        b.advance(700);
    }
    EXPECT_EQ(msg->debug_step(), 0);
    EXPECT_EQ(run.runs, std::vector<std::string>{"start /bin/debug_on.sh"});
    EXPECT_EQ(where(), std::make_pair(2, 5));
}

TEST_F(hub, debug_window_closes_after_10_s)
{
    clicks(DEBUG_OPEN_COUNT);
    b.advance(700);
    // Stops one double click short of the number that starts the script. The missing one comes
    // after the window has closed and no longer counts.
    for (int i = 0; i < DEBUG_GESTURES - 1; i++) {
        clicks(2);
        b.advance(700);
    }
    b.advance(GESTURE_WINDOW_MS);
    EXPECT_EQ(msg->debug_step(), 0);
    clicks(2);
    EXPECT_TRUE(run.runs.empty());
}

}  // namespace
