// The command runner: argument vectors (no shell between), waited runs with their status, and
// background runs that never leave a zombie behind.
#include <gtest/gtest.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "command_runner.h"

namespace {

TEST(runner, waited_runs_give_the_exit_status)
{
    command_runner &r = process_runner();
    EXPECT_EQ(r.run({"/bin/sh", "-c", "exit 3"}, true), 3);
    EXPECT_EQ(r.run({"true"}, true), 0);  // found on PATH
    EXPECT_EQ(r.run({"/nonexistent/program"}, true), 127);
    EXPECT_EQ(r.run({}, true), -1);
}

TEST(runner, arguments_reach_the_program_as_they_are)
{
    char tmpl[] = "/tmp/plovix-run-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string out = dir + "/args";
    EXPECT_EQ(process_runner().run({"/bin/sh", "-c", "printf '%s|' \"$@\" > \"$0\"", out, "a b", "$(x)", ";"}, true), 0);
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "a b|$(x)|;|");
    system(("rm -rf " + dir).c_str());
}

TEST(runner, background_runs_leave_no_zombie)
{
    char tmpl[] = "/tmp/plovix-run-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string go = dir + "/go", done = dir + "/done";
    // The program waits for "go" (5 s at most), which this test makes only after run() returned.
    EXPECT_EQ(process_runner().run({"/bin/sh", "-c",
                                    "i=0; while [ ! -e \"$0\" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done; "
                                    "touch \"$1\"",
                                    go, done},
                                   false),
              0);
    struct stat st;
    EXPECT_NE(stat(done.c_str(), &st), 0);  // run() did not wait for it
    std::ofstream(go) << "";
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // no child of ours is left
    EXPECT_EQ(errno, ECHILD);
    for (int i = 0; i < 300 && stat(done.c_str(), &st) != 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(stat(done.c_str(), &st), 0);
    system(("rm -rf " + dir).c_str());
}

}  // namespace
