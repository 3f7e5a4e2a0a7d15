// Network backup and restore: the copy in "networkBak.info", the coordinator's parameters checked
// against it, the mismatch window, the restore with its frame-counter step, and the child table
// carried in frames both ways with its CRC.
#include <string.h>

#include "coordinator_fixture.h"
#include "storage.h"
#include "tool/utility.h"

namespace coordinator_backup_test {

using namespace coor_test;

namespace {

// The first eight bytes print as 0123456789abcdef, the text the tests search for in the copy, in
// the restore log and in what goes north. A change here must be carried into those strings, or the
// checks that the key is not shown would pass without testing anything.
const uint8_t kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                          0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};

// Builds a record that passes the checks, so that a test can spoil a single field and know what
// caused the refusal. It is returned by value, so changes made by one test row do not reach the
// next.
ZCDEV_tsNetworkParams params(uint32_t fc = 5000)
{
    ZCDEV_tsNetworkParams p = {};
    p.u8Channel = 15;
    p.u16PanId = 0x1A62;
    p.u64Mac = 0x00158D0001020304ull;
    p.u64ExtPanId = 0xDDDDDDDDDDDDDDDDull;
    p.u32OutFC = fc;
    memcpy(p.au8NwkKey, kKey, 16);
    p.u8KeySeqNum = 0;
    p.u8KeyType = 1;
    return p;
}

class Backup : public CoordinatorTest {
protected:
    // Counts texts collected since SetUp. Draining the send queue with sent() does not lower it,
    // so expected values add up over a test: five resets before a new window and one after it read
    // as 6.
    int resets() const { return north_count("send msg reset coordinator"); }
};

TEST_F(Backup, CopyIsWrittenOwnerOnlyAndReadBack)
{
    ZCDEV_tsNetworkParams p = params();
    ASSERT_EQ(ZCDEV_vModifyNetworkParams(&p), 0);
    // Owner read and write only, because the key stands in the file as plain hex, as the search
    // below shows.
    EXPECT_EQ(file_mode("networkBak.info"), 0600);
    std::string text = read("networkBak.info");
    EXPECT_NE(text.find("\"nwkKey\":\"0123456789abcdeffedcba9876543210\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"extPanId\":\"0xdddddddddddddddd\""), std::string::npos) << text;
    // Clears the module's state before the reload, so that the values compared below have to come
    // from the file.
    ZCDEV_vBackupReset();
    ASSERT_EQ(ZCDEV_vReloadNetworkBackup(), 0);
    const ZCDEV_tsNetworkParams *r = ZCDEV_psGetNetworkParams();
    EXPECT_EQ(r->u16PanId, 0x1A62);
    EXPECT_EQ(r->u32OutFC, 5000u);
    EXPECT_EQ(memcmp(r->au8NwkKey, kKey, 16), 0);
    // Refused records write nothing.
    ZCDEV_tsNetworkParams bad = params();
    // 0xFFFF is the broadcast PAN id in IEEE 802.15.4, so no network can have it as its own.
    bad.u16PanId = 0xFFFF;
    EXPECT_EQ(ZCDEV_vModifyNetworkParams(&bad), -1);
    bad = params();
    bad.u8KeyType = 2;
    EXPECT_EQ(ZCDEV_vModifyNetworkParams(&bad), -1);
}

TEST_F(Backup, InvalidCopyIsDeletedAtReload)
{
    struct {
        const char *what;
        std::string text;
    } cases[] = {
        {"channel 27", "{\"channel\":27,\"panId\":\"0x1a62\",\"extPanId\":\"0x1\",\"mac\":\"0x2\",\"keyType\":1}"},
        {"zero ext PAN", "{\"channel\":15,\"panId\":\"0x1a62\",\"extPanId\":\"0x0\",\"mac\":\"0x2\",\"keyType\":1}"},
        {"zero MAC", "{\"channel\":15,\"panId\":\"0x1a62\",\"extPanId\":\"0x1\",\"mac\":\"0x0\",\"keyType\":1}"},
        {"key type 0", "{\"channel\":15,\"panId\":\"0x1a62\",\"extPanId\":\"0x1\",\"mac\":\"0x2\",\"keyType\":0}"},
    };
    for (const auto &c : cases) {
        write("networkBak.info", c.text);
        ZCDEV_vReloadNetworkBackup();
        EXPECT_FALSE(exists("networkBak.info")) << c.what;
    }
    // Text that does not parse is handled differently from a parsed record with bad values: the
    // reload fails with -1, but the file stays on disk.
    write("networkBak.info", "not json");
    EXPECT_EQ(ZCDEV_vReloadNetworkBackup(), -1);
    EXPECT_TRUE(exists("networkBak.info"));
}

TEST_F(Backup, RestoreStepsTheFrameCounterAndKeepsItInTheCopy)
{
    ZCDEV_tsNetworkParams p = params(5000);
    ZCDEV_vModifyNetworkParams(&p);
    // Empties the queue, so that what is collected after the restore was queued by the restore.
    sent();
    ASSERT_EQ(ZCDEV_iNetworkRestoreFromBackup(), 0);
    std::vector<Msg> restore = sent_of(ZNXP_MSG_NETWORK_RESTORE);
    ASSERT_EQ(restore.size(), 1u);
    const Bytes &b = restore[0].payload;
    // The whole record without padding: channel 1, PAN id 2, MAC 8, extended PAN id 8, counter 4,
    // key 16, key sequence number 1 and key type 1 make 41 bytes.
    ASSERT_EQ(b.size(), 41u);
    EXPECT_EQ(b[0], 15);
    // The counter starts at 1 + 2 + 8 = 11 and is sent as 5000 + 2000 = 7000. Zigbee receivers
    // drop frames whose counter is not above the last one they accepted, so a restored coordinator
    // has to resume beyond the stored value.
    EXPECT_EQ(UTLT_u32ReadBigEndian(&b[11]), 7000u);  // channel, PAN id, MAC, then the counter
    // The counter ends at offset 14 and eight more bytes follow it, which puts the key at 15 + 8 =
    // 23.
    EXPECT_EQ(memcmp(&b[23], kKey, 16), 0);
    // The stepped value is saved as well, so a second restore would start from 7000 instead of
    // sending the same counter again.
    EXPECT_NE(read("networkBak.info").find("\"outFC\":7000"), std::string::npos);
}

// Each value the copy could not be restored from, at and just past its limits; each row in a
// window of its own, since the sixth mismatch in a window reports rather than resets.
TEST_F(Backup, CoordinatorAnswerWithAnInvalidValueIsNotStoredAndResets)
{
    struct Case {
        const char *name;
        // A plain function pointer is enough, since the lambdas below capture nothing; each one
        // changes a single field of a valid record.
        void (*spoil)(ZCDEV_tsNetworkParams &);
    } cases[] = {
        {"key type 0", [](ZCDEV_tsNetworkParams &p) { p.u8KeyType = 0; }},
        {"channel 10", [](ZCDEV_tsNetworkParams &p) { p.u8Channel = 10; }},
        {"channel 27", [](ZCDEV_tsNetworkParams &p) { p.u8Channel = 27; }},
        {"PAN id 0xFFFF", [](ZCDEV_tsNetworkParams &p) { p.u16PanId = 0xFFFF; }},
        {"MAC all ones", [](ZCDEV_tsNetworkParams &p) { p.u64Mac = UINT64_MAX; }},
        {"PAN id 0", [](ZCDEV_tsNetworkParams &p) { p.u16PanId = 0; }},
        {"extended PAN id 0", [](ZCDEV_tsNetworkParams &p) { p.u64ExtPanId = 0; }},
        {"extended PAN id all ones", [](ZCDEV_tsNetworkParams &p) { p.u64ExtPanId = UINT64_MAX; }},
        {"MAC 0", [](ZCDEV_tsNetworkParams &p) { p.u64Mac = 0; }},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Closes the window opened by the previous row. That is why the mismatch count reads 1 in
        // every row while the total of resets climbs from 1 to 9.
        advance(ZCDEV_MISMATCH_WINDOW_MS);
        ZCDEV_tsNetworkParams p = params();
        c.spoil(p);
        EXPECT_EQ(ZCDEV_vSaveNetworkBackupResp(&p), -1);
        // The data directory starts without a copy, so a file found here could only come from
        // storing the refused answer.
        EXPECT_FALSE(exists("networkBak.info"));
        EXPECT_EQ(resets(), ++n);
        EXPECT_EQ(ZCDEV_u8GetMismatchCount(), 1);
    }
    // The limits themselves are valid channels.
    for (int ch : {11, 26}) {
        ZCDEV_tsNetworkParams p = params();
        p.u8Channel = (uint8_t)ch;
        EXPECT_EQ(ZCDEV_vSaveNetworkBackupResp(&p), 0) << ch;
    }
}

TEST_F(Backup, FirstAnswerIsStoredAndTheChildTableFetched)
{
    ZCDEV_tsNetworkParams p = params();
    EXPECT_EQ(ZCDEV_vSaveNetworkBackupResp(&p), 0);
    EXPECT_TRUE(exists("networkBak.info"));
    // Storing the first answer also starts the fetch of the child table, with a single request.
    EXPECT_EQ(sent_of(ZNXP_MSG_CHILD_TABLE_REQ).size(), 1u);
    // The key is only ever shown masked in the texts that go north.
    for (const std::string &m : g_north) {
        EXPECT_EQ(m.find("0123456789abcdef"), std::string::npos) << m;
    }
}

TEST_F(Backup, WithDevicesOnlyANewerFrameCounterRewritesAnEqualCopy)
{
    // A registered device puts the comparison under its stricter rule, in which an answer from a
    // different network must not replace the copy.
    addDevice(0x00124B0000000001ull, 0x1111);
    ZCDEV_tsNetworkParams p = params(5000);
    ZCDEV_vModifyNetworkParams(&p);
    ZCDEV_tsNetworkParams older = params(4000);
    // 4000 is below the stored 5000, so the file keeps 5000. Taking the lower value would make a
    // later restore resume from a counter already used.
    ZCDEV_vSaveNetworkBackupResp(&older);
    EXPECT_NE(read("networkBak.info").find("\"outFC\":5000"), std::string::npos);
    ZCDEV_tsNetworkParams newer = params(6000);
    ZCDEV_vSaveNetworkBackupResp(&newer);
    EXPECT_NE(read("networkBak.info").find("\"outFC\":6000"), std::string::npos);
    EXPECT_EQ(resets(), 0);
    // Another network with devices registered: the copy is kept and the coordinator reset.
    ZCDEV_tsNetworkParams other = params(9000);
    // The counter of 9000 is above the stored 6000, yet it does not help: the PAN id differs, so
    // the answer counts as a mismatch and the old PAN id stays in the file.
    other.u16PanId = 0x2222;
    ZCDEV_vSaveNetworkBackupResp(&other);
    EXPECT_NE(read("networkBak.info").find("\"panId\":\"0x1a62\""), std::string::npos);
    EXPECT_EQ(resets(), 1);
}

TEST_F(Backup, SixMismatchesInAWindowGiveFiveResetsAndOneError)
{
    ZCDEV_tsNetworkParams p = params();
    // Channel 30 lies outside 11 to 26, so each answer counts as a mismatch without a stored copy
    // to compare with.
    p.u8Channel = 30;
    for (int i = 0; i < 6; i++) {
        ZCDEV_vSaveNetworkBackupResp(&p);
    }
    EXPECT_EQ(resets(), 5);
    // The sixth mismatch publishes one text containing 2600 in place of a reset, which stops a
    // coordinator that keeps answering wrongly from being reset without end.
    EXPECT_EQ(north_count("2600"), 1);
    // The window ends after 120 s and the count starts again.
    advance(ZCDEV_MISMATCH_WINDOW_MS);
    // Reading the count is enough to see the window's end; no new mismatch is needed to clear it.
    EXPECT_EQ(ZCDEV_u8GetMismatchCount(), 0);
    ZCDEV_vSaveNetworkBackupResp(&p);
    // The total was 5, so 6 means that the first mismatch of the new window resets again.
    EXPECT_EQ(resets(), 6);
}

// The copy is never written for a record without a network: PAN id 0 or 0xFFFF, or MAC 0.
TEST_F(Backup, CopyOfARecordWithoutANetworkIsRefused)
{
    const struct {
        const char *name;
        uint16_t pan;
        uint64_t mac;
    } cases[] = {{"PAN id 0", 0x0000, 1}, {"PAN id 0xFFFF", 0xFFFF, 1}, {"MAC 0", 0x1A62, 0}};
    for (const auto &c : cases) {
        // Removes what an earlier row might have left, so that the check for the file speaks for
        // this row alone.
        remove(path("networkBak.info").c_str());
        ZCDEV_tsNetworkParams p = params();
        p.u16PanId = c.pan;
        p.u64Mac = c.mac;
        EXPECT_EQ(ZCDEV_vModifyNetworkParams(&p), -1) << c.name;
        EXPECT_FALSE(exists("networkBak.info")) << c.name;
    }
}

// With devices registered, an equal copy is rewritten only for a larger frame counter, not for
// the same one.
TEST_F(Backup, EqualCopyIsNotRewrittenForTheSameFrameCounter)
{
    addDevice(0x00124B0000000001ull, 0x1111);
    ZCDEV_tsNetworkParams p = params(5000);
    ASSERT_EQ(ZCDEV_vModifyNetworkParams(&p), 0);
    // The added space is a marker. A rewrite with the same values would produce text without it,
    // so equal text shows that the file was not written at all, which comparing the values could
    // not tell.
    const std::string marked = read("networkBak.info") + " ";
    write("networkBak.info", marked);
    ZCDEV_tsNetworkParams same = params(5000);
    ZCDEV_vSaveNetworkBackupResp(&same);
    EXPECT_EQ(read("networkBak.info"), marked);
    // One more than the stored counter is the smallest step that must cause a rewrite.
    ZCDEV_tsNetworkParams next = params(5001);
    ZCDEV_vSaveNetworkBackupResp(&next);
    EXPECT_NE(read("networkBak.info").find("\"outFC\":5001"), std::string::npos);
    EXPECT_EQ(resets(), 0);
}

TEST_F(Backup, MismatchWindowEndsAfterExactly120s)
{
    ZCDEV_tsNetworkParams p = params();
    p.u8Channel = 30;
    ZCDEV_vSaveNetworkBackupResp(&p);
    EXPECT_EQ(ZCDEV_u8GetMismatchCount(), 1);
    // One millisecond short of the window the mismatch still counts; the next millisecond makes
    // 120000 and clears it.
    advance(119999);
    EXPECT_EQ(ZCDEV_u8GetMismatchCount(), 1);
    advance(1);
    EXPECT_EQ(ZCDEV_u8GetMismatchCount(), 0);
}

// A copy without a usable PAN id is never pushed to the coordinator, nor its counter stepped.
TEST_F(Backup, RestoreOfACopyWithoutAPanIdIsRefused)
{
    for (uint16_t u16Pan : {0x0000, 0xFFFF}) {
        ZCDEV_tsNetworkParams p = params(5000);
        p.u16PanId = u16Pan;
        sent();
        EXPECT_EQ(ZCDEV_iNetworkRestore(&p), -1) << u16Pan;
        EXPECT_TRUE(sent_of(ZNXP_MSG_NETWORK_RESTORE).empty()) << u16Pan;
        // The record is passed by pointer, so the caller's own counter shows whether the refusal
        // came before the step of 2000.
        EXPECT_EQ(p.u32OutFC, 5000u) << u16Pan;
    }
}

// Builds the start-up message as the decoder reads it: state 2 at offset 0, ten zero bytes,
// channel at 11, PAN id at 12, extended PAN id at 14, counter at 22, MAC at 26, encrypted key at
// 34, then key sequence number and key type, 52 bytes in all. The order differs from the restore
// message, where the MAC stands before the counter.
Bytes start_up_info(const ZCDEV_tsNetworkParams &p, const uint8_t *coorKey)
{
    Bytes b = {0x02};
    b.insert(b.end(), 10, 0);
    b.push_back(p.u8Channel);
    be16(b, p.u16PanId);
    be64(b, p.u64ExtPanId);
    be32(b, p.u32OutFC);
    be64(b, p.u64Mac);
    uint8_t enc[16];
    // The network key is exactly one AES block, so 16 bytes in give 16 bytes out and no padding is
    // needed.
    UTLT_vAesEcbEncrypt(p.au8NwkKey, enc, 16, coorKey);
    b.insert(b.end(), enc, enc + 16);
    b.push_back(p.u8KeySeqNum);
    b.push_back(p.u8KeyType);
    return b;
}

TEST_F(Backup, StartUpInformationIsDecryptedWithTheProvisionedKey)
{
    const char *hex = "000102030405060708090a0b0c0d0e0f";
    write(ZCDEV_COOR_KEY_FILE, hex);
    // The mode is set explicitly both times, so the result does not depend on the mode the file
    // was created with. Only the mode changes between the two loads, not the content.
    chmod(path(ZCDEV_COOR_KEY_FILE).c_str(), 0644);
    EXPECT_EQ(ZCDEV_iLoadCoordinatorKey(), -1);  // readable by others: refused
    chmod(path(ZCDEV_COOR_KEY_FILE).c_str(), 0600);
    ASSERT_EQ(ZCDEV_iLoadCoordinatorKey(), 0);
    uint8_t coorKey[16];
    // The same sixteen bytes, 0 to 15, as the hex text in the key file.
    for (int i = 0; i < 16; i++) coorKey[i] = (uint8_t)i;
    Bytes b = start_up_info(params(), coorKey);
    ZCDEV_tsNetworkParams out;
    uint8_t state = 0;
    ASSERT_EQ(ZCDEV_iDecodeStartUpInfo(b.data(), b.size(), &out, &state), 0);
    EXPECT_EQ(state, 2);
    EXPECT_EQ(out.u16PanId, 0x1A62);
    EXPECT_EQ(out.u32OutFC, 5000u);
    EXPECT_EQ(memcmp(out.au8NwkKey, kKey, 16), 0);
    // Drops the key type, leaving 51 of 52 bytes. A message cut short must be refused rather than
    // read past its end.
    b.pop_back();
    EXPECT_EQ(ZCDEV_iDecodeStartUpInfo(b.data(), b.size(), &out, &state), -1);
}

TEST_F(Backup, StartUpMismatchRestoresTheCopy)
{
    ZCDEV_tsNetworkParams copy = params(100);
    ZCDEV_vModifyNetworkParams(&copy);
    uint8_t coorKey[16] = {};
    // Same network: nothing to do.
    deliver(0x0C18, start_up_info(params(3000), coorKey));
    EXPECT_TRUE(sent_of(ZNXP_MSG_NETWORK_RESTORE).empty());
    // A coordinator that lost its network (another channel): the copy is pushed back.
    ZCDEV_tsNetworkParams fresh = params(0);
    // Channel and PAN id both differ from the copy, while the copy's 15 and 0x1A62 are what must
    // come back in the restore.
    fresh.u8Channel = 11;
    fresh.u16PanId = 0x4444;
    deliver(0x0C18, start_up_info(fresh, coorKey));
    std::vector<Msg> restore = sent_of(ZNXP_MSG_NETWORK_RESTORE);
    ASSERT_EQ(restore.size(), 1u);
    ASSERT_GE(restore[0].payload.size(), 15u);
    EXPECT_EQ(restore[0].payload[0], 15);
    EXPECT_EQ(UTLT_u16ReadBigEndian(&restore[0].payload[1]), 0x1A62);
    // 100 from the copy plus the step of 2000. The 3000 reported by the matching start was not
    // taken into the copy, otherwise this would read 5000.
    EXPECT_EQ(UTLT_u32ReadBigEndian(&restore[0].payload[11]), 2100u);
    EXPECT_NE(read("nwkRestore.log").find("restore nwk info"), std::string::npos);
    EXPECT_EQ(read("nwkRestore.log").find("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(north_count("\"8.0.2108\""), 2);  // coordinator status 1 at each start
}

Bytes table_bytes(size_t n)
{
    Bytes t;
    // The pattern repeats only after 256 bytes, so the frames at offsets 0, 200 and 400 begin with
    // 3, 123 and 243. A frame sent twice or out of order would therefore show in the comparison.
    for (size_t i = 0; i < n; i++) t.push_back((uint8_t)(i * 7 + 3));
    return t;
}

TEST_F(Backup, ChildTableGoesToTheCoordinatorInFramesOf200)
{
    Bytes table = table_bytes(450);
    write("childTabeBak.info", std::string(table.begin(), table.end()));
    ASSERT_EQ(ZCDEV_iStartChildTableRestore(), 0);
    std::vector<Msg> start = sent_of(ZNXP_MSG_CHILD_RESTORE_START);
    ASSERT_EQ(start.size(), 1u);
    uint32_t crc = crc32_compute(0, table.data(), table.size());
    Bytes expect_start;
    be16(expect_start, 2);
    // The total of 450 bytes is announced with 3 frames: two of 200 and a last one of 50. The CRC
    // covers the whole table, not a single frame.
    be16(expect_start, 450);
    be16(expect_start, 3);
    be32(expect_start, crc);
    EXPECT_EQ(start[0].payload, expect_start);
    Bytes answer;
    be16(answer, 2);
    be16(answer, 200);
    be16(answer, 5);  // third value 2 or more: frames of 200
    be32(answer, 0);
    deliver(0x0C17, answer);
    Bytes got;
    std::vector<size_t> sizes;
    // Each pass takes one frame and acknowledges it, which releases the next. After the third
    // acknowledgement nothing more is queued, and the empty result ends the loop.
    for (uint16_t idx = 1;; idx++) {
        std::vector<Msg> f = sent_of(ZNXP_MSG_CHILD_TRANS_0D03);
        if (f.empty()) break;
        ASSERT_EQ(f.size(), 1u);
        const Bytes &p = f[0].payload;
        ASSERT_EQ(UTLT_u16ReadBigEndian(&p[6]), idx);
        // Four 16-bit values and the CRC fill offsets 0 to 11, the length stands at 12 and the
        // data begins at 14.
        uint16_t len = UTLT_u16ReadBigEndian(&p[12]);
        sizes.push_back(len);
        got.insert(got.end(), p.begin() + 14, p.begin() + 14 + len);
        Bytes ack;
        be16(ack, 2);
        be16(ack, 450);
        be16(ack, 3);
        be16(ack, idx);
        be32(ack, crc);
        deliver(0x0D04, ack);
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{200, 200, 50}));
    EXPECT_EQ(got, table);
    // The whole transfer causes one reset, not one per frame.
    EXPECT_EQ(resets(), 1);
}

