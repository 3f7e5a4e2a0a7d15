// Multi-MCU firmware file check over crafted files: each result the check gives, with the header
// and body CRCs computed here independently of the production code (bitwise CRC-32).
#include <gtest/gtest.h>
#include <syslog.h>

#include <fstream>
#include <string>
#include <vector>

#include "ota/ota_server.h"
#include "testing/support/temp_dir.h"
#include "zlog.h"

namespace multi_mcu_ota_test {

namespace {

uint32_t crc32_ref(const std::vector<uint8_t> &d, size_t from, size_t to)
{
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = from; i < to; i++) {
        c ^= d[i];
        for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

void be32(std::vector<uint8_t> &v, uint32_t x)
{
    for (int s = 24; s >= 0; s -= 8) v.push_back((uint8_t)(x >> s));
}

struct Image {
    std::vector<uint8_t> bytes;
    size_t headerCrcAt;  // offset of the 4 header CRC bytes
    size_t bodyCrcAt;
};

// A valid file: magic, header length, version, body end, body CRC, model, build time, header CRC.
Image make(const std::vector<uint8_t> &body, const std::string &version = "1.0.3")
{
    std::vector<uint8_t> h = {0, 0x41, 4, 'T', 'P', 'X', 'H', 1, 0x20, 0};
    h.push_back(3), h.push_back(0x41), h.push_back((uint8_t)version.size());
    h.insert(h.end(), version.begin(), version.end());
    size_t endAt = h.size() + 2;
    h.push_back(4), h.push_back(0x23), be32(h, 0);
    size_t bodyCrcAt = h.size() + 3;
    h.push_back(5), h.push_back(0x41), h.push_back(4), be32(h, 0);
    h.push_back(6), h.push_back(0x23), be32(h, 0x1234);
    h.push_back(7), h.push_back(0x23), be32(h, 20261214);
    size_t headerCrcAt = h.size() + 3;
    h.push_back(9), h.push_back(0x41), h.push_back(4), be32(h, 0);
    uint32_t hl = (uint32_t)h.size();
    h[9] = (uint8_t)hl;
    uint32_t end = hl + (uint32_t)body.size();
    for (int i = 0; i < 4; i++) h[endAt + i] = (uint8_t)(end >> (24 - 8 * i));
    h.insert(h.end(), body.begin(), body.end());
    uint32_t bc = crc32_ref(h, hl, end);
    for (int i = 0; i < 4; i++) h[bodyCrcAt + i] = (uint8_t)(bc >> (24 - 8 * i));
    uint32_t hc = crc32_ref(h, 0, hl - 7);
    for (int i = 0; i < 4; i++) h[headerCrcAt + i] = (uint8_t)(hc >> (24 - 8 * i));
    return {h, headerCrcAt, bodyCrcAt};
}

class MultiMcu : public ::testing::Test {
protected:
    std::string dir_;
    void SetUp() override
    {
        dir_ = test_support::MakeTempDir("mota");
        log_output_set(ZLOG_DEST_STDERR, LOG_USER, nullptr);
        log_output_level_set(ZLOG_LEVEL_ERROR);
    }
    void TearDown() override { test_support::RemoveTree(dir_); }

    int check(const std::vector<uint8_t> &bytes, const char *version = "1.0.3")
    {
        std::string path = dir_ + "/image.bin";
        std::ofstream(path, std::ios::binary | std::ios::trunc).write((const char *)bytes.data(), (long)bytes.size());
        ZdevOta_tsOtaInfo e{};
        e.pcPath = const_cast<char *>(path.c_str());
        e.pcVersion = const_cast<char *>(version);
        return MultiDevOta_iCheckOtaFile(&e);
    }
};

}  // namespace

TEST_F(MultiMcu, ValidFilesPassWhateverTheBodySize)
{
    std::vector<uint8_t> body(5000);
    for (size_t i = 0; i < body.size(); i++) body[i] = (uint8_t)(i * 7);
    EXPECT_EQ(check(make(body).bytes), MULTIOTA_PACKAGE);
    EXPECT_EQ(check(make({}).bytes), MULTIOTA_PACKAGE);  // empty body: CRC of nothing is 0
    EXPECT_EQ(check(make(std::vector<uint8_t>(1024, 0xAA)).bytes), MULTIOTA_PACKAGE);
}

TEST_F(MultiMcu, DamagedFilesAreRefusedAsDamaged)
{
    std::vector<uint8_t> body(3000, 0x5A);
    Image img = make(body);
    std::vector<uint8_t> b = img.bytes;
    b[b.size() - 10] ^= 1;  // one body byte
    EXPECT_EQ(check(b), MULTIOTA_DAMAGED);
    b = img.bytes;
    b[img.headerCrcAt] ^= 0x80;
    EXPECT_EQ(check(b), MULTIOTA_DAMAGED);
    b = img.bytes;
    b[14] ^= 1;  // a version character: covered by the header CRC
    EXPECT_EQ(check(b), MULTIOTA_DAMAGED);
    // A body end beyond the file: the body cannot be read whole.
    b = img.bytes;
    b.resize(b.size() - 100);
    EXPECT_EQ(check(b), MULTIOTA_DAMAGED);
}

TEST_F(MultiMcu, OtherFilesAreNotMultiMcu)
{
    // A standard Zigbee OTA file starts with its file identifier.
    EXPECT_EQ(check({0x1E, 0xF1, 0xEE, 0x0B, 0x00, 0x01, 0x38, 0x00}), MULTIOTA_PLAIN);
    Image img = make({1, 2, 3});
    std::vector<uint8_t> b = img.bytes;
    b[5] = 'Q';  // another magic
    EXPECT_EQ(check(b), MULTIOTA_PLAIN);
    // A tag that is not allowed, and a tag of the wrong type.
    b = img.bytes;
    b[7] = 2;
    EXPECT_EQ(check(b), MULTIOTA_PLAIN);
    b = img.bytes;
    b[8] = 0x21;
    EXPECT_EQ(check(b), MULTIOTA_PLAIN);
    // A magic element whose length byte is not 4.
    b = img.bytes;
    b[2] = 40;
    EXPECT_EQ(check(b), MULTIOTA_PLAIN);
    // A header length below the CRC element's own size, and one beyond the bytes read.
    b = img.bytes;
    b[9] = 3;
    EXPECT_EQ(check(b), MULTIOTA_PLAIN);
    b = img.bytes;
    b[9] = 200;
    EXPECT_EQ(check(b), MULTIOTA_PLAIN);
    // A file that ends inside its header.
    b.assign(img.bytes.begin(), img.bytes.begin() + 20);
    EXPECT_EQ(check(b), MULTIOTA_PLAIN);
}

TEST_F(MultiMcu, MissingFileOrEntryIsUnreadable)
{
    ZdevOta_tsOtaInfo e{};
    EXPECT_EQ(MultiDevOta_iCheckOtaFile(nullptr), MULTIOTA_UNREADABLE);
    EXPECT_EQ(MultiDevOta_iCheckOtaFile(&e), MULTIOTA_UNREADABLE);
    EXPECT_EQ(check(make({1}).bytes, ""), MULTIOTA_UNREADABLE);
    e.pcPath = const_cast<char *>("/nonexistent/image.bin");
    e.pcVersion = const_cast<char *>("1");
    EXPECT_EQ(MultiDevOta_iCheckOtaFile(&e), MULTIOTA_UNREADABLE);
    EXPECT_EQ(check({}), MULTIOTA_UNREADABLE);
}

}  // namespace multi_mcu_ota_test
