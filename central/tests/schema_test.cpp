// The link schema's wire bytes, written out by hand from the field table, and what the lite
// runtime does with what it does not expect.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "brivel/log.h"
#include "log_capture.h"
#include "message.pb.h"

namespace {

// The tests check the generated messages against literal bytes in both directions: messages filled
// through setters are serialised and compared, and hand-built bytes are parsed and examined. Bytes
// makes those strings from ints, one char each, so a zero byte counts like any other. The last
// test also changes process-wide state, the protobuf log route and descriptor 2, and puts the
// descriptor back before it checks anything.
std::string Bytes(std::initializer_list<int> bytes)
{
    std::string out;
    for (int b : bytes) out.push_back(static_cast<char>(b));
    return out;
}

TEST(Schema, EncodingsMatchTheFieldTable)
{
    struct Case {
        const char *what;
        std::string encoded;
        std::string want;
    };
    brivel::PbMipsPub topic_only;
    topic_only.set_topic("a/b");
    // 300 needs two varint bytes: its low seven bits, 0x2c, with the continuation bit give 0xac,
    // then the remaining 2 follows.
    brivel::PbMipsPub full;
    full.set_id(300);
    full.set_topic("t");
    full.set_ret_topic("r");
    // The explicit length keeps the leading zero byte; built from the literal alone, the string
    // would end there and be empty.
    full.set_payload(std::string("\x00{", 2));
    brivel::PbMipsPub empty;
    brivel::PbLinkData negative;
    // A negative value is sign-extended to 64 bits: nine bytes of 0xff carry 63 of them, and the
    // final 0x01 carries the last.
    negative.set_kind(-1);
    brivel::PbLinkData frame;
    frame.set_data("xy");
    brivel::PbClientInfo info;
    info.set_client_did(1);
    info.set_role(3);
    const Case cases[] = {
        {"id 0, no return topic, no payload: the topic alone", topic_only.SerializeAsString(),
         Bytes({0x12, 3, 'a', '/', 'b'})},
        {"every field, in number order", full.SerializeAsString(),
         Bytes({0x08, 0xac, 0x02, 0x12, 1, 't', 0x1a, 1, 'r', 0x22, 2, 0x00, '{'})},
        {"every field at its default: nothing", empty.SerializeAsString(), std::string()},
        {"a negative kind is a ten-byte varint", negative.SerializeAsString(),
         Bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
        {"kind 0 is left out", frame.SerializeAsString(), Bytes({0x12, 2, 'x', 'y'})},
        {"client info", info.SerializeAsString(), Bytes({0x08, 1, 0x10, 3})},
    };
    for (const Case &c : cases) EXPECT_EQ(c.encoded, c.want) << c.what;
    // Names never reach the wire, so the byte comparisons above would not notice a renamed package
    // or message.
    EXPECT_EQ(brivel::PbMipsPub().GetTypeName(), "brivel.PbMipsPub");
    EXPECT_EQ(brivel::PbLinkData().GetTypeName(), "brivel.PbLinkData");
    EXPECT_EQ(brivel::PbClientInfo().GetTypeName(), "brivel.PbClientInfo");
}

TEST(Schema, UnknownFieldSurvivesReserialisation)
{
    // topic "t", then field 9 as a varint (150) and field 10 as bytes.
    std::string wire = Bytes({0x12, 1, 't', 0x48, 0x96, 0x01, 0x52, 2, 'h', 'i'});
    brivel::PbMipsPub pub;
    ASSERT_TRUE(pub.ParseFromString(wire));
    EXPECT_EQ(pub.topic(), "t");
    // Unknown fields are written after the known ones, so the bytes match only because fields 9
    // and 10 already follow the topic.
    EXPECT_EQ(pub.SerializeAsString(), wire);
}

// A topic that is not UTF-8 fails the whole publication, the same bytes as payload parse, and
// libprotobuf's complaint goes to the log, not to standard error.
TEST(Schema, TopicMustBeUtf8AndTheComplaintIsLogged)
{
    brivel::Log::RouteProtobufLog();
    // 0xc3 opens a two-byte sequence, but 0x28 is not a continuation byte.
    const std::string bad = Bytes({0xc3, 0x28});
    int saved = dup(2);
    std::string err_path = "/tmp/brivel-stderr";
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(err, 0);
    size_t mark = brivel_test::LogMark();
    // Only the two parses run while descriptor 2 points at the file, so text found there comes
    // from them.
    dup2(err, 2);
    brivel::PbMipsPub in_topic;
    bool topic_parsed = in_topic.ParseFromString(Bytes({0x12, 2}) + bad);
    brivel::PbMipsPub in_payload;
    bool payload_parsed = in_payload.ParseFromString(Bytes({0x12, 1, 't', 0x22, 2}) + bad);
    dup2(saved, 2);
    close(saved);
    close(err);
    EXPECT_FALSE(topic_parsed);
    EXPECT_TRUE(payload_parsed);
    EXPECT_EQ(in_payload.payload(), bad);
    std::string log = brivel_test::LogSince(mark);
    EXPECT_NE(log.find("[err] [protobuf]"), std::string::npos) << log;
    EXPECT_NE(log.find("UTF-8"), std::string::npos) << log;
    std::ifstream stderr_text(err_path);
    // The extra parentheses keep this from being read as a function declaration.
    std::string on_stderr((std::istreambuf_iterator<char>(stderr_text)), std::istreambuf_iterator<char>());
    EXPECT_EQ(on_stderr, "");
}

}  // namespace
