/*
 * Takes a status text apart and plays its word on the scene machine. parse_status_params() yields
 * the word with its alarm time and volume; apply_status_word() hands over the numbers, performs
 * the side effects tied to certain words and then looks the word up in the table for a scene to
 * enter. The silent flag and the alarm flag are changed before the scene switch, so the new scene
 * starts under the new settings.
 */
#include "status.h"

#include <climits>
#include <cstdlib>
#include <errno.h>

#include "logger.h"
#include "scene.h"
#include "silent_mode.h"

// Two words may share a scene, as cloud_retry and internet_failed do; a word listed twice would
// take its first row.
const status_row status_table[] = {
    {"wifi_ready", 0, 0},        {"wifi_ap_mode", 0, 1},      {"wifi_connecting", 0, 2},
    {"wifi_connected", 0, 3},    {"wifi_failed", 0, 4},       {"cloud_connected", 0, 5},
    {"cloud_retry", 0, 6},       {"internet_failed", 0, 6},   {"scan_dev_remove", 2, 4},
    {"dev_join_success", 2, 1},  {"dev_join_fail", 2, 2},     {"dev_query_connect", 2, 3},
    {"homekit_identity", 2, 5},  {"alarm_short_one", 1, 2},   {"alarm_short_two", 1, 3},
    {"alarm_long_one", 1, 4},    {"state_ota", 3, 0},         {"ota_failed", 3, 1},
    {"state_shutdown_ap", 3, 2}, {"shutdown_led", 3, 3},      {"reopen_led", 3, 4},
};
const size_t status_table_size = sizeof status_table / sizeof status_table[0];

const status_row *find_status(const std::string &word)
{
    for (const status_row &row : status_table)
        if (word == row.word) return &row;
    return nullptr;
}

namespace {
// The decimal number at the start of text (leading blanks and a sign allowed), saturated.
long long leading_number(const std::string &text)
{
    errno = 0;
    long long v = strtoll(text.c_str(), nullptr, 10);
    return v;
}
}  // namespace

status_params parse_status_params(const char *text, size_t length)
{
    status_params p;
    std::string all(text, length);
    size_t first = all.find(',');
    size_t last = all.rfind(',');
    // With a single comma the whole text stays the word: "start_alarm,10" matches nothing, while
    // "start_alarm,10,2" gives time 10 and volume 2.
    if (first == std::string::npos || first == last) {
        p.word = all;
        return p;
    }
    p.word = all.substr(0, first);
    p.alarm_time = leading_number(all.substr(first + 1, last - first - 1));
    long long volume = leading_number(all.substr(last + 1));
    // Clamped before the cast, since the parsed number is 64 bits wide and a plain narrowing could
    // turn a huge volume into an arbitrary one.
    p.volume = volume > INT32_MAX ? INT32_MAX : volume < INT32_MIN ? INT32_MIN : static_cast<int32_t>(volume);
    return p;
}

int apply_status_word(sm &machine, const status_params &params)
{
    const std::string &word = params.word;
    // Set for every word, so one without parameters puts the defaults (time 0, volume 3) back.
    machine.set_status_params(params.alarm_time, params.volume);
    if (word == "cloud_connected" || word == "cloud_retry" || word == "wifi_failed") set_silent_mode(false);
    if (word == "scan_dev_join") {
        log(LOG_DEBUG, "%s", "device_join");
        machine.device_join();
    } else if (word == "start_alarm") {
        log(LOG_DEBUG, "%s", "start_alarm");
        machine.timers().is_alarm = true;
        machine.start_alarm();
    } else if (word == "stop_alarm") {
        log(LOG_DEBUG, "%s", "stop_alarm");
        machine.reset();
    }
    const status_row *row = find_status(word);
    // The three words handled above have no row, so they return 0 even though they acted.
    return row ? machine.switch_scene(row->state, row->scene) : 0;
}
