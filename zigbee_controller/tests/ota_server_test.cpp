// Device firmware upgrade server: its steps and timers on a driven clock with the cluster commands
// captured (first part), and a whole upgrade through the NXP link on a pty to the coordinator
// emulator's OTA device (testing/coordinator_ota_emulator.py, second part).
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <limits.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "link_fixture.h"
#include "coordinator/coordinator.h"
#include "devices/device.h"
#include "links/nxp/zigbee_nxp.h"
#include "links/nxp/zigbee_nxp_port.h"
#include "file_store.h"
#include "handlers/handlers.h"
#include "ota/ota_report.h"
#include "ota/ota_server.h"
#include "protocol/bacnet/bacnet_report.h"
#include "protocol/bacnet/zapi.h"
#include "links/silabs/silabs_link.h"
#include "zcl/packet_record.h"
#include "devices/device_zdo.h"
#include "zdo/zdo.h"
#include "testing/support/peer_process.h"
#include "testing/support/temp_dir.h"
#include "zcl/zcl_port.h"
#include "zconfig.h"
#include "ztimer.h"
#include "zuart.h"
#include "testing/support/source_path.h"

namespace ota_server_test {

namespace {

const uint16_t kShort = 0x1234;
const uint64_t kMac = 0x00124B0001ABCDEFull;
const uint32_t kVersion = 0x00000002;

uint64_t g_now = 1000;
uint64_t fake_clock() { return g_now; }

struct Report {
    uint16_t property;
    uint8_t value;
    std::string resource;
};
std::vector<Report> g_reports;
void record_report(const ZdevOta_tsReport *r)
{
    g_reports.push_back({r->u16PropertyId, r->u8Value, r->pcResource ? r->pcResource : ""});
}

std::vector<ZCL_tuClusterPayload> g_sent;
int capture(ZCL_tsClusterCmd *psCmd)
{
    g_sent.push_back(psCmd->uPayload);
    return 0;
}

int count_sent(uint32_t cmd)
{
    int n = 0;
    for (const ZCL_tuClusterPayload &p : g_sent) {
        n += p.sOtaImageNotify.u32CmdId == cmd;
    }
    return n;
}

std::vector<uint8_t> status_values(uint16_t property = 0x801D)
{
    std::vector<uint8_t> out;
    for (const Report &r : g_reports) {
        if (r.property == property) {
            out.push_back(r.value);
        }
    }
    return out;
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

void put_le(std::string &s, size_t at, uint64_t v, int width)
{
    for (int i = 0; i < width; i++) {
        s[at + i] = (char)(v >> (8 * i));
    }
}

// A Zigbee OTA file: the 56-byte header (manufacturer 0x115F, image type 0x0101, version 2) and a
// body whose bytes depend on their offset.
std::string ota_file(size_t body)
{
    std::string s(56 + body, '\0');
    put_le(s, 0, 0x0BEEF11E, 4);
    put_le(s, 4, 0x0100, 2);
    put_le(s, 6, 56, 2);
    put_le(s, 8, 0, 2);
    put_le(s, 10, 0x115F, 2);
    put_le(s, 12, 0x0101, 2);
    put_le(s, 14, kVersion, 4);
    put_le(s, 18, 2, 2);
    memcpy(&s[20], "test image", 10);
    put_le(s, 52, s.size(), 4);
    for (size_t i = 56; i < s.size(); i++) {
        s[i] = (char)(i * 13 + i / 256);
    }
    return s;
}

class OtaServerBase : public ::testing::Test {
protected:
    std::string dir_;
    ZDEV_tsDevListItem *dev_ = nullptr;

    void SetUp() override
    {
        dir_ = test_support::MakeTempDir("ota-server");
        ASSERT_FALSE(dir_.empty());
        ZFLS_vSetDataPath(dir_.c_str());
        g_now = 1000;
        ZTIMER_vSetClock(fake_clock);
        ZdevOta_vSetReportSink(record_report);
        g_reports.clear();
        g_sent.clear();
        ZdevOta_vResetForTest();
        dev_ = (ZDEV_tsDevListItem *)calloc(1, sizeof(ZDEV_tsDevListItem));
        dev_->psDevObject = (ZDEV_tsDevObject *)calloc(1, sizeof(ZDEV_tsDevObject));
        dev_->psDevObject->u16ShortId = kShort;
        dev_->psDevObject->u64MacAddr = kMac;
        ZDEV_vDeviceListAdd(dev_);
    }

    void TearDown() override
    {
        ZdevOta_vResetForTest();
        ZDEV_vDeviceListEmpty();
        ZTIMER_vClearAll();
        ZTIMER_vSetClock(nullptr);
        ZdevOta_vSetReportSink(nullptr);
        ZCL_vSetPort(nullptr);
        ZNXP_vSetPort(nullptr);
        ZCFG_psGetSettings()->u8Chip = ZCFG_CHIP_NONE;
        test_support::RemoveTree(dir_);
    }

    std::string image(size_t body = 1000)
    {
        std::string path = dir_ + "/image.ota";
        write_file(path, ota_file(body));
        return path;
    }

    std::string ota_info() { return read_file(dir_ + "/ota.info"); }
};

class OtaServer : public OtaServerBase {
protected:
    void SetUp() override
    {
        OtaServerBase::SetUp();
        ZCL_tsPort port = {};
        port.psLink = ostrel_test::silabs_link(nullptr, capture);
        ZCL_vSetPort(&port);
    }

    // Writes the device-upgrade common property (0x801C) with the image's path and version "v2".
    void upgrade_write(const std::string &file)
    {
        cJSON *psValue = cJSON_CreateObject();
        cJSON_AddStringToObject(psValue, "file_name", file.c_str());
        cJSON_AddStringToObject(psValue, "version", "v2");
        ZAPI_tsPropertyItem item = {};
        item.u16DevPropertyId = 0x801C;
        item.u8DataType = ZAPI_DATA_TYPE_JSON;
        item.u8ValueClass = ZAPI_VALUE_JSON;
        item.uValue.psJson = psValue;
        ZSDEV_iDevCommonPropertyWrite(dev_, &item);
        cJSON_Delete(psValue);
    }

    // Advances the clock by ms and runs the timers.
    void advance(uint64_t ms)
    {
        g_now += ms;
        ZTIMER_vTick();
    }

    ZdevOta_tsOtaInfo *start(const std::string &path)
    {
        ZdevOta_vSubDeviceUpgrade(dev_, "v2", path.c_str(), 0);
        advance(0);  // the 0 ms step timer: first notify
        return ZdevOta_psFindByShort(kShort);
    }
};

TEST_F(OtaServer, NotifiesUntilTheLimitThenTimesOut)
{
    ZdevOta_tsOtaInfo *p = start(image());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->u8State, ZDEVOTA_STATE_IMAGE_NOTIFY);
    EXPECT_EQ(p->u16ManufacturerCode, 0x115F);
    EXPECT_EQ(p->u16ImageType, 0x0101);
    EXPECT_EQ(p->u32FileVersion, kVersion);
    EXPECT_EQ(count_sent(0x00), 1);
    EXPECT_EQ(ota_info(), "[{\"mac\":\"0x124b0001abcdef\",\"file_path\":\"" + dir_ + "/image.ota\",\"status\":4}]");
    for (int i = 0; i < 24; i++) {
        advance(ZDEVOTA_NOTIFY_MS);
    }
    EXPECT_EQ(count_sent(0x00), 25);
    EXPECT_TRUE(status_values().empty());
    advance(ZDEVOTA_NOTIFY_MS);
    EXPECT_EQ(status_values(), std::vector<uint8_t>{ZDEVOTA_STATUS_TIMEOUT});
    EXPECT_EQ(ZdevOta_psFindByShort(kShort), nullptr);
    EXPECT_EQ(ZdevOta_u8RunningCount(), 0);
    EXPECT_EQ(ota_info(), "[]");
}

// An image given through a device property: one notify, then status 6 as 0x8029 with the resource
// name; the image file goes with the record.
TEST_F(OtaServer, ImageByPropertyNotifiesOnceAndIsDeleted)
{
    std::string path = image();
    ZdevOta_vOtaFile(dev_, path.c_str(), "8.0.2080");
    advance(0);
    EXPECT_EQ(count_sent(0x00), 1);
    advance(ZDEVOTA_NOTIFY_MS);
    EXPECT_EQ(count_sent(0x00), 1);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].property, 0x8029);
    EXPECT_EQ(g_reports[0].value, ZDEVOTA_STATUS_TIMEOUT);
    EXPECT_EQ(g_reports[0].resource, "8.0.2080");
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST_F(OtaServer, QueryNextImage)
{
    // unknown device: no image
    ZdevOta_iZigbeeOtaNextImageReq(0x7777, 1, 9);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].sOtaQueryNextImageRsp.u8Status, ZDEVOTA_NO_IMAGE);
    g_sent.clear();

    ZdevOta_tsOtaInfo *p = start(image(1000));
    ASSERT_NE(p, nullptr);
    g_sent.clear();
    // the device already runs this version: no answer, the notifies go on
    ZdevOta_iZigbeeOtaNextImageReq(kShort, kVersion, 10);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(p->u8State, ZDEVOTA_STATE_IMAGE_NOTIFY);
    advance(ZDEVOTA_NOTIFY_MS);
    EXPECT_EQ(count_sent(0x00), 1);

    ZdevOta_iZigbeeOtaNextImageReq(kShort, 1, 11);
    ASSERT_EQ(count_sent(0x02), 1);
    const auto &r = g_sent.back().sOtaQueryNextImageRsp;
    EXPECT_EQ(r.u8Status, 0);
    EXPECT_EQ(r.u8TransactionSeq, 11);
    EXPECT_EQ(r.u16ManufacturerCode, 0x115F);
    EXPECT_EQ(r.u16ImageType, 0x0101);
    EXPECT_EQ(r.u32FileVersion, kVersion);
    EXPECT_EQ(r.u32ImageSize, 1056u);
    EXPECT_EQ(p->u8State, ZDEVOTA_STATE_TRANSFER);
    EXPECT_EQ(status_values(0x801E), std::vector<uint8_t>{0});
    // no block request within the transfer time: status 6
    advance(ZDEVOTA_TRANSFER_MS - 10);
    EXPECT_TRUE(status_values().empty());
    advance(10);
    EXPECT_EQ(status_values(), std::vector<uint8_t>{ZDEVOTA_STATUS_TIMEOUT});
}

