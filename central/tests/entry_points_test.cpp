// The procedural entry points: their null arguments, the own profile they build, and the frames
// of other kinds or that do not parse, which never reach on_data.
#include <gtest/gtest.h>

#include <string>

#include "brivel/central_limited.h"
#include "log_capture.h"
#include "message.pb.h"

namespace {

using brivel::CentralLimited;

// Calls the C entry points and the two static helpers of CentralLimited, with no link and no
// running loop. The first test passes null for handles and arguments, then uses a client that was
// created but never run. The others check the profile built from the ids, and which frames deliver
// turns into a call of on_data. The user pointer given to deliver comes back in the callback,
// which is how a test gets at what was received.
TEST(EntryPoints, NullArgumentsAreRefusedAndTheVersionLineComesFirst)
{
    size_t mark = brivel_test::LogMark();
    central_ids ids {1, 2, 3};
    central_client_ops ops {};
    EXPECT_EQ(central_client_create(&ids, nullptr, nullptr), nullptr);
    EXPECT_EQ(central_client_create(nullptr, &ops, nullptr), nullptr);
    // Two refused creates leave two version lines, so the line is written before the arguments are
    // looked at.
    EXPECT_EQ(brivel_test::Count(brivel_test::LogSince(mark), "Version: 0.4.3("), 2u);
    EXPECT_EQ(central_client_run(nullptr), 0);
    EXPECT_STREQ(central_client_version(nullptr), "");
    central_mips_msg msg {};
    EXPECT_EQ(central_client_send(nullptr, "master/a", &msg), -1);
    central_client_stop(nullptr);
    central_client_destroy(nullptr);

    // Callbacks that are all null are accepted; only a missing table is refused.
    central_client *client = central_client_create(&ids, &ops, nullptr);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(central_client_send(client, nullptr, &msg), -1);
    EXPECT_EQ(central_client_send(client, "master/a", nullptr), -1);
    EXPECT_EQ(central_client_send(client, "master/a", &msg), -1);  // not connected: nothing queued
    central_client_destroy(client);
}

TEST(EntryPoints, TheOwnProfileIsALimitedSecondaryOfTheHomesGroup)
{
    // The order is did, uid, homeid: 77 becomes the did, while 1 and 2 go into the group id.
    central_ids ids {77, 1, 2};
    CentralLimited::profile_t p = CentralLimited::own_profile(ids);
    EXPECT_EQ(p.did, 77u);
    EXPECT_EQ(p.group, brivel::CentralBase::generate_group_id(1, 2));
    // Without this, the comparison above would also pass if both sides were 0.
    EXPECT_NE(p.group, 0u);
    EXPECT_EQ(p.role, 3u);
    EXPECT_EQ(p.fixed, 1u);
    EXPECT_EQ(p.capability, 1);
    EXPECT_EQ(p.online + p.priority + p.link + p.rssi, 0);
}

// Copies of what the callback was given, so the checks after deliver do not depend on how long its
// pointers stay valid.
struct Seen {
    int calls = 0;
    std::string topic, source, ret_topic, payload;
    uint32_t id = 0;
};

void OnData(const char *topic, const central_mips_msg *m, void *user)
{
    auto *seen = static_cast<Seen *>(user);
    seen->calls++;
    seen->topic = topic;
    // Assigning a null pointer to a std::string is undefined, so this relies on source and
    // ret_topic being set. An absent ret_topic is expected as "".
    seen->source = m->source;
    seen->ret_topic = m->ret_topic;
    // Built from pointer and length, so the payload needs no closing NUL.
    seen->payload.assign(reinterpret_cast<const char *>(m->payload), static_cast<size_t>(m->payload_len));
    seen->id = m->id;
}

TEST(EntryPoints, OnlyPublicationsThatParseReachOnData)
{
    brivel::PbMipsPub pub;
    pub.set_id(9);
    pub.set_topic("bridge/getDevList");
    pub.set_payload("p");
    // Only on_data is set; a delivered frame needs neither of the other two callbacks.
    central_client_ops ops {nullptr, nullptr, OnData};
    struct Case {
        // The same valid bytes under kinds 1 and -1 show that the kind alone drops a frame. The
        // last case has the right kind, but ff ff is a varint that never ends, so the parse fails.
        int kind;
        std::string data;
        int calls;
    } cases[] = {
        {0, pub.SerializeAsString(), 1},
        {1, pub.SerializeAsString(), 0},
        {-1, pub.SerializeAsString(), 0},
        {0, "\xff\xff", 0},
    };
    for (const Case &c : cases) {
        // Fresh for each case, so calls is 0 or 1 for this frame alone.
        Seen seen;
        brivel::CentralBase::peer_data_t frame;
        frame.kind = c.kind;
        frame.data = c.data;
        size_t mark = brivel_test::LogMark();
        CentralLimited::deliver(frame, ops, &seen);
        EXPECT_EQ(seen.calls, c.calls) << c.kind;
        if (c.kind != 0) {
            EXPECT_NE(brivel_test::LogSince(mark).find("OnDataIn unkown: " + std::to_string(c.kind)), std::string::npos);
        }
        if (c.calls == 1) {
            // The frame's peer was left unset and is taken as 0, hence the source "master"; the
            // topic gains "local/" on the way in.
            EXPECT_EQ(seen.topic, "local/bridge/getDevList");
            EXPECT_EQ(seen.source, "master");
            EXPECT_EQ(seen.ret_topic, "");
            EXPECT_EQ(seen.payload, "p");
            EXPECT_EQ(seen.id, 9u);
        }
    }
}

}  // namespace
