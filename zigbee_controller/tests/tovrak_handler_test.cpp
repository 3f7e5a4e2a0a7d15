// Encrypted device handler: read and write bodies with their sub-device entry and value forms,
// the shared sequence number, plain single values and fragments, device messages into items
// (confirmed writes, value types, sub-device ids), reassembly with its bounds, and the channel:
// negotiation through the handler, encrypted messages, queueing while a device negotiates or was
// restored, and the queue's expiry, on a driven clock.
#include <cJSON.h>

#include "coordinator/coordinator.h"
#include "crypto/tovrak_channel.h"
#include "family_handler_fixture.h"
#include "file_store.h"
#include "handlers/tovrak.h"
#include "handlers/tovrak_message.h"
#include "last_of.h"

namespace tovrak_handler_test {

using hfix::g_sent;
using hfix::HandlerTest;

namespace {

struct Item {
    uint16_t pid;
    uint8_t cls;
    double d;
    uint32_t u;
    std::string text;
    std::string res;
    std::string did;
    uint32_t packetId;
};
std::vector<std::vector<Item>> g_reports;

void observe(const ZDEV_tsDevObject *, const ZAPI_tsPropertyItem *p)
{
    std::vector<Item> r;
    for (; p != nullptr; p = p->psNext) {
        Item i{p->u16DevPropertyId, p->u8ValueClass, 0, 0, "", "", "", p->u32PacketId};
        if (p->u8ValueClass == ZAPI_VALUE_TEXT) i.text = p->uValue.pcText;
        if (p->u8ValueClass == ZAPI_VALUE_DOUBLE) i.d = p->uValue.dValue;
        if (p->u8ValueClass == ZAPI_VALUE_U32) i.u = p->uValue.u32Value;
        i.res = std::to_string(p->sResource.u8BacnetObjectType) + "." + std::to_string(p->sResource.u8BacnetObjectId) +
                "." + std::to_string(p->sResource.u16BacnetPropertyId);
        i.did.assign((const char *)p->sResource.au8DevDid, strnlen((const char *)p->sResource.au8DevDid, 32));
        r.push_back(i);
    }
    g_reports.push_back(r);
}

typedef std::vector<uint8_t> Bytes;

class Tovrak : public HandlerTest {
protected:
    ZDEV_tsDevListItem *dev_ = nullptr;

    void SetUp() override
    {
        HandlerTest::SetUp();
        g_reports.clear();
        ZDEV_vSetReportObserver(observe);
        ZdevTovrak_vReset();
        ZdevTovrak_vSeqSet(0);
        dev_ = device(0xFFFFFFFE, 0xFFF0, 0x3001);
    }
    void TearDown() override
    {
        ZdevTovrak_vReset();
        ZDEV_vSetReportObserver(nullptr);
        HandlerTest::TearDown();
    }