// A transfer seen through the device's own query (or the host's progress) has 240 s until the
// next sign of it; then the upgrade ends with 6. Without a record nothing is done.
TEST_F(OtaServer, TransferSeenEndsAfter240sOfSilence)
{
    EXPECT_EQ(ZdevOta_iZigbeeRequestBlockProcess(kShort), -1);
    ZdevOta_tsOtaInfo *p = start(image(1000));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->u8State, ZDEVOTA_STATE_IMAGE_NOTIFY);
    EXPECT_EQ(ZdevOta_iZigbeeRequestBlockProcess(kShort), 0);
    EXPECT_EQ(p->u8State, ZDEVOTA_STATE_TRANSFER);
    advance(239999);
    EXPECT_TRUE(status_values().empty());
    advance(1);
    EXPECT_EQ(status_values(), std::vector<uint8_t>{ZDEVOTA_STATUS_TIMEOUT});
    EXPECT_EQ(ZdevOta_psFindByShort(kShort), nullptr);
}

TEST_F(OtaServer, BlockRequestsFollowTheCurrentOffset)
{
    ZdevOta_tsOtaInfo *p = start(image(1000));
    ASSERT_NE(p, nullptr);
    struct {
        uint64_t after;
        uint32_t offset;
        int result;
        uint32_t current;
    } steps[] = {
        {0, 0, 0, 0},
        {100, 64, 0, 64},
        {100, 128, 0, 128},
        {100, 64, -1, 128},                   // behind, within 15 s: nothing changes
        {14899, 64, -1, 128},                 // 1 ms short of 15 s after the last served one
        {1, 64, -1, 0},                       // behind, 15 s after the last: the transfer restarts
        {100, 0, 0, 0},                        // served from the start again
        {100, 5000, -1, 5000},                 // beyond the image: refused, but remembered
    };
    for (auto &s : steps) {
        advance(s.after);
        EXPECT_EQ(ZdevOta_iZigbeeOtaRequestBlock(kShort, s.offset, 64), s.result) << s.offset;
        EXPECT_EQ(p->u32CurrentOffset, s.current) << s.offset;
    }
    EXPECT_EQ(p->u8State, ZDEVOTA_STATE_TRANSFER);
    EXPECT_EQ(ZdevOta_iZigbeeOtaRequestBlock(0x7777, 0, 64), -2);

    uint8_t au8Buf[64];
    std::string file = ota_file(1000);
    EXPECT_EQ(ZdevOTa_iGetImageBloack(kShort, au8Buf, 1000, 64), 56);  // the last bytes
    EXPECT_EQ(std::string((char *)au8Buf, 56), file.substr(1000));
    EXPECT_EQ(ZdevOTa_iGetImageBloack(0x7777, au8Buf, 0, 64), -1);
    EXPECT_EQ(ZdevOTa_iGetImageBloack(kShort, nullptr, 0, 64), -1);
}

