// The procedural part's own rules that the black-box tests cannot reach in reasonable time or
// cannot see: the id counter's wrap, the identity files read with bounds, the matching rule and
// ageing of send_retry_list, and dev_list comparing whole device ids.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "lite/agent.h"
#include "log_capture.h"
#include "loop.h"

namespace {

void write_file(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
}

TEST(LiteIds, TheCounterSkipsTheLargestIdAndWrapsToOne)
{
    message_id_set(2147483646);
    EXPECT_EQ(message_id_take(), 2147483646);
    EXPECT_EQ(message_id_take(), 1);
    EXPECT_EQ(message_id_take(), 2);
    message_id_set(2147483647);
    EXPECT_EQ(message_id_take(), 1);
    EXPECT_EQ(message_id_take(), 2);
}

TEST(LiteIdentity, FilesAreReadWithBoundsAndAnythingElseIsZero)
{
    mkdir("/tmp/hovo", 0755);
    struct Case {
        const char *text;
        uint64_t uid;  // the file read as device.uid
        uint64_t did;  // the file read as device.conf
    } cases[] = {
        {"123\n", 123, 0},
        {"18446744073709551615", 18446744073709551615ull, 0},
        {"18446744073709551616\n", 0, 0},  // beyond 64 bits
        {"did=1001\nmodel=zeb.gateway.v3\n", 0, 1001},
        {"model=zeb.gateway.v3\ndid=1001\n", 0, 0},  // the first line only
        {"-5\n", 0, 0},
        {"12abc\n", 0, 0},
        {"", 0, 0},
        {"1234567890123456789012345678901234567890\n", 0, 0},  // longer than 31 characters
    };
    for (const Case &c : cases) {
        write_file("/tmp/hovo/id", c.text);
        EXPECT_EQ(read_device_uid("/tmp/hovo/id"), c.uid) << c.text;
        EXPECT_EQ(read_device_did("/tmp/hovo/id"), c.did) << c.text;
    }
    EXPECT_EQ(read_device_homeid("/tmp/hovo/missing"), 0u);
    EXPECT_NE(brivel_test::LogText().find("Read (open file) /tmp/hovo/missing error!"), std::string::npos);

    EXPECT_EQ(write_device_homeid(987654321, "/tmp/hovo/device.homeid"), 0);
    EXPECT_EQ(read_device_homeid("/tmp/hovo/device.homeid"), 987654321u);
    EXPECT_EQ(write_device_homeid(1, "/tmp/no-such-folder/device.homeid"), -1);
}

class LiteLists : public ::testing::Test {
 protected:
    void SetUp() override { ASSERT_EQ(loop_init(), 0); }
    void TearDown() override
    {
        send_retry_clear(&a);
        dev_list_clear(&a);
        timer_release(&a.self.send_retry_timer);
    }
    brivel_agent a;
};

TEST_F(LiteLists, RepliesMatchByIdAndSocketNewestFirst)
{
    send_retry_add(&a, 7, 5, "a", 1, nullptr, 0);
    send_retry_add(&a, 7, 5, "b", 1, "master/x", 9);
    send_retry_add(&a, 8, 0, "c", 1, nullptr, 0);
    send_retry_add(&a, 0, 6, "d", 1, nullptr, 0);
    EXPECT_STREQ(send_retry_match(&a, 7, 5)->text, "b");  // the newest of two
    EXPECT_EQ(send_retry_match(&a, 7, 4), nullptr);       // another socket
    EXPECT_STREQ(send_retry_match(&a, 8, 3)->text, "c");  // socket 0 matches any
    EXPECT_STREQ(send_retry_match(&a, 99, 6)->text, "d"); // id 0 matches anything on its socket
    EXPECT_STREQ(send_retry_match(&a, 7, 6)->text, "d");
    EXPECT_EQ(send_retry_match(&a, 99, 5), nullptr);
}

TEST_F(LiteLists, AnEntryIsDroppedAtTheThirdTickAndAnEmptyListStopsTheTimer)
{
    send_retry_add(&a, 1, 5, "old", 3, nullptr, 0);
    send_retry_timer_start(&a);
    int timer = a.self.send_retry_timer;
    ASSERT_GE(timer, 0);
    send_retry_timer_cb(timer, &a);
    send_retry_add(&a, 2, 5, "new", 3, nullptr, 0);
    send_retry_timer_cb(timer, &a);
    EXPECT_EQ(send_retry_count(&a), 2u);
    send_retry_timer_cb(timer, &a);
    ASSERT_EQ(send_retry_count(&a), 1u);
    EXPECT_STREQ(a.send_retry_list->text, "new");
    send_retry_timer_cb(timer, &a);
    EXPECT_EQ(send_retry_count(&a), 0u);
    EXPECT_EQ(a.self.send_retry_timer, timer);  // still ticking: the list was not empty at this tick
    send_retry_timer_cb(timer, &a);
    EXPECT_EQ(a.self.send_retry_timer, -1);
    EXPECT_EQ(loop_slots_used(), 0);
}

TEST_F(LiteLists, OnlyAReplyWithCodeZeroRemovesItsEntry)
{
    send_retry_add(&a, 7, 5, "sub", 3, nullptr, 0);
    struct Case {
        const char *text;
        bool taken;
    };
    const Case cases[] = {
        {R"({"id":7,"result":{"code":1}})", false},    // left to age out at its third tick
        {R"({"id":7,"result":{"code":"0"}})", false},  // a text is no code
        {R"({"id":7,"result":[0]})", false},
        {R"({"id":7,"result":{"code":0}})", true},
    };
    for (const Case &c : cases) {
        json_object *msg = json_tokener_parse(c.text);
        EXPECT_EQ(reply_route(&a, 5, 7, msg, c.text, strlen(c.text)), c.taken) << c.text;
        json_object_put(msg);
        EXPECT_EQ(send_retry_count(&a), c.taken ? 0u : 1u) << c.text;
    }
}

TEST_F(LiteLists, DevicesAreComparedWhole)
{
    ASSERT_EQ(dev_list_add(&a, "12"), 0);
    EXPECT_EQ(dev_list_find(&a, "123"), nullptr);
    EXPECT_EQ(dev_list_find(&a, "1"), nullptr);
    ASSERT_NE(dev_list_find(&a, "12"), nullptr);
    EXPECT_EQ(dev_list_add(&a, std::string(32, 'x').c_str()), -1);  // longer than a did is kept
    EXPECT_EQ(dev_list_count(&a), 1u);
}

}  // namespace
