// The stored-rule messages on the wire: byte examples of each message kind, unknown fields kept
// after the known ones, invalid UTF-8 refusing the whole record, and the nesting limit.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "evaluator.pb.h"

// The messages are named one by one in a namespace of the file's own: the evaluator's Rule and
// Condition, which other rule tests name, stay apart from the stored ones.
namespace rule_store_wire {
namespace {

using evaluator::protobuf::Action;
using evaluator::protobuf::ActionDelay;
using evaluator::protobuf::CompareExpr;
using evaluator::protobuf::CompareExprFloatEqual;
using evaluator::protobuf::CompareExprIntEqual;
using evaluator::protobuf::Condition;
using evaluator::protobuf::ConditionDeviceProp;
using evaluator::protobuf::ConditionRealTimeRange;
using evaluator::protobuf::Event;
using evaluator::protobuf::EventRealTime;
using evaluator::protobuf::Rule;

// Pins the stored-rule format by comparing serialized messages with hand-written bytes, then
// parsing such bytes back. wire_bytes() builds the expected records and hex() makes a mismatch
// readable. In these bytes a field starts with a tag, its number times 8 plus its wire type, so
// 0x08 is field 1 as a varint and 0x0A is field 1 with a length. Building the string byte by byte
// keeps the zero bytes, at which a plain C string would end.
std::string wire_bytes(std::initializer_list<int> list)
{
    std::string out;
    for (int b : list) out.push_back(char(b));
    return out;
}

std::string hex(const std::string &s)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a byte such as 0xFA in a signed char would be negative, and c >>
    // 4 would index before the table. As written, FA 00 prints as "FA 00".
    for (unsigned char c : s) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(RuleStoreWire, ExamplesEncodeToTheirBytes)
{
    struct Case {
        const char *name;
        std::string encoded;
        std::string expected;
    };
    std::vector<Case> cases;
    {
        Rule r;
        r.set_id(1);
        cases.push_back({"rule id 1", r.SerializeAsString(), wire_bytes({0x08, 0x01})});
    }
    {
        Rule r;
        r.set_type(2);
        cases.push_back({"rule type 2", r.SerializeAsString(), wire_bytes({0x18, 0x02})});
    }
    {
        Event e;
        // Calling the mutable accessor is enough to mark the member as set, so an empty message is
        // still written as a tag and length 0.
        e.mutable_user();
        cases.push_back({"empty user event", e.SerializeAsString(), wire_bytes({0x0A, 0x00})});
    }
    {
        Action a;
        a.mutable_unit_test_signal();
        // The three-byte tag FA FF 1F decodes to 524282 = 65535 * 8 + 2, that is field 65535 with
        // a length.
        cases.push_back({"signal 0", a.SerializeAsString(), wire_bytes({0xFA, 0xFF, 0x1F, 0x00})});
    }
    {
        ActionDelay d;
        d.set_seconds(5);
        d.mutable_then()->set_id(7);
        d.mutable_then()->mutable_unit_test_signal()->set_value(1);
        // 08 05 is the delay; 12 08 opens the nested action of 8 bytes: 08 07 for its id, the
        // three-byte signal tag, length 2, and 08 01 for the value.
        cases.push_back({"delay", d.SerializeAsString(),
                         wire_bytes({0x08, 0x05, 0x12, 0x08, 0x08, 0x07, 0xFA, 0xFF, 0x1F, 0x02, 0x08, 0x01})});
    }
    {
        EventRealTime t;
        t.set_second_bits(1);
        // Tag 0x11 is field 2 as a fixed 64-bit value, so the number takes eight bytes, lowest
        // first, however small it is.
        cases.push_back({"fixed second bits", t.SerializeAsString(), wire_bytes({0x11, 1, 0, 0, 0, 0, 0, 0, 0})});
    }
    {
        Action a;
        a.set_id(-1);
        // A negative int32 is sign-extended to 64 bits before encoding, so -1 takes ten bytes:
        // nine times FF, then 01.
        cases.push_back({"negative action id", a.SerializeAsString(),
                         wire_bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})});
    }
    {
        Condition c;
        c.mutable_c_true();
        cases.push_back({"true", c.SerializeAsString(), wire_bytes({0x22, 0x00})});
    }
    {
        Condition c;
        c.mutable_c_false();
        cases.push_back({"false", c.SerializeAsString(), wire_bytes({0x2A, 0x00})});
    }
    {
        Condition c;
        c.mutable_c_and()->add_conditions()->mutable_c_true();
        // Read from outside in: the And in 4 bytes, its one child condition in 2 bytes, and in
        // that the empty "true" member, field 4.
        cases.push_back({"and of true", c.SerializeAsString(), wire_bytes({0x0A, 0x04, 0x0A, 0x02, 0x22, 0x00})});
    }
    {
        Condition c;
        c.mutable_c_and();
        cases.push_back({"empty and", c.SerializeAsString(), wire_bytes({0x0A, 0x00})});
    }
    {
        ConditionRealTimeRange r;
        // Midnight is the default for hour and minute, so this message has no content, yet
        // touching it keeps it on the wire as 0A 00.
        r.mutable_from();
        r.mutable_to()->set_hour(23);
        r.mutable_to()->set_minute(59);
        r.set_wday(127);
        r.set_timezone("Asia/Shanghai");
        // The end time is 08 17 10 3B, hour 23 and minute 59; 18 7F is 127, the largest value a
        // one-byte varint holds; 0D is the 13 characters of the zone name that follow.
        cases.push_back({"time range", r.SerializeAsString(),
                         wire_bytes({0x0A, 0x00, 0x12, 0x04, 0x08, 0x17, 0x10, 0x3B, 0x18, 0x7F, 0x22, 0x0D}) +
                             "Asia/Shanghai"});
    }
    {
        ConditionDeviceProp p;
        cases.push_back({"device prop without subdev", p.SerializeAsString(), ""});
        // An expression without a chosen comparison still differs from no expression: it adds 1A
        // 00, where the untouched message above wrote nothing.
        p.mutable_expr();
        cases.push_back({"device prop with empty expr", p.SerializeAsString(), wire_bytes({0x1A, 0x00})});
    }
    {
        CompareExprIntEqual e;
        e.set_value(-1);
        cases.push_back({"int eq -1", e.SerializeAsString(),
                         wire_bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})});
    }
    {
        CompareExprFloatEqual e;
        e.set_value(1.5f);
        // Tag 0x0D is field 1 as a fixed 32-bit value; 1.5 is 0x3FC00000, stored lowest byte
        // first.
        cases.push_back({"float eq 1.5", e.SerializeAsString(), wire_bytes({0x0D, 0x00, 0x00, 0xC0, 0x3F})});
        // Zero is the default of a plain scalar field and is not written, so after parsing it
        // cannot be told from a value that was not set.
        e.set_value(0.0f);
        cases.push_back({"float eq 0", e.SerializeAsString(), ""});
    }
    {
        CompareExpr e;
        // Only the maximum is set: 10 64 is field 2 with 100. The lower bound of 0 is the default
        // and leaves no bytes.
        e.mutable_int_range()->set_max(100);
        cases.push_back({"int range 0..100", e.SerializeAsString(), wire_bytes({0x12, 0x02, 0x10, 0x64})});
        e.Clear();
        cases.push_back({"no comparison", e.SerializeAsString(), ""});
    }
    for (const auto &c : cases) EXPECT_EQ(hex(c.encoded), hex(c.expected)) << c.name;
}