    static ZSDEV_tsDevAttributeRequest req(uint32_t kind, void *data, const char *res, const char *did = "")
    {
        ZSDEV_tsDevAttributeRequest r = request(kind, data, 88);
        ZAPI_tsPropertyItem it{};
        ZAPI_vPropertyItemSetResource(&it, res);
        r.sResource = it.sResource;
        strncpy((char *)r.sResource.au8DevDid, did, sizeof r.sResource.au8DevDid);
        return r;
    }
    int read(const char *res, const char *did = "")
    {
        ZSDEV_tsDevAttributeRequest r = req(1, nullptr, res, did);
        return ZdevTovrak_sDevHandler.iDevAttributeRead(dev_, 1, 1, 0xFCC0, nullptr, &r);
    }
    int write_num(const char *res, double v)
    {
        ZSDEV_tsDevAttributeRequest r = req(1, &v, res);
        return ZdevTovrak_sDevHandler.iDevAttributeWrite(dev_, 1, ZAPI_VALUE_DOUBLE, 1, 0xFCC0, nullptr, &r);
    }
    int write_text(const char *res, const char *t)
    {
        ZSDEV_tsDevAttributeRequest r = req(1, &t, res);
        return ZdevTovrak_sDevHandler.iDevAttributeWrite(dev_, 1, ZAPI_VALUE_TEXT, 1, 0xFCC0, nullptr, &r);
    }
    int report(uint16_t attr, Bytes v)
    {
        const ZCL_tsAttributeDataInfo *i = ZCL_psAttributeDataInfoFind(0xFCC0, attr);
        EXPECT_NE(i, nullptr);
        v.resize(ZDEV_VALUE_BUF, 0);
        return ZdevTovrak_sDevHandler.iDevAttributeReport(dev_, 0xFCC0, i, 1, v.data());
    }
    // A device message in the single form: [L, 0x00, body].
    int message(Bytes body)
    {
        Bytes v = {(uint8_t)(body.size() + 1), 0x00};
        v.insert(v.end(), body.begin(), body.end());
        return report(0xFFF1, v);
    }
    static Bytes body_of(const hfix::Sent &s) { return Bytes(s.value.begin() + 2, s.value.end()); }
    static void tick(uint64_t ms)
    {
        hfix::g_now += ms;
        ZTIMER_vTick();
    }
};

}  // namespace

TEST_F(Tovrak, ReadAndWriteBodies)
{
    ZdevTovrak_vSeqSet(9);
    ASSERT_EQ(read("2.1.85"), 0);
    ASSERT_EQ(read("2.1.85", "velk.3001_12ab"), 0);
    ASSERT_EQ(write_num("2.1.85", 21.5), 0);
    ASSERT_EQ(write_text("8.0.2022", "abc"), 0);
    ASSERT_EQ(write_num("99.1.5", 3), 0);  // a pair without a data type: no value part
    ASSERT_EQ(write_text("8.0.2147", "0x0aBc1"), 0);
    ASSERT_EQ(g_sent.size(), 6u);
    for (const auto &s : g_sent) {
        EXPECT_EQ(s.attribute, 0xFFF1);
        EXPECT_EQ(s.type, 0x41);
        EXPECT_EQ(s.packetId, 88u);
        ASSERT_GE(s.value.size(), 2u);
        EXPECT_EQ(s.value[0], s.value.size() - 1);
        EXPECT_EQ(s.value[1], 0x00);
    }
    EXPECT_EQ(body_of(g_sent[0]), (Bytes{0x01, 10, 0x02, 0x01, 0x00, 0x55}));
    EXPECT_EQ(body_of(g_sent[1]), (Bytes{0x01, 11, 0x07, 0x01, 0x00, 0x03, 0x02, 0x12, 0xAB, 0x02, 0x01, 0x00, 0x55}));
    EXPECT_EQ(body_of(g_sent[2]), (Bytes{0x02, 12, 0x02, 0x01, 0x00, 0x55, 0x04, 0x41, 0xAC, 0x00, 0x00}));
    EXPECT_EQ(body_of(g_sent[3]), (Bytes{0x02, 13, 0x08, 0x00, 0x07, 0xE6, 0x04, 0x61, 0x62, 0x63, 0x00}));
    EXPECT_EQ(body_of(g_sent[4]), (Bytes{0x02, 14, 99, 1, 0x00, 0x05}));
    EXPECT_EQ(body_of(g_sent[5]), (Bytes{0x02, 15, 0x08, 0x00, 0x08, 0x63, 0x03, 0x00, 0xAB, 0xC1}));
    EXPECT_EQ(ZdevTovrak_uPacketRecordCount(), 6u);

    // Sub-device ids: exactly two fields.
    EXPECT_EQ(ZdevTovrak_iSubDevShortIdGet("velk.1_12ab", 32), 0x12AB);
    EXPECT_EQ(ZdevTovrak_iSubDevShortIdGet("velk.1_zz", 32), 0);
    EXPECT_EQ(ZdevTovrak_iSubDevShortIdGet("velk.1", 32), -1);
    EXPECT_EQ(ZdevTovrak_iSubDevShortIdGet("a_b_c", 32), -1);
    // Refusals: no row for another model, write to the private info row does nothing.
    ZSDEV_tsDevAttributeRequest r = req(1, nullptr, "2.1.85");
    EXPECT_EQ(ZdevTovrak_sDevHandler.iDevAttributeRead(dev_, 5, 1, 0xFCC0, nullptr, &r), -1);
}

TEST_F(Tovrak, SequenceWrapsPastZeroAndLongBodiesGoInFragments)
{
    ZdevTovrak_vSeqSet(253);
    std::vector<uint8_t> seqs;
    for (int i = 0; i < 4; i++) seqs.push_back(ZdevTovrak_u8NextSeq());
    EXPECT_EQ(seqs, (Bytes{254, 255, 1, 2}));

    Bytes b60(60, 0x11), b61(61, 0x22);
    auto one = ZdevTovrak_vFragments(b60.data(), b60.size());
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].size(), 62u);
    auto two = ZdevTovrak_vFragments(b61.data(), b61.size());
    ASSERT_EQ(two.size(), 2u);
    ASSERT_EQ(two[0].size(), 64u);
    EXPECT_EQ((Bytes{two[0][0], two[0][1], two[0][2], two[0][3]}), (Bytes{63, 0x80, 2, 1}));
    EXPECT_EQ(two[1], (Bytes{4, 0x80, 2, 2, 0x22}));

    // A text write that needs two fragments goes out as two writes.
    std::string text(70, 'x');
    ASSERT_EQ(write_text("8.0.2022", text.c_str()), 0);
    ASSERT_EQ(g_sent.size(), 2u);
    ASSERT_GE(g_sent[0].value.size(), 2u);
    ASSERT_GE(g_sent[1].value.size(), 4u);
    EXPECT_EQ(g_sent[0].value[1], 0x80);
    EXPECT_EQ(g_sent[1].value[3], 2);
    // A body beyond the message limit is refused.
    g_sent.clear();
    std::string huge(300, 'y');
    EXPECT_EQ(write_text("8.0.2022", huge.c_str()), -1);
    EXPECT_TRUE(g_sent.empty());
}

