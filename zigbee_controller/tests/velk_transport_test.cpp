// The private segmented transport: frame layout and checksum, splitting at 56 bytes, the one
// message in flight with per-frame acknowledgements, resends at 2.5 s and 5 s and the give-up at
// 7.5 s on a driven clock, decoding of object messages, and reassembly of split device messages.
#include "last_of.h"
#include "velk_fixture.h"

namespace velk_transport_test {

using namespace velk_test;

namespace {

// Byte i of the last frame written; no such byte fails the check that reads it.
uint8_t last_frame_byte(size_t i)
{
    // The list is copied once so that the index and the byte come from the same frames. With no
    // frame written, f.size() - 1 wraps to the largest size_t, which is no valid position.
    const auto f = frames();
    return ostrel_test::ItemOf(f, f.size() - 1, i);
}

// Runs the transport with hooks that record instead of processing: elements that reach the history
// hook land in history_, and the short id of each message given up lands in gaveUp_.
class Transport : public Fixture {
protected:
    ZDEV_tsDevListItem *dev_ = nullptr;
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> history_;
    std::vector<uint16_t> gaveUp_;
    // The hooks are lambdas without captures, so they carry no object; they reach the running test
    // through this pointer, which SetUp sets before the hooks are installed.
    static Transport *self_;

    void SetUp() override
    {
        // The base set-up empties the transport queue and g_written, so each test counts frames
        // from zero.
        Fixture::SetUp();
        dev_ = device(0x1234);
        self_ = this;
        // Zeroed first, so that hooks not assigned below stay null.
        ZSDEV_tsVelkTransportV2Hooks h = {};
        h.pfnHistory = [](ZDEV_tsDevListItem *, const uint8_t *p, size_t n, uint8_t, uint8_t idx, uint8_t) {
            // p and n cover the element's value alone, without its index, type and length bytes.
            // The bytes are copied, so the tests can check them after the receive call has
            // returned.
            self_->history_.push_back({idx, std::vector<uint8_t>(p, p + n)});
            return 0;
        };
        h.pfnGiveUp = [](uint16_t s) { self_->gaveUp_.push_back(s); };
        ZSDEV_vVelkTransportV2SetHooks(&h);
    }

    // Queues a request of n bytes counting up from 1, with its first byte replaced by first. n
    // must be at least 1, because p[0] is written unconditionally. Tests tell messages apart by n,
    // which comes back as byte 3 of a frame that carries the whole payload.
    int write(size_t n, uint8_t type = VELK_MSG_AUTOMATE, uint8_t first = 1)
    {
        std::vector<uint8_t> p(n);
        for (size_t i = 0; i < n; i++) p[i] = (uint8_t)(i + 1);
        p[0] = first;
        return ZSDEV_iVelkTransportV2Write(dev_, type, VELK_V2_OP_REQUEST, 1, 1, (uint16_t)n, p.data(), nullptr);
    }