TEST(RuleStoreWire, ParsingKeepsMembersAndUnknownFields)
{
    Rule empty;
    ASSERT_TRUE(empty.ParseFromString(""));
    EXPECT_EQ(empty.id(), 0u);
    EXPECT_FALSE(empty.has_condition());
    EXPECT_EQ(empty.triggers_size(), 0);

    Event user;
    ASSERT_TRUE(user.ParseFromString(wire_bytes({0x0A, 0x00})));
    EXPECT_EQ(user.e_case(), Event::kUser);

    // Field 5 (varint 9) is not in the schema: kept and written back after field 10.
    Rule r;
    // In order: id 1, the unknown field 28 09, then 52 04, which opens field 10 with one action of
    // 4 bytes. Writing it back moves 28 09 to the end, so a parsed record need not be
    // byte-identical when stored again.
    std::string record = wire_bytes({0x08, 0x01, 0x28, 0x09, 0x52, 0x04, 0xFA, 0xFF, 0x1F, 0x00});
    ASSERT_TRUE(r.ParseFromString(record));
    EXPECT_EQ(r.actions_size(), 1);
    EXPECT_EQ(hex(r.SerializeAsString()),
              hex(wire_bytes({0x08, 0x01, 0x52, 0x04, 0xFA, 0xFF, 0x1F, 0x00, 0x28, 0x09})));

    // A known number with another wire type is skipped as unknown, not an error.
    CompareExprIntEqual odd;
    // 0A 01 41 is field 1 sent as a one-byte string, while the schema has a varint there. The
    // value therefore keeps its default.
    ASSERT_TRUE(odd.ParseFromString(wire_bytes({0x0A, 0x01, 0x41})));
    EXPECT_EQ(odd.value(), 0);
}