TEST_F(Tovrak, DeviceMessagesBecomeItems)
{
    // A float and a three-byte integer; two octet strings with their own hex texts.
    ASSERT_EQ(message({0x04, 0x07, 0x02, 0x01, 0x00, 0x55, 0x04, 0x41, 0xAC, 0x00, 0x00,  //
                       0x05, 0x02, 0x01, 0x2C, 0x03, 0x01, 0x02, 0x03}),
              0);
    ASSERT_EQ(g_reports.size(), 1u);
    ASSERT_EQ(g_reports[0].size(), 2u);
    EXPECT_EQ(ostrel_test::ItemOf(g_reports, 0, 0).res, "2.1.85");
    EXPECT_DOUBLE_EQ(ostrel_test::ItemOf(g_reports, 0, 0).d, 21.5);
    EXPECT_EQ(ostrel_test::ItemOf(g_reports, 0, 1).u, 66051u);
    EXPECT_EQ(ostrel_test::ItemOf(g_reports, 0, 0).pid, 1);
    g_reports.clear();
    ASSERT_EQ(message({0x04, 0x08, 0x08, 0x00, 0x08, 0x63, 0x02, 0xAB, 0xCD, 0x08, 0x00, 0x08, 0x97, 0x01, 0x0F}), 0);
    ASSERT_EQ(g_reports.size(), 1u);
    ASSERT_EQ(g_reports[0].size(), 2u);
    EXPECT_EQ(ostrel_test::ItemOf(g_reports, 0, 0).text, "abcd");
    EXPECT_EQ(ostrel_test::ItemOf(g_reports, 0, 1).text, "0f");
    // A sub-device entry names the sub-device in the first item's device id.
    g_reports.clear();
    ASSERT_EQ(message({0x04, 0x09, 0x07, 0x01, 0x00, 0x03, 0x02, 0x12, 0xAB, 0x02, 0x01, 0x00, 0x55, 0x04, 0x41,
                       0xAC, 0x00, 0x00}),
              0);
    ASSERT_EQ(g_reports.size(), 1u);
    ASSERT_EQ(g_reports[0].size(), 2u);
    std::string did = std::string(dev_->psDevObject->au8DevDid) + "_12ab";
    EXPECT_EQ(ostrel_test::ItemOf(g_reports, 0, 0).did, did.substr(0, 32));
    // An entry running past the message is not taken; nothing at all goes north for none.
    g_reports.clear();
    ASSERT_EQ(message({0x04, 0x0A, 0x08, 0x00, 0x08, 0x63, 0x09, 0xAB}), 0);
    EXPECT_TRUE(g_reports.empty());
    // A length byte beyond what arrived is refused.
    Bytes lying = {40, 0x00, 0x04, 0x0B};
    const ZCL_tsAttributeDataInfo *info = ZCL_psAttributeDataInfoFind(0xFCC0, 0xFFF1);
    lying.resize(4);
    EXPECT_EQ(ZdevTovrak_iReportValue(dev_, lying.data(), lying.size()), -1);
    (void)info;
}

