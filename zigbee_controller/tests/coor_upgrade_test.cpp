// Coordinator firmware upgrade against the bootloader emulator (testing/nxp_bootloader_emulator.py)
// on a real pty: the link's receive handler and the timer list are pumped on this thread, which
// plays the event loop, while the upgrade runs on its own thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "links/nxp/zigbee_nxp.h"
#include "file_store.h"
#include "ota/bootloader_jn516x.h"
#include "ota/bootloader_jn518x.h"
#include "ota/coor_upgrade.h"
#include "ota/ota_report.h"
#include "testing/support/peer_process.h"
#include "testing/support/temp_dir.h"
#include "zconfig.h"
#include "ztimer.h"
#include "zuart.h"
#include "testing/support/source_path.h"

namespace coor_upgrade_test {

namespace {

uint64_t g_now = 1000;
uint64_t fake_clock() { return g_now; }
void no_sleep(uint32_t) {}

// The upgrade thread's waits, in order (read once that thread has been joined).
std::vector<uint32_t> g_sleeps;
void record_sleep(uint32_t ms) { g_sleeps.push_back(ms); }

std::vector<ZdevOta_tsReport> g_reports;
void record(const ZdevOta_tsReport *r) { g_reports.push_back(*r); }

std::string emulator_path()
{
    std::string here = source_path(__FILE__);
    return here.substr(0, here.rfind("/zigbee_controller/")) + "/testing/nxp_bootloader_emulator.py";
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

// An image of n bytes: a pattern that no offset repeats within 251 bytes, with an optional header.
std::string image(size_t n, const char *magic12 = nullptr)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        s[i] = (char)((i * 7 + i / 251) & 0xFF);
    }
    if (magic12) {
        s.replace(4, 12, magic12, 12);
        s.replace(44, 4, std::string("\x00\x10\x00\x08", 4));  // text section of 32 bytes
    }
    return s;
}

const char kBigEndianMagic[] = "\x12\x34\x56\x78\x11\x22\x33\x44\x55\x66\x77\x88";

int status_reports(int *last)
{
    int n = 0;
    for (const ZdevOta_tsReport &r : g_reports) {
        if (r.u16PropertyId == 0x801D) {
            n++;
            *last = r.u8Value;
        }
    }
    return n;
}

class CoorUpgradeTest : public ::testing::Test {
protected:
    std::string dir_;
    test_support::PeerProcess peer_;
    int fd_ = -1;

    void SetUp() override
    {
        dir_ = test_support::MakeTempDir("coor-upgrade");
        ASSERT_FALSE(dir_.empty());
        ZFLS_vSetDataPath(dir_.c_str());
        GPIO_vSetSysfsRoot(dir_.c_str());
        GPIO_vSetSleeper(no_sleep);
        NxpCoorUg_vSetSleeper(no_sleep);
        ZTIMER_vSetClock(fake_clock);
        ZdevOta_vSetReportSink(record);
        NxpCoorUg_vInit();
        g_reports.clear();
        eBL2_vSetUnlockKey(nullptr);
    }

    void TearDown() override
    {
        NxpCoorUg_vJoin();
        peer_.Finish();
        if (fd_ >= 0) {
            close(fd_);
        }
        ZNXP_vResetForTest(-1);
        ZTIMER_vClearAll();
        ZTIMER_vSetClock(nullptr);
        ZdevOta_vSetReportSink(nullptr);
        NxpCoorUg_vSetSleeper(nullptr);
        GPIO_vSetSleeper(nullptr);
        test_support::RemoveTree(dir_);
    }

    void start_emulator(const std::vector<std::string> &extra)
    {
        std::vector<std::string> args = {"/usr/bin/python3", emulator_path(), "--flash-out", dir_ + "/flash.bin",
                                         "--report", dir_ + "/report.json"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string line = peer_.Start(args);
        ASSERT_EQ(line.rfind("ready ", 0), 0u) << line;
        fd_ = ZUART_iOpen(line.substr(6).c_str(), 115200, 8, 'N', 1);
        ASSERT_GE(fd_, 0);
        ZNXP_vResetForTest(fd_);
    }

    // Plays the event loop until the upgrade has ended and its status report went out.
    int run_to_end(int timeout_ms = 30000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        int last = -1;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 5) > 0) {
                ZNXP_vRecvDataHandle(fd_, 0);
            }
            ZTIMER_vTick();
            if (!NxpCoorUg_iIsRunning() && status_reports(&last) > 0) {
                NxpCoorUg_vJoin();
                ZTIMER_vTick();
                return last;
            }
        }
        return -1;
    }

    std::string flashed()
    {
        peer_.Finish();
        return read_file(dir_ + "/flash.bin");
    }
};

