/*
 * Drives the indicator, prompt player and buzzer from one selected scene at a time. switch_scene
 * finds the group, whose trigger runs the scene's LED, prompt and after-entry steps; after_switch
 * then starts a return timer for some device scenes. That timer, which the end of a counted blink
 * can also start, leads through on_clock back to device idle. The bind flag file is read and
 * written here too.
 */
#include "scene.h"

#include <dirent.h>
#include <errno.h>
#include <fstream>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logger.h"
#include "music.h"

int state::trigger(int32_t scene_id)
{
    auto *next = static_cast<scene *>(find(scene_id));
    if (!next) return 0;
    machine_.can_switch(current_, next);
    // Clears the group being left, which may be this one, so it has to come before current_ is
    // set. switch_scene fills current_state again once trigger returns 1.
    machine_.forget_state();
    next->set_led(machine_);
    next->play_prompt(machine_);
    current_ = next;
    ticker_service &t = machine_.timers();
    // While an alarm is running the after-entry step is left out, which keeps its buzzer call from
    // cutting in; the scene still counts as entered.
    if (t.is_alarm && !t.time_is_over) {
        log(LOG_DEBUG, "%s:is_alarm&&!time_is_over=true", "trigger");
        return 1;
    }
    next->after_enter(machine_);
    return 1;
}

sm::sm(ticker_service &timers, std::string bind_dir, const std::string &gpio_root)
    : timers_(timers), bind_dir_(std::move(bind_dir))
{
    player_ = &music::instance(gpio_root);
    rgb_ = new rgb(timers_, this);
    beeper_ = new beeper(timers_);
    beeper_->open();
    build_scenes(*this);
}

sm::~sm()
{
    // Needs the buzzer, so it runs before the buzzer is deleted.
    reset();
    timers_.stop_ticker(*this);
    delete rgb_;
    music::destroy();
    delete beeper_;
    destroy();
}

int sm::switch_scene(int32_t state_id, int32_t scene_id)
{
    state *s = find_state(state_id);
    if (!s) return 0;
    if (!s->trigger(scene_id)) return 0;
    current_state = s;
    after_switch();
    return 1;
}

void sm::forget_state()
{
    if (current_state) current_state->clear();
    current_state = nullptr;
}

void sm::after_switch()
{
    scene *c = current_state ? current_state->current() : nullptr;
    int32_t s = current_state ? current_state->node::id() : -1;
    int32_t id = c ? c->id() : -1;
    log(LOG_DEBUG, "state was switched to %d/%d", s, id);
    // Device scenes 1 and 5 go back to idle after 2000 ms; scene 2 waits for its blink to end
    // instead, in on_blink_over.
    if (s == STATE_DEVICE && (id == 1 || id == 5)) start_return_timer(2000);
}

void sm::start_return_timer(int32_t ms)
{
    interval = ms;
    limit = 1;
    timers_.start_ticker(*this);
}

void sm::on_blink_over()
{
    // A blink may end after another group has been selected; that selection must stay, so only the
    // device group goes back to idle.
    if (!current_state || current_state->node::id() != STATE_DEVICE) return;
    scene *c = current_state->current();
    if (c && (c->id() == 1 || c->id() == 2)) start_return_timer(200);
}

void sm::on_clock()
{
    // Idle's LED step restores the standing pattern, and after_switch starts no timer for scene 0,
    // so the return ends here.
    switch_scene(STATE_DEVICE, 0);
}

void sm::reset()
{
    beeper_->silence();
    timers_.is_alarm = false;
    timers_.time_is_over = true;
    forget_state();
}

void sm::start_alarm()
{
    log(LOG_DEBUG, "%s:alarmTime=%d\n", "start_alarm", static_cast<int32_t>(alarm_time_));
    beeper_->alarmSet(static_cast<int32_t>(alarm_time_), volume_);
}

void sm::device_join()
{
    rgb_->flash({1, 0, 1}, 0);
}

std::string sm::read_bind_flag() const
{
    std::string path = bind_flag_path();
    std::ifstream in(path);
    if (!in) {
        log(LOG_ERROR, "can't open file: %s", path.c_str());
        return "";
    }
    std::string word;
    try {
        in >> word;
    } catch (const std::exception &e) {
        log(LOG_ERROR, "exception: %s", e.what());
        return "";
    }
    return word;
}

namespace {
// Creates every missing directory of path, as a recursive make-directory does (mode 0775).
bool make_dirs(const std::string &dir)
{
    std::string path;
    for (char c : dir) {
        if (c == '/' && !path.empty() && path.back() == '/') continue;
        path += c;
    }
    // The closing slash lets the loop below reach the last directory too: "/data//plovix" becomes
    // "/data/plovix/", which gives the prefixes "/data" and "/data/plovix".
    if (path.empty() || path.back() != '/') path += '/';
    bool ok = true;
    for (size_t i = 1; i < path.size() && ok; i++) {
        if (path[i] != '/') continue;
        std::string prefix = path.substr(0, i);
        struct stat st;
        if (stat(prefix.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                log(LOG_ERROR, "exist inode: %s, but not dir", prefix.c_str());
                ok = false;
            }
        } else if (errno != ENOENT) {
            log(LOG_ERROR, "unknown error: %s", strerror(errno));
            ok = false;
        } else if (mkdir(prefix.c_str(), 0775) < 0) {
            log(LOG_ERROR, "mkdir: %s failed: %s", prefix.c_str(), strerror(errno));
            ok = false;
        }
    }
    return ok;
}
}  // namespace

void sm::write_bind_flag() const
{
    DIR *d = opendir(bind_dir_.c_str());
    if (d) {
        closedir(d);
    } else if (!make_dirs(bind_dir_)) {
        log(LOG_ERROR, "make dir: %s failed.", bind_dir_.c_str());
    }
    // Written whole: a temporary file beside it, renamed over the flag.
    std::string path = bind_flag_path();
    std::string temp = path + ".tmp";
    FILE *f = fopen(temp.c_str(), "w");
    if (!f) {
        log(LOG_ERROR, "can't open file: %s", path.c_str());
        return;
    }
    bool ok = fputs("bind_succeed", f) >= 0;
    // Each call stands left of the && so that it runs even after an earlier failure: the stream
    // has to be closed either way, and a late write error still stops the rename.
    ok = fflush(f) == 0 && ok;
    ok = fsync(fileno(f)) == 0 && ok;
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(temp.c_str(), path.c_str()) < 0) {
        log(LOG_ERROR, "can't write file: %s: %s", path.c_str(), strerror(errno));
        unlink(temp.c_str());
    }
}
