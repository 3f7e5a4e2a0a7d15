// Framing of hub packets: brace depth outside strings, and what a packet leaves unframed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framing.h"

namespace {

int frame(const std::string &s)
{
    return frame_length(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

TEST(framing, frame_length_table)
{
    struct {
        std::string text;
        int length;
    } rows[] = {
        {"{}", 2},
        {"{\"a\":{\"b\":1}}tail", 13},
        {"{\"p\":\"}\"}", 9},            // a brace inside a string does not close the object
        {"{\"p\":\"{{\"}", 10},
        {"{\"p\":\"\\\"}\"}", 11},       // an escaped quote does not end the string
        {"{\"p\":\"\\\\\"}", 10},        // an escaped backslash does
        {"{\"a\":1", 0},
        {"{{", 0},
        {"x{}", -1},
        {"}", -1},
        {"", -1},
    };
    for (auto &r : rows) EXPECT_EQ(frame(r.text), r.length) << r.text;
}

std::vector<std::string> frames_of(const std::string &packet, size_t *left)
{
    std::vector<std::string> out;
    *left = frame_packet(reinterpret_cast<const uint8_t *>(packet.data()), packet.size(),
                         [&](const uint8_t *d, size_t n) { out.emplace_back(reinterpret_cast<const char *>(d), n); });
    return out;
}

TEST(framing, packets_are_framed_alone)
{
    size_t left;
    EXPECT_EQ(frames_of("{\"a\":1}{\"b\":\"}\"}\n", &left), (std::vector<std::string>{"{\"a\":1}", "{\"b\":\"}\"}"}));
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(frames_of("{\"a\":1}{\"cut\":", &left), std::vector<std::string>{"{\"a\":1}"});
    EXPECT_EQ(left, 7u);  // dropped with this packet: the next packet starts clean
    EXPECT_EQ(frames_of("junk{\"a\":1}", &left), std::vector<std::string>{});
    EXPECT_EQ(left, 11u);
    EXPECT_EQ(frames_of("{\"a\":1}}", &left).size(), 1u);
    EXPECT_EQ(left, 1u);
}

}  // namespace