// A whole image reaches the emulated flash byte for byte, for each family and image form.
TEST_F(CoorUpgradeTest, ImageFlashedByteForByte)
{
    struct Case {
        int chip;
        const char *family;
        std::string file;
        size_t dataPos;
        std::vector<std::string> extra;
        int attempts = 1;  // whole sequences, each starting with an erase
        std::vector<int> progress = {};  // when given: every progress report, in order
    } cases[] = {
        // 1000 bytes with the header magic: 996 bytes from file offset 4, the last chunk 100 bytes.
        {ZCFG_CHIP_JN5169, "jn516x", image(1000, kBigEndianMagic), 4, {}},
        // 128-byte chunks of 3000 bytes: a report each time the percent has grown by 5 or more
        {ZCFG_CHIP_JN5169, "jn516x", image(3000), 0, {"--customer-mac", "0011223344556677"}, 1,
         {8, 17, 25, 34, 42, 51, 59, 64, 72, 81, 89, 98}},
        {ZCFG_CHIP_JN5189, "jn518x", image(5000, kBigEndianMagic), 4, {}},
        {ZCFG_CHIP_JN5189, "jn518x", image(4100), 0, {}},  // no known form: programmed raw
        // three failed writes of one block, then the block goes through on the fourth attempt
        {ZCFG_CHIP_JN5189, "jn518x", image(2048), 0, {"--fail-writes", "3"}, 1},
        // four failed writes end the attempt; the next attempt starts over and succeeds
        {ZCFG_CHIP_JN5189, "jn518x", image(2048), 0, {"--fail-writes", "4"}, 2},
        // three failures at every block: each block's count starts again after the one before
        {ZCFG_CHIP_JN5189, "jn518x", image(2048), 0, {"--fail-each-block", "3"}, 1},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(std::string(c.family) + " " + std::to_string(c.file.size()));
        g_reports.clear();
        ZCFG_psGetSettings()->u8Chip = (uint8_t)c.chip;
        std::vector<std::string> extra = {"--family", c.family};
        extra.insert(extra.end(), c.extra.begin(), c.extra.end());
        start_emulator(extra);
        std::string path = dir_ + "/coor.bin";
        write_file(path, c.file);
        ASSERT_EQ(NxpCoorUg_iStart("fw", path.c_str()), 0);
        EXPECT_EQ(ZNXP_iLinkMode(), NXPUG_LINK_MODE_UPGRADE);
        EXPECT_EQ(run_to_end(), 0);
        EXPECT_EQ(ZNXP_iLinkMode(), NXPUG_LINK_MODE_NORMAL);
        EXPECT_TRUE(flashed() == c.file.substr(c.dataPos));
        EXPECT_NE(read_file(dir_ + "/report.json").find("\"erases\": " + std::to_string(c.attempts) + ","),
                  std::string::npos);
        // progress grows in steps of at least 5 and stays below 100
        int last = 0;
        std::vector<int> progress;
        for (const ZdevOta_tsReport &r : g_reports) {
            if (r.u16PropertyId == 0x801E) {
                EXPECT_GE(r.u8Value, last + 5);
                EXPECT_LT(r.u8Value, 100);
                last = r.u8Value;
                progress.push_back(r.u8Value);
            }
        }
        if (!c.progress.empty()) {
            EXPECT_EQ(progress, c.progress);
        }
        close(fd_);
        fd_ = -1;
    }
}

// The JN5169's flash is selected by the type that the flash device table gives for its id, and its
// status register is cleared unless it is the internal flash; the emulator refuses anything else.
// An id that the table does not hold ends the upgrade before anything is erased.
TEST_F(CoorUpgradeTest, FlashTypeAndStatusRegisterFollowTheFlashId)
{
    struct Case {
        const char *id;
        int status;
    } cases[] = {{"ccee", 0}, {"1212", 0}, {"bf49", 0}, {"0505", 0}, {"1010", 0}, {"9999", 20}};
    ZCFG_psGetSettings()->u8Chip = ZCFG_CHIP_JN5169;
    std::string path = dir_ + "/coor.bin";
    write_file(path, image(600, kBigEndianMagic));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        g_reports.clear();
        start_emulator({"--family", "jn516x", "--flash-id", c.id});
        ASSERT_EQ(NxpCoorUg_iStart("fw", path.c_str()), 0);
        EXPECT_EQ(run_to_end(), c.status);
        std::string flash = flashed();
        std::string report = read_file(dir_ + "/report.json");
        EXPECT_NE(report.find("\"errors\": []"), std::string::npos) << report;
        if (c.status == 0) {
            EXPECT_TRUE(flash == image(600, kBigEndianMagic).substr(4));
        } else {
            EXPECT_NE(report.find("\"erases\": 0"), std::string::npos) << report;
        }
        close(fd_);
        fd_ = -1;
    }
}