TEST_F(Backup, FailedRestoreIsRetriedAFewTimesThenReported)
{
    write("childTabeBak.info", std::string(24, 'x'));
    ZCDEV_tsNetworkParams copy = params();
    ZCDEV_vModifyNetworkParams(&copy);
    ZCDEV_iNetworkRestoreFromBackup();
    // Discards what the restore itself queued, so that the starts counted below come from the
    // failure answers.
    sent();
    Bytes failed = {0x00, 0x01};
    // Delivers two failures more than the limit, to show that the retries stop: the starts sent
    // stay at the limit less one.
    for (int i = 0; i < ZCDEV_RESTORE_TRIES + 2; i++) {
        deliver(0x0D05, failed);
    }
    EXPECT_EQ(sent_of(ZNXP_MSG_CHILD_RESTORE_START).size(), (size_t)ZCDEV_RESTORE_TRIES - 1);
    EXPECT_NE(read("nwkRestoreStatus.log").find("restore nwk info failed"), std::string::npos);
    // A success that arrives after the retries have ended is still recorded in the status log.
    deliver(0x0D05, Bytes{0, 0});
    EXPECT_NE(read("nwkRestoreStatus.log").find("restore nwk info success"), std::string::npos);
}

// Table size and CRC are passed on as given, so a test can send altered data under the CRC of the
// good table. The 14-byte header comes before the data, and off + len must lie within the table.
Bytes frame_to_host(uint16_t idx, uint16_t count, uint32_t crc, const Bytes &table, size_t off, size_t len)
{
    Bytes f;
    be16(f, 7);
    be16(f, (uint16_t)table.size());
    be16(f, count);
    be16(f, idx);
    be32(f, crc);
    be16(f, (uint16_t)len);
    f.insert(f.end(), table.begin() + (long)off, table.begin() + (long)(off + len));
    return f;
}

