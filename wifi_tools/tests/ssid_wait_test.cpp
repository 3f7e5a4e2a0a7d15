// The pass loop of ssid_wait over a scripted control interface and a clock that only counts.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <deque>
#include <string>
#include <vector>

#include "ssid_wait.h"

namespace {

// One scripted answer. A non-zero rc is handed back as it is and the reply is then ignored.
struct Step {
    int rc;
    std::string reply;
};

// Answers requests from a script (the last step repeats) and records what it was asked.
struct FakeLink {
    bool can_open = true;
    std::string opened;
    bool closed = false;
    std::deque<Step> script;
    std::vector<std::string> commands;
    std::vector<size_t> room;  // reply room offered with each request
};

// The open callback gets only a path and no context, so the fake link reaches it through this
// global. SetUp points it at the fixture's link before each test.
FakeLink *g_link;

void *fake_open(const char *path)
{
    g_link->opened = path;
    // The FakeLink itself serves as the handle, which is why fake_request and fake_close can cast
    // it back.
    return g_link->can_open ? g_link : nullptr;
}

int fake_request(void *link, const char *cmd, char *reply, size_t *reply_len)
{
    FakeLink *f = static_cast<FakeLink *>(link);
    f->commands.push_back(cmd);
    f->room.push_back(*reply_len);
    // An empty script answers -1. Otherwise the front step is copied, and it is removed only while
    // another follows, so the last one keeps answering whatever is asked: after passes({HEADER})
    // the first SCAN gets "OK" and every later request, SCAN included, gets HEADER.
    Step step = f->script.empty() ? Step{-1, ""} : f->script.front();
    if (f->script.size() > 1) f->script.pop_front();
    if (step.rc != 0) return step.rc;
    // *reply_len is the room on entry and the length on return. A longer reply is cut to the room,
    // and no terminating byte is written.
    size_t n = step.reply.size() < *reply_len ? step.reply.size() : *reply_len;
    step.reply.copy(reply, n);
    *reply_len = n;
    return 0;
}

void fake_close(void *link)
{
    static_cast<FakeLink *>(link)->closed = true;
}

const ctrl_link_ops FAKE_OPS = {fake_open, fake_request, fake_close};

void count_sleep(void *ctx, unsigned ms)
{
    // Records the gap instead of waiting, so a test that covers several seconds of passes ends at
    // once and can count them.
    static_cast<std::vector<unsigned> *>(ctx)->push_back(ms);
}

const std::string HEADER = "bssid / frequency / signal level / flags / ssid\n";
const std::string HOME = "02:00:00:00:01:00\t2412\t-40\t[WPA2-PSK-CCMP][ESS]\tHome\n";

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

class SsidWait : public ::testing::Test {
protected:
    FakeLink link;
    std::vector<unsigned> sleeps;

    void SetUp() override { g_link = &link; }

    // Scan passes as (SCAN answer, SCAN_RESULTS answer) steps.
    void passes(const std::vector<std::string> &results)
    {
        for (const std::string &r : results) {
            link.script.push_back({0, "OK\n"});
            link.script.push_back({0, r});
        }
    }

    // Runs the program's entry point in-process with the fake link and clock, and returns its
    // status with all it wrote. Arguments are taken by value because argv needs writable strings
    // that live through the call.
    Outcome run(std::vector<std::string> args)
    {
        // The program name goes in before any pointer is taken: inserting moves the strings and
        // would leave earlier pointers dangling.
        args.insert(args.begin(), "ssid_wait");
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        char *out_buf = nullptr, *err_buf = nullptr;
        size_t out_len = 0, err_len = 0;
        FILE *out = open_memstream(&out_buf, &out_len);
        FILE *err = open_memstream(&err_buf, &err_len);
        ssid_wait_env env{&FAKE_OPS, {count_sleep, &sleeps}, out, err};
        int status = ssid_wait_main(static_cast<int>(args.size()), argv.data(), &env);
        // A memory stream's buffer pointer and length are valid only after a flush or close, so
        // both streams are closed before the text is copied. The buffers then belong to the caller
        // and are freed.
        fclose(out);
        fclose(err);
        Outcome r{status, std::string(out_buf, out_len), std::string(err_buf, err_len)};
        free(out_buf);
        free(err_buf);
        return r;
    }