TEST(RuleStoreWire, InvalidUtf8AnywhereRefusesTheRecord)
{
    struct Case {
        const char *name;
        std::function<void(Rule &, const std::string &)> put;
    };
    // C3 opens a two-byte UTF-8 sequence, but 28 is "(" and not a continuation byte, so the pair
    // is invalid wherever it stands.
    const std::string bad = "\xC3\x28";
    std::vector<Case> cases = {
        {"source", [](Rule &r, const std::string &s) { r.set_source(s); }},
        {"user key", [](Rule &r, const std::string &s) { r.add_triggers()->mutable_user()->set_key(s); }},
        {"rpc value", [](Rule &r, const std::string &s) { r.add_actions()->mutable_device_rpc()->set_value(s); }},
        {"nested prop",
         [](Rule &r, const std::string &s) {
             r.mutable_condition()->mutable_c_or()->add_conditions()->mutable_device_prop()->set_prop(s);
         }},
        {"string compare",
         [](Rule &r, const std::string &s) {
             r.add_triggers()->mutable_device_event()->mutable_expr()->mutable_string_equal()->set_value(s);
         }},
    };
    for (const auto &c : cases) {
        Rule r;
        r.set_id(3);
        c.put(r, bad);
        std::string record = r.SerializeAsString();  // written all the same
        EXPECT_FALSE(record.empty()) << c.name;
        Rule back;
        // The check happens on reading: one bad string at any of the tested depths costs the whole
        // rule, not just its field. Code that stores text must validate it beforehand, because
        // serializing does not stop it.
        EXPECT_FALSE(back.ParseFromString(record)) << c.name;
    }
}

// A condition tree of n nested And nodes around a device property with an integer comparison
// takes 2n + 4 levels below the rule.
std::string nested_ands(int n)
{
    Rule r;
    Condition *c = r.mutable_condition();
    // Each step descends into the new child, adding two levels: the And message and the condition
    // inside it. The last four levels are the outermost condition, the property, its expression
    // and the integer comparison.
    for (int i = 0; i < n; ++i) c = c->mutable_c_and()->add_conditions();
    c->mutable_device_prop()->mutable_expr()->mutable_int_eq()->set_value(5);
    return r.SerializeAsString();
}

TEST(RuleStoreWire, NestingLimitIsFortyEightAnds)
{
    Rule r;
    // 48 Ands give 2 * 48 + 4 = 100 levels, exactly protobuf's default recursion limit; 49 give
    // 102 and the parse fails. Adding a message layer between these types would lower the number
    // of Ands that still fit.
    EXPECT_TRUE(r.ParseFromString(nested_ands(48)));
    EXPECT_FALSE(r.ParseFromString(nested_ands(49)));
}

TEST(RuleStoreWire, OneofTakesTheLastMemberParsed)
{
    // user first, then realtime: the realtime member wins.
    Event e;
    // 0A 00 is field 1 and 12 00 is field 2, both empty. Members of a oneof share one slot, so
    // parsing the second clears the first, and the order of the bytes decides which one remains.
    ASSERT_TRUE(e.ParseFromString(wire_bytes({0x0A, 0x00, 0x12, 0x00})));
    EXPECT_EQ(e.e_case(), Event::kRealtime);
}

}  // namespace
}  // namespace rule_store_wire
