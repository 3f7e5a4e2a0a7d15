// The crypto helpers agree with an independent implementation (Python's base64, hashlib and hmac,
// python3-cryptography's AES) on random inputs drawn in this run.
#include <gtest/gtest.h>

#include <stdio.h>

#include <random>
#include <string>
#include <vector>

#include "base/crypto/base64.h"
#include "base/crypto/crypto_util.h"
#include "base/utils/string_utils.h"
#include "python_tool.h"

namespace {

std::string HexOrDash(const std::string& bytes) { return bytes.empty() ? "-" : rux::ToHexString(bytes); }

struct Query {
  std::string line;  // for the oracle
  std::string ours;  // our answer, hex
};

// Runs every query through the oracle in one process and returns its answers in order.
std::vector<std::string> AskCryptoOracle(const std::vector<Query>& queries) {
  std::vector<std::string> lines;
  for (const auto& q : queries) lines.push_back(q.line);
  return RunPython(CRYPTO_ORACLE, lines);
}

}  // namespace

TEST(CryptoOracle, RandomInputsAgree) {
  std::random_device seed_source;
  const unsigned seed = seed_source();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  std::vector<Query> queries;
  for (int i = 0; i < 60; ++i) {
    std::string data = bytes(rng() % 200);
    std::string key32 = bytes(32);
    std::string hkey = bytes(rng() % 150);  // longer than the SHA-512 block, too
    std::string b64 = base64::encode(data);
    std::string b64url = base64_encode(reinterpret_cast<const uint8_t*>(data.data()), data.size(), 1);
    queries.push_back({"b64 " + HexOrDash(data), rux::ToHexString(b64)});
    queries.push_back({"b64url " + HexOrDash(data), rux::ToHexString(b64url)});
    queries.push_back({"sha1 " + HexOrDash(data), rux::ToHexString(CryptoUtil::Sha1(data))});
    queries.push_back({"hmac512 " + HexOrDash(hkey) + " " + HexOrDash(data), rux::ToHexString(CryptoUtil::HmacSha512(hkey, data))});
    // Decoding gives the input back; the tolerant decoder reads the URL-safe form too.
    EXPECT_EQ(base64::decode(b64, false), data);
    EXPECT_EQ(base64_decode(b64url), data);
    EXPECT_EQ(CryptoUtil::Sha1Hex(data), rux::ToHexString(CryptoUtil::Sha1(data)));
    if (!data.empty()) {
      std::string cipher = CryptoUtil::AesEncryptEcb(key32, data);
      queries.push_back({"aesenc " + HexOrDash(key32) + " " + HexOrDash(data), rux::ToHexString(cipher)});
      EXPECT_EQ(CryptoUtil::AesDecryptEcb(key32, cipher), data);
    }
  }
  std::vector<std::string> answers = AskCryptoOracle(queries);
  ASSERT_EQ(answers.size(), queries.size());
  for (size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(queries[i].ours, answers[i]) << queries[i].line;
}