    // Drops the result; tests that care about a refusal call the receive function directly.
    void recv(const std::vector<uint8_t> &f) { ZSDEV_vVelkTransportV2RecvComm(dev_, f.data(), f.size(), 1); }
};
Transport *Transport::self_ = nullptr;

TEST_F(Transport, SingleFrameChecksumAndLayout)
{
    uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t out[VELK_V2_FRAME_MAX];
    int n = VELK_iV2FrameBuild(0x71, 2, 1, 3, 1, 1, payload, sizeof payload, out, sizeof out);
    // Seven head bytes and 8 of payload. Byte 0 counts what follows it, hence 14 and not 15.
    ASSERT_EQ(n, 15);
    EXPECT_EQ(out[0], 14);
    // Operator 2 in the top three bits and 1 from bit 2 up: 2 << 5 | 1 << 2 = 0x44.
    EXPECT_EQ(out[4], 0x44);
    // Bytes 1 to 5 add up to 0xAA + 0x71 + 8 + 0x44 + 3 = 0x16A, and 0x100 - 0x6A = 0x96. Byte 0
    // and the payload are not part of the sum.
    EXPECT_EQ(out[6], 0x96);
    unsigned s = 0;
    for (int i = 1; i <= 6; i++) s += out[i];
    EXPECT_EQ(s % 256, 0u);
}

TEST_F(Transport, PayloadsSplitAtFiftySixBytes)
{
    ASSERT_EQ(write(56), 0);
    ASSERT_EQ(frames().size(), 1u);
    EXPECT_EQ(ostrel_test::ItemOf(frames(), 0, 4), 0x44);
    EXPECT_EQ(ostrel_test::ItemOf(frames(), 0, 3), 56);
    // Without the reset the 56-byte message would still be in flight and the next one would wait
    // behind it, unsent.
    ZSDEV_vVelkTransportV2Reset();
    g_written.clear();
    ASSERT_EQ(write(57), 0);
    ZSDEV_tsVelkTransportV2Msg *m = ZSDEV_psVelkTransportV2Head();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->u8FrameAll, 2);
    auto f = frames();
    ASSERT_EQ(f.size(), 1u);  // only the first frame goes before its acknowledgement
    // 0x44 with bit 1 set marks a split message. Such a frame has two more bytes before the
    // checksum: the frame count at 6 and the frame's own number, from 1, at 7.
    EXPECT_EQ(ostrel_test::ItemOf(f, 0, 4), 0x46);
    EXPECT_EQ(ostrel_test::ItemOf(f, 0, 6), 2);
    EXPECT_EQ(ostrel_test::ItemOf(f, 0, 7), 1);
    EXPECT_EQ(ostrel_test::ItemOf(f, 0, 3), 56);
    // The 57th byte travels alone in the second frame, which is already built but not yet sent.
    EXPECT_EQ(m->ppu8Frames[1][3], 1);
    EXPECT_EQ(m->ppu8Frames[1][7], 2);
    // Beyond 255 frames a message is refused.
    EXPECT_EQ(write(VELK_V2_MESSAGE_MAX + 1), -1);
}

TEST_F(Transport, AcknowledgementsWalkTheFramesAndCompleteTheMessage)
{
    ASSERT_EQ(write(150), 0);  // three frames
    ASSERT_EQ(write(10), 0);   // waits behind it
    ZSDEV_tsVelkTransportV2Msg *m = ZSDEV_psVelkTransportV2Head();
    ASSERT_NE(m, nullptr);
    uint8_t seq = m->u8Seq;
    // Pretends the first frame has been sent three times, to show that an acknowledgement starts
    // the count afresh for the next frame.
    m->u8SendCnt = 3;
    recv(device_frame(VELK_MSG_AUTOMATE, VELK_V2_OP_ACK, seq, {1}, 3, 1));
    EXPECT_EQ(m->u8SendCnt, 1);
    // Counted from 0, while byte 7 of the frame on the link counts from 1: index 1 is the frame
    // that carries number 2.
    EXPECT_EQ(m->u8FrameCurr, 1);
    ASSERT_EQ(frames().size(), 2u);
    EXPECT_EQ(ostrel_test::ItemOf(frames(), 1, 7), 2);
    recv(device_frame(VELK_MSG_AUTOMATE, VELK_V2_OP_ACK, seq, {1}, 3, 2));
    EXPECT_EQ(last_frame_byte(7), 3);
    EXPECT_EQ(ZSDEV_uVelkTransportV2QueueCount(), 2u);
    // The last acknowledgement completes it; the waiting message goes out at once.
    recv(device_frame(VELK_MSG_AUTOMATE, VELK_V2_OP_ACK, seq, {1}, 3, 3));
    // The first message has left the queue here, so m must not be read any more.
    EXPECT_EQ(ZSDEV_uVelkTransportV2QueueCount(), 1u);
    // Three frames of the 150-byte message (56 + 56 + 38) and the single frame of the 10-byte one.
    EXPECT_EQ(frames().size(), 4u);
    EXPECT_EQ(last_frame_byte(3), 10);
    EXPECT_EQ(last_frame_byte(0) + 1u, 7u + 10u);
}

TEST_F(Transport, UnacknowledgedHeadIsResentTwiceThenGivenUpAndTheNextGoes)
{
    ASSERT_EQ(write(10), 0);
    ASSERT_EQ(write(20), 0);
    ASSERT_EQ(write(30), 0);
    EXPECT_EQ(frames().size(), 1u);
    // The transport's step runs only when the clock is a multiple of 500 ms, so 2490 ms ends one
    // tick before the step that resends.
    advance(2490);
    EXPECT_EQ(frames().size(), 1u);
    advance(10);  // 2.5 s
    EXPECT_EQ(frames().size(), 2u);
    advance(2500);  // 5 s
    EXPECT_EQ(frames().size(), 3u);
    EXPECT_TRUE(gaveUp_.empty());
    advance(2500);  // 7.5 s: dropped, the next one is sent
    ASSERT_EQ(gaveUp_.size(), 1u);
    EXPECT_EQ(gaveUp_[0], 0x1234);
    // Three copies of the 10-byte message, then the first copy of the 20-byte one, sent in the
    // same step that dropped its predecessor.
    EXPECT_EQ(frames().size(), 4u);
    EXPECT_EQ(last_frame_byte(3), 20);
    EXPECT_EQ(ZSDEV_uVelkTransportV2QueueCount(), 2u);
    // The new head started at 2: two timed resends and it is dropped too.
    advance(7500);
    EXPECT_EQ(gaveUp_.size(), 2u);
    // Counted from 0, frames 3 to 5 are the copies of the 20-byte message; frame 6 is the 30-byte
    // message that takes its place.
    EXPECT_EQ(ostrel_test::ItemOf(frames(), 5, 3), 20);
    EXPECT_EQ(ostrel_test::ItemOf(frames(), 6, 3), 30);
}

TEST_F(Transport, ReportsAnswerTheirRequestAndSplitReportsAreReassembled)
{
    ASSERT_EQ(write(3, VELK_MSG_HISTORY, 5), 0);  // a page request waits for its answer
    // The report must carry the sequence number of the waiting request, otherwise it would not
    // count as its answer.
    uint8_t seq = ostrel_test::Found(ZSDEV_psVelkTransportV2Head())->u8Seq;
    // One element: index 5, type 0x41, length 2, then the two bytes that the hook receives.
    std::vector<uint8_t> body = {5, 0x41, 2, 0xAB, 0xCD};
    recv(device_frame(VELK_MSG_HISTORY, VELK_V2_OP_REPORT, seq, body));
    ASSERT_EQ(history_.size(), 1u);
    EXPECT_EQ(history_[0].second, (std::vector<uint8_t>{0xAB, 0xCD}));
    // The report itself completes the request; no separate acknowledgement was received.
    EXPECT_EQ(ZSDEV_uVelkTransportV2QueueCount(), 0u);
    // A 100-byte element split in two frames arrives whole, once.
    std::vector<uint8_t> big = {11, 0x41, 97};
    for (int i = 0; i < 97; i++) big.push_back((uint8_t)i);
    // 56 and 44 bytes. Only the first part holds the element head, so the second means nothing
    // until both are joined.
    std::vector<uint8_t> a(big.begin(), big.begin() + 56), b(big.begin() + 56, big.end());
    // No request is waiting now: a report the device sends unasked is delivered as well.
    recv(device_frame(VELK_MSG_HISTORY, VELK_V2_OP_REPORT, 9, a, 2, 1));
    EXPECT_EQ(history_.size(), 1u);
    EXPECT_EQ(VELK_uV2ReassemblyCount(), 1u);
    recv(device_frame(VELK_MSG_HISTORY, VELK_V2_OP_REPORT, 9, b, 2, 2));
    ASSERT_EQ(history_.size(), 2u);
    EXPECT_EQ(history_[1].first, 11);
    EXPECT_EQ(history_[1].second.size(), 97u);
    EXPECT_EQ(history_[1].second[96], 96);
    // A frame out of order drops the partial message; a stale one expires.
    recv(device_frame(VELK_MSG_HISTORY, VELK_V2_OP_REPORT, 10, a, 2, 2));
    // Frame 2 of sequence 10 arrived without its frame 1, so nothing is kept for it.
    EXPECT_EQ(VELK_uV2ReassemblyCount(), 0u);
    recv(device_frame(VELK_MSG_HISTORY, VELK_V2_OP_REPORT, 11, a, 2, 1));
    advance(VELK_V2_REASSEMBLY_MS);
    EXPECT_EQ(VELK_uV2ReassemblyCount(), 0u);
    // Neither the misplaced frame nor the expired half reached the hook.
    EXPECT_EQ(history_.size(), 2u);
}

TEST_F(Transport, MalformedFramesAreRefused)
{
    // The checksum bytes in these frames are left at 0 and do not match, so the results expected
    // are those of the length, marker and frame-count checks.
    struct Case {
        std::vector<uint8_t> f;
        VELK_teV2Result r;
    } cases[] = {
        {{}, VELK_V2_SHORT},
        {{5, 0xAA, 0x71, 0, 0x44}, VELK_V2_SHORT},
        {{6, 0xAB, 0x71, 0, 0x44, 1, 0}, VELK_V2_MARKER_BAD},
        {{9, 0xAA, 0x71, 5, 0x44, 1, 0, 1, 2, 3}, VELK_V2_LENGTH_BAD},  // claims 5 bytes, holds 3
        {{40, 0xAA, 0x71, 1, 0x44, 1, 0, 1}, VELK_V2_SHORT},           // length byte beyond the bytes
        {{9, 0xAA, 0x71, 1, 0x46, 1, 0, 1, 0, 7}, VELK_V2_FRAME_BAD},   // count 0
    };
    for (const Case &c : cases) {
        VELK_tsV2Frame f;
        EXPECT_EQ(VELK_eV2FrameDecode(c.f.data(), c.f.size(), &f), c.r);
        // The receive call must turn every decoding error into -1, whatever its kind.
        EXPECT_EQ(ZSDEV_vVelkTransportV2RecvComm(dev_, c.f.data(), c.f.size(), 1), c.r == VELK_V2_OK ? 0 : -1);
    }
}

TEST_F(Transport, ObjectMessagesBecomeTextItemsAndShortElementsAreDropped)
{
    // Replaces dev_, so recv() below delivers to this device.
    dev_ = device(0x2222, 20);  // a model whose resources name the object messages
    std::vector<uint8_t> name = {6, 0x41, 12, 0, 0x15, 0x8d, 0, 0, 0, 0, 1, 2, 3, 0x01, 0x02};
    // The 12 bytes are an 8-byte address, two single bytes and a 16-bit number. The address is
    // printed in hex without its leading zeros, and 2, 3 and 0x0102 become 2.3.258.
    recv(device_frame(VELK_MSG_OBJECT, VELK_V2_OP_REPORT, 1, name));
    ASSERT_FALSE(g_published.empty());
    EXPECT_NE(g_published.back().find("velk.158d0000000001"), std::string::npos) << g_published.back();
    EXPECT_NE(g_published.back().find("2.3.258"), std::string::npos) << g_published.back();
    // Object values: a float for object types 0 and 1, an unsigned number for 3, 4, 13 and 14, no
    // item for any other type.
    struct Value {
        uint8_t type;
        std::vector<uint8_t> raw;
        // The backslashes are part of the text searched for: the item is JSON held as a string
        // inside the published JSON. Types 0 and 14 get the same four bytes, 0x41AC0000, read once
        // as 21.5 and once as 1101791232.
        const char *text;
    } values[] = {
        {0, {0x41, 0xAC, 0x00, 0x00}, "\\\"value\\\":21.5}"},
        {1, {0xC1, 0x20, 0x00, 0x00}, "\\\"value\\\":-10}"},
        {3, {0x00, 0x00, 0x00, 0x2A}, "\\\"value\\\":42}"},
        {14, {0x41, 0xAC, 0x00, 0x00}, "\\\"value\\\":1101791232}"},
        {2, {0x00, 0x00, 0x00, 0x2A}, nullptr},
    };
    uint8_t seq = 2;
    for (const Value &v : values) {
        SCOPED_TRACE(v.type);
        g_published.clear();
        // 16 bytes of value: an 8-byte address, the object type, three more bytes and the 4 raw
        // bytes added next.
        std::vector<uint8_t> value = {1, 0x41, 16, 0, 0, 0, 0, 0, 0, 0, 7, v.type, 1, 0, 5};
        value.insert(value.end(), v.raw.begin(), v.raw.end());
        recv(device_frame(VELK_MSG_VALUE, VELK_V2_OP_REPORT, seq++, value));
        if (v.text == nullptr) {
            EXPECT_TRUE(g_published.empty());
        } else {
            ASSERT_FALSE(g_published.empty());
            EXPECT_NE(g_published.back().find(v.text), std::string::npos) << g_published.back();
        }
    }
    g_published.clear();
    // The frame around it is well formed; only the element's own length is wrong, so the drop
    // happens after frame decoding.
    std::vector<uint8_t> shortEl = {2, 0x41, 50, 1, 2};  // claims 50 bytes
    recv(device_frame(VELK_MSG_OBJECT, VELK_V2_OP_REPORT, 4, shortEl));
    EXPECT_TRUE(g_published.empty());
}

}  // namespace

