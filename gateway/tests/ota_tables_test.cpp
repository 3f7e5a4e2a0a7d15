// Fixed tables and file formats of the firmware update: state and result texts, package layouts,
// version files, the Zigbee image repair and the settings file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "ota/ota_settings.h"
#include "ota/ota_state.h"
#include "ota/installer.h"
#include "ota/package.h"
#include "ota/zigbee_image.h"
#include "testing/support/temp_dir.h"

namespace velk {
namespace {

// Checks the update's fixed tables and file parsing with small inputs whose answers were worked
// out by hand. Package bodies come from the Body builder and Zigbee images from zigbeeImage; both
// write the bytes themselves, so no decoder is tested against its own encoder. Tests that need a
// file write it into a temporary directory, call the code by path and, for the image repair, read
// the file back. writeFile replaces earlier content and closes its stream before it returns, so
// the reader finds the whole text.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(OtaTables, StateAndResultTexts) {
  const std::vector<std::pair<int, std::string>> states = {
      {0, "idle"},      {1, "downloading"}, {2, "downloaded"}, {3, "wait_install"}, {4, "installing"},
      {5, "installed"}, {6, "failed"},      {7, "busy"},       {8, ""},             {-1, ""}};
  for (const auto& c : states) EXPECT_EQ(stateName(c.first), c.second) << c.first;
  const std::vector<std::pair<int, std::string>> results = {
      {0, "ok"},         {-300, "busy"},          {-33001, "down error"}, {-33002, "dns error"},
      {-33003, "connect error"}, {-33004, "disconnect"}, {-33005, "install error"}, {-33006, "cancel"},
      {-33007, "low energy"},    {-33020, "unknown"},    {-33008, ""},              {-1, ""}};
  for (const auto& c : results) EXPECT_EQ(resultText(c.first), c.second) << c.first;
}

// The first byte picks the group. In groups 0 and 1 the second byte decides further, so 1/2 is
// unknown, while group 2 is Zigbee for 0 and 9 alike.
TEST(OtaTables, FirmwareKinds) {
  struct Case {
    uint8_t t0, t1;
    eFirmwareKind kind;
  } cases[] = {{0, 0, kFirmwareLinux},    {0, 5, kFirmwareRootFs},   {1, 0, kFirmwareBleBoot},
               {1, 1, kFirmwareBleApp},   {1, 2, kFirmwareUnknown},  {2, 0, kFirmwareZigbee},
               {2, 9, kFirmwareZigbee},   {3, 0, kFirmwareUnknown},  {255, 255, kFirmwareUnknown}};
  for (const Case& c : cases) EXPECT_EQ(FirmwareKindOf(c.t0, c.t1), c.kind) << int(c.t0) << "/" << int(c.t1);
}

// A package body in the big-endian layout, built here independently of the decoder.
struct Body {
  std::vector<uint8_t> bytes;
  void be(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  // The fixed fields take 4 + 2 + 1 + 4 + 1 + 1 + 4 = 17 bytes, which puts the length at byte 4,
  // the time at 7, the count at 11 and the CRC at 13. A larger headerLen is padded with zeros; a
  // smaller one does not shorten the body.
  static Body header(uint16_t headerLen, uint8_t count) {
    Body b;
    for (char c : std::string("GWFW")) b.bytes.push_back(static_cast<uint8_t>(c));
    b.be(headerLen, 2);
    b.be(1, 1);
    b.be(1700000000, 4);
    b.be(count, 1);
    b.be(0, 1);
    b.be(0xCAFEF00D, 4);
    while (b.bytes.size() < headerLen) b.bytes.push_back(0);
    return b;
  }
  // len is written as given and not checked against dataBytes, so a test can make the two
  // disagree. A truthful len also counts the entry's own 10-byte header, as in 15 for 5 data
  // bytes.
  Body& entry(uint32_t len, uint8_t t0, uint8_t t1, uint32_t version, size_t dataBytes) {
    be(len, 4);
    be(t0, 1);
    be(t1, 1);
    be(version, 4);
    bytes.insert(bytes.end(), dataBytes, 0xAB);
    return *this;
  }
};

TEST(OtaTables, HeaderFields) {
  Body b = Body::header(17, 3);
  PackageHeader h;
  ASSERT_TRUE(DecodePackageHeader(b.bytes.data(), b.bytes.size(), &h));
  EXPECT_STREQ(h.magic, "GWFW");
  EXPECT_EQ(h.headerLen, 17);
  EXPECT_EQ(h.utcTime, 1700000000u);
  EXPECT_EQ(h.firmwareNumber, 3);
  EXPECT_EQ(h.headerCrc, 0xCAFEF00Du);
  // A short header decodes with zeros and says so.
  EXPECT_FALSE(DecodePackageHeader(b.bytes.data(), 12, &h));
  // The count at byte 11 is the last of the 12 bytes handed over, so it is still read. The CRC
  // starts at 13, and its 0 must come from this call, since h held 0xCAFEF00D before.
  EXPECT_EQ(h.firmwareNumber, 3);
  EXPECT_EQ(h.headerCrc, 0u);
}

TEST(OtaTables, PackageLayouts) {
  struct Case {
    const char* name;
    Body body;
    ePackageCheck expect;
    // Number of entries accepted before the check stopped; a refused package can still leave some
    // in the vector.
    size_t entries;
  };
  std::vector<Case> cases;
  cases.push_back({"no entries", Body::header(17, 0), kPackageOk, 0});
  cases.push_back({"two entries", Body::header(17, 2).entry(15, 0, 0, 7, 5).entry(10, 2, 0, 655, 0), kPackageOk, 2});
  cases.push_back({"longer header is skipped", Body::header(40, 1).entry(12, 1, 1, 3, 2), kPackageOk, 1});
  cases.push_back({"short header", Body{std::vector<uint8_t>(10, 0)}, kPackageShortHeader, 0});
  cases.push_back({"header_len below 17", Body::header(17, 0), kPackageBadHeaderLen, 0});
  // Byte 5 is the low byte of the header length, so this claims 16, one less than the fixed fields
  // need.
  cases.back().body.bytes[5] = 16;
  cases.push_back({"header_len past the data", Body::header(17, 0), kPackageBadHeaderLen, 0});
  cases.back().body.bytes[5] = 200;
  cases.push_back({"entry shorter than its header", Body::header(17, 1).entry(9, 0, 0, 1, 0), kPackageBadEntryLen, 0});
  cases.push_back({"entry data past the end", Body::header(17, 1).entry(5010, 0, 0, 1, 100), kPackageShortEntry, 0});
  // In 32 bits the entry's start plus this length would wrap, 17 + 0xFFFFFFFF giving 16, and would
  // seem to fit. The check has to refuse it all the same.
  cases.push_back({"length near 4 GiB", Body::header(17, 1).entry(0xFFFFFFFF, 0, 0, 1, 4), kPackageShortEntry, 0});
  cases.push_back({"count beyond the entries", Body::header(17, 3).entry(12, 0, 0, 1, 2), kPackageShortEntry, 1});
  cases.push_back({"cut entry header", Body::header(17, 1), kPackageShortEntry, 0});
  cases.back().body.bytes.insert(cases.back().body.bytes.end(), {0, 0, 0, 12, 0});
  // 0/1 is a known kind and 1/2 is not, so the first entry is kept and the second stops the check.
  cases.push_back({"unknown kind", Body::header(17, 2).entry(12, 0, 1, 1, 2).entry(12, 1, 2, 1, 2),
                   kPackageUnknownKind, 1});
  for (const Case& c : cases) {
    PackageHeader h;
    std::vector<FirmwareEntry> entries;
    EXPECT_EQ(CheckPackageLayout(c.body.bytes.data(), c.body.bytes.size(), &h, &entries), c.expect) << c.name;
    EXPECT_EQ(entries.size(), c.entries) << c.name;
  }
  // Entry fields and where each image starts.
  Body b = Body::header(17, 2).entry(15, 0, 0, 7, 5).entry(10, 2, 0, 655, 0);
  PackageHeader h;
  std::vector<FirmwareEntry> entries;
  ASSERT_EQ(CheckPackageLayout(b.bytes.data(), b.bytes.size(), &h, &entries), kPackageOk);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].kind, kFirmwareLinux);
  // The image begins after the package header and the entry's own header: 17 + 10.
  EXPECT_EQ(entries[0].dataOffset, 27u);
  EXPECT_EQ(entries[0].version, 7u);
  EXPECT_EQ(entries[1].kind, kFirmwareZigbee);
  EXPECT_EQ(entries[1].version, 655u);
}

