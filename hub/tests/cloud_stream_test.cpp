// The bounded splitter of the cloud link's stream.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cloud_stream.h"

namespace {

struct Split {
    std::vector<std::string> objects;  // plain text of each object
    std::vector<std::string> junk;
};

// Takes items until the stream asks for more input. The object belongs to the caller, so its text
// is copied before json_object_put releases it. Junk is copied with its length because it may
// contain NUL bytes.
void drain(cloud_stream *cs, Split *out)
{
    cloud_item item;
    cloud_item_kind kind;
    while ((kind = cloud_stream_next(cs, &item)) != CLOUD_ITEM_MORE) {
        if (kind == CLOUD_ITEM_OBJECT) {
            // Plain output drops the spacing of the input, so the tests compare content and not
            // layout.
            out->objects.push_back(json_object_to_json_string_ext(item.obj, JSON_C_TO_STRING_PLAIN));
            json_object_put(item.obj);
        } else {
            out->junk.emplace_back(item.text, item.text_len);
        }
    }
}

// Feeds the chunks in order, draining after each as the link does after each read.
Split feed(const std::vector<std::string> &chunks, size_t cap = CLOUD_OBJECT_MAX)
{
    cloud_stream cs;
    EXPECT_EQ(cloud_stream_init(&cs, cap), 0);
    Split out;
    for (const std::string &p : chunks) {
        EXPECT_EQ(cloud_stream_write(&cs, p.data(), p.size()), p.size());
        drain(&cs, &out);
    }
    cloud_stream_free(&cs);
    return out;
}

TEST(CloudStream, EverySplitPointOfTwoObjectsGivesBothOnce)
{
    // The string value holds a closing brace, an opening brace and an escaped quote. A splitter
    // that counted braces without following strings and escapes would cut the first object there.
    const std::string stream = R"({"id":12,"result":{"s":"}{\"x"}} {"method":"m","p":[1,{"a":"b"}]})";
    // Both ends are included, so the first and last rounds also feed an empty chunk.
    for (size_t cut = 0; cut <= stream.size(); cut++) {
        Split s = feed({stream.substr(0, cut), stream.substr(cut)});
        ASSERT_EQ(s.objects.size(), 2u) << "cut at " << cut;
        EXPECT_EQ(s.objects[0], R"({"id":12,"result":{"s":"}{\"x"}})");
        EXPECT_EQ(s.objects[1], R"({"method":"m","p":[1,{"a":"b"}]})");
        EXPECT_TRUE(s.junk.empty());
    }
}

TEST(CloudStream, ByteByByteStillWorks)
{
    std::vector<std::string> bytes;
    // The raw string keeps the escape as six separate characters, so it is cut at each of its
    // positions. The parser turns it into the two UTF-8 bytes expected below.
    for (char c : std::string(R"({"a":"\u00e9"}{"b":2})")) bytes.emplace_back(1, c);
    Split s = feed(bytes);
    EXPECT_EQ(s.objects, (std::vector<std::string>{"{\"a\":\"\xc3\xa9\"}", R"({"b":2})"}));
}

TEST(CloudStream, ObjectAsLargeAsTheBufferPassesOneBiggerDoesNot)
{
    std::string head = R"({"m":")";
    // The 2 is for the closing quote and brace. With the 6 characters of head that makes 6 +
    // (CLOUD_OBJECT_MAX - 8) + 2, exactly the size of the buffer.
    std::string fits = head + std::string(CLOUD_OBJECT_MAX - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(fits.size(), static_cast<size_t>(CLOUD_OBJECT_MAX));
    cloud_stream cs;
    ASSERT_EQ(cloud_stream_init(&cs, CLOUD_OBJECT_MAX), 0);
    Split out;
    for (size_t off = 0; off < fits.size(); off += 4096) {  // as the link reads it
        size_t n = std::min<size_t>(4096, fits.size() - off);
        ASSERT_EQ(cloud_stream_write(&cs, fits.data() + off, n), n);
        drain(&cs, &out);
    }
    ASSERT_EQ(out.objects.size(), 1u);
    EXPECT_EQ(out.objects[0].size(), fits.size());

    // This value is never closed and is 6 bytes longer than the buffer, so the write takes
    // CLOUD_OBJECT_MAX bytes and leaves the last 6 out.
    std::string too_big = head + std::string(CLOUD_OBJECT_MAX, 'x');
    size_t taken = cloud_stream_write(&cs, too_big.data(), too_big.size());
    EXPECT_EQ(taken, static_cast<size_t>(CLOUD_OBJECT_MAX));
    drain(&cs, &out);
    char *where;
    // The drain found no finished object to remove, so the buffer stays full and no further write
    // could complete it. Only the reset below gives the space back.
    EXPECT_EQ(cloud_stream_space(&cs, &where), 0u);  // the link gives up here
    cloud_stream_reset(&cs);
    EXPECT_EQ(cloud_stream_space(&cs, &where), static_cast<size_t>(CLOUD_OBJECT_MAX));
    cloud_stream_free(&cs);
}

TEST(CloudStream, BlanksBetweenObjectsDoNotFillTheBuffer)
{
    cloud_stream cs;
    ASSERT_EQ(cloud_stream_init(&cs, 64), 0);
    Split out;
    std::string blanks(48, ' ');
    // Ten rounds bring 480 blanks through a buffer of 64. If a drain left them in place, the
    // second write would already come up short, as 48 + 48 is 96.
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(cloud_stream_write(&cs, blanks.data(), blanks.size()), blanks.size());
        drain(&cs, &out);
    }
    std::string obj = "\n{\"a\":1}\r\n";
    ASSERT_EQ(cloud_stream_write(&cs, obj.data(), obj.size()), obj.size());
    drain(&cs, &out);
    EXPECT_EQ(out.objects, std::vector<std::string>{R"({"a":1})"});
    cloud_stream_free(&cs);
}

