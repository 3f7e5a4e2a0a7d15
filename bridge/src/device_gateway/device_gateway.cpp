/*
 * Turns property writes, button gestures and requests to disarm into stored property changes and
 * status words for the indicator controller. A write arrives in setProperties, which hands arming
 * states to their Gateway_Arming_Mode, answers some ids with status words and stores the rest
 * through the base class. The modes call back into the same device for properties, timers and
 * words, so the entry points that touch properties hold its recursive lock and may be re-entered.
 * The constructor has to fill the modes and the alarm table first, because later calls look ids up
 * in them.
 */
#include "device_gateway/device_gateway.h"

#include "utility/log.h"

// The source name this file's log lines carry; undefined again at the end of the file.
#define PEMMIS_LOG_FILE "device_gateway"

namespace velk {
namespace {

const int kAlarmTimeDefault = 2147483647;
const int kAlarmVolumeDefault = 3;

enum IndicatorCode : int {
    INDICATOR_HOMEKIT_IDENTITY = 16,
    INDICATOR_LED_ON = 200,
    INDICATOR_LED_OFF = 201,
    INDICATOR_TEMP_STATE = 255,
};

enum Gesture : int {
    GESTURE_CLICK = 1,
    GESTURE_DOUBLE_CLICK = 2,
};

}  // namespace

std::string property_id(int siid, int piid) { return std::to_string(siid) + "." + std::to_string(piid); }

Device_Gateway::Device_Gateway(DeviceEnv env) : Device(std::move(env))
{
    // The delay ids of the secondary modes (3.23, 3.26 and so on) have no default here, so while
    // none is stored readInt falls back to 0 and those modes change at once.
    defaults_ = {
        {"3.1", 0},  {"3.2", 0},  {"3.3", 0},  {"3.4", 0},  {"3.5", 0},  {"3.6", 0},
        {"3.7", 0},  {"3.8", 0},  {"3.9", 0},  {"3.12", 0}, {"3.15", 0}, {"3.18", 0},
        {"3.10", kAlarmTimeDefault}, {"3.13", kAlarmTimeDefault}, {"3.16", kAlarmTimeDefault},
        {"3.19", kAlarmTimeDefault}, {"3.11", kAlarmVolumeDefault}, {"3.14", kAlarmVolumeDefault},
        {"3.17", kAlarmVolumeDefault}, {"3.20", kAlarmVolumeDefault}, {"3.21", 0}, {"3.22", 0},
        {"6.6", 1},  {"7.1", 0},
    };
    for (const auto& d : defaults_) initProperty(d.first, Value(d.second));
    VLOG(VLOG_INFO, "device gateway load conf ");
    // The modes keep these callbacks and a reference to this object; both stay valid because the
    // modes are members and a Device cannot be copied.
    const ArmingOutputs outputs{[this](const std::string& word) { sendStatus(word); }, [this] { alarm(0); }};
    // The position in the list is the target state: a change to 2 reads its delay from 3.15, a
    // change back to 0 reads it from 3.9.
    arming_modes_["3.1"] =
        std::make_unique<Gateway_Arming_Mode>(*this, outputs, true, "3.1", std::vector<std::string>{"3.9", "3.12", "3.15", "3.18"});
    const std::pair<const char*, const char*> secondary[] = {{"3.3", "3.23"}, {"3.4", "3.26"}, {"3.5", "3.29"},
                                                             {"3.6", "3.32"}, {"3.7", "3.35"}, {"3.8", "3.38"}};
    for (const auto& s : secondary)
        arming_modes_[s.first] = std::make_unique<Gateway_Arming_Mode>(*this, outputs, false, s.first, std::vector<std::string>{s.second});
    // Keyed by arming state; the entry for 0 also serves alarm type 2.
    alarm_params_ = {{0, {"3.10", "3.11"}}, {1, {"3.13", "3.14"}}, {2, {"3.16", "3.17"}}, {3, {"3.19", "3.20"}}};
}

// Null means that the id is no arming state, which is how getProperties and setProperties tell the
// two kinds of property apart.
Gateway_Arming_Mode* Device_Gateway::arming_mode(const std::string& id)
{
    auto it = arming_modes_.find(id);
    return it == arming_modes_.end() ? nullptr : it->second.get();
}

int Device_Gateway::getProperties(int siid, int piid, Value& out)
{
    std::lock_guard<std::recursive_mutex> lock(mutex());
    const std::string id = property_id(siid, piid);
    if (Gateway_Arming_Mode* mode = arming_mode(id)) {
        out = Value(mode->get_arming_state());
        VLOG(VLOG_INFO, "getProperties  111  ");
        return 0;
    }
    VLOG(VLOG_INFO, "getProperties  222  %s", id.c_str());
    readProperty(id, out);
    return 0;
}

int Device_Gateway::setProperties(int siid, int piid, const Value& value)
{
    std::lock_guard<std::recursive_mutex> lock(mutex());
    const std::string id = property_id(siid, piid);
    const int v = value.asInt();
    if (Gateway_Arming_Mode* mode = arming_mode(id)) {
        mode->set_arming_state(v);
        return 0;
    }
    // A write to 3.2 asks to leave the named state and is not stored as given; the main mode
    // writes 3.2 itself when it disarms.
    if (id == "3.2") {
        arming_mode("3.1")->exit_arming_state(v);
        return 0;
    }
    // A display code is sent but not stored: 16 gives temp_state and then homekit_identity, an
    // unlisted code gives temp_state twice.
    if (id == "6.5") {
        showIndicatorLight(INDICATOR_TEMP_STATE);
        showIndicatorLight(v);
        return 0;
    }
    if (id == "6.6") showIndicatorLight(v != 0 ? INDICATOR_LED_ON : INDICATOR_LED_OFF);
    if (id == "3.22") alarm(v);
    updateProperty(id, value);
    return 0;
}

void Device_Gateway::sendStatus(const std::string& word, uint32_t id)
{
    nlohmann::json message = {{"_to", 1},
                              {"id", id != 0 ? id : static_cast<uint32_t>(get_session_id())},
                              {"method", "local.status"},
                              {"params", word}};
    if (env_.send) env_.send(message.dump());
}

// Type 0 stops, type 1 takes time and volume from the current arming state's entry, type 2 from
// the entry for state 0. With 3.1 at 2, 3.16 at 30 and 3.17 at 2, type 1 sends stop_alarm and then
// "start_alarm,30,2".
int Device_Gateway::alarm(int type)
{
    std::lock_guard<std::recursive_mutex> lock(mutex());
    if (type < 0 || type > 2) return -1;
    const uint32_t id = static_cast<uint32_t>(get_session_id());
    if (type == 0) {
        sendStatus("stop_alarm", id);
        return 0;
    }
    int state = type == 1 ? readInt("3.1", 0) : 0;
    int time = kAlarmTimeDefault;
    int volume = kAlarmVolumeDefault;
    auto it = alarm_params_.find(state);
    if (it != alarm_params_.end()) {
        time = readInt(it->second.time_id, time);
        volume = readInt(it->second.volume_id, volume);
    }
    const std::string word = "start_alarm," + std::to_string(time) + "," + std::to_string(volume);
    sendStatus("stop_alarm", id);
    VLOG(VLOG_INFO, "play alarm cmd:  %s", word.c_str());
    sendStatus(word, id);
    return 0;
}

int Device_Gateway::showIndicatorLight(int code)
{
    switch (code) {
    case INDICATOR_LED_ON:
        sendStatus("reopen_led");
        break;
    case INDICATOR_LED_OFF:
        sendStatus("shutdown_led");
        break;
    case INDICATOR_HOMEKIT_IDENTITY:
        sendStatus("homekit_identity");
        break;
    default:
        sendStatus("temp_state");
        break;
    }
    return 0;
}

int Device_Gateway::processButton(int gesture)
{
    std::lock_guard<std::recursive_mutex> lock(mutex());
    if (gesture != GESTURE_CLICK && gesture != GESTURE_DOUBLE_CLICK) return 0;
    // The update is false when 3.22 is already 0, so a click without a stored alarm sends no stop
    // word.
    if (updateProperty("3.22", Value(0))) alarm(0);
    if (gesture == GESTURE_DOUBLE_CLICK) changeTobasicMode();
    return 0;
}

int Device_Gateway::changeTobasicMode()
{
    std::lock_guard<std::recursive_mutex> lock(mutex());
    // Going through setProperties keeps the delay in 3.9, the beeps and the record in 3.2, which
    // the direct writes in handleHomekitSetAlarm do without.
    if (readInt("3.1", 0) != 0) setProperties(3, 1, Value(0));
    return 0;
}

void Device_Gateway::handleHomekitSetAlarm()
{
    std::lock_guard<std::recursive_mutex> lock(mutex());
    if (readInt("3.1", 0) != 0) {
        updateProperty("3.21", Value(0));
        updateProperty("3.1", Value(0));
        return;
    }
    // updateProperty would not report an unchanged 3.1, so the disarmed state is reported by hand,
    // to every receiver.
    onReport(3, 21, Value(0), REPORT_ALL);
    onReport(3, 1, Value(0), REPORT_ALL);
}

}  // namespace velk

#undef PEMMIS_LOG_FILE