TEST_F(Tovrak, WriteAnswersConfirmOrSilence)
{
    ZdevTovrak_vSeqSet(0);
    ASSERT_EQ(write_num("2.1.85", 21.5), 0);  // sequence 1
    ASSERT_EQ(write_num("2.1.85", 3), 0);     // sequence 2
    size_t before = hfix::g_published.size();
    // Status 0 for sequence 1: the written entries go north as the write's acknowledgement.
    ASSERT_EQ(message({0x03, 0x01, 0x00}), 0);
    ASSERT_GT(hfix::g_published.size(), before);
    std::string text;
    for (size_t i = before; i < hfix::g_published.size(); i++) {
        char *p = cJSON_PrintUnformatted(hfix::g_published[i]);
        text += p;
        free(p);
    }
    EXPECT_NE(text.find("21.5"), std::string::npos) << text;
    EXPECT_NE(text.find("88"), std::string::npos) << text;
    // Status 1 for sequence 2: nothing north.
    before = hfix::g_published.size();
    g_reports.clear();
    ASSERT_EQ(message({0x03, 0x02, 0x01}), 0);
    EXPECT_EQ(hfix::g_published.size(), before);
    EXPECT_TRUE(g_reports.empty());
    // Records expire after 15 s.
    ZTovrakDev_iInfoReloadStart();
    tick(15001);
    tick(500);
    EXPECT_EQ(ZdevTovrak_uPacketRecordCount(), 0u);
}

TEST_F(Tovrak, ReassemblyIsBoundedByItsMessage)
{
    const uint16_t sid = dev_->psDevObject->u16ShortId;
    // Index 2 without an open message: dropped.
    EXPECT_EQ(report(0xFFF1, {6, 0x80, 2, 2, 1, 2, 3}), -1);
    EXPECT_EQ(ZdevTovrak_uRpPacketCount(), 0u);
    // Two fragments: the first carries function 4 and sequence 7, the entries span both.
    Bytes first = {0, 0x80, 2, 1, 0x04, 0x07};
    Bytes entries = {0x02, 0x01, 0x00, 0x55, 0x04, 0x41, 0xAC, 0x00, 0x00};
    first.insert(first.end(), entries.begin(), entries.begin() + 5);
    first[0] = (uint8_t)(first.size() - 1);
    Bytes second = {0, 0x80, 2, 2};
    second.insert(second.end(), entries.begin() + 5, entries.end());
    second[0] = (uint8_t)(second.size() - 1);
    EXPECT_EQ(report(0xFFF1, first), -1);
    EXPECT_EQ(ZdevTovrak_uRpPacketCount(), 1u);
    EXPECT_EQ(report(0xFFF1, second), 0);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_DOUBLE_EQ(ostrel_test::ItemOf(g_reports, 0, 0).d, 21.5);
    EXPECT_EQ(ZdevTovrak_uRpPacketCount(), 0u);

    // A fragment whose count differs from the open message's, or that overruns count x 60, drops both.
    EXPECT_EQ(report(0xFFF1, {6, 0x80, 2, 1, 0x04, 0x08, 0xAA}), -1);
    EXPECT_EQ(report(0xFFF1, {5, 0x80, 3, 2, 0x01, 0x02}), -1);
    EXPECT_EQ(ZdevTovrak_uRpPacketCount(), 0u);
    Bytes big(64, 0x55);
    big[0] = 63;
    big[1] = 0x80;
    big[2] = 1;
    big[3] = 1;
    big[4] = 0x04;
    big[5] = 0x09;
    EXPECT_EQ(report(0xFFF1, big), 0);  // 58 bytes of share in a one-fragment message: complete at once
    Bytes over(64, 0x55);
    over[0] = 63;
    over[1] = 0x80;
    over[2] = 2;
    over[3] = 1;
    over[4] = 0x04;
    over[5] = 0x0A;
    ZdevTovrak_tsHeader h;
    ASSERT_EQ(ZdevTovrak_eHeaderDecode(over.data(), over.size(), &h), TOVRAK_MSG_OK);
    ASSERT_NE(ZdevTovrak_psRecvRpPacketData(0x7777, &h, 0), nullptr);
    over[3] = 2;
    ASSERT_EQ(ZdevTovrak_eHeaderDecode(over.data(), over.size(), &h), TOVRAK_MSG_OK);
    ASSERT_NE(ZdevTovrak_psRecvRpPacketData(0x7777, &h, 0), nullptr);  // 58 + 60 <= 120
    over[3] = 2;
    EXPECT_EQ(ZdevTovrak_psRecvRpPacketData(0x7777, &h, 0), nullptr);  // 178 > 120: dropped
    (void)sid;
}