// A failure at each step ends in its status, and the line belongs to the link again.
TEST_F(CoorUpgradeTest, FailureAtEachStepEndsInItsStatus)
{
    struct Case {
        int chip;
        const char *family;
        std::vector<std::string> extra;
        int status;
        std::string file = image(3000);
    } cases[] = {
        {ZCFG_CHIP_JN5169, "jn516x", {"--fail", "chipid"}, 17},
        {ZCFG_CHIP_JN5169, "jn516x", {"--fail", "erase"}, 20},
        {ZCFG_CHIP_JN5169, "jn516x", {"--fail", "program"}, 20},
        {ZCFG_CHIP_JN5169, "jn516x", {"--silent"}, 17},
        {ZCFG_CHIP_JN5169, "jn516x", {"--silent-after-writes", "2"}, 20},
        {ZCFG_CHIP_JN5189, "jn518x", {"--fail", "erase"}, 21},
        {ZCFG_CHIP_JN5189, "jn518x", {"--fail", "blank"}, 21},
        {ZCFG_CHIP_JN5189, "jn518x", {"--fail", "program"}, 20},
        {ZCFG_CHIP_JN5189, "jn518x", {"--fail", "chipid"}, 17},
        {ZCFG_CHIP_JN5189, "jn518x", {"--chip-id-bytes", "6"}, 17},  // neither the id alone nor with the version
        {ZCFG_CHIP_JN5189, "jn518x", {"--silent"}, 17},
        // silent from the second write on: the first attempt fails programming, the later ones
        // find no bootloader, and the last attempt's outcome is the one reported
        {ZCFG_CHIP_JN5189, "jn518x", {"--silent-after-writes", "1"}, 17},
        // a header whose text section (4096 bytes) is larger than the file
        {ZCFG_CHIP_JN5189, "jn518x", {}, 18, image(3000, kBigEndianMagic).replace(44, 4, std::string("\x00\x00\x04\x00", 4))},
    };
    // The lines as sysfs files: what was written last stays in each "value".
    GPIO_vSetResetPin(18, 1, 1);
    GPIO_vSetIspPin(33, 0, 1);
    for (const char *f : {"export", "unexport"}) write_file(dir_ + "/" + f, "");
    for (const char *g : {"/gpio18", "/gpio33"}) {
        mkdir((dir_ + g).c_str(), 0755);
        write_file(dir_ + g + "/direction", "");
    }
    for (Case &c : cases) {
        SCOPED_TRACE(std::string(c.family) + " " + (c.extra.empty() ? std::to_string(c.status) : c.extra[0]));
        g_reports.clear();
        write_file(dir_ + "/gpio33/value", "-");
        ZCFG_psGetSettings()->u8Chip = (uint8_t)c.chip;
        std::vector<std::string> extra = {"--family", c.family};
        extra.insert(extra.end(), c.extra.begin(), c.extra.end());
        start_emulator(extra);
        std::string path = dir_ + "/coor.bin";
        write_file(path, c.file);
        ASSERT_EQ(NxpCoorUg_iStart("fw", path.c_str()), 0);
        EXPECT_EQ(run_to_end(), c.status);
        EXPECT_EQ(ZNXP_iLinkMode(), NXPUG_LINK_MODE_NORMAL);
        // Whatever failed, the chip was reset out of its bootloader (the ISP line released last)
        // and the line is back at the link's speed.
        EXPECT_EQ(read_file(dir_ + "/gpio33/value"), "1");
        termios t;
        ASSERT_EQ(tcgetattr(fd_, &t), 0);
        EXPECT_EQ(cfgetospeed(&t), (speed_t)B115200);
        // the link writes frames again
        EXPECT_EQ(ZNXP_iUartFrameWrite(0x0010, nullptr, 0) > 0, true);
        peer_.Finish();
        close(fd_);
        fd_ = -1;
    }
}