TEST(OtaTables, VersionFiles) {
  test_support::TempDir dir("ota-ver");
  const std::string path = dir.path() + "/info";
  writeFile(path, "target=2.1.9\nbootloader=1.0.7\nota=0\n");
  // The dots vanish and the digits run together, so 1.0.7 becomes 107.
  EXPECT_EQ(getOldFirmwareBinVersion(path, "bootloader"), 107);
  EXPECT_EQ(getOldFirmwareBinVersion(path, "target"), 219);
  EXPECT_EQ(getOldFirmwareBinVersion(path, "ota"), 0);
  // A key that is not in the file reads as 0, just like ota=0 above; a missing file gives -1
  // instead.
  EXPECT_EQ(getOldFirmwareBinVersion(path, "version"), 0);
  EXPECT_EQ(getOldFirmwareBinVersion(dir.path() + "/missing", "version"), -1);
  // Only a line end is dropped: a failed BLE result on a last line without one still reads as 1.
  writeFile(path, "ota=1");
  EXPECT_EQ(getOldFirmwareBinVersion(path, "ota"), 1);
  writeFile(path, "ota=1\n");
  EXPECT_EQ(getOldFirmwareBinVersion(path, "ota"), 1);
  writeFile(path, "coorVer=\"v12\"\n");
  EXPECT_EQ(getOldFirmwareBinVersion(path, "coorVer"), 12);
  // Too large for an int, so the value is held at the largest one instead of wrapping.
  writeFile(path, "version=99999999999999\n");
  EXPECT_EQ(getOldFirmwareBinVersion(path, "version"), 0x7fffffff);
}