TEST(CloudStream, JunkIsReportedAndTheNextObjectFound)
{
    struct Case {
        std::string stream;
        std::vector<std::string> junk;
        std::vector<std::string> objects;
    };
    // Each case lists the junk pieces in the order they are reported. A broken object is reported
    // whole up to its closing brace, and the number 7 comes with the blank after it. The last case
    // gives explicit lengths, 11 bytes of junk in a stream of 18, because a plain C string would
    // end at the embedded NUL.
    const Case cases[] = {
        {R"(xyz{"a":1})", {"xyz"}, {R"({"a":1})"}},
        {R"([1,2]{"a":1})", {"[1,2]"}, {R"({"a":1})"}},
        {R"("s"7 {"a":1})", {"\"s\"", "7 "}, {R"({"a":1})"}},
        {R"({"a" 1}{"b":2})", {R"({"a" 1})"}, {R"({"b":2})"}},
        {std::string("{\"a\":\"x\0y\"}{\"b\":2}", 18), {std::string("{\"a\":\"x\0y\"}", 11)}, {R"({"b":2})"}},
    };
    for (const Case &c : cases) {
        Split s = feed({c.stream});
        EXPECT_EQ(s.junk, c.junk) << c.stream;
        EXPECT_EQ(s.objects, c.objects) << c.stream;
    }
}

// A random JSON value of bounded depth whose strings hold braces, quotes and escapes.
std::string random_value(std::mt19937 &rng, int depth)
{
    static const char *const strings[] = {R"("")", R"("}{")", R"("a\"}b")", R"("\\")", R"("\u007b\/")", R"(" x ")"};
    // Below depth 4 all five kinds may come up; from depth 4 on only the three scalars can, which
    // ends the recursion. The caller starts at depth 1, so containers nest at most three deep
    // inside the outer object.
    switch (depth > 3 ? rng() % 3 : rng() % 5) {
    case 0: return std::to_string(static_cast<int>(rng() % 2000) - 1000);
    case 1: return strings[rng() % std::size(strings)];
    case 2: return rng() % 2 ? "true" : "null";
    case 3: {
        std::string a = "[";
        for (unsigned n = rng() % 4; n > 0; n--) a += random_value(rng, depth + 1) + (n > 1 ? "," : "");
        return a + "]";
    }
    default: {
        std::string o = "{";
        // n counts down and a comma follows all but the last member. Three members are named k3,
        // k2 and k1, so no key repeats within an object and none is overwritten in parsing.
        for (unsigned n = rng() % 4; n > 0; n--) o += R"("k)" + std::to_string(n) + R"(":)" + random_value(rng, depth + 1) + (n > 1 ? "," : "");
        return o + "}";
    }
    }
}

TEST(CloudStream, RandomObjectsInRandomChunksComeOutWholeAndInOrder)
{
    // The fixed seed makes a failing round come back the same on the next run.
    std::mt19937 rng(5);
    for (int round = 0; round < 200; round++) {
        std::vector<std::string> expect;
        std::string stream;
        for (unsigned n = 1 + rng() % 8; n > 0; n--) {
            std::string obj = "{\"n\":" + std::to_string(n) + ",\"v\":" + random_value(rng, 1) + "}";
            json_object *parsed = json_tokener_parse(obj.c_str());
            ASSERT_NE(parsed, nullptr) << obj;
            expect.push_back(json_object_to_json_string_ext(parsed, JSON_C_TO_STRING_PLAIN));
            json_object_put(parsed);
            stream += obj + std::string(rng() % 3, rng() % 2 ? ' ' : '\n');
        }
        std::vector<std::string> chunks;
        for (size_t at = 0; at < stream.size();) {
            size_t n = 1 + rng() % 40;
            // Chunks are 1 to 40 bytes long, so one may hold several small objects or a fragment
            // of one. substr shortens the last chunk, and at may then step past the end.
            chunks.push_back(stream.substr(at, n));
            at += n;
        }
        Split s = feed(chunks);
        EXPECT_EQ(s.objects, expect) << stream;
        EXPECT_TRUE(s.junk.empty()) << stream;
    }
}

TEST(CloudStream, RandomBytesInRandomChunksNeverWedgeTheStream)
{
    std::mt19937 rng(11);
    const std::string alphabet = "{}[]\":,\\ 0123456789abcdeftrunl\n";
    cloud_stream cs;
    ASSERT_EQ(cloud_stream_init(&cs, 1024), 0);
    Split out;
    for (int round = 0; round < 2000; round++) {
        std::string chunk;
        size_t n = rng() % 64;
        for (size_t i = 0; i < n; i++)
            chunk += rng() % 8 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng() % 256);
        size_t taken = cloud_stream_write(&cs, chunk.data(), chunk.size());
        drain(&cs, &out);
        // A short write means the buffer was full, and the bytes not taken are lost. The drain has
        // already run by then, so finished objects are kept and only the unfinished rest is thrown
        // away.
        if (taken < chunk.size()) cloud_stream_reset(&cs);  // what the link does when it gives up
    }
    // After all that, a clean object still comes through whole.
    cloud_stream_reset(&cs);
    // Random bytes may have formed objects of their own; dropping them leaves only the clean one
    // to compare.
    out.objects.clear();
    std::string good = R"({"method":"m","id":1})";
    cloud_stream_write(&cs, good.data(), good.size());
    drain(&cs, &out);
    EXPECT_EQ(out.objects, std::vector<std::string>{good});
    cloud_stream_free(&cs);
}

}  // namespace
