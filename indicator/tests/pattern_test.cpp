// Every indicator and buzzer timeline, on the virtual clock, against the pattern table
// (tests/patterns.txt), which the black-box board test checks the real program against too.
// A scenario header is "> <horizon ms> <steps>"; a step is a status word applied at the current
// time, "@<ms>" to move the clock there first, or "!silent" to enter silent mode. The lines that
// follow are the device requests "<ms> <device> <request> <value>" from the moment the scene
// machine stands at start-up (network ready) up to the horizon, with nothing else in between.
// "..." marks a pattern that goes on past the horizon; "tie" one where two timers come due at the
// same moment (the black-box replay skips those: real timers do not fix their order).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "recording_device.h"
#include "scene.h"
#include "silent_mode.h"
#include "status.h"

namespace {

struct scenario {
    int64_t horizon = 0;
    std::vector<std::string> steps;
    std::vector<std::string> expected;
    std::string title;
};

std::vector<scenario> load()
{
    std::ifstream in(PATTERN_TABLE);
    std::vector<scenario> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '>') {
            scenario s;
            s.title = line.substr(2);
            std::istringstream h(s.title);
            h >> s.horizon;
            std::string w;
            while (h >> w) s.steps.push_back(w);
            out.push_back(s);
        } else if (!out.empty()) {
            out.back().expected.push_back(line);
        }
    }
    return out;
}

class patterns : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/plovix-patterns-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override { system(("rm -rf " + dir).c_str()); }
    std::string dir;
};

TEST_F(patterns, every_scenario_matches_the_table)
{
    auto table = load();
    ASSERT_GT(table.size(), 10u);
    bool dump = getenv("PATTERN_DUMP") != nullptr;
    for (const scenario &s : table) {
        SCOPED_TRACE(s.title);
        virtual_board b;
        std::string bind_dir = dir + "/" + std::to_string(&s - &table[0]);
        size_t from = 0;
        int64_t origin = 0;
        std::unique_ptr<sm> m(new sm(b.service, bind_dir));
        if (s.steps.empty() || s.steps[0] != "start") {
            m->switch_scene(STATE_NETWORK, 0);
            from = b.device.records.size();
        } else {
            m->switch_scene(STATE_NETWORK, 0);
        }
        for (const std::string &step : s.steps) {
            if (step == "start" || step == "..." || step == "tie") continue;
            if (step == "!silent") {
                set_silent_mode(true);
            } else if (step[0] == '@') {
                b.advance(origin + atoll(step.c_str() + 1) - b.now());
            } else {
                apply_status_word(*m, parse_status_params(step.data(), step.size()));
            }
        }
        b.advance(origin + s.horizon - b.now());
        std::vector<std::string> got;
        for (size_t i = from; i < b.device.records.size(); i++)
            got.push_back(std::to_string(b.device.records[i].t - origin) + " " + b.device.records[i].text());
        if (dump) {
            printf("> %s\n", s.title.c_str());
            for (auto &g : got) printf("%s\n", g.c_str());
        }
        EXPECT_EQ(got, s.expected);
    }
}

}  // namespace