// A bootloader that never answers: status 17 after five attempts, each an unlock that times out
// and a 2 s pause, then the version request two seconds after the end.
TEST_F(CoorUpgradeTest, VersionRequestTwoSecondsAfterTheEnd)
{
    ZCFG_psGetSettings()->u8Chip = ZCFG_CHIP_JN5189;
    start_emulator({"--family", "jn518x", "--silent"});
    std::string path = dir_ + "/coor.bin";
    write_file(path, image(600));
    g_sleeps.clear();
    NxpCoorUg_vSetSleeper(record_sleep);
    ASSERT_EQ(NxpCoorUg_iStart("fw", path.c_str()), 0);
    EXPECT_EQ(run_to_end(), 17);
    EXPECT_EQ(g_sleeps, (std::vector<uint32_t>{500, 2000, 2000, 2000, 2000, 2000}));
    EXPECT_EQ(NxpCoorUg_iFinishPending(), 1);
    EXPECT_EQ(ZNXP_psGetQueueHead(), nullptr);
    g_now += NXPUG_FINISH_DELAY_MS - 10;
    ZTIMER_vTick();
    EXPECT_EQ(ZNXP_psGetQueueHead(), nullptr);
    g_now += 10;
    ZTIMER_vTick();
    ASSERT_NE(ZNXP_psGetQueueHead(), nullptr);
    EXPECT_EQ(ZNXP_psGetQueueHead()->u16MsgType, 0x0010);
    EXPECT_EQ(NxpCoorUg_iFinishPending(), 0);
    // the emulator saw the five unlocks (0x4E) and nothing else
    peer_.Finish();
    std::string report = read_file(dir_ + "/report.json");
    EXPECT_NE(report.find("\"types\": [78, 78, 78, 78, 78]"), std::string::npos) << report;
}

// A JN5169 line whose speed cannot be set for the bootloader (here: no line at all) ends in status 22.
TEST_F(CoorUpgradeTest, BootloaderSpeedThatCannotBeSetEndsInStatus22)
{
    ZCFG_psGetSettings()->u8Chip = ZCFG_CHIP_JN5169;
    ZNXP_vResetForTest(-1);
    std::string path = dir_ + "/coor.bin";
    write_file(path, image(600));
    ASSERT_EQ(NxpCoorUg_iStart("fw", path.c_str()), 0);
    EXPECT_EQ(run_to_end(), 22);
    EXPECT_EQ(ZNXP_iLinkMode(), NXPUG_LINK_MODE_NORMAL);
}

// Refusals before any thread: empty or missing file (status 8), unknown chip (no status), and a
// second start while one runs (the running one goes on to its end).
TEST_F(CoorUpgradeTest, StartRefusals)
{
    ZCFG_psGetSettings()->u8Chip = ZCFG_CHIP_JN5169;
    std::string empty = dir_ + "/empty.bin";
    write_file(empty, "");
    EXPECT_EQ(NxpCoorUg_iStart("fw", empty.c_str()), -1);
    EXPECT_EQ(NxpCoorUg_iStart("fw", (dir_ + "/missing.bin").c_str()), -1);
    ASSERT_EQ(g_reports.size(), 2u);
    EXPECT_EQ(g_reports[0].u8Value, 8);
    EXPECT_EQ(g_reports[1].u8Value, 8);
    EXPECT_FALSE(NxpCoorUg_iIsRunning());

    g_reports.clear();
    std::string path = dir_ + "/coor.bin";
    write_file(path, image(1000));
    ZCFG_psGetSettings()->u8Chip = 7;
    EXPECT_EQ(NxpCoorUg_iStart("fw", path.c_str()), -1);
    EXPECT_TRUE(g_reports.empty());
    EXPECT_FALSE(NxpCoorUg_iIsRunning());

    ZCFG_psGetSettings()->u8Chip = ZCFG_CHIP_JN5169;
    start_emulator({"--family", "jn516x"});
    ASSERT_EQ(NxpCoorUg_iStart("fw", path.c_str()), 0);
    EXPECT_EQ(NxpCoorUg_iStart("fw", path.c_str()), -1);
    EXPECT_EQ(run_to_end(), 0);
    EXPECT_TRUE(flashed() == image(1000));
}