namespace {

TEST_F(Transport, ObjectWritesCarryTheirValueByType)
{
    struct Case {
        const char *json;
        std::vector<uint8_t> value;  // bytes after the 12-byte object head
    } cases[] = {
        {R"({"did":"velk.158d0000abcd","res_name":"3.1.85","type":"1","value":"300"})", {0, 0, 1, 0x2C}},
        {R"({"did":"velk.158d0000abcd","res_name":"0.1.85","type":"4","value":1.5})", {0x3F, 0xC0, 0, 0}},
        {R"({"did":"velk.158d0000abcd","res_name":"13.1.85","type":"5","value":"ab"})", {2, 'a', 'b'}},
        {R"({"did":"velk.158d0000abcd","res_name":"13.1.85","type":"17","value":"0a0B"})", {2, 0x0A, 0x0B}},
        {R"({"did":"velk.158d0000abcd","res_name":"13.1.85","type":"63","value":"x"})", {}},
    };
    for (const Case &c : cases) {
        // Each case needs an empty queue, or its message would wait behind the previous one and
        // frames() would stay empty.
        ZSDEV_vVelkTransportV2Reset();
        g_written.clear();
        cJSON *j = cJSON_Parse(c.json);
        ASSERT_EQ(ZSDEV_vVelkTransportV2Pub(dev_, j, nullptr), 0) << c.json;
        cJSON_Delete(j);
        auto f = frames();
        ASSERT_EQ(f.size(), 1u) << c.json;
        std::vector<uint8_t> p(f[0].begin() + 7, f[0].end());
        // Guards the fixed positions below: 3 bytes of element head and 12 of object head come
        // before the value, even when the value is empty as for type 63.
        ASSERT_GE(p.size(), 15u);
        EXPECT_EQ(p[0], 5);
        EXPECT_EQ(p[2], p.size() - 3);
        // The last byte of the 8-byte address that follows the element head, taken from the end of
        // the did text.
        EXPECT_EQ(p[10], 0xcd);
        EXPECT_EQ((std::vector<uint8_t>(p.begin() + 15, p.end())), c.value) << c.json;
    }
    cJSON *bad = cJSON_Parse(R"({"did":"velk.1","res_name":"13.1.85","type":"17","value":"0g"})");
    // One digit that is not hex refuses the whole write. The JSON stays the caller's to delete, on
    // failure as on success.
    EXPECT_EQ(ZSDEV_vVelkTransportV2Pub(dev_, bad, nullptr), -1);
    cJSON_Delete(bad);
    EXPECT_EQ(ZSDEV_vVelkTransportV2Pub(dev_, nullptr, nullptr), -1);
}

// Without a device entry, data or JSON nothing is built or sent, and the caller is told -1.
TEST_F(Transport, MissingEntryOrDataIsRefused)
{
    const uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(ZSDEV_iVelkTransportV2Write(nullptr, VELK_MSG_AUTOMATE, VELK_V2_OP_REQUEST, 1, 1, 4, data, nullptr), -1);
    EXPECT_EQ(ZSDEV_iVelkTransportV2Write(dev_, VELK_MSG_AUTOMATE, VELK_V2_OP_REQUEST, 1, 1, 4, nullptr, nullptr), -1);
    EXPECT_EQ(ZSDEV_vVelkTransportV2Pub(dev_, nullptr, nullptr), -1);
    EXPECT_EQ(ZSDEV_psVelkTransportV2SendMsg(nullptr), -1);
    EXPECT_EQ(ZSDEV_vVelkTransportV2RecvComm(nullptr, data, sizeof data, 1), -1);
    EXPECT_EQ(ZSDEV_vVelkTransportV2RecvComm(dev_, nullptr, 0, 1), -1);
    EXPECT_TRUE(frames().empty());
    // Nothing was queued either, so no later timer step can send a leftover.
    EXPECT_EQ(ZSDEV_psVelkTransportV2Head(), nullptr);
}

}  // namespace

}  // namespace velk_transport_test
