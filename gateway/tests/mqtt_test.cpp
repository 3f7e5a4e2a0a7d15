// MQTT client checks that need no broker; the broker tests are in test_mqtt_broker.py.
#include <gtest/gtest.h>

#include <memory>

#include "components/event_cpp/loop.h"
#include "components/mqtt_cpp/mqtt_client.h"
#include "support/net_test_util.h"

using velk::event_cpp::Loop;
using velk::mqtt_cpp::MQTTClient;

namespace {

// Neither test turns the loop, so both check only what a call returns or changes at once, without
// a broker. One client goes through all four bad cases: each must return 103 and leave it
// kNotInitialized, ready for the next.
TEST(MqttClient, InitializeRefusesBadArgumentsAndKeepsTheState) {
  std::unique_ptr<Loop> loop(Loop::New(velk::event_cpp::kLibeventLoop));
  MQTTClient client(loop.get());
  struct Case {
    const char* host;
    int port;
    int keepalive;
    int result;
  };
  const Case cases[] = {{"", 1883, 60, 103}, {"localhost", -1, 60, 103}, {"localhost", 1883, 0, 103},
                        {"localhost", 1883, -5, 103}};
  for (const Case& c : cases) {
    EXPECT_EQ(client.initialize(c.host, c.port, c.keepalive), c.result) << c.host << " " << c.port << " " << c.keepalive;
    EXPECT_EQ(client.state(), MQTTClient::kNotInitialized);
  }
  velk::test::LogCapture log;
  EXPECT_FALSE(client.start());
  EXPECT_TRUE(log.contains("You need initialize() first!"));
  // The lowest accepted values: port 0 and keepalive 1 pass where -1 and 0 were refused, and the
  // earlier refusals do not stop this initialize().
  EXPECT_EQ(client.initialize("localhost", 0, 1), 0);
  EXPECT_EQ(client.state(), MQTTClient::kStopped);
  EXPECT_FALSE(client.stop());  // neither connecting nor connected
}

TEST(MqttClient, OperationsNeedAConnection) {
  std::unique_ptr<Loop> loop(Loop::New(velk::event_cpp::kLibeventLoop));
  MQTTClient a(loop.get());
  MQTTClient b(loop.get());  // two instances share the library set-up
  ASSERT_EQ(a.initialize("localhost", 1883, 60), 0);
  // -1 marks mid as untouched. The three refused calls get its address, and the check at the end
  // shows that none of them stored a message id.
  int mid = -1;
  EXPECT_EQ(a.subscribe("t", &mid, 0), MQTTClient::kNotConnected);
  EXPECT_EQ(a.unsubscribe("t", &mid), MQTTClient::kNotConnected);
  EXPECT_EQ(a.publish("t", "x", 1, 0, false, &mid), MQTTClient::kNotConnected);
  EXPECT_EQ(mid, -1);
  EXPECT_FALSE(a.isConnected());
}

}  // namespace