// The device-upgrade common property (0x801C) starts the upgrade with its file and version.
TEST_F(OtaServer, StartedByTheDeviceUpgradeProperty)
{
    ZdevOta_vInit();
    upgrade_write(image(500));
    ZSDEV_vSetCommonHooks(nullptr);
    ZdevOta_tsOtaInfo *p = ZdevOta_psFindByShort(kShort);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->u8DeliveryMode, 0);
    EXPECT_STREQ(p->pcVersion, "v2");
    EXPECT_EQ(p->u32ImageSize, 556u);
}

// On the Silicon Labs platform the device-upgrade property first links the image into the host's
// "ota-files" (made 0755 when missing), named for the image's last path component.
class OtaServerOnHost : public OtaServer {
protected:
    std::string host_;

    void SetUp() override
    {
        OtaServer::SetUp();
        ZCFG_psGetSettings()->u8Chip = ZCFG_CHIP_EFR32MG;
        host_ = dir_ + "/host";
        ASSERT_EQ(mkdir(host_.c_str(), 0755), 0);
        ZCDEV_iSetSiliconHostDir(host_.c_str());
        ZdevOta_vInit();
    }

    void TearDown() override
    {
        ZSDEV_vSetCommonHooks(nullptr);
        ZCDEV_iSetSiliconHostDir("");
        OtaServer::TearDown();
    }

