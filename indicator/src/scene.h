// The scene machine: four state groups (network, arming, device, system), each a list of scenes.
// Entering a scene runs its LED step on the indicator, its prompt step on the prompt player and
// its after-entry step on the buzzer. The machine also returns the device group to idle after
// short-lived scenes, runs the alarm and marks the gateway as bound the first time it reaches
// the cloud. The last selection wins; at most one group is current.
#pragma once

#include <cstdint>
#include <string>

#include "beeper.h"
#include "containers.h"
#include "indicator.h"
#include "ticker.h"

class sm;
class music;

enum state_id { STATE_NETWORK = 0, STATE_ARMING = 1, STATE_DEVICE = 2, STATE_SYSTEM = 3 };

class scene : public node {
public:
    scene(int32_t id, const char *name) : node(id), name_(name) {}
    virtual void set_led(sm &machine) {}
    virtual void play_prompt(sm &machine) {}
    virtual void after_enter(sm &machine) {}
    const char *name() const { return name_; }

private:
    const char *name_;
};

class state : public list, public node {
public:
    state(int32_t id, const char *name, sm &machine) : list(true), node(id), name_(name), machine_(machine) {}

    // Enters a scene of this group: 1 when entered, 0 when the group has no such scene.
    virtual int trigger(int32_t scene_id);
    virtual void clear() { current_ = nullptr; }

    scene *current() const { return current_; }
    const char *name() const { return name_; }

private:
    const char *name_;
    sm &machine_;
    scene *current_ = nullptr;
};

class states : public list {
public:
    states() : list(true) {}
    state *current_state = nullptr;
};

class sm : public states, public ev_ticker, public led_event {
public:
    // bind_dir: where the bind flag lives ("/data/plovix" on the device).
    // gpio_root: the sysfs GPIO directory of the prompt player's line.
    explicit sm(ticker_service &timers, std::string bind_dir = "/data/plovix",
                const std::string &gpio_root = "/sys/class/gpio");
    ~sm() override;

    // 1 when the scene was entered, 0 when the state or the scene does not exist.
    virtual int switch_scene(int32_t state_id, int32_t scene_id);
    // Stops the buzzer, ends the alarm and forgets the current state.
    virtual void reset();
    virtual bool can_switch(scene *from, scene *to) { return true; }
    virtual void forget_state();
    virtual void after_switch();

    // Return timer: back to device idle.
    void on_clock() override;
    // The indicator finished a counted blink.
    void on_blink_over() override;

    // Starts the alarm with the status parameters (the caller has set the alarm flag).
    void start_alarm();
    // The joining flash: (1,0,1) without end, not remembered.
    void device_join();
    // The values of the last status parse, read by the alarm.
    void set_status_params(int64_t alarm_time, int32_t volume)
    {
        alarm_time_ = alarm_time;
        volume_ = volume;
    }

    ticker_service &timers() { return timers_; }
    rgb &indicator() { return *rgb_; }
    beeper &buzzer() { return *beeper_; }
    music &player() { return *player_; }

    // The bind flag file.
    std::string read_bind_flag() const;
    bool not_yet_bound() const { return read_bind_flag() != "bind_succeed"; }
    void write_bind_flag() const;
    std::string bind_flag_path() const { return bind_dir_ + "/bind_succeed.flag"; }

    // Scene and group lookup (for the status handling and checks).
    state *find_state(int32_t id) const { return static_cast<state *>(find(id)); }

private:
    void start_return_timer(int32_t ms);

    ticker_service &timers_;
    std::string bind_dir_;
    rgb *rgb_;
    beeper *beeper_;
    music *player_;
    int64_t alarm_time_ = 0;
    int32_t volume_ = 3;
};

// Adds the four groups with their scenes, in the table's order.
void build_scenes(sm &machine);
