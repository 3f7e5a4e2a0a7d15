// The two readers of outside bytes in the identity module: the cloud reply reader, which must
// find the end of one JSON value however the bytes are cut, and the stored key-pair record.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base/crypto/base64.h"
#include "identity/cert_saving_manager.h"
#include "identity/ot_channel.h"
#include "log_sink.h"

using rux::OtReplyReader;

TEST(OtReplyReader, FindsTheEndOfOneValueHoweverItIsCut) {
  struct Case {
    std::string bytes;
    OtReplyReader::State state;
    std::string text;  // what was kept
  } cases[] = {
      {R"({"a":"}"})", OtReplyReader::State::kComplete, R"({"a":"}"})"},
      {R"({"a":"\"}{"} )", OtReplyReader::State::kComplete, R"({"a":"\"}{"})"},
      {"  [1,[2],{}]trailing", OtReplyReader::State::kComplete, "  [1,[2],{}]"},
      {R"({"a":"\\"}x)", OtReplyReader::State::kComplete, R"({"a":"\\"})"},
      {"}{}", OtReplyReader::State::kComplete, "}{}"},  // a stray closer before the value
      {"null", OtReplyReader::State::kNeedMore, "null"},  // a scalar ends only at the close
      {R"({"a":[)", OtReplyReader::State::kNeedMore, R"({"a":[)"},
  };
  for (const auto& c : cases) {
    OtReplyReader whole, bytewise;
    whole.Feed(c.bytes.data(), c.bytes.size());
    for (char ch : c.bytes) bytewise.Feed(&ch, 1);
    EXPECT_EQ(whole.state(), c.state) << c.bytes;
    EXPECT_EQ(whole.text(), c.text) << c.bytes;
    EXPECT_EQ(bytewise.state(), c.state) << c.bytes;
    EXPECT_EQ(bytewise.text(), c.text) << c.bytes;
  }
  OtReplyReader big;
  std::string open(OtReplyReader::kMaxReply + 1, '[');
  EXPECT_EQ(big.Feed(open.data(), open.size()), OtReplyReader::State::kTooLong);
  EXPECT_EQ(big.text().size(), OtReplyReader::kMaxReply);
}

TEST(OtReplyReader, OnlyAnObjectIsAReply) {
  LogSink sink;
  nlohmann::json out;
  EXPECT_TRUE(rux::ParseOtReply(R"({"id":1})", out));
  EXPECT_EQ(out["id"], 1);
  for (const char* text : {"", "[1]", "null", "{", "\xff"}) {
    EXPECT_FALSE(rux::ParseOtReply(text, out)) << text;
    EXPECT_TRUE(out.is_null());
  }
  EXPECT_EQ(sink.count(rux::log::kError, "OtChannel", "parseOTResp exception"), 5);
}

TEST(KeyPairRecord, Table) {
  LogSink sink;
  const std::string pub = std::string("\x04\x00\x01", 3), priv = std::string("\x00\x7f", 2);
  const std::string p64 = base64::encode(pub), k64 = base64::encode(priv);
  struct Case {
    std::string record;
    std::string pub, priv;
    bool logged;
  } cases[] = {
      {R"({"priv_key":")" + k64 + R"(","pub_key":")" + p64 + R"(","sentinel":true})", pub, priv, false},
      {R"({"pub_key":")" + p64 + R"(","sentinel":false})", pub, "", false},  // sentinel's value does not count
      {R"({"priv_key":")" + k64 + R"(","pub_key":")" + p64 + R"("})", "", "", false},  // no sentinel
      {R"({"pub_key":"AAEC\nAw==","priv_key":"AA==","sentinel":1})", std::string("\x00\x01\x02\x03", 4),
       std::string(1, '\0'), false},  // line breaks inside the Base64
      {R"({"pub_key":5,"sentinel":true})", "", "", true},
      {"not json", "", "", true},
      {"[1]", "", "", false},
  };
  for (const auto& c : cases) {
    sink.clear();
    rux::KeyPair pair = rux::ParseKeyPairRecord(c.record);
    EXPECT_EQ(pair.publicKey(), c.pub) << c.record;
    EXPECT_EQ(pair.privateKey(), c.priv) << c.record;
    EXPECT_EQ(sink.count(rux::log::kError, "Account-CertSavingManager", "stored key pair data is invalid"),
              c.logged ? 1 : 0)
        << c.record;
    // The record is never written to the log.
    for (const auto& line : sink.lines()) EXPECT_EQ(line.text.find(k64), std::string::npos);
  }
}