TEST_F(Tovrak, KeyExchangeTextThatIsNotJsonSendsNothing)
{
    g_sent.clear();
    EXPECT_EQ(write_text("20.9.85", "{\"devcry\":"), 0);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(ZTovrakDev_psInfoQuery(dev_->psDevObject->u16ShortId), nullptr);
}

TEST_F(Tovrak, NegotiationEncryptedMessagesAndQueue)
{
    const uint16_t sid = dev_->psDevObject->u16ShortId;
    ASSERT_GE(ZTovrakDev_iInfoReloadStart(), 0);
    // The device offers its public key: both keys go north as 20.8.85.
    TovrakKeyPair *devKey = TovrakCrypto_psGenerate();
    Bytes offer = {65, 0x3E};
    offer.resize(66);
    ASSERT_EQ(TovrakCrypto_iPublic(devKey, offer.data() + 2), 0);
    ASSERT_EQ(report(0xFFF3, offer), 0);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(ostrel_test::ItemOf(g_reports, 0, 0).res, "20.8.85");
    std::string json = ostrel_test::ItemOf(g_reports, 0, 0).text;

    // While negotiating, a write waits in the queue and nothing is sent.
    g_sent.clear();
    ASSERT_EQ(write_num("2.1.85", 21.5), 0);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(ZdevTovrak_uQueuedCount(), 1u);

    // The north confirms both keys: the gateway's key goes to the device; the key is established.
    ASSERT_EQ(write_text("20.9.85", json.c_str()), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].attribute, 0xFFF3);
    ASSERT_EQ(g_sent[0].value.size(), 66u);
    EXPECT_EQ(g_sent[0].value[1], 0x3E);
    ASSERT_EQ(ostrel_test::Found(ZTovrakDev_psInfoQuery(sid))->u8State, TOVRAK_STATE_KEYED);
    uint8_t key[32];
    ASSERT_EQ(TovrakCrypto_iShared(devKey, g_sent[0].value.data() + 2, key), 0);
    TovrakCrypto_vFree(devKey);

    // Within 500 ms the queued write goes out encrypted, with sequence 1.
    g_sent.clear();
    tick(500);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].attribute, 0xFFF3);
    ASSERT_GE(g_sent[0].value.size(), 2u);
    EXPECT_EQ(g_sent[0].value[1], 0x93);
    Bytes plain(g_sent[0].value.size() - 2);
    ASSERT_EQ(TovrakCrypto_iAesDecrypt(g_sent[0].value.data() + 2, plain.data(), plain.size(), key), 0);
    EXPECT_EQ(plain[0], TOVRAK_CHECK_BYTE);
    EXPECT_EQ((plain[2] << 8) | plain[3], 1);
    EXPECT_EQ(plain[5], 0x02);  // write
    EXPECT_EQ(plain[7], 0x02);  // object type

    // The channel is never fragmented: a body over 107 bytes is refused for a keyed device.
    g_sent.clear();
    std::string longText(110, 'z');
    EXPECT_EQ(write_text("8.0.2022", longText.c_str()), -1);
    EXPECT_TRUE(g_sent.empty());

    // A device message over the channel reaches the handler; a replay is dropped.
    Bytes p = {TOVRAK_CHECK_BYTE, 0, 0x00, 0x05, 0x00, 0x04, 0x33, 0x02, 0x01, 0x00, 0x55, 0x04, 0x41, 0xAC, 0x00, 0x00};
    p[1] = (uint8_t)(p.size() - 4);
    Bytes c(16);
    ASSERT_EQ(TovrakCrypto_iAesEncrypt(p.data(), c.data(), 16, key), 0);
    Bytes value = {17, 0x93};
    value.insert(value.end(), c.begin(), c.end());
    g_reports.clear();
    ASSERT_EQ(report(0xFFF3, value), 0);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_DOUBLE_EQ(ostrel_test::ItemOf(g_reports, 0, 0).d, 21.5);
    ASSERT_EQ(report(0xFFF3, value), 0);
    EXPECT_EQ(g_reports.size(), 1u);

    // The key file names the device (short address, empty text, IEEE address), never a key.
    char path[ZFLS_PATH_SIZE];
    ASSERT_EQ(ZFLS_iBuildPath(TOVRAK_KEY_FILE, path, sizeof path), 0);
    auto file = [&path]() {
        std::string t;
        FILE *f = fopen(path, "r");
        char b[512];
        size_t n = f ? fread(b, 1, sizeof b, f) : 0;
        if (f) fclose(f);
        return std::string(b, n);
    };
    char want[64];
    snprintf(want, sizeof want, "[[%u,\"\",\"0x%llx\"]]", sid, (unsigned long long)dev_->psDevObject->u64MacAddr);
    EXPECT_EQ(file(), want);

    // A queued message whose device never finishes negotiating is dropped after 15 s.
    ZTovrakDev_psInfoQuery(sid)->u8State = TOVRAK_STATE_NEGOTIATING;
    ASSERT_EQ(write_num("2.1.85", 1), 0);
    EXPECT_EQ(ZdevTovrak_uQueuedCount(), 1u);
    for (int i = 0; i < 31; i++) tick(500);
    EXPECT_EQ(ZdevTovrak_uQueuedCount(), 0u);

    // The device leaves (no longer listed under its short address): record and file element go.
    dev_->psDevObject->u16ShortId = 0x3999;
    tick(500);
    dev_->psDevObject->u16ShortId = sid;
    EXPECT_EQ(ZTovrakDev_psInfoQuery(sid), nullptr);
    EXPECT_EQ(file(), "[]");
}

