// The app connection messages as the advertising side reads and writes them: the send time stamps,
// the challenge arithmetic, the compare number, and each decoder over good and bad input.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <thread>
#include <algorithm>
#include <vector>

#include "ConnectionProto.pb.h"
#include "appmanager/app_conn_codec.h"

namespace {

const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

TEST(AppConnCodec, SendStampsNeverRepeat) {
  struct Row {
    std::vector<int64_t> clock;
    std::vector<int64_t> want;
  };
  const Row rows[] = {
      {{100, 200, 300}, {100, 200, 300}},           // a moving clock is used as it is
      {{100, 100, 100}, {100, 101, 102}},           // within one tick: last plus one
      {{100, 100, 101, 500}, {100, 101, 102, 500}},  // the clock catching up does not go back
      {{500, 400}, {500, 501}},                      // a clock going back never repeats either
  };
  for (const Row& row : rows) {
    rux::SendStamp stamp;
    std::vector<int64_t> got;
    for (int64_t now : row.clock) got.push_back(stamp.Next(now));
    EXPECT_EQ(got, row.want);
  }
  // From many threads at one frozen clock: all stamps differ.
  rux::SendStamp stamp;
  std::vector<int64_t> seen[4];
  std::vector<std::thread> threads;
  for (auto& out : seen)
    threads.emplace_back([&stamp, &out] {
      for (int i = 0; i < 1000; ++i) out.push_back(stamp.Next(7));
    });
  for (auto& t : threads) t.join();
  std::vector<int64_t> all;
  for (auto& s : seen) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(rux::LowTs(0x100000005LL), 5);  // only the low 32 bits are compared
}

TEST(AppConnCodec, ARepeatIsFoundAmongTheLastMessagesTaken) {
  rux::RecentStamps taken;
  EXPECT_TRUE(taken.Repeat("", 0));  // as a receiver's first record: ("", 0) counts as taken
  EXPECT_FALSE(taken.Repeat("A", 5));
  EXPECT_FALSE(taken.Repeat("B", 6));
  EXPECT_TRUE(taken.Repeat("A", 5));  // the original, delivered after the next message
  EXPECT_FALSE(taken.Repeat("B", 5));  // another name with that stamp is a message of its own
  // Only the last kKept count: the oldest is forgotten once that many came after it.
  rux::RecentStamps window;
  for (int32_t ts = 1; ts <= static_cast<int32_t>(rux::RecentStamps::kKept); ++ts) EXPECT_FALSE(window.Repeat("m", ts));
  EXPECT_TRUE(window.Repeat("m", 1));
  EXPECT_FALSE(window.Repeat("m", 100));
  EXPECT_FALSE(window.Repeat("m", 1));
}

TEST(AppConnCodec, ChallengeAnswer) {
  struct Row {
    std::vector<uint8_t> plain;
    bool ok;
    uint8_t first;
  };
  const Row rows[] = {
      {std::vector<uint8_t>(15, 0x10), true, 0x11},
      {std::vector<uint8_t>(15, 0xFF), true, 0x00},  // wraps modulo 256
      {std::vector<uint8_t>(14, 1), false, 0},
      {std::vector<uint8_t>(16, 1), false, 0},
      {{}, false, 0},
  };
  for (const Row& row : rows) {
    std::vector<uint8_t> answer;
    ASSERT_EQ(rux::MakeAuthAnswer(row.plain, &answer), row.ok) << row.plain.size();
    if (!row.ok) continue;
    EXPECT_EQ(answer[0], row.first);
    EXPECT_TRUE(std::equal(answer.begin() + 1, answer.end(), row.plain.begin() + 1));
  }
}

TEST(AppConnCodec, CompareNumber) {
  EXPECT_EQ(rux::CompareNumber(std::string("\x80\x0a\xff\x01", 4)), "800aff");
  EXPECT_EQ(rux::CompareNumber(std::string(64, '\0')), "000000");
  EXPECT_EQ(rux::CompareNumber("abc"), "");  // three bytes or fewer: none
  EXPECT_EQ(rux::CompareNumber(""), "");
}

TEST(AppConnCodec, ConnectionMessageJson) {
  struct Row {
    std::string text;
    bool ok;
    std::string name;
    std::string payload;
    int32_t ver;
    int64_t ts;
  };
  const Row rows[] = {
      {R"({"msg":"MSG_CON_REMOTE_ACCEPT_CONNECTION","ver":262,"ts":5000000000})", true,
       "MSG_CON_REMOTE_ACCEPT_CONNECTION", "", 262, 5000000000},
      {R"({"msg":"M","payload":"{\"a\":1}","ts":-3})", true, "M", "{\"a\":1}", 0, -3},
      {R"({"ver":262,"ts":9,"payload":"x"})", true, "", "", 0, 0},  // no "msg": the rest is not read
      {R"({"msg":5})", false, "", "", 0, 0},
      {R"({"msg":"M","ts":1.5})", false, "", "", 0, 0},
      {R"({"msg":"M","ver":4294967296})", false, "", "", 0, 0},
      {R"({"msg":"M","ts":18446744073709551615})", false, "", "", 0, 0},
      {R"(["msg"])", false, "", "", 0, 0},
      {R"({"msg":)", false, "", "", 0, 0},
  };
  for (const Row& row : rows) {
    rux::ConnMsg msg;
    std::string reason;
    ASSERT_EQ(rux::DecodeConnectionMsg(U(row.text), row.text.size(), false, &msg, &reason), row.ok) << row.text;
    if (!row.ok) {
      EXPECT_FALSE(reason.empty());
      continue;
    }
    EXPECT_EQ(msg.name, row.name);
    EXPECT_EQ(msg.payload, row.payload);
    EXPECT_EQ(msg.ver, row.ver);
    EXPECT_EQ(msg.ts, row.ts);
  }
}

TEST(AppConnCodec, EncodersRoundTripInBothForms) {
  for (bool pb : {false, true}) {
    const std::string bytes = rux::EncodeConnectionMsg("MSG_CON_REMOTE_DISCONNECT", "", 1234567890123LL, pb);
    rux::ConnMsg msg;
    ASSERT_TRUE(rux::DecodeConnectionMsg(U(bytes), bytes.size(), pb, &msg, nullptr));
    EXPECT_EQ(msg.name, "MSG_CON_REMOTE_DISCONNECT");
    EXPECT_EQ(msg.ts, 1234567890123LL);
    EXPECT_EQ(msg.ver, 262);

    const std::string payload = rux::EncodePayloadMsg("AQID", 77, pb);
    rux::PayloadMsg p;
    ASSERT_TRUE(rux::DecodePayloadMsg(U(payload), payload.size(), pb, &p, nullptr));
    EXPECT_EQ(p.payload, "AQID");
    EXPECT_EQ(p.ts, 77);
  }
  // The JSON forms exactly: keys in byte order, no blanks, an empty payload left out.
  EXPECT_EQ(rux::EncodeConnectionMsg("M", "", 5, false), R"({"msg":"M","ts":5,"ver":262})");
  EXPECT_EQ(rux::EncodeReducedConnMsg("MSG_CON_REMOTE_REJECT_CONNECTION", ""),
            R"({"msg":"MSG_CON_REMOTE_REJECT_CONNECTION"})");
  EXPECT_EQ(rux::EncodePairRead("P", "N", "C", false), R"({"Cb":"C","Nb":"N","Pb":"P"})");
  EXPECT_EQ(rux::EncodeAuthRead("R", false), R"({"res":"R"})");
  ConnectionProto::AppPairRead read;
  const std::string pb = rux::EncodePairRead("P", "N", "C", true);
  ASSERT_TRUE(read.ParseFromString(pb));
  EXPECT_EQ(read.pb() + read.nb() + read.cb(), "PNC");
  EXPECT_EQ(read.ver(), 0);  // field 1 stays unset
}

// Wire bytes written out from the schema: a connection message's payload is any bytes, since a
// setting or a disconnect description need not be text; an app payload is text and is checked.
TEST(AppConnCodec, ConnectionPayloadIsBytesAppPayloadIsText) {
  const std::string raw("\x80\xff\x00\xc3", 4);  // not UTF-8
  // 1: ver 262, 2: ts 5, 3: payload, 4: msg "M".
  const std::string conn = std::string("\x08\x86\x02\x10\x05\x1a\x04", 7) + raw + "\x22\x01M";
  rux::ConnMsg msg;
  ASSERT_TRUE(rux::DecodeConnectionMsg(U(conn), conn.size(), true, &msg, nullptr));
  EXPECT_EQ(msg.payload, raw);
  EXPECT_EQ(msg.name, "M");
  EXPECT_EQ(msg.ts, 5);
  EXPECT_EQ(rux::EncodeConnectionMsg("M", raw, 5, true), conn);

  // 1: ver 262, 2: ts 5, 3: payload.
  const std::string app = std::string("\x08\x86\x02\x10\x05\x1a\x04", 7) + raw;
  rux::PayloadMsg p;
  std::string reason;
  EXPECT_FALSE(rux::DecodePayloadMsg(U(app), app.size(), true, &p, &reason));
  EXPECT_EQ(reason, "parse fromArray failed!");
}

TEST(AppConnCodec, PayloadWithoutPayloadKey) {
  const std::string text = R"({"ver":262,"ts":9})";
  rux::PayloadMsg p;
  ASSERT_TRUE(rux::DecodePayloadMsg(U(text), text.size(), false, &p, nullptr));
  EXPECT_FALSE(p.hasPayload);
  EXPECT_EQ(p.ts, 0);  // version and stamp count as 0 then
  EXPECT_EQ(p.ver, 0);
}

TEST(AppConnCodec, PairingAuthAndDeviceInfo) {
  ConnectionProto::AppPairWrite w;
  w.set_pa("UGE=");
  w.set_na("TmE=");
  w.set_idhash("abc");
  const std::string wb = w.SerializeAsString();
  rux::PairWrite pair;
  ASSERT_TRUE(rux::DecodePairWrite(U(wb), wb.size(), true, &pair, nullptr));
  EXPECT_EQ(pair.pa + pair.na + pair.idHash, "UGE=TmE=abc");
  const std::string wj = R"({"Pa":"UGE="})";
  ASSERT_TRUE(rux::DecodePairWrite(U(wj), wj.size(), false, &pair, nullptr));
  EXPECT_EQ(pair.pa, "UGE=");
  EXPECT_EQ(pair.na, "");
  const std::string bad = "\xff\xff\xff";
  EXPECT_FALSE(rux::DecodePairWrite(U(bad), bad.size(), true, &pair, nullptr));
  EXPECT_FALSE(rux::DecodePairWrite(U(bad), bad.size(), false, &pair, nullptr));

  rux::AuthWrite auth;
  const std::string aj = R"({"other":1})";
  ASSERT_TRUE(rux::DecodeAuthWrite(U(aj), aj.size(), false, &auth, nullptr));
  EXPECT_FALSE(auth.hasData);
  const std::string aj2 = R"({"data":3})";
  EXPECT_FALSE(rux::DecodeAuthWrite(U(aj2), aj2.size(), false, &auth, nullptr));

  struct Row {
    std::string text;
    bool ok;
  };
  const Row infos[] = {
      {R"({"name":"phone","idHash":"xyz1","tes":true,"ver":262,"type":9})", true},
      {R"({"idHash":"xyz1"})", false},  // "name" is required
      {R"({"name":"phone","tes":"yes"})", false},
      {R"({"name":"phone","ver":"262"})", false},
      {R"({"name":null})", false},
  };
  for (const Row& row : infos) {
    rux::DeviceInfoMsg info;
    EXPECT_EQ(rux::DecodeDeviceInfo(U(row.text), row.text.size(), &info, nullptr), row.ok) << row.text;
  }
  rux::DeviceInfoMsg info;
  ASSERT_TRUE(rux::DecodeDeviceInfo(U(infos[0].text), infos[0].text.size(), &info, nullptr));
  EXPECT_EQ(info.name, "phone");
  EXPECT_TRUE(info.tes);
  EXPECT_EQ(info.ver, 262);
}

TEST(AppConnCodec, ConnectRequest) {
  rux::ConnectRequestMsg req;
  ASSERT_TRUE(rux::DecodeConnectRequest(
      R"({"name":"n","idHash":"abcd","currSetting":"Yw==","targetSetting":"dA==","security":7,"connLevel":"Auto"})",
      &req, nullptr));
  EXPECT_EQ(req.security, 0u);  // above 3 counts as none
  EXPECT_TRUE(req.securityOutOfRange);
  EXPECT_EQ(req.currSetting, "Yw==");
  ASSERT_TRUE(rux::DecodeConnectRequest("{}", &req, nullptr));
  EXPECT_EQ(req.security, 0u);
  EXPECT_FALSE(rux::DecodeConnectRequest(R"({"security":-1})", &req, nullptr));
  EXPECT_FALSE(rux::DecodeConnectRequest(R"({"currSetting":1})", &req, nullptr));
  EXPECT_FALSE(rux::DecodeConnectRequest("", &req, nullptr));
}
