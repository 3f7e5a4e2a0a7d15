// The hub link: a connector over the hub's sequenced-packet socket that reads whole packets (up
// to 64 KiB), frames the objects inside each, and sends every message as one packet of its own.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "command_runner.h"
#include "connector_task.h"
#include "hub_message.h"

struct event;

class hovo_task : public connector_task, public message_sink {
public:
    static const size_t MAX_PACKET = 65536;

    hovo_task(ev_port &port, command_runner &runner, msg_settings settings = {},
              std::string socket_path = "/tmp/hovo_agent.socket");
    ~hovo_task() override;

    // Starts the key reader (the program does; tests of the link alone may not).
    void start_button();

    int open_socket(int &descriptor) override;
    const char *name() const override { return path_.c_str(); }
    int frame_length(const uint8_t *data, size_t length) override;
    void deliver(const uint8_t *data, size_t length) override;
    void on_link_state(bool up) override;

    // message_sink: one packet; dropped while the link is down.
    void send(const std::string &text) override;

    hovo_msg &msg() { return *msg_; }

protected:
    void on_attached() override;
    void on_detached() override;

private:
    static void readable(int fd, short what, void *arg);
    static void writable(int fd, short what, void *arg);
    void read_packets();
    void flush_queue();

    std::string path_;
    std::unique_ptr<hovo_msg> msg_;
    event *read_ev_ = nullptr;
    event *write_ev_ = nullptr;
    std::deque<std::string> queue_;
};
