// Time figures of the rule evaluator, each beside a baseline measured in the same run:
// - rescheduling 1000 active crontab triggers after a clock jump (delivered through the timer
//   file's read seam) beside 1000 bare cctz civil-to-absolute conversions;
// - comparison evaluations per second beside bare std::stoi / std::stof parses of the same texts.
// Run: build/bin/automation_rules_bench [--rounds N]
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "device/gateway_info.h"
#include "evaluator/conditions.h"
#include "evaluator/crontab.h"
#include "evaluator/logical_expression.h"
#include "evaluator/rule.h"
#include "evaluator/time_watchers.h"
#include "../tests/test_parts.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

volatile long sink;

}  // namespace

int main(int argc, char **argv)
{
    int rounds = 20;
    for (int i = 1; i + 1 < argc; ++i)
        if (!strcmp(argv[i], "--rounds")) rounds = atoi(argv[i + 1]);
    test_parts::record().offline_log_switch_ = 0;

    // 1000 active crontab triggers, each at its own minute of the day, in a zone with summer time.
    constexpr int TIMERS = 1000;
    evaluator::Rule rule(test_parts::env(), 1ULL);
    for (int i = 0; i < TIMERS; ++i) {
        std::string crontab = std::to_string(i % 60) + " " + std::to_string((i / 60) % 24) + " * * *";
        rule.addEvent(std::make_unique<evaluator::event::RealTime>(
            rule, json{{"src", "timer"}, {"key", crontab}, {"location", "Europe/Berlin"}}));
    }
    rule.setCondition(std::make_unique<evaluator::condition::False>(rule));
    std::cout.setstate(std::ios::failbit);  // the jump's warning line, once per round
    rule.activate();
    auto &jumps = test_parts::timeChange();
    jumps.setReader([](int, void *, size_t) -> ssize_t {
        errno = ECANCELED;
        return -1;
    });
    auto start = Clock::now();
    for (int r = 0; r < rounds; ++r) jumps.time_change_cb();
    double jump = seconds_since(start) / rounds;
    jumps.setReader(nullptr);

    cctz::time_zone berlin;
    cctz::load_time_zone("Europe/Berlin", &berlin);
    start = Clock::now();
    for (int r = 0; r < rounds; ++r)
        for (int i = 0; i < TIMERS; ++i) {
            auto t = cctz::convert(cctz::civil_second(2026, 3, 29, (i / 60) % 24, i % 60, 0), berlin);
            sink = long(t.time_since_epoch().count());
        }
    double bare = seconds_since(start) / rounds;
    std::cout.clear();
    rule.deactivate();

    printf("reschedule after a clock jump: %d active crontab triggers in %.3f ms (baseline: %d bare cctz "
           "conversions in %.3f ms, ratio %.1f)\n",
           TIMERS, jump * 1e3, TIMERS, bare * 1e3, jump / bare);

    // Comparisons of the texts a device reports.
    std::vector<std::string> texts = {"21", "25.5", "-3", "100", "7.25", "0", "42", "19.9"};
    Logger log("bench");
    std::cout.setstate(std::ios::failbit);  // the expressions' own debug lines
    std::vector<evaluator::LogicalExpression> exprs = {
        evaluator::LogicalExpression(log, json(21)),
        evaluator::LogicalExpression(log, json(25.5)),
        evaluator::LogicalExpression(log, json{{"min", 20}, {"max", 25}}),
        evaluator::LogicalExpression(log, json{{"min", 1.5}}),
    };
    const long N = 200000L * rounds / 20;
    long matches = 0;
    start = Clock::now();
    for (long i = 0; i < N; ++i) matches += exprs[size_t(i) % exprs.size()].eval(texts[size_t(i) % texts.size()]);
    double compare = seconds_since(start);
    std::cout.clear();
    sink = matches;
    start = Clock::now();
    double acc = 0;
    for (long i = 0; i < N; ++i) {
        const std::string &t = texts[size_t(i) % texts.size()];
        if (i % 2)
            acc += std::stof(t);
        else
            acc += std::stoi(t);
    }
    double parse = seconds_since(start);
    sink = long(acc);
    printf("comparison evaluations: %.0f per second (baseline: %.0f bare std::stoi/std::stof parses per second, "
           "ratio %.2f)\n",
           double(N) / compare, double(N) / parse, parse / compare);
    return 0;
}