TEST_F(Tovrak, RestoredDevicesWaitForANewKey)
{
    // After a restart the key file lists the device; it holds no key, so nothing is encrypted
    // for it: a message waits and the device is asked to renegotiate once the cloud link is up.
    char path[ZFLS_PATH_SIZE];
    ASSERT_EQ(ZFLS_iBuildPath(TOVRAK_KEY_FILE, path, sizeof path), 0);
    FILE *f = fopen(path, "w");
    fprintf(f, "[[%u,\"\",\"0x%llx\"]]", dev_->psDevObject->u16ShortId,
            (unsigned long long)dev_->psDevObject->u64MacAddr);
    fclose(f);
    ASSERT_EQ(ZTovrakDev_iInfoReloadStart(), 1);
    ASSERT_EQ(write_num("2.1.85", 1), 0);
    EXPECT_EQ(ZdevTovrak_uQueuedCount(), 1u);
    for (const auto &s : g_sent) EXPECT_NE(s.value.size() > 1 ? s.value[1] : 0, 0x93);
    g_sent.clear();
    ZCDEV_vSetCloudLink(0);
    tick(3000);
    EXPECT_TRUE(g_sent.empty());  // link down: the check waits
    // The housekeeping sees the link come up and starts the 1 s check.
    ZCDEV_vSetCloudLink(1);
    tick(500);
    EXPECT_TRUE(g_sent.empty());
    tick(1000);
    ZCDEV_vSetCloudLink(0);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].attribute, 0xFFF3);
    EXPECT_EQ(g_sent[0].mode, (uint32_t)ZCL_ADDR_MODE_SHORT);
    EXPECT_EQ(g_sent[0].value, (Bytes{0x01, 0x2B}));
}

}  // namespace tovrak_handler_test
