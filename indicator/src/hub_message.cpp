/*
 * Runs the controller's part of the hub conversation and turns key gestures into actions. handle
 * parses one object, finds its method in method_table, runs the handler and answers if the message
 * has an id; status words go on to the scene machine. Gestures send reports, switch scenes or
 * start scripts. One timer, status_timer_, ends in on_tick and serves status polling, the pause
 * after a click series and the gesture windows, so each restart replaces the deadline that was
 * pending.
 */
#include "hub_message.h"

#include <fcntl.h>
#include <json/json.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <sstream>

#include "command_runner.h"
#include "gestures.h"
#include "logger.h"
#include "scene.h"
#include "status.h"

namespace {

struct method_row {
    const char *method;
    // A nonzero return makes handle answer "ok"; 0 makes it answer with the error.
    int (hovo_msg::*handler)(const std::string &params);
};

// send_register announces these rows and handle dispatches by them, so a new row is both
// registered and served without further code.
const method_row method_table[] = {
    {"local.status", &hovo_msg::on_local_status},
    {"hoVO.restore", &hovo_msg::on_restore},
    {"gateway.try_unbind", &hovo_msg::on_try_unbind},
};

struct script_row {
    int id;
    const char *path;
};

enum script_id { SCRIPT_NETWORK_RESET = 0, SCRIPT_FACTORY_RESET = 1, SCRIPT_RESTORE = 2, SCRIPT_AP_STOP = 3, SCRIPT_DEBUG = 4 };

const script_row script_table[] = {
    {SCRIPT_NETWORK_RESET, "/bin/netcfg_clear.sh"},
    {SCRIPT_FACTORY_RESET, "/bin/unit_wipe.sh"},
    {SCRIPT_RESTORE, "/bin/hovo_restore.sh"},
    {SCRIPT_AP_STOP, "/bin/ap_stop.sh"},
    {SCRIPT_DEBUG, "/bin/debug_on.sh"},
};

const int32_t BRIDGE = 32;
const int32_t GATEWAY = 4;

std::string compact(const Json::Value &v)
{
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, v);
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

hovo_msg::hovo_msg(ticker_service &timers, message_sink &sink, command_runner &runner, msg_settings settings)
    : timers_(timers), sink_(sink), runner_(runner), settings_(std::move(settings)),
      status_timer_([this] { on_tick(); }), query_led_([this] { query_led_clock(); }),
      monitor_([this] { monitor_clock(); })
{
    srand(static_cast<unsigned>(time(nullptr)));
    // Message ids start from a random 0 to 99; next_id counts first, so after 41 the first id sent
    // is 42.
    id_ = rand() % 100;
    sm_.reset(new sm(timers_, settings_.bind_dir, settings_.gpio_root));
    sm_->switch_scene(STATE_NETWORK, 0);
    // monitor_clock adds 20 seconds per run, so this interval and that step must change together.
    monitor_.interval = 20000;
    monitor_.limit = 0;
    timers_.start_ticker(monitor_);
}

hovo_msg::~hovo_msg()
{
    // The key goes first, because its events call into this object. The timers stop before the
    // scene machine their callbacks use is destroyed.
    button_.reset();
    timers_.stop_ticker(status_timer_);
    timers_.stop_ticker(query_led_);
    timers_.stop_ticker(monitor_);
    sm_.reset();
}

void hovo_msg::attach_button(std::unique_ptr<keyer> key)
{
    button_ = std::move(key);
}

// ---- sending ----

void hovo_msg::send_text(const std::string &text)
{
    sink_.send(text);
}

void hovo_msg::send(const Json::Value &message)
{
    std::string text = compact(message);
    send_text(text);
    log(LOG_DEBUG, "%s\n", text.c_str());
}

void hovo_msg::send_register()
{
    for (const method_row &row : method_table) {
        Json::Value m;
        m["method"] = "register";
        m["key"] = row.method;
        send(m);
    }
}

void hovo_msg::send_bind()
{
    Json::Value m;
    m["method"] = "bind";
    m["address"] = 1;
    send(m);
}

// Until a status arrives, on_tick calls this again, which makes a retry every 2 seconds.
void hovo_msg::query_status()
{
    Json::Value m;
    m["method"] = "local.query_status";
    m["id"] = next_id();
    send(m);
    status_received_ = false;
    restart_status_timer(2000);
}

void hovo_msg::report_click()
{
    Json::Value m;
    m["_to"] = BRIDGE;
    m["id"] = next_id();
    m["method"] = "local.report";
    m["params"]["button"] = "click";
    send(m);
}

void hovo_msg::report_double_click()
{
    Json::Value m;
    m["_to"] = BRIDGE;
    m["id"] = next_id();
    m["method"] = "local.report";
    m["params"]["button"] = "double_click";
    send(m);
}

void hovo_msg::report_event(int value)
{
    Json::Value m;
    m["method"] = "event_occured";
    m["id"] = next_id();
    Json::Value &p = m["params"];
    p["did"] = "velk.01";
    p["siid"] = 4;
    p["eiid"] = 0;
    Json::Value arg;
    arg["piid"] = 1;
    arg["value"] = value;
    p["arguments"].append(arg);
    send(m);
}

void hovo_msg::send_unbind()
{
    Json::Value m;
    m["_to"] = BRIDGE;
    m["id"] = next_id();
    m["method"] = "gateway.try_unbind";
    send(m);
}

void hovo_msg::send_join()
{
    Json::Value m;
    m["_to"] = GATEWAY;
    m["id"] = next_id();
    m["method"] = "local.status";
    m["params"] = "start_dev_join";
    send(m);
}

void hovo_msg::send_clean()
{
    Json::Value m;
    m["_to"] = GATEWAY;
    m["id"] = next_id();
    m["method"] = "local.status";
    m["params"] = "clean_dev";
    send(m);
}

void hovo_msg::on_link_up()
{
    send_register();
    send_bind();
    query_status();
}

// ---- receiving ----

void hovo_msg::handle(const char *text, size_t length)
{
    std::string body(text, length);
    log(LOG_DEBUG, "%s: %s", "handle", body.c_str());
    Json::CharReaderBuilder rb;
    rb["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(rb.newCharReader());
    Json::Value root;
    std::string errors;
    bool parsed = reader->parse(text, text + length, &root, &errors);
    if (!parsed) log(LOG_WARNING, "bad JSON from the hub: %s", errors.c_str());
    // Bad JSON, or a value that is no object, gets no reply at all, not even the error.
    if (!parsed || !root.isObject()) return;

    int outcome = 0;
    const Json::Value &method = root["method"];
    const Json::Value &params = root["params"];
    // An unknown method, missing params or params that are no string leave outcome at 0, so a
    // message with an id is answered with the error.
    if (!method.isNull() && !params.isNull() && method.isString()) {
        for (const method_row &row : method_table) {
            if (method.asString() != row.method) continue;
            if (params.isString())
                outcome = (this->*row.handler)(params.asString());
            else
                log(LOG_WARNING, "%s: params is not a string", row.method);
            break;
        }
    }
    const Json::Value &id = root["id"];
    if (id.isNull()) return;
    Json::Value reply;
    reply["id"] = id;
    if (outcome) {
        reply["result"].append("ok");
    } else {
        reply["error"]["code"] = -4004;
        reply["error"]["message"] = "Unknown error";
    }
    if (root.isMember("_from")) reply["_to"] = root["_from"];
    send(reply);
}

int hovo_msg::on_local_status(const std::string &params)
{
    status_received_ = true;
    // After hold_600 a late "wifi_ap_mode" is acknowledged but changes neither cloud_ nor the
    // scene.
    if (!monitor_enabled_ && params == "wifi_ap_mode") return 1;
    status_params p = parse_status_params(params.data(), params.size());
    if (p.word == "cloud_connected") {
        // One light query, 3 seconds from now, sent by query_led_clock.
        query_led_.interval = 3000;
        query_led_.limit = 1;
        timers_.start_ticker(query_led_);
        cloud_ = true;
    } else if (p.word == "cloud_retry" || p.word == "cloud_trying" || p.word == "wifi_ap_mode" ||
               p.word == "sta_mode") {
        // Words in neither list leave cloud_ as it was; on_hold reads it to choose between
        // unbinding and a reset.
        cloud_ = false;
    }
    return apply_status_word(*sm_, p);
}

int hovo_msg::on_restore(const std::string &)
{
    start_script(SCRIPT_RESTORE);
    return 1;
}

int hovo_msg::on_try_unbind(const std::string &params)
{
    log(LOG_DEBUG, "gateway mistaken delete function state : %s", params.c_str());
    if (params == "disable") {
        network_reset();
    } else if (params == "enable") {
        sm_->switch_scene(STATE_DEVICE, 3);
    }
    // Any other word changes nothing and is still answered "ok".
    return 1;
}

// ---- timers and scripts ----

void hovo_msg::start_script(int id)
{
    for (const script_row &row : script_table) {
        if (row.id != id) continue;
        log(LOG_DEBUG, "run script %s", row.path);
        runner_.run({row.path}, false);
    }
    // The known status counts as stale once a script was asked for: on_tick queries again after 5
    // seconds.
    status_received_ = false;
    restart_status_timer(5000);
}

void hovo_msg::restart_status_timer(int32_t ms)
{
    timers_.stop_ticker(status_timer_);
    status_timer_.interval = ms;
    status_timer_.limit = 1;
    timers_.start_ticker(status_timer_);
}

void hovo_msg::query_led_clock()
{
    char text[128];
    // At most 88 characters even with the longest id, so text holds the message whole.
    snprintf(text, sizeof text, "{\"_to\":32,\"id\":%d,\"method\":\"local.request\",\"params\":{\"request\":\"light_enable\"}}",
             led_id_);
    led_id_++;
    send_text(text);
    log(LOG_DEBUG, "%s:%s\n", "on_clock", text);
}

void hovo_msg::monitor_clock()
{
    if (monitor_enabled_ && !exists(settings_.wpa_conf) && !exists(settings_.wifi_conf)) {
        // Counts seconds while neither file exists: the 30th run in a row reaches 600 and calls
        // hold_600. A file that appears puts the count back to 0.
        monitor_elapsed_ += 20;
        if (monitor_elapsed_ < 600) return;
        log(LOG_DEBUG, "%s this->time_ = %d s, network listen timeout, shutdown ap now!!!\n", "on_clock",
            static_cast<int>(monitor_elapsed_));
        monitor_elapsed_ = 0;
        hold_600();
        return;
    }
    monitor_elapsed_ = 0;
}

// Order matters here: open windows are closed before a settled series opens a new one, otherwise
// the step just set to 1 would be cleared again. Opening a window also comes after query_status,
// so its 10 seconds replace the 2 seconds of the retry.
void hovo_msg::on_tick()
{
    if (!status_received_) query_status();
    if (factory_step_ != 0) {
        factory_step_ = 0;
        log(LOG_DEBUG, "reset invalid factory test action.");
    }
    if (debug_step_ != 0) {
        debug_step_ = 0;
        log(LOG_DEBUG, "reset invalid debug action.");
    }
    // last_series_ holds the latest gesture: when a 4 follows a 3 within the 400 ms pause, nothing
    // matches here and no join is sent.
    if (last_series_ == 3) {
        last_series_ = 0;
        factory_step_ = 1;
        log(LOG_DEBUG, "factory_step:1");
        restart_status_timer(GESTURE_WINDOW_MS);
        send_join();
        report_event(2);
    }
    if (last_series_ == DEBUG_OPEN_COUNT) {
        last_series_ = 0;
        debug_step_ = 1;
        log(LOG_DEBUG, "debug_step: 1");
        restart_status_timer(GESTURE_WINDOW_MS);
    }
}

// ---- gestures ----

void hovo_msg::network_reset()
{
    // Undoes hold_600: "wifi_ap_mode" reaches the scene again and the monitor counts.
    monitor_enabled_ = true;
    sm_->switch_scene(STATE_NETWORK, 0);
    start_script(SCRIPT_NETWORK_RESET);
}

void hovo_msg::hold_600()
{
    // While this is off, monitor_clock keeps its count at 0 and cannot expire; network_reset or a
    // series of 8 to 10 clicks turns it back on.
    monitor_enabled_ = false;
    start_script(SCRIPT_AP_STOP);
    sm_->switch_scene(STATE_SYSTEM, 2);
}

void hovo_msg::factory_gesture(int kind)
{
    if (factory_step_ == 0) return;
    // From step 1 a click gives 2 and another gives 3. A double click on the way, or either
    // gesture at step 3, where only the hold is left, drops to 0.
    if ((factory_step_ == 1 || factory_step_ == 2) && kind == FACTORY_STEPS[factory_step_ - 1]) {
        factory_step_++;
        log(LOG_DEBUG, "factory_step:%d", factory_step_);
        return;
    }
    factory_step_ = 0;
}

void hovo_msg::on_click(int32_t)
{
    last_series_ = 1;
    log(LOG_DEBUG, "%s", "on_click");
    sm_->reset();
    report_click();
    factory_gesture(GESTURE_CLICK);
}

void hovo_msg::on_double_click(int32_t)
{
    last_series_ = 2;
    log(LOG_DEBUG, "%s", "on_double_click");
    sm_->reset();
    report_double_click();
    factory_gesture(GESTURE_DOUBLE_CLICK);
    if (debug_step_ == 0) return;
    if (DEBUG_GESTURE != GESTURE_DOUBLE_CLICK) {
        debug_step_ = 0;
        return;
    }
    // The window opens at 1, so four double clicks raise the step to 5, and the fifth fails this
    // test and runs the script.
    if (debug_step_ < DEBUG_GESTURES) {
        debug_step_++;
        log(LOG_DEBUG, "debug_step: %d", debug_step_);
        return;
    }
    debug_step_ = 0;
    log(LOG_WARNING, "trigger debug access!!!!!!!!");
    sm_->switch_scene(STATE_DEVICE, 5);
    start_script(SCRIPT_DEBUG);
}

void hovo_msg::on_persist_click(int32_t n)
{
    log(LOG_DEBUG, "%s: %d times", "on_persist_click", n);
    last_series_ = n;
    if (n == 3 || n == DEBUG_OPEN_COUNT) {
        restart_status_timer(SERIES_SETTLE_MS);
    } else if (n == 6) {
        runner_.run({"killall", "-SIGINT", "kesterd"}, true);
    } else if (n >= 8 && n <= 10) {
        monitor_enabled_ = true;
        send_clean();
        start_script(SCRIPT_FACTORY_RESET);
    }
}

void hovo_msg::on_hold(int32_t seconds)
{
    log(LOG_DEBUG, "%s: %d(secs)", "on_hold", seconds);
    // With cloud_ set nothing is reset here: the bridge is asked, and on_try_unbind does the reset
    // when it is called with "disable".
    if (seconds == 10) {
        if (cloud_)
            send_unbind();
        else
            network_reset();
    } else if (seconds == 600) {
        hold_600();
    }
    if (factory_step_ == 3 && seconds == FACTORY_HOLD_SECONDS) {
        log(LOG_WARNING, "trigger factory_test!!!!!!!!");
        factory_step_ = 0;
        // O_NOFOLLOW refuses a marker path that is a symbolic link. If the marker cannot be
        // created there is no reboot, and the sequence has to start over.
        int fd = open(settings_.factory_marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            log(LOG_ERROR, "can't create %s", settings_.factory_marker.c_str());
            return;
        }
        close(fd);
        runner_.run({"reboot"}, true);
    }
}