// The unlock key comes from "isp.key" in the data directory; it reaches the chip as given.
TEST_F(CoorUpgradeTest, UnlockKeyFromTheDataDirectory)
{
    write_file(dir_ + "/isp.key", "00112233445566778899aabbccddeeff\n");
    ZCFG_psGetSettings()->u8Chip = ZCFG_CHIP_JN5189;
    start_emulator({"--family", "jn518x"});
    std::string path = dir_ + "/coor.bin";
    write_file(path, image(700));
    ASSERT_EQ(NxpCoorUg_iStart("fw", path.c_str()), 0);
    EXPECT_EQ(run_to_end(), 0);
    peer_.Finish();
    EXPECT_NE(read_file(dir_ + "/report.json").find("\"unlock_key\": \"00112233445566778899aabbccddeeff\""),
              std::string::npos);
}

// ---- pure parts of the protocols ----

TEST(BootloaderLimits, OversizedRequestsAreRefused)
{
    std::vector<uint8_t> big(254, 0);
    EXPECT_EQ(iBL_Request(10, 0x09, 250, big.data(), 4, big.data(), nullptr, nullptr, nullptr, 0), IBL_RESULT_REFUSED);
    EXPECT_EQ(iBL_Request(10, 0x09, 0, nullptr, 254, big.data(), nullptr, nullptr, nullptr, 0), IBL_RESULT_REFUSED);
    // within the limits, but no upgrade owns the line
    EXPECT_EQ(iBL_Request(10, 0x09, 4, big.data(), 128, big.data(), nullptr, nullptr, nullptr, 0),
              IBL_RESULT_REFUSED);
    std::vector<uint8_t> huge(1100, 0);
    EXPECT_EQ(eBL2_Request(10, 0x48, 10, huge.data(), 1020, huge.data(), nullptr, nullptr, nullptr, 0),
              EBL2_RESULT_REFUSED);
}

// Commands without a place for their answer are refused with their own codes before anything is sent.
TEST(BootloaderArguments, MissingOutputsAreRefused)
{
    uint32_t id = 0;
    EXPECT_EQ(iBL_ReadChipId(nullptr), 6);
    EXPECT_EQ(iBL_ReadRAM(0x00000062, 4, nullptr), -1);
    EXPECT_EQ(eBL2_ChipIdRead(nullptr, &id), 6);
    EXPECT_EQ(eBL2_ChipIdRead(&id, nullptr), 6);
    EXPECT_EQ(eBL2_MemRead(nullptr), 5);
}

// The CRC-32 of the ISP frames, computed here bit by bit.
uint32_t crc32_bits(const std::vector<uint8_t> &b)
{
    uint32_t c = 0xFFFFFFFF;
    for (uint8_t x : b) {
        c ^= x;
        for (int k = 0; k < 8; k++) {
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
        }
    }
    return ~c;
}

std::vector<uint8_t> isp_frame(uint8_t type, std::vector<uint8_t> body, bool goodCrc = true)
{
    std::vector<uint8_t> f = {0, 0, (uint8_t)(4 + body.size() + 4), type};
    f.insert(f.end(), body.begin(), body.end());
    uint32_t c = crc32_bits(f) ^ (goodCrc ? 0 : 1);
    for (int i = 3; i >= 0; i--) {
        f.push_back((uint8_t)(c >> (8 * i)));
    }
    return f;
}

std::vector<uint8_t> bl_frame(uint8_t type, std::vector<uint8_t> body, bool goodSum = true)
{
    std::vector<uint8_t> f = {(uint8_t)(body.size() + 2), type};
    f.insert(f.end(), body.begin(), body.end());
    uint8_t x = goodSum ? 0 : 1;
    for (uint8_t b : f) {
        x ^= b;
    }
    f.push_back(x);
    return f;
}

