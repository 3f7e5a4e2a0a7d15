// The scenes of the four groups, one row each, in the order they are created. A row names the
// scene's LED step, its prompt file and its after-entry step; a missing step does nothing.
#include "music.h"
#include "scene.h"

namespace {

using step = void (*)(sm &);

struct scene_row {
    int32_t state;
    int32_t scene;
    const char *name;
    // A plain function pointer, so the lambdas in the table cannot capture; what they act on is
    // reached through the machine passed in.
    step led;
    const char *prompt;
    step after;
};

const colour YELLOW = {1, 1, 0};
const colour BLUE = {0, 0, 1};
const colour WHITE = {1, 1, 1};

void first_bind(sm &m)
{
    // Entering the cloud scene again once the flag is written stops here, so a reconnect does not
    // whistle again.
    if (!m.not_yet_bound()) return;
    m.write_bind_flag();
    m.buzzer().whistle(2);
}

#define MUSIC "/usr/app/music/"

// The scene numbers are also tested in sm::after_switch and sm::on_blink_over: device scenes 1 and
// 5 return to idle by timer, scene 2 after its blink. That blink needs a count of at least 1, here
// 3, since an endless one never reports an end. The arming rows have no LED step, so they leave
// the indicator as it is.
const scene_row scenes[] = {
    {0, 0, "scene_network_ready", [](sm &m) { m.indicator().set_solid(YELLOW); }, nullptr, nullptr},
    {0, 1, "scene_network_waiting", [](sm &m) { m.indicator().blink_fast(YELLOW); }, MUSIC "waiting.wav",
     [](sm &m) { m.buzzer().beep(1); }},
    {0, 2, "scene_network_connecting", [](sm &m) { m.indicator().blink_fast(BLUE); }, MUSIC "connecting.wav",
     nullptr},
    {0, 3, "scene_network_connected", [](sm &m) { m.indicator().blink_slow(BLUE); }, nullptr, nullptr},
    {0, 4, "scene_network_failed", [](sm &m) { m.indicator().set_solid(WHITE); }, nullptr, nullptr},
    {0, 5, "scene_network_cloud", [](sm &m) { m.indicator().set_solid(BLUE); }, MUSIC "connected.wav",
     first_bind},
    {0, 6, "scene_network_cloud_retry", [](sm &m) { m.indicator().blink_slow_unless_off(BLUE); }, nullptr,
     nullptr},
    {1, 0, "scene_arming_guard", nullptr, MUSIC "arm_start.wav", [](sm &m) { m.buzzer().whistle(1); }},
    {1, 1, "scene_arming_unguard", nullptr, MUSIC "disarm.wav", [](sm &m) { m.buzzer().whistle(1); }},
    {1, 2, "scene_arming_shortOne", nullptr, nullptr, [](sm &m) { m.buzzer().beep(1); }},
    {1, 3, "scene_arming_shortTwo", nullptr, nullptr, [](sm &m) { m.buzzer().beep(2); }},
    {1, 4, "scene_arming_longOne", nullptr, nullptr, [](sm &m) { m.buzzer().whistle(1); }},
    {2, 0, "scene_device_idle", [](sm &m) { m.indicator().restore(); }, nullptr, nullptr},
    {2, 1, "scene_device_success", nullptr, MUSIC "join_success.wav", [](sm &m) { m.buzzer().whistle(2); }},
    {2, 2, "scene_device_failure", [](sm &m) { m.indicator().flash(YELLOW, 3); }, MUSIC "join_zigbee_fail.wav",
     [](sm &m) { m.buzzer().beep(1); }},
    {2, 3, "scene_device_ok", nullptr, MUSIC "con_ok.wav", [](sm &m) { m.buzzer().whistle(2); }},
    {2, 4, "scene_device_remove", nullptr, MUSIC "deleted.wav", [](sm &m) { m.buzzer().beep(3); }},
    {2, 5, "homekit_device_scan", [](sm &m) { m.indicator().flash_even({0, 1, 0}, 2); }, nullptr, nullptr},
    {3, 0, "scene_system_ota", [](sm &m) { m.indicator().blink_slow(YELLOW); }, nullptr, nullptr},
    {3, 1, "scene_system_ota_failed", [](sm &m) { m.indicator().set_solid(BLUE); }, nullptr, nullptr},
    {3, 2, "scene_shutdown_ap", [](sm &m) { m.indicator().set_solid(WHITE); }, nullptr,
     [](sm &m) { m.buzzer().silence(); }},
    {3, 3, "scene_shutdown_led", [](sm &m) { m.indicator().shut_down(); }, nullptr, nullptr},
    {3, 4, "scene_reopen_led", [](sm &m) { m.indicator().reopen(); }, nullptr, nullptr},
};

// Adapts a table row to the scene interface: state::trigger calls the three steps and each one
// looks in its own column, so a new scene needs a row and no class.
class table_scene : public scene {
public:
    explicit table_scene(const scene_row &row) : scene(row.scene, row.name), row_(row) {}
    void set_led(sm &m) override
    {
        if (row_.led) row_.led(m);
    }
    void play_prompt(sm &m) override
    {
        if (row_.prompt) m.player().play(row_.prompt, 0);
    }
    void after_enter(sm &m) override
    {
        if (row_.after) row_.after(m);
    }

private:
    // Only a reference, so the rows must outlive the scenes; the table is static and does.
    const scene_row &row_;
};

// Indexed by group number, so the order has to follow state_id: 0 network, 1 arming, 2 device, 3
// system.
const char *const group_names[] = {"state_network", "state_arming", "state_device", "state_system"};

}  // namespace

// Runs while the sm constructor is still at work; the groups only keep the reference to the
// machine, and no scene step is called.
void build_scenes(sm &machine)
{
    // The bound, group_names and the rows' state column go together: a row with state 4 would
    // match no group and its scene would not be created.
    for (int32_t g = 0; g < 4; g++) {
        auto *group = new state(g, group_names[g], machine);
        for (const scene_row &row : scenes)
            if (row.state == g) group->add(new table_scene(row));
        machine.add(group);
    }
}