TEST_F(Backup, ChildTableFromTheCoordinatorIsCheckedBeforeItIsKept)
{
    // Twelve bytes per child, so 36 bytes make three; they travel as frames of 24 and 12.
    Bytes table = table_bytes(36);  // three children
    uint32_t crc = crc32_compute(0, table.data(), table.size());
    Bytes head;
    be16(head, 7);
    be16(head, 36);
    be16(head, 2);
    be32(head, crc);
    deliver(0x0C15, head);
    EXPECT_EQ(sent_of(ZNXP_MSG_CHILD_TRANS_0D00).size(), 1u);
    deliver(0x0D01, frame_to_host(1, 2, crc, table, 0, 24));
    deliver(0x0D01, frame_to_host(1, 2, crc, table, 0, 24));  // a repeat is not appended again
    // The repeat is answered too. Without an answer, a coordinator that missed the first one could
    // not go on.
    EXPECT_EQ(sent_of(ZNXP_MSG_CHILD_TRANS_0D02).size(), 2u);
    deliver(0x0D01, frame_to_host(2, 2, crc, table, 24, 12));
    std::string kept = read("childTabeBak.info");
    EXPECT_EQ(Bytes(kept.begin(), kept.end()), table);
    EXPECT_EQ(file_mode("childTabeBak.info"), 0600);
    cJSON *list = storage_entry_get_itemObject("childTables");
    EXPECT_EQ(cJSON_GetArraySize(list), 3);

    // A damaged transfer: nothing is kept and the fetch is tried again an hour later.
    remove(path("childTabeBak.info").c_str());
    deliver(0x0C15, head);
    deliver(0x0D01, frame_to_host(1, 2, crc, table, 0, 24));
    Bytes damaged = table;
    // Byte 30 lies in the second frame, which carries bytes 24 to 35. Its header still holds the
    // good CRC, so the damage shows only when the CRC is computed over the assembled table.
    damaged[30] ^= 0xFF;
    deliver(0x0D01, frame_to_host(2, 2, crc, damaged, 24, 12));
    EXPECT_FALSE(exists("childTabeBak.info"));
    sent();
    // One millisecond short of an hour, when no request may have gone out yet.
    advance(3599999);
    EXPECT_TRUE(sent_of(ZNXP_MSG_CHILD_TABLE_REQ).empty());
    advance(1);
    EXPECT_EQ(sent_of(ZNXP_MSG_CHILD_TABLE_REQ).size(), 1u);

    // A frame claiming more bytes than it carries or than the table holds is dropped.
    deliver(0x0C15, head);
    Bytes liar = frame_to_host(1, 2, crc, table, 0, 24);
    // Offset 13 is the low byte of the length, so 24 becomes 200, while the frame holds 24 data
    // bytes and the table 36.
    liar[13] = 200;
    deliver(0x0D01, liar);
    EXPECT_TRUE(sent_of(ZNXP_MSG_CHILD_TRANS_0D02).empty());

    // No children: the copy is deleted.
    write("childTabeBak.info", "x");
    Bytes none;
    be16(none, 7);
    be16(none, 0);
    be16(none, 0);
    be32(none, 0);
    deliver(0x0C15, none);
    EXPECT_FALSE(exists("childTabeBak.info"));
}

TEST_F(Backup, ManufacturerCodeChangeDeletesBothCopies)
{
    // Any value different from the one written below will do, since it is the change that makes
    // both copies useless.
    ZCFG_psGetSettings()->u16SecondManufacturerCode = 0x1234;
    write("networkBak.info", "{}");
    write("childTabeBak.info", "x");
    ZAPI_tsPropertyItem item = {};
    item.u16DevPropertyId = ZCDEV_PPTID_MANU_CODE;
    item.u8ValueClass = ZAPI_VALUE_TEXT;
    item.uValue.pcText = "115f";
    ZCDEV_iCoorPropertyWrite(ZCDEV_psGetCoordinator(), &item);
    EXPECT_FALSE(exists("networkBak.info"));
    EXPECT_FALSE(exists("childTabeBak.info"));
    // Puts the shared setting back, as this fixture's SetUp does not set it.
    ZCFG_psGetSettings()->u16SecondManufacturerCode = 0;
}

}  // namespace

}  // namespace coordinator_backup_test