TEST(BootloaderResponses, CheckedBeforeUse)
{
    struct {
        bool isp;
        std::vector<uint8_t> bytes;
        int result;
        uint8_t type, len;
    } cases[] = {
        {false, bl_frame(0x33, {0, 0x10, 0x00, 0xB6, 0x86}), 0, 0x33, 4},
        {false, bl_frame(0x0A, {0xFF}), 0xFF, 0x0A, 0},
        {false, bl_frame(0x33, {0, 1, 2, 3, 4}, false), IBL_RESULT_CHECKSUM, 0, 0},
        {false, {0x09, 0x33, 0x00}, IBL_RESULT_TIMEOUT, 0, 0},  // shorter than its length byte says
        {true, isp_frame(0x33, {0, 0x88, 0x88, 0x88, 0x89, 0, 8, 0, 6}), 0, 0x33, 8},
        {true, isp_frame(0x49, {0xFE}), 0xFE, 0x49, 0},
        {true, isp_frame(0x33, {0, 1, 2, 3, 4}, false), EBL2_RESULT_CRC, 0, 0},
        {true, {0, 0, 12, 0x33, 0, 0, 0, 0}, EBL2_RESULT_TIMEOUT, 0, 0},
    };
    for (auto &c : cases) {
        uint8_t type = 0, len = 0, data[16] = {0};
        int r = c.isp ? eBL2_iParseResponse(c.bytes.data(), c.bytes.size(), &type, &len, data, sizeof data)
                      : iBL_iParseResponse(c.bytes.data(), c.bytes.size(), &type, &len, data, sizeof data);
        EXPECT_EQ(r, c.result);
        if (r == c.result && (r == 0 || r == 0xFF || r == 0xFE)) {
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(len, c.len);
        }
    }
    // a CRC mismatch is outcome 8 of the command that met it
    EXPECT_EQ(eBL2_CheckResponse("eBL2_ChipIdRead", EBL2_RESULT_CRC, 0, 0x33), EBL2_FAIL);
}

TEST(BootloaderCheck, ResultsMapToOutcomes)
{
    struct {
        int result;
        uint8_t type, expected;
        int outcome;
    } cases[] = {
        {0, 0x33, 0x33, EBL2_OK},        {0, 0x41, 0x33, EBL2_FAIL},       {0xF9, 0x33, 0x33, EBL2_READ_SHORT},
        {0xFE, 0x33, 0x33, EBL2_FAIL_FE}, {0xFF, 0x33, 0x33, EBL2_FAIL_FF}, {EBL2_RESULT_CRC, 0, 0x33, EBL2_FAIL},
        {EBL2_RESULT_TIMEOUT, 0, 0x33, EBL2_FAIL},
    };
    for (auto &c : cases) {
        EXPECT_EQ(eBL2_CheckResponse("t", c.result, c.type, c.expected), c.outcome) << c.result;
    }
}

TEST(BootloaderImage, HeaderFormsOfTheIsp)
{
    auto header = [](const uint8_t w4[12], bool le) {
        std::vector<uint8_t> h(61, 0);
        memcpy(h.data() + 4, w4, 12);
        // text word: 0x0010 and 0x0008 in the order of the form
        const uint8_t be[4] = {0x00, 0x10, 0x00, 0x08}, lt[4] = {0x10, 0x00, 0x08, 0x00};
        memcpy(h.data() + 44, le ? lt : be, 4);
        return h;
    };
    const uint8_t f1[12] = {0x12, 0x34, 0x56, 0x78, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    const uint8_t f2[12] = {0x78, 0x56, 0x34, 0x12, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55};
    const uint8_t f3[12] = {0x78, 0x56, 0x34, 0x12, 0x55, 0x44, 0x33, 0x22, 0x99, 0x88, 0x77, 0x66};
    const uint8_t none[12] = {0};
    struct {
        const uint8_t *magic;
        bool le;
        uint32_t size;
        int result;
        uint8_t pos;
        uint32_t len;
        uint8_t raw;
        uint32_t textLen;
    } cases[] = {
        {f1, false, 1000, 0, 4, 996, 0, 8 * 4},
        {f2, true, 1000, 0, 4, 996, 0, 8 * 4},
        {f3, true, 1000, 0, 0, 1000, 0, 8 * 4},
        {none, false, 1000, 0, 0, 1000, 1, 0},
        {f1, false, 20, 2, 4, 16, 0, 8 * 4},  // text section larger than the file
    };
    for (auto &c : cases) {
        std::vector<uint8_t> h = header(c.magic, c.le);
        iFW_tsInfo info;
        EXPECT_EQ(eBL2_FwGetInfo(&info, h.data(), c.size), c.result);
        EXPECT_EQ(info.u8ImageDataPos, c.pos);
        EXPECT_EQ(info.u32ImageLength, c.len);
        EXPECT_EQ(info.bRaw, c.raw);
        EXPECT_EQ(info.u32TextSectionLength, c.textLen);
    }
    EXPECT_EQ(eBL2_FwGetInfo(nullptr, nullptr, 0), 1);
}

}  // namespace

}  // namespace coor_upgrade_test