    size_t count(const std::string &cmd) const
    {
        size_t n = 0;
        // Compares whole commands, so counting "SCAN" does not include "SCAN_RESULTS".
        for (const std::string &c : link.commands) n += c == cmd;
        return n;
    }
};

TEST_F(SsidWait, FoundInTheSecondPassPrintsOnceAfterOneGap)
{
    passes({HEADER, HEADER + HOME});
    Outcome r = run({"Home", "WPA2", "5"});
    EXPECT_EQ(r.status, SSID_WAIT_EXIT_FOUND);
    EXPECT_EQ(r.out, "[WPA2-PSK-CCMP][ESS]\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(link.commands, (std::vector<std::string>{"SCAN", "SCAN_RESULTS", "SCAN", "SCAN_RESULTS"}));
    // One gap for two passes: the pass that finds the name returns without sleeping.
    EXPECT_EQ(sleeps, std::vector<unsigned>{SSID_WAIT_PASS_GAP_MS});
    EXPECT_EQ(link.opened, "/var/run/wpa_supplicant/wlan0");
    EXPECT_TRUE(link.closed);
    // Every request is offered the reply buffer less its terminating byte.
    for (size_t room : link.room) EXPECT_EQ(room, 3071u);
}

// Three seconds at five passes each give 15 passes. The gap also follows the last one, hence 15
// sleeps and not 14.
TEST_F(SsidWait, NeverFoundRunsFivePassesASecondWithAGapAfterEach)
{
    passes({HEADER});
    Outcome r = run({"Home", "WPA2", "3"});
    EXPECT_EQ(r.status, SSID_WAIT_EXIT_NOT_FOUND);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ssid_wait: \"Home\" not seen in 15 scans (0 got no answer)\n");
    EXPECT_EQ(count("SCAN_RESULTS"), 15u);
    EXPECT_EQ(sleeps.size(), 15u);
}

TEST_F(SsidWait, FailedRequestsCountAsPasses)
{
    // SCAN fails (no further request in that pass), then SCAN_RESULTS fails, then the daemon is gone.
    link.script = {{-2, ""}, {0, "OK\n"}, {-1, ""}, {-1, ""}};
    // Five passes make six requests: pass 1 fails at SCAN, pass 2 gets through SCAN and fails at
    // SCAN_RESULTS, and passes 3 to 5 fail at SCAN on the repeated last step.
    Outcome r = run({"Home", "WPA2", "1"});
    EXPECT_EQ(r.status, SSID_WAIT_EXIT_NO_CONTROL);
    EXPECT_EQ(link.commands, (std::vector<std::string>{"SCAN", "SCAN", "SCAN_RESULTS", "SCAN", "SCAN", "SCAN"}));
    EXPECT_EQ(sleeps.size(), 5u);
    // The first failure is told at once, the whole at the end.
    EXPECT_EQ(r.err, "ssid_wait: a request to /var/run/wpa_supplicant/wlan0 got no answer; still trying\n"
                     "ssid_wait: none of 5 scans got an answer from /var/run/wpa_supplicant/wlan0\n");

    // One pass answered: the network was simply not there.
    link.commands.clear();
    link.script = {{-1, ""}, {0, "OK\n"}, {0, HEADER}};
    r = run({"Home", "WPA2", "1"});
    EXPECT_EQ(r.status, SSID_WAIT_EXIT_NOT_FOUND);
}

// HOME carries WPA2 but not WEP. The name alone ends the wait in the first pass with the found
// status; the word only decides whether the flags are printed.
TEST_F(SsidWait, FoundWithoutTheWordStopsSilently)
{
    passes({HEADER + HOME});
    Outcome r = run({"Home", "WEP", "5"});
    EXPECT_EQ(r.status, SSID_WAIT_EXIT_FOUND);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(count("SCAN_RESULTS"), 1u);
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(SsidWait, ANameBeyondTheReplyBufferIsNotSeen)
{
    // The reply is cut to 3071 bytes; a line past that is never read.
    std::string filler;
    while (filler.size() < 3100) filler += "02:00:00:00:09:00\t2412\t-90\t[ESS]\tFiller\n";
    // The filler alone is at least 3100 bytes, so HOME starts beyond the 3071 that fake_request
    // copies. All five passes of the one second run without seeing it.
    passes({HEADER + filler + HOME});
    Outcome r = run({"Home", "WPA2", "1"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(count("SCAN_RESULTS"), 5u);
}

TEST_F(SsidWait, NoTimeOutMeansNoRequest)
{
    passes({HEADER + HOME});
    // "-4" reads as a negative number and the others as 0, as they have no leading digits. The
    // link is still opened and closed, but no command is sent.
    for (const char *t : {"0", "-4", "abc", "", " x1"}) {
        Outcome r = run({"Home", "WPA2", t});
        EXPECT_EQ(r.status, SSID_WAIT_EXIT_NOT_FOUND) << t;
        EXPECT_NE(r.err.find("allows no scan"), std::string::npos) << t;
        EXPECT_TRUE(link.commands.empty()) << t;
        EXPECT_TRUE(link.closed) << t;
    }
}

TEST_F(SsidWait, UsageAndOpenFailure)
{
    Outcome r = run({"Home", "WPA2"});
    EXPECT_EQ(r.status, SSID_WAIT_EXIT_USAGE);
    // rfind with position 0 can match only at the start, so this checks a prefix and leaves the
    // rest of the help text free.
    EXPECT_EQ(r.out.rfind("usage:\n\tssid_wait [ssid] [encryption] [waitting for timeout(sec),(at least 1 sec)]\n"
                          "\tssid_wait -h|--help | -V|--version\n",
                          0),
              0u)
        << r.out;
    // Nothing was opened: a wrong argument count ends the run before the control interface is
    // touched. The same holds for the help and version options below.
    EXPECT_EQ(link.opened, "");
    for (const char *h : {"-h", "--help"}) {
        r = run({h});
        EXPECT_EQ(r.status, SSID_WAIT_EXIT_FOUND);
        EXPECT_EQ(r.out.rfind("usage:\n", 0), 0u);
    }
    for (const char *v : {"-V", "--version"}) {
        r = run({v});
        EXPECT_EQ(r.status, SSID_WAIT_EXIT_FOUND);
        EXPECT_EQ(r.out, "ssid_wait 1.1.0\n");
    }
    EXPECT_EQ(link.opened, "");

    link.can_open = false;
    // fake_open does not set errno, so it is cleared here; the message expected below is the one
    // for a failed open with errno at 0.
    errno = 0;
    r = run({"Home", "WPA2", "5"});
    EXPECT_EQ(r.status, SSID_WAIT_EXIT_NO_CONTROL);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "wpa_ctrl_open error!\nssid_wait: /var/run/wpa_supplicant/wlan0: no control interface\n");
    EXPECT_TRUE(link.commands.empty());
}

// Leading blanks and a sign are accepted, and reading stops at the first other character, so "12s"
// gives 12 and "x5" gives 0. Numbers too large to hold end at plus or minus 100000000 instead of
// overflowing.
TEST(SsidWaitTimeout, LeadingDecimalNumber)
{
    const std::pair<const char *, long long> cases[] = {
        {"5", 5}, {"12s", 12}, {"  7", 7}, {"+3", 3}, {"-2", -2}, {"abc", 0}, {"", 0}, {"x5", 0},
        {"99999999999999999999999", 100000000}, {"-99999999999999999999999", -100000000},
    };
    for (const auto &c : cases) EXPECT_EQ(ssid_wait_timeout(c.first), c.second) << c.first;
}

}  // namespace
