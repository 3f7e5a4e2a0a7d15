// Drives one MQTTClient on an event loop for the black-box test: commands arrive as lines on
// standard input, events leave as lines "EV ..." on standard output (log lines go there too).
//   init HOST PORT KEEPALIVE | id CLIENTID | autosub TOPIC | start | stop | sub TOPIC QOS |
//   unsub TOPIC | pub TOPIC PAYLOAD | pubbig TOPIC SIZE | state | throwon TOPIC | after MS | quit
// (throwon: the message callback throws for messages on TOPIC, as faulty user code would;
// after: "EV after MS" once the loop has run for MS more milliseconds, a span the test can wait
// for instead of sleeping beside the program)
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "components/event_cpp/loop.h"
#include "components/mqtt_cpp/mqtt_client.h"
#include "components/network/buffered_fd.h"

using velk::event_cpp::Loop;
using velk::mqtt_cpp::MQTTClient;
using velk::network::Buffer;
using velk::network::BufferedFd;

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::unique_ptr<Loop> loop(Loop::New(velk::event_cpp::kLibeventLoop));
  std::vector<std::string> autoTopics;
  std::string throwTopic;
  bool quit = false;
  std::vector<std::unique_ptr<velk::event_cpp::TimerEvent>> afterTimers;
  {
    MQTTClient client(loop.get());
    client.setConnectCallback([&] {
      std::printf("EV connected\n");
      for (const auto& t : autoTopics) std::printf("EV autosub %s %d\n", t.c_str(), client.subscribe(t, nullptr, 0));
    });
    client.setDisconnectCallback([] { std::printf("EV disconnected\n"); });
    client.setMessageCallback([&](int, const std::string& topic, const void* payload, int len, int qos, bool retain) {
      if (topic == throwTopic) throw std::runtime_error("bad message");
      const std::string text(static_cast<const char*>(payload), static_cast<size_t>(len));
      std::printf("EV msg %s %d %d %d %s\n", topic.c_str(), len, qos, retain ? 1 : 0,
                  len <= 200 ? text.c_str() : "<long>");
    });

    auto handle = [&](const std::string& line) {
      std::istringstream in(line);
      std::string cmd;
      in >> cmd;
      if (cmd == "init") {
        std::string host;
        int port = 0, keepalive = 0;
        in >> host >> port >> keepalive;
        if (host == "-") host.clear();
        std::printf("EV init %d\n", client.initialize(host, port, keepalive));
      } else if (cmd == "id") {
        std::string id;
        in >> id;
        client.setClientId(id);
      } else if (cmd == "autosub") {
        std::string topic;
        in >> topic;
        autoTopics.push_back(topic);
      } else if (cmd == "start") {
        std::printf("EV start %d\n", client.start() ? 1 : 0);
      } else if (cmd == "stop") {
        std::printf("EV stop %d\n", client.stop() ? 1 : 0);
      } else if (cmd == "sub") {
        std::string topic;
        int qos = 0;
        in >> topic >> qos;
        std::printf("EV sub %d\n", client.subscribe(topic, nullptr, qos));
      } else if (cmd == "unsub") {
        std::string topic;
        in >> topic;
        std::printf("EV unsub %d\n", client.unsubscribe(topic, nullptr));
      } else if (cmd == "pub") {
        std::string topic, payload;
        in >> topic;
        std::getline(in >> std::ws, payload);
        std::printf("EV pub %d\n", client.publish(topic, payload.data(), static_cast<int>(payload.size()), 0, false, nullptr));
      } else if (cmd == "pubbig") {
        std::string topic;
        int size = 0;
        in >> topic >> size;
        std::string payload(static_cast<size_t>(size), 'x');
        std::printf("EV pub %d\n", client.publish(topic, payload.data(), size, 0, false, nullptr));
      } else if (cmd == "throwon") {
        in >> throwTopic;
      } else if (cmd == "state") {
        std::printf("EV state %d %d\n", client.state(), client.isConnected() ? 1 : 0);
      } else if (cmd == "after") {
        long ms = 0;
        in >> ms;
        afterTimers.emplace_back(loop->newTimerEvent());
        velk::event_cpp::TimerEvent* timer = afterTimers.back().get();
        timer->initialize(timeval{ms / 1000, (ms % 1000) * 1000}, true);
        timer->setCallback([ms] { std::printf("EV after %ld\n", ms); });
        timer->enable();
      } else if (cmd == "quit") {
        quit = true;
        loop->exit(timeval{0, 0});
      }
    };

    BufferedFd input(loop.get());
    input.initialize(STDIN_FILENO, BufferedFd::kRead);
    input.setReceiveCallback(
        [&](Buffer& buf) {
          for (;;) {
            const char* begin = buf.peek();
            const uint32_t n = buf.readableBytes();
            const void* nl = std::memchr(begin, '\n', n);
            if (nl == nullptr) break;
            const uint32_t len = static_cast<uint32_t>(static_cast<const char*>(nl) - begin);
            std::string line(begin, len);
            buf.consume(len + 1);
            handle(line);
          }
        },
        0);
    input.setCloseCallback([&] { loop->exit(timeval{0, 0}); });
    input.enable();
    loop->run(true);
  }
  std::printf("EV bye %d\n", quit ? 0 : 1);
  return 0;
}
