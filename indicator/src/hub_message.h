// The controller's side of the hub conversation (bind address 1): requests it serves
// ("local.status", "hoVO.restore", "gateway.try_unbind"), the status words that drive the scene
// machine, the messages it sends, status polling, the indicator-light query, the network-listen
// monitor, the scripts it starts and the key gestures.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "keyer.h"
#include "ticker.h"

namespace Json {
class Value;
}
class sm;
class command_runner;

// Where the messages go: one packet each (the hub task; a recorder in unit tests).
class message_sink {
public:
    virtual ~message_sink() = default;
    virtual void send(const std::string &text) = 0;
};

struct msg_settings {
    std::string bind_dir = "/data/plovix";
    std::string wifi_conf = "/data/hovo/wifi.conf";
    std::string wpa_conf = "/data/conf/wpa_client.conf";
    std::string factory_marker = "/data/start_fac";
    std::string gpio_root = "/sys/class/gpio";
};

class hovo_msg : public keyer_event {
public:
    hovo_msg(ticker_service &timers, message_sink &sink, command_runner &runner, msg_settings settings = {});
    ~hovo_msg() override;

    // The key, owned from here on (destroyed first, so its reader ends before the machine).
    void attach_button(std::unique_ptr<keyer> key);

    // One complete object from the framing.
    void handle(const char *text, size_t length);
    // The link came up: register the three methods, bind address 1, ask for the status.
    void on_link_up();

    int on_local_status(const std::string &params);
    int on_restore(const std::string &params);
    int on_try_unbind(const std::string &params);

    void send_register();
    void send_bind();
    void query_status();
    void report_click();
    void report_double_click();
    void report_event(int value);
    void send_unbind();
    void send_join();
    void send_clean();
    void start_script(int id);

    // Status timer expiry: status retry, window closing, the settled series actions.
    void on_tick();

    void on_hold(int32_t seconds) override;
    void on_click(int32_t count) override;
    void on_double_click(int32_t count) override;
    void on_persist_click(int32_t count) override;

    sm &machine() { return *sm_; }
    bool cloud() const { return cloud_; }
    bool status_received() const { return status_received_; }
    bool monitor_enabled() const { return monitor_enabled_; }
    uint64_t monitor_elapsed() const { return monitor_elapsed_; }
    int factory_step() const { return factory_step_; }
    int debug_step() const { return debug_step_; }
    int32_t last_id() const { return id_; }

private:
    int32_t next_id() { return ++id_; }
    void send(const Json::Value &message);
    void send_text(const std::string &text);
    void restart_status_timer(int32_t ms);
    void monitor_clock();
    void query_led_clock();
    void hold_600();
    void network_reset();
    void factory_gesture(int kind);

    ticker_service &timers_;
    message_sink &sink_;
    command_runner &runner_;
    msg_settings settings_;
    std::unique_ptr<sm> sm_;
    function_ticker status_timer_;
    function_ticker query_led_;
    function_ticker monitor_;
    std::unique_ptr<keyer> button_;
    int32_t id_ = 0;
    int32_t led_id_ = 0;
    bool monitor_enabled_ = true;
    uint64_t monitor_elapsed_ = 0;
    int factory_step_ = 0;
    int debug_step_ = 0;
    int32_t last_series_ = 0;
    bool cloud_ = false;
    bool status_received_ = false;
};