    std::string ota_files() const { return host_ + "/ota-files"; }

    static std::string link_target(const std::string &path)
    {
        char acBuf[4096];
        ssize_t n = readlink(path.c_str(), acBuf, sizeof acBuf);
        return n < 0 ? std::string() : std::string(acBuf, (size_t)n);
    }
};

TEST_F(OtaServerOnHost, UpgradePropertyLinksTheImageThenStarts)
{
    std::string path = image(500);
    upgrade_write(path);
    struct stat st;
    ASSERT_EQ(stat(ota_files().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(link_target(ota_files() + "/image.ota"), path);
    EXPECT_TRUE(status_values().empty());
    ZdevOta_tsOtaInfo *p = ZdevOta_psFindByShort(kShort);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->pcVersion, "v2");
    EXPECT_EQ(p->u32ImageSize, 556u);
}

// An entry of the link's name is left as it is (not followed, not replaced), and the upgrade
// starts; so it does when "ota-files" cannot be had (here a plain file holds its name): no link.
TEST_F(OtaServerOnHost, UpgradePropertyKeepsWhatIsThereAndStarts)
{
    struct {
        const char *what;
        std::function<void(const std::string &)> prepare;
    } cases[] = {
        {"a file of the link's name",
         [&](const std::string &) {
             mkdir(ota_files().c_str(), 0755);
             write_file(ota_files() + "/image.ota", "other");
         }},
        {"a dangling link of that name",
         [&](const std::string &) {
             mkdir(ota_files().c_str(), 0755);
             ASSERT_EQ(symlink((dir_ + "/gone").c_str(), (ota_files() + "/image.ota").c_str()), 0);
         }},
        {"ota-files is a file", [&](const std::string &) { write_file(ota_files(), "not a directory"); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        test_support::RemoveTree(ota_files());
        ZdevOta_vResetForTest();
        std::string path = image(500);
        c.prepare(path);
        upgrade_write(path);
        EXPECT_TRUE(status_values().empty());
        EXPECT_NE(ZdevOta_psFindByShort(kShort), nullptr);
        EXPECT_NE(link_target(ota_files() + "/image.ota"), path);
    }
    EXPECT_EQ(read_file(ota_files()), "not a directory");
    EXPECT_EQ(access((dir_ + "/gone").c_str(), F_OK), -1);
}

// A link that cannot be made reports status 15 for the device and no upgrade starts.
TEST_F(OtaServerOnHost, UpgradePropertyWithoutItsLinkReportsAndDoesNotStart)
{
    std::string longName(NAME_MAX + 1, 'n');
    mkdir((dir_ + "/images").c_str(), 0755);
    for (const std::string &file : {dir_ + "/images/", dir_ + "/" + longName}) {
        SCOPED_TRACE(file);
        g_reports.clear();
        upgrade_write(file);
        EXPECT_EQ(status_values(), std::vector<uint8_t>{ZDEVOTA_STATUS_LINK});
        EXPECT_EQ(ZdevOta_psFindByShort(kShort), nullptr);
    }
    DIR *d = opendir(ota_files().c_str());
    ASSERT_NE(d, nullptr);
    int entries = 0;
    while (struct dirent *e = readdir(d)) entries += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(entries, 0);
}

// A device that announces itself again starts its transfer over.
TEST_F(OtaServer, AnnounceStartsTheTransferOver)
{
    ZdevOta_tsOtaInfo *p = start(image(1000));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(ZdevOta_iZigbeeOtaRequestBlock(kShort, 512, 64), 0);
    ZSICL_vInstall();
    ZDO_tsZdoAddr a = {};
    a.sAddress = {ZCL_ADDR_MODE_SHORT, kShort};
    ZDO_tsZdoCmd c;
    memset(&c, 0, sizeof c);
    c.u16Code = 0x0013;
    c.psAddress = &a;
    c.uPayload.sAnnounce.u16ShortAddr = kShort;
    c.uPayload.sAnnounce.u64IeeeAddr = kMac;
    ZDO_vRecvMessageHandle(&c);
    ZDO_vSetPort(nullptr);
    EXPECT_EQ(p->u32CurrentOffset, 0u);
    EXPECT_EQ(ZdevOta_iZigbeeOtaRequestBlock(kShort, 0, 64), 0);
}

TEST_F(OtaServer, ProgressGoesNorthAsTheOffsetGrows)
{
    ZdevOta_tsOtaInfo *p = start(image(944));  // 1000 bytes in all
    ASSERT_NE(p, nullptr);
    ZdevOta_iZigbeeOtaNextImageReq(kShort, 1, 1);
    for (uint32_t off : {0u, 100u, 200u, 250u, 500u}) {
        EXPECT_EQ(ZdevOta_iZigbeeOtaRequestBlock(kShort, off, 64), 0);
    }
    // 0 at the answer, then every larger percentage
    EXPECT_EQ(status_values(0x801E), (std::vector<uint8_t>{0, 10, 20, 25, 50}));
}

TEST_F(OtaServer, EndsOfAnUpgrade)
{
    struct {
        uint8_t status;
        std::vector<uint8_t> reported;
        bool stays;
    } cases[] = {
        {0, {0}, false},
        {ZDEVOTA_STATUS_REMOVED, {12}, false},
        {5, {5}, true},  // a failed end request: the step timer ends it later
    };
    for (auto &c : cases) {
        g_reports.clear();
        ZdevOta_vResetForTest();
        ASSERT_NE(start(image()), nullptr);
        ZdevOta_vOtaEndHandle(kShort, c.status);
        EXPECT_EQ(status_values(), c.reported);
        EXPECT_EQ(ZdevOta_psFindByShort(kShort) != nullptr, c.stays);
        EXPECT_EQ(ota_info().find("abcdef") != std::string::npos, c.stays);
    }
    advance(ZDEVOTA_NOTIFY_MS);  // the record of status 5 was notifying
    EXPECT_NE(ZdevOta_psFindByShort(kShort), nullptr);
}

TEST_F(OtaServer, OneUpgradeAtATime)
{
    ASSERT_NE(start(image()), nullptr);
    ZDEV_tsDevListItem other = {};
    ZDEV_tsDevObject obj = {};
    obj.u16ShortId = 0x4321;
    obj.u64MacAddr = 0x1111;
    other.psDevObject = &obj;
    ZdevOta_vSubDeviceUpgrade(&other, "v2", (dir_ + "/image.ota").c_str(), 0);
    EXPECT_EQ(status_values(), std::vector<uint8_t>{ZDEVOTA_STATUS_BUSY});
    EXPECT_EQ(ZdevOta_u8RunningCount(), 1);
    EXPECT_EQ(ZdevOta_psFindByShort(0x4321), nullptr);
    ZdevOta_vOtaEndHandle(kShort, 0);
    EXPECT_EQ(ZdevOta_u8RunningCount(), 0);
    g_reports.clear();
    ZdevOta_vSubDeviceUpgrade(&other, "v2", (dir_ + "/image.ota").c_str(), 0);
    EXPECT_TRUE(status_values().empty());
    EXPECT_NE(ZdevOta_psFindByShort(0x4321), nullptr);
}

TEST_F(OtaServer, RefusedFiles)
{
    // A multi-MCU file with an empty body: magic, header length 30, body end 30, body CRC 0,
    // and the CRC-32 of the header's first 23 bytes.
    std::string head("\x00\x41\x04TPXH\x01\x20\x1e\x04\x23\x00\x00\x00\x1e\x05\x41\x04\x00\x00\x00\x00", 23);
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char ch : head) {
        crc ^= ch;
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    crc = ~crc;
    head += std::string("\x09\x41\x04", 3);
    for (int s = 24; s >= 0; s -= 8) head += (char)(crc >> s);
    std::string package = dir_ + "/package.bin";
    head[head.size() - 1] ^= 1;  // a wrong header CRC
    write_file(package, head);
    write_file(dir_ + "/empty.ota", "");
    struct {
        std::string path;
        uint8_t status;
    } cases[] = {
        {dir_ + "/missing.ota", ZDEVOTA_STATUS_FILE},
        {dir_ + "/empty.ota", ZDEVOTA_STATUS_FILE},
        {package, ZDEVOTA_STATUS_ENTRIES},  // a damaged multi-MCU file is not served
    };
    for (auto &c : cases) {
        g_reports.clear();
        ZdevOta_vSubDeviceUpgrade(dev_, "v2", c.path.c_str(), 0);
        EXPECT_EQ(status_values(), std::vector<uint8_t>{c.status}) << c.path;
        EXPECT_EQ(ZdevOta_psFindByShort(kShort), nullptr);
        EXPECT_EQ(ZdevOta_u8RunningCount(), 0);
    }
    // an image that cannot be opened at the first block read ends with 8
    std::string path = image();
    ASSERT_NE(start(path), nullptr);
    unlink(path.c_str());
    g_reports.clear();
    uint8_t au8Buf[64];
    EXPECT_EQ(ZdevOTa_iGetImageBloack(kShort, au8Buf, 0, 64), -1);
    EXPECT_EQ(status_values(), std::vector<uint8_t>{ZDEVOTA_STATUS_FILE});
    EXPECT_EQ(ZdevOta_psFindByShort(kShort), nullptr);
}

// A multi-MCU file: magic, header length, version, body end, body CRC, model 0x00051234, build time
// 20261214, header CRC, then the body.
std::string tpxh_file(size_t body)
{
    auto crc32 = [](const std::string &d, size_t from, size_t to) {
        uint32_t c = 0xFFFFFFFFu;
        for (size_t i = from; i < to; i++) {
            c ^= (unsigned char)d[i];
            for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
        }
        return ~c;
    };
    auto be32 = [](std::string &d, uint32_t v) {
        for (int k = 24; k >= 0; k -= 8) d += (char)(v >> k);
    };
    std::string h("\x00\x41\x04TPXH\x01\x20\x00\x03\x41\x03" "1.2", 16);
    size_t endAt = h.size() + 2;
    h += std::string("\x04\x23", 2), be32(h, 0);
    size_t bodyCrcAt = h.size() + 3;
    h += std::string("\x05\x41\x04", 3), be32(h, 0);
    h += std::string("\x06\x23", 2), be32(h, 0x00051234);
    h += std::string("\x07\x23", 2), be32(h, 20261214);
    size_t headerCrcAt = h.size() + 3;
    h += std::string("\x09\x41\x04", 3), be32(h, 0);
    uint32_t hl = (uint32_t)h.size();
    h[9] = (char)hl;
    std::string end;
    be32(end, hl + (uint32_t)body);
    h.replace(endAt, 4, end);
    for (size_t i = 0; i < body; i++) h += (char)(i * 31 + 7);
    std::string c;
    be32(c, crc32(h, hl, h.size()));
    h.replace(bodyCrcAt, 4, c);
    c.clear();
    be32(c, crc32(h, 0, hl - 7));
    h.replace(headerCrcAt, 4, c);
    return h;
}

TEST_F(OtaServer, MultiMcuFileIsServedWholeAndEnds)
{
    dev_->psDevObject->u16ManufacturerCode = 0x1037;
    std::string bytes = tpxh_file(700);
    std::string path = dir_ + "/multi.bin";
    write_file(path, bytes);
    ZdevOta_tsOtaInfo *p = start(path);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(count_sent(0x00), 1);  // the image notify
    EXPECT_EQ(p->u16ManufacturerCode, 0x1037);
    EXPECT_EQ(p->u16ImageType, 0x1234);
    EXPECT_EQ(p->u32FileVersion, 20261214u);
    // The device asks: the answer offers the whole file under those fields.
    ZdevOta_iZigbeeOtaNextImageReq(kShort, 1, 3);
    ASSERT_EQ(count_sent(0x02), 1);
    const auto &r = g_sent.back().sOtaQueryNextImageRsp;
    EXPECT_EQ(r.u8Status, 0);
    EXPECT_EQ(r.u16ImageType, 0x1234);
    EXPECT_EQ(r.u32ImageSize, (uint32_t)bytes.size());
    // Every block of the file, header included, is served as it stands.
    std::string got;
    for (uint32_t off = 0; off < bytes.size(); off += 64) {
        ASSERT_EQ(ZdevOta_iZigbeeOtaRequestBlock(kShort, off, 64), 0);
        uint8_t buf[64];
        int n = ZdevOTa_iGetImageBloack(kShort, buf, off, 64);
        ASSERT_GT(n, 0);
        got.append((const char *)buf, (size_t)n);
    }
    EXPECT_EQ(got, bytes);
    // The header the coordinator announces is made from the record, not read from the file.
    uint8_t out[69];
    ASSERT_EQ(ZdevOta_iImageHeader(kShort, out), 0);
    const uint8_t want[] = {0x0B, 0xEE, 0xF1, 0x1E, 0x01, 0x00, 0x00, 0x38, 0x00, 0x00, 0x10, 0x37, 0x12, 0x34,
                            0x01, 0x35, 0x29, 0x5E, 0x00, 0x02};
    EXPECT_EQ(memcmp(out, want, sizeof want), 0);
    EXPECT_EQ((uint32_t)out[52] << 24 | out[53] << 16 | out[54] << 8 | out[55], (uint32_t)bytes.size());
    // The device ends it: status 0, released, and another upgrade may start.
    ZdevOta_vOtaEndHandle(kShort, 0);
    EXPECT_EQ(status_values(), std::vector<uint8_t>{0});
    EXPECT_EQ(ZdevOta_u8RunningCount(), 0);
    EXPECT_NE(start(image()), nullptr);
}

TEST_F(OtaServer, ADeviceThatLeavesEndsItsUpgradeAsRemoved)
{
    ZdevOta_vInit();
    ASSERT_NE(start(image()), nullptr);
    g_reports.clear();
    uint32_t v = 0;
    ZAPI_tsPropertyItem *leave = nullptr;
    ASSERT_EQ(ZAPI_iPropertyItemCreat(&leave, 0x42, 0, 0, 0, 0x6006, &v), 0);
    ZAPI_iReport(dev_->psDevObject, leave, 0);
    ZAPI_vPropertyItemFree(leave);
    EXPECT_EQ(status_values(), std::vector<uint8_t>{ZDEVOTA_STATUS_REMOVED});
    EXPECT_EQ(ZdevOta_psFindByShort(kShort), nullptr);
    EXPECT_EQ(ota_info().find("abcdef"), std::string::npos);
    BACNET_vDeviceGoneHooksClear();
}

TEST_F(OtaServer, DeviceOtaCommandsThroughTheClusterTable)
{
    // What the Silicon Labs link hands the ZCL core: the device's own OTA cluster commands.
    ZdevOta_tsOtaInfo *p = start(image());
    ASSERT_NE(p, nullptr);
    ZCL_tsAddress a = {};
    a.u32Mode = ZCL_ADDR_MODE_SHORT;
    a.u64Value = kShort;
    const uint8_t query[] = {0x00, 0x5F, 0x11, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00};
    ZCL_vReportClusterCmdHandle(a, 1, ZCL_CLUSTER_OTA, 0x01, 0, sizeof query, query, 20, 0xFF);
    EXPECT_EQ(p->u8State, ZDEVOTA_STATE_TRANSFER);
    // A failed end request changes nothing; a successful one ends the upgrade.
    const uint8_t failed[] = {0x96, 0x5F, 0x11, 0x01, 0x01, 0x02, 0x00, 0x00, 0x00};
    ZCL_vReportClusterCmdHandle(a, 1, ZCL_CLUSTER_OTA, 0x06, 0, sizeof failed, failed, 21, 0xFF);
    EXPECT_NE(ZdevOta_psFindByShort(kShort), nullptr);
    const uint8_t end[] = {0x00, 0x5F, 0x11, 0x01, 0x01, 0x02, 0x00, 0x00, 0x00};
    ZCL_vReportClusterCmdHandle(a, 1, ZCL_CLUSTER_OTA, 0x06, 0, sizeof end - 1, end, 22, 0xFF);  // too short
    EXPECT_NE(ZdevOta_psFindByShort(kShort), nullptr);
    ZCL_vReportClusterCmdHandle(a, 1, ZCL_CLUSTER_OTA, 0x06, 0, sizeof end, end, 23, 0xFF);
    EXPECT_EQ(status_values(), std::vector<uint8_t>{0});
    EXPECT_EQ(ZdevOta_psFindByShort(kShort), nullptr);
}

TEST_F(OtaServer, RestartTurnsInterruptedUpgradesIntoStatus13)
{
    write_file(dir_ + "/ota.info",
               "[{\"mac\":\"0x124b0001abcdef\",\"file_path\":\"/x/a.ota\",\"status\":4},"
               "{\"mac\":\"0x42\",\"file_path\":\"/x/b.ota\",\"status\":4}]");
    ZdevOta_vOtaDevPowerOn();
    EXPECT_EQ(status_values(), (std::vector<uint8_t>{13, 13}));
    EXPECT_EQ(ota_info(), "[]");
    // not JSON: left as it is, and not extended
    write_file(dir_ + "/ota.info", "{broken");
    ZdevOta_vOtaDevPowerOn();
    ZdevOta_vOtaDevSave(0x42, "/x/c.ota", 4);
    EXPECT_EQ(ota_info(), "{broken");
}

TEST_F(OtaServer, ImageHeaderMostSignificantByteFirst)
{
    ASSERT_NE(start(image()), nullptr);
    uint8_t out[69];
    ASSERT_EQ(ZdevOta_iImageHeader(kShort, out), 0);
    const uint8_t want_head[] = {0x0B, 0xEE, 0xF1, 0x1E, 0x01, 0x00, 0x00, 0x38, 0x00, 0x00,
                                 0x11, 0x5F, 0x01, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02};
    EXPECT_EQ(memcmp(out, want_head, sizeof want_head), 0);
    EXPECT_EQ(memcmp(out + 20, "test image", 10), 0);
    const uint8_t want_size[] = {0x00, 0x00, 0x04, 0x20};  // 1056
    EXPECT_EQ(memcmp(out + 52, want_size, 4), 0);
    EXPECT_EQ(ZdevOta_iImageHeader(0x7777, out), -1);
}

// ---- a whole upgrade through the NXP link and the coordinator emulator ----

std::string emulator_path()
{
    std::string here = source_path(__FILE__);
    return here.substr(0, here.rfind("/zigbee_controller/")) + "/testing/coordinator_ota_emulator.py";
}

class OtaThroughCoordinator : public OtaServerBase {
protected:
    test_support::PeerProcess peer_;
    int fd_ = -1;

    void SetUp() override
    {
        OtaServerBase::SetUp();
        ZCFG_psGetSettings()->u8Chip = ZCFG_CHIP_JN5169;
        ZNXP_vSetPort(nullptr);
        ZdevOta_vInit();
    }

    void TearDown() override
    {
        peer_.Finish();
        if (fd_ >= 0) {
            close(fd_);
        }
        ZNXP_vResetForTest(-1);
        ZWLH_vPacketRecordClear();  // the block-request filter remembers the last transfer
        OtaServerBase::TearDown();
    }

    void start_emulator(const std::vector<std::string> &extra)
    {
        std::vector<std::string> args = {"/usr/bin/python3", emulator_path(), "--device", "0x1234:0x00124b0001abcdef:1",
                                         "--image-out", dir_ + "/received.bin", "--report", dir_ + "/report.json"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string line = peer_.Start(args);
        ASSERT_EQ(line.rfind("ready ", 0), 0u) << line;
        fd_ = ZUART_iOpen(line.substr(6).c_str(), 115200, 8, 'N', 1);
        ASSERT_GE(fd_, 0);
        ZNXP_vResetForTest(fd_);
    }

    // Plays the event loop (10 ms of the driven clock per round) until a status went north.
    bool run_until_status(int timeout_ms = 20000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 5) > 0) {
                ZNXP_vRecvDataHandle(fd_, 0);
            }
            g_now += 10;
            ZTIMER_vTick();
            if (!status_values().empty()) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(OtaThroughCoordinator, DeviceReceivesTheWholeImage)
{
    start_emulator({"--max-data", "200"});
    std::string path = image(3000);
    ZdevOta_vSubDeviceUpgrade(dev_, "v2", path.c_str(), 0);
    ASSERT_TRUE(run_until_status());
    EXPECT_EQ(status_values(), std::vector<uint8_t>{0});
    std::vector<uint8_t> progress = status_values(0x801E);
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress.front(), 0);
    EXPECT_GE(progress.back(), 90);
    EXPECT_EQ(ZdevOta_psFindByShort(kShort), nullptr);
    EXPECT_EQ(ota_info(), "[]");
    peer_.Finish();
    EXPECT_TRUE(read_file(dir_ + "/received.bin") == ota_file(3000));
    std::string report = read_file(dir_ + "/report.json");
    EXPECT_NE(report.find("\"done\": true"), std::string::npos) << report;
    EXPECT_NE(report.find("\"bad_blocks\": 0"), std::string::npos) << report;
    // 3056 bytes in blocks of at most 200 bytes
    EXPECT_NE(report.find("\"blocks\": 16"), std::string::npos) << report;
}

TEST_F(OtaThroughCoordinator, BlocksKeepWithinTheMessageLength)
{
    start_emulator({"--max-data", "255"});  // asks for more than a block answer can carry
    std::string path = image(1000);
    ZdevOta_vSubDeviceUpgrade(dev_, "v2", path.c_str(), 0);
    ASSERT_TRUE(run_until_status());
    EXPECT_EQ(status_values(), std::vector<uint8_t>{0});
    peer_.Finish();
    EXPECT_TRUE(read_file(dir_ + "/received.bin") == ota_file(1000));
}

}  // namespace

}  // namespace ota_server_test
