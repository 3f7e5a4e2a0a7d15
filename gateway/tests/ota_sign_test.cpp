// Signature check of gateway firmware packages against a PKI made for the test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "ota/sign_verify.h"
#include "support/log_capture.h"
#include "support/ota_test_util.h"
#include "testing/support/temp_dir.h"

namespace velk {
namespace {

using test::PackageBody;
using test::SignPackage;

// Signs small packages with freshly made certificates and checks which ones verify_signature
// accepts, and at which step it refuses the others. The certificates are made once for the suite,
// and the tests write their packages into the same folder. A package is the firmware body, then
// the open certificate, the developer certificate and, at the end, the signature; the refusal
// cases damage, drop or replace parts of this. The byte search is tested on its own, against a
// small file with known offsets.
class SignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // pki() and path() read dir_, so the folder must exist before MakePki is called.
    dir_ = new test_support::TempDir("ota-sign");
    ASSERT_TRUE(test::MakePki(pki()));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string pki() { return dir_->path() + "/pki"; }
  static std::string path(const std::string& name) { return dir_->path() + "/" + name; }
  // The default minimum of 0 keeps the serial check from deciding tests that are about something
  // else.
  SignCheckConfig config(const std::string& minSerial = "0") {
    SignCheckConfig c;
    c.rootCertPath = pki() + "/root.pem";
    c.minDeveloperSerial = minSerial;
    return c;
  }
  static std::string body() { return PackageBody({{0, 0, 3, std::string(3000, 'k')}, {0, 1, 4, "rootfs"}}); }

