/*
 * Carries out a requested arming change, either at once or through a one-shot timer whose callback
 * ends in the same apply step. The mode holds no state value of its own: it reads and writes the
 * gateway's properties and keeps only the id of the change that is waiting. Requests and the timer
 * callback run on different threads, so both take the gateway's lock, and the latest accepted
 * request replaces a waiting one.
 */
#include "device_gateway/gateway_arming_mode.h"

#include <exception>

#include "utility/log.h"
#include "utility/timer.h"

// The source name this file's log lines carry; undefined again at the end of the file.
#define PEMMIS_LOG_FILE "device_gateway"

namespace velk {
namespace {
// Main mode states index the list of delay ids, so a higher limit also needs another id there;
// without one the change would have no delay.
const int kArmingStateMax = 3;
}  // namespace

Gateway_Arming_Mode::Gateway_Arming_Mode(Device& gateway, ArmingOutputs outputs, bool main, std::string property_id,
                                         std::vector<std::string> delay_ids)
    : gateway_(gateway), outputs_(std::move(outputs)), main_(main), delay_ids_(std::move(delay_ids)), property_id_(std::move(property_id))
{
}

int Gateway_Arming_Mode::get_arming_state()
{
    VLOG(VLOG_INFO, "get_arming_state !  ");
    return gateway_.readInt(property_id_, 0);
}

void Gateway_Arming_Mode::play_beep(int kind)
{
    switch (kind) {
    case BEEP_LONG_ONE:
        outputs_.status("alarm_long_one");
        break;
    case BEEP_SHORT_TWO:
        outputs_.status("alarm_short_two");
        break;
    case BEEP_TEMP_STATE:
        outputs_.status("temp_state");
        break;
    default:
        outputs_.status("alarm_short_one");
        break;
    }
}

void Gateway_Arming_Mode::set_arming_state(int target)
{
    std::lock_guard<std::recursive_mutex> lock(gateway_.mutex());
    VLOG(VLOG_INFO, "set_arming_state =  %d", target);
    // The main mode has delays for the states 0 to 3 only; another state is no arming state.
    if (main_ && (target < 0 || target > kArmingStateMax)) {
        VLOG(VLOG_WARN, "arming state %d refused: not between 0 and %d", target, kArmingStateMax);
        return;
    }
    // This comes after the range check, so a refused value leaves a waiting change alone.
    if (pending_timer_ != 0) {
        gateway_.timers().remove(pending_timer_);
        pending_timer_ = 0;
    }
    size_t delay_index = 0;
    if (main_) {
        gateway_.updateProperty("3.21", Value(target));
        delay_index = static_cast<size_t>(target);
    }
    // Asking for the current state therefore just cancels: at 1 with a change to 2 waiting, a
    // request for 1 drops the timer, sets 3.21 back to 1 and sends no beep.
    if (target == get_arming_state()) return;
    const int delay = delay_index < delay_ids_.size() ? gateway_.readInt(delay_ids_[delay_index], 0) : 0;
    if (delay <= 0) {
        VLOG(VLOG_INFO, "now updateProperty prop is  %s,value =%d", property_id_.c_str(), target);
        if (main_ && target == 0 && gateway_.readInt("3.22", 0) == 1) {
            if (gateway_.updateProperty("3.22", Value(0))) outputs_.stop_alarm();
        }
        apply(target);
        return;
    }
    play_beep(BEEP_TEMP_STATE);
    play_beep(BEEP_SHORT_ONE);
    const uint32_t seconds = static_cast<uint32_t>(delay);
    // The lock is held until the id is stored, so a callback that fires early waits and then finds
    // its own id. The callback keeps a pointer to this mode, which must outlive the timer.
    pending_timer_ = gateway_.timers().delay_shot(
        seconds, [this, target, seconds](uint32_t timer) { delayed_change(timer, target, seconds); });
}

void Gateway_Arming_Mode::apply(int target)
{
    if (main_ && target == 0) {
        // The state being left has to be saved before 3.1 is overwritten: disarming from 2 stores
        // 3.2 = 2 and then 3.1 = 0.
        gateway_.updateProperty("3.2", Value(get_arming_state()));
        play_beep(BEEP_TEMP_STATE);
        play_beep(BEEP_LONG_ONE);
    }
    gateway_.updateProperty(property_id_, Value(target));
    play_beep(BEEP_TEMP_STATE);
    play_beep(BEEP_LONG_ONE);
}

void Gateway_Arming_Mode::delayed_change(uint32_t timer, int target, uint32_t delay)
{
    try {
        std::lock_guard<std::recursive_mutex> lock(gateway_.mutex());
        // A newer request removed or replaced this change after its timer had already fired.
        if (timer != pending_timer_) return;
        // Cleared first, so that the next request does not try to remove a timer that has already
        // fired.
        pending_timer_ = 0;
        VLOG(VLOG_INFO, "delay updateProperty prop is  %s,value =%d,time=%u", property_id_.c_str(), target, delay);
        apply(target);
    } catch (const std::exception& e) {
        VLOG_FN("operator()", VLOG_ERROR, "Exception: %s", e.what());
    }
}

// The main mode disarms only when the named state is the current one: at 2, a request to leave 2
// is followed and one to leave 3 is ignored. Leaving goes through set_arming_state, so the delay
// for state 0 applies.
void Gateway_Arming_Mode::exit_arming_state(int state)
{
    std::lock_guard<std::recursive_mutex> lock(gateway_.mutex());
    if (!main_) {
        set_arming_state(0);
        return;
    }
    const int current = get_arming_state();
    if (current >= 1 && current <= kArmingStateMax && current == state) set_arming_state(0);
}

}  // namespace velk

#undef PEMMIS_LOG_FILE