// A Zigbee OTA file header with the version at 14 and the total size at 52, little-endian.
std::string zigbeeImage(uint32_t version, uint32_t declared, size_t fileSize) {
  // fileSize must be at least 56, because the size field written below fills bytes 52 to 55.
  std::string s(fileSize, '\x11');
  auto put = [&s](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
  };
  put(14, version);
  put(52, declared);
  return s;
}

TEST(OtaTables, ZigbeeImageRepair) {
  test_support::TempDir dir("ota-img");
  const std::string path = dir.path() + "/img.ota";
  uint32_t version = 0;

  writeFile(path, zigbeeImage(0x01020304, 200, 200));
  EXPECT_EQ(RepairZigbeeImage(path, &version), kImageUnchanged);
  EXPECT_EQ(version, 0x01020304u);
  EXPECT_EQ(readFile(path), zigbeeImage(0x01020304, 200, 200));

  // The file holds 100 bytes more than its header declares. The repair puts 6 bytes in front of
  // them and raises the declared size to 200 + 6 + 100 = 306.
  std::string original = zigbeeImage(7, 200, 300);
  for (size_t i = 200; i < 300; ++i) original[i] = static_cast<char>(i);
  writeFile(path, original);
  EXPECT_EQ(RepairZigbeeImage(path, &version), kImageRepaired);
  const std::string repaired = readFile(path);
  ASSERT_EQ(repaired.size(), 306u);
  ZigbeeImageHeader h;
  ASSERT_TRUE(DecodeZigbeeImageHeader(reinterpret_cast<const uint8_t*>(repaired.data()), repaired.size(), &h));
  EXPECT_EQ(h.totalSize, 306u);
  // A two-byte tag 0xF004 and a four-byte length 0x64, which is 100, both lowest byte first. The
  // explicit 6 is needed because the text holds zero bytes; without it the string would end after
  // three.
  EXPECT_EQ(repaired.substr(200, 6), std::string("\x04\xF0\x64\x00\x00\x00", 6));
  EXPECT_EQ(repaired.substr(206), original.substr(200));
  // Starts at 56 because the size field just before it is meant to change.
  EXPECT_EQ(repaired.substr(56, 144), original.substr(56, 144));

  // Declared larger than the file, a header cut short, no file at all.
  writeFile(path, zigbeeImage(7, 500, 300));
  EXPECT_EQ(RepairZigbeeImage(path, &version), kImageShort);
  EXPECT_EQ(readFile(path).size(), 300u);
  writeFile(path, std::string(40, '\0'));
  EXPECT_EQ(RepairZigbeeImage(path, &version), kImageShort);
  EXPECT_EQ(RepairZigbeeImage(dir.path() + "/none.ota", &version), kImageUnreadable);
}

TEST(OtaTables, SettingsFile) {
  test_support::TempDir dir("ota-conf");
  const std::string path = dir.path() + "/ota.conf";
  OtaSettings d = OtaSettings::load(path);
  EXPECT_EQ(d.caBundle, "/etc/ca-certificates.crt");
  EXPECT_EQ(d.rootCert, "/etc/NubraRootCert.pem");
  EXPECT_EQ(d.minDeveloperSerial, "0");
  EXPECT_EQ(d.bleScriptDir, "/bin");
  // Spaces around a key or value are dropped, and the comment, the unknown key and the line
  // without a separator do not disturb the rest. The 21-digit serial is too large for 64 bits, so
  // it has to be kept as text.
  writeFile(path,
            "# test settings\n ca_bundle = /t/ca.pem\nroot_cert=/t/root.pem\nmin_developer_serial=123456789012345678901\n"
            "ble_script_dir=/t/bin\nbogus=1\nno separator\n");
  OtaSettings s = OtaSettings::load(path);
  EXPECT_EQ(s.caBundle, "/t/ca.pem");
  EXPECT_EQ(s.rootCert, "/t/root.pem");
  EXPECT_EQ(s.minDeveloperSerial, "123456789012345678901");
  EXPECT_EQ(s.bleScriptDir, "/t/bin");
  writeFile(path, "min_developer_serial=-5\n");
  EXPECT_EQ(OtaSettings::load(path).minDeveloperSerial, "0");
}

}  // namespace
}  // namespace velk