  static test_support::TempDir* dir_;
};

test_support::TempDir* SignTest::dir_ = nullptr;

TEST_F(SignTest, GenuinePackagesPass) {
  ASSERT_TRUE(SignPackage(pki(), body(), path("good.bin")));
  long signedEnd = 0;
  EXPECT_TRUE(verify_signature(path("good.bin"), config(), &signedEnd));
  // The reported end is the length of the body: the certificates and the signature behind it are
  // not counted.
  EXPECT_EQ(signedEnd, static_cast<long>(body().size()));
  // The chain is built from the store: a developer certificate issued by the root passes too.
  ASSERT_TRUE(SignPackage(pki(), body(), path("by_root.bin"), "dev_by_root"));
  EXPECT_TRUE(verify_signature(path("by_root.bin"), config()));
  // The developer serial (1000) may equal the minimum.
  EXPECT_TRUE(verify_signature(path("good.bin"), config("1000")));
}

TEST_F(SignTest, RefusedPackages) {
  ASSERT_TRUE(SignPackage(pki(), body(), path("good.bin")));
  const std::string good = test::ReadFile(path("good.bin"));
  struct Case {
    const char* name;
    std::string package;
    std::string minSerial;
    const char* log;
  };
  std::string tampered = good;
  // Byte 100 lies inside the body, which is over 3000 bytes long, so the certificates stay
  // readable and it is the signature check that notices the flipped bit.
  tampered[100] ^= 1;
  std::string shortSig = good.substr(0, good.size() - 5);
  const std::string openPem = test::ReadFile(pki() + "/open.pem");
  std::vector<Case> cases = {
      {"image changed after signing", tampered, "0", "firmware signature verify fail."},
      {"signature cut short", shortSig, "0", "firmware signature verify fail."},
      {"serial below the minimum", good, "1001", "ca verify error."},
      {"no certificate", body(), "0", "can not found open cert start flag"},
      {"one certificate", body() + openPem, "0", "can not found developer cert start flag"},
  };
  struct Signed {
    const char* name;
    const char* dev;
    const char* open;
    const char* log;
  } variants[] = {
      {"chain to another root", "dev_foreign", "foreign_open", "verify cert chain error!!!"},
      {"developer certificate expired", "dev_expired", "open", "verify cert chain error!!!"},
      {"developer certificate not yet valid", "dev_future", "open", "verify cert chain error!!!"},
      // The chain check does not need the open certificate here, so only its own dates refuse it.
      {"open certificate expired, developer issued by the root", "dev_by_root", "open_expired",
       "verify cert chain error!!!"},
      {"open certificate not yet valid, developer issued by the root", "dev_by_root", "open_future",
       "verify cert chain error!!!"},
  };
  for (const Signed& v : variants) {
    ASSERT_TRUE(SignPackage(pki(), body(), path("variant.bin"), v.dev, v.open));
    // The bytes are kept in memory because the next variant overwrites the same file.
    cases.push_back({v.name, test::ReadFile(path("variant.bin")), "0", v.log});
  }
  for (const Case& c : cases) {
    test::WriteFile(path("case.bin"), c.package);
    test::CapturedLog log;
    EXPECT_FALSE(verify_signature(path("case.bin"), config(c.minSerial))) << c.name;
    // A false result alone would not show which check refused the package; the logged message
    // does.
    EXPECT_TRUE(log.contains(c.log)) << c.name << "\n" << log.text();
  }
}

TEST_F(SignTest, RootCertificateFile) {
  ASSERT_TRUE(SignPackage(pki(), body(), path("good.bin")));
  const std::string root = path("root_copy.pem");
  test::WriteFile(root, test::ReadFile(pki() + "/root.pem"));
  SignCheckConfig c = config();
  c.rootCertPath = root;
  EXPECT_TRUE(verify_signature(path("good.bin"), c));
  {
    // No owner permission bits: treated as missing.
    chmod(root.c_str(), 0044);
    test::CapturedLog log;
    EXPECT_FALSE(verify_signature(path("good.bin"), c));
    EXPECT_TRUE(log.contains("load root cert filed!!!"));
    // Owner access has to come back, since the next block rewrites this file.
    chmod(root.c_str(), 0644);
  }
  {
    test::WriteFile(root, "");
    test::CapturedLog log;
    EXPECT_FALSE(verify_signature(path("good.bin"), c));
    EXPECT_TRUE(log.contains("can not to verify!!"));
  }
  c.rootCertPath = path("none.pem");
  EXPECT_FALSE(verify_signature(path("good.bin"), c));
  EXPECT_FALSE(verify_signature("", config()));
  EXPECT_FALSE(verify_signature(path("missing.bin"), config()));
}

TEST(SignSearch, FindsPatternsFromAnOffset) {
  test_support::TempDir dir("ota-kmp");
  const std::string f = dir.path() + "/f";
  // The length is given because the text holds a zero byte. The repeats of aaab start at 0, 4 and
  // 8, the zero byte is at 12, and the END marker fills 16 to 23, up to the end of the file.
  test::WriteFile(f, std::string("aaabaaabaaab\0xyz-----END", 24));
  long pos = -1;
  EXPECT_TRUE(kmp_search_from_file("aaab", f, 0, &pos));
  EXPECT_EQ(pos, 0);
  EXPECT_TRUE(kmp_search_from_file("aaab", f, 1, &pos));
  // Positions count from the start of the file, not from the offset: searching from 1 finds the
  // repeat at 4.
  EXPECT_EQ(pos, 4);
  EXPECT_TRUE(kmp_search_from_file("abaaab", f, 0, &pos));
  EXPECT_EQ(pos, 2);
  EXPECT_TRUE(kmp_search_from_file(std::string("\0xyz", 4), f, 0, &pos));
  EXPECT_EQ(pos, 12);
  EXPECT_TRUE(kmp_search_from_file("-----END", f, 0, &pos));
  EXPECT_EQ(pos, 16);
  // The last repeat starts at 8, so a search from 9 finds none.
  EXPECT_FALSE(kmp_search_from_file("aaab", f, 9, &pos));
  EXPECT_FALSE(kmp_search_from_file("zz", f, 0, &pos));
  EXPECT_FALSE(kmp_search_from_file("a", dir.path() + "/none", 0, &pos));
}

}  // namespace
}  // namespace velk
