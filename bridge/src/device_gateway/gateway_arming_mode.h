// An arming mode applies a new value to one of the gateway's arming properties, at once or after
// the configured delay, with beep words for the indicator controller. The main mode (3.1) also
// keeps the requested state 3.21, the last armed state 3.2 and the alarm state 3.22 in step.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "device/device.h"

namespace velk {

// What a mode sends through its gateway besides property changes: a status word to the indicator
// controller, and the stop of a running alarm.
struct ArmingOutputs {
    std::function<void(const std::string& word)> status;
    std::function<void()> stop_alarm;
};

// The pair of property ids an alarm takes its time and volume from.
struct Alarm_Params_Config {
    std::string time_id;
    std::string volume_id;
};

enum BeepKind : int {
    BEEP_SHORT_ONE = 0,
    BEEP_LONG_ONE = 1,
    BEEP_SHORT_TWO = 2,
    BEEP_TEMP_STATE = 3,
};

class Gateway_Arming_Mode {
public:
    Gateway_Arming_Mode(Device& gateway, ArmingOutputs outputs, bool main, std::string property_id,
                        std::vector<std::string> delay_ids);

    int get_arming_state();
    void set_arming_state(int target);
    void exit_arming_state(int state);
    void play_beep(int kind);

    bool is_main() const { return main_; }
    const std::string& property_id() const { return property_id_; }
    uint32_t pending_timer() const { return pending_timer_; }

private:
    void apply(int target);                     // the change itself, at once or delayed
    void delayed_change(uint32_t timer, int target, uint32_t delay);

    Device& gateway_;
    const ArmingOutputs outputs_;
    const bool main_;
    uint32_t pending_timer_ = 0;  // guarded by the gateway's lock
    const std::vector<std::string> delay_ids_;
    const std::string property_id_;
};

}  // namespace velk
