// The CoAP governor's client: token form and URI options against a bare UDP socket that answers
// by hand-written bytes, and the readers of a peer's find, read and batch answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CoapMessageProto.pb.h"
#include "governor/coap/coap_answers.h"
#include "governor/coap/coap_client.h"
#include "log_sink.h"

using namespace rux::coapgov;

namespace {

// A UDP socket on loopback that answers each confirmable request with a piggybacked 2.05 carrying
// the request's token, and keeps every request datagram.
class Responder {
 public:
  Responder() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  // The shutdown wakes the thread's receive; the socket is closed only once the thread is gone,
  // so its number cannot be reused under a receive still running.
  ~Responder() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> requests;

 private:
  void Run() {
    for (;;) {
      char buf[1600];
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return;
      std::string in(buf, static_cast<size_t>(n));
      requests.push_back(in);
      size_t tkl = static_cast<uint8_t>(in[0]) & 0x0f;
      // Version 1, ACK, same token length; 2.05; the request's message id and token.
      std::string out;
      out += static_cast<char>(0x60 | tkl);
      out += static_cast<char>(0x45);
      out += in.substr(2, 2 + tkl);
      sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace

TEST(CoapClient, TokensCountUpFromTheSeedByte) {
  LogSink sink;
  Responder peer;
  auto endpoint = std::make_shared<CoapEndpoint>(1, "127.0.0.1", std::to_string(peer.port()));
  EXPECT_EQ(endpoint->key, "1-127.0.0.1-" + std::to_string(peer.port()));
  CoapClient client(endpoint, 200);
  std::string uri = "coap://127.0.0.1:" + std::to_string(peer.port()) + "/gatt-characteristics?uuid=ab";
  for (int i = 0; i < 2; ++i) {
    auto context = std::make_shared<RequestContext>();
    EXPECT_EQ(client.SyncRequest(uri, kRequestWaitMs, kGet, nullptr, 0, context), kRequestDone);
  }
  ASSERT_EQ(peer.requests.size(), 2u);
  EXPECT_EQ(peer.requests[0].substr(4, 4), std::string("\xc8\x00\x00\x01", 4));
  EXPECT_EQ(peer.requests[1].substr(4, 4), std::string("\xc8\x00\x00\x02", 4));
  // A URI that does not parse is -1 and sends nothing.
  auto context = std::make_shared<RequestContext>();
  EXPECT_EQ(client.SyncRequest("http://x", kRequestWaitMs, kGet, nullptr, 0, context), kRequestBadUri);
  EXPECT_EQ(peer.requests.size(), 2u);
}

TEST(CoapClient, UriOptionsAndAClientWithoutSession) {
  std::string host;
  int port = 0;
  std::vector<rux::coap::Option> options;
  ASSERT_TRUE(CoapClient::CmdlineUri("coap://10.0.0.2:56666/gatt-characteristics-3-value?role=client&port=56666", &host,
                                     &port, &options));
  EXPECT_EQ(host, "10.0.0.2");
  EXPECT_EQ(port, 56666);
  ASSERT_EQ(options.size(), 4u);
  EXPECT_EQ(options[0].number, rux::coap::kUriPort);
  EXPECT_EQ(options[0].value, std::string("\xdd\x5a", 2));
  EXPECT_EQ(options[1].value, "gatt-characteristics-3-value");
  EXPECT_EQ(options[2].value, "role=client");
  EXPECT_EQ(options[3].value, "port=56666");
  options.clear();
  ASSERT_TRUE(CoapClient::CmdlineUri("coap://10.0.0.2/32", &host, &port, &options));
  ASSERT_EQ(options.size(), 1u);  // no Uri-Port for CoAP's own port
  EXPECT_FALSE(CoapClient::CmdlineUri("coaps+tcp://10.0.0.2/32", &host, &port, &options));
  // A peer name that is no address: the client exists, every request fails at once.
  LogSink sink;
  CoapClient client(std::make_shared<CoapEndpoint>(1, "no-such-host", "56666"));
  EXPECT_FALSE(client.HasSession());
  auto context = std::make_shared<RequestContext>();
  EXPECT_EQ(client.SyncRequest("coap://no-such-host:56666/32", kRequestWaitMs, kPost, nullptr, 0, context),
            kRequestBadUri);
  client.Destory();
  EXPECT_EQ(client.SyncRequest("coap://1.2.3.4/32", kRequestWaitMs, kGet, nullptr, 0, context), kRequestFailed);
}

TEST(CoapAnswers, FindAndReadAnswers) {
  LogSink sink;
  struct Case {
    const char* text;
    int find;
    int read;
    bool handle;  // set by both
  } cases[] = {
      {R"({"handle":3,"properties":26,"value":"AQI="})", kAnswerOk, kAnswerOk, true},
      {R"({"handle":3,"value":"AQI="})", kAnswerMissingField, kAnswerOk, true},  // handle set all the same
      {R"({"handle":3,"properties":26})", kAnswerOk, kAnswerMissingField, true},
      {R"({"properties":26})", kAnswerMissingField, kAnswerMissingField, false},
      {R"([1,2])", kAnswerMissingField, kAnswerMissingField, false},
      {R"({"handle":"3"})", kAnswerBadJson, kAnswerBadJson, false},
      {R"({"handle":4294967296})", kAnswerBadJson, kAnswerBadJson, false},
      {R"({"handle":3,"properties":1.5,"value":5})", kAnswerBadJson, kAnswerBadJson, true},
      {"null", kAnswerBadJson, kAnswerNull, false},
      {"{", kAnswerBadJson, kAnswerBadJson, false},
      {"", kAnswerEmpty, kAnswerBadJson, false},
  };
  for (const auto& c : cases) {
    uint32_t handle = 0;
    int properties = 0;
    bool has_handle = false;
    EXPECT_EQ(ParseFindAnswer(c.text, &handle, &properties, &has_handle), c.find) << c.text;
    EXPECT_EQ(has_handle, c.handle) << c.text;
    std::vector<uint8_t> value;
    has_handle = false;
    EXPECT_EQ(ParseReadAnswer(c.text, &handle, &value, &has_handle), c.read) << c.text;
    EXPECT_EQ(has_handle, c.handle) << c.text;
    if (c.read == kAnswerOk) {
      EXPECT_EQ(handle, 3u);
      EXPECT_EQ(value, (std::vector<uint8_t>{1, 2}));
    }
  }
}

TEST(CoapAnswers, OnlyASingleResponseGivesItsValue) {
  CoapMessageProto::CoapResponses responses;
  responses.add_responses()->set_coapresponsevalue("ab");
  std::string value = "kept";
  EXPECT_TRUE(ReadSingleResponseValue(responses.SerializeAsString(), &value));
  EXPECT_EQ(value, "ab");
  responses.add_responses()->set_coapresponsevalue("cd");
  value = "kept";
  EXPECT_FALSE(ReadSingleResponseValue(responses.SerializeAsString(), &value));
  EXPECT_EQ(value, "kept");
  EXPECT_FALSE(ReadSingleResponseValue(std::string("\x0a\x05\x08", 3), &value));
}
