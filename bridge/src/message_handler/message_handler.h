// The bridge's link to the local message hub: one sequenced-packet connection to the hub socket,
// kept by the message-handler thread, which connects, binds, registers the cloud methods, reads
// packets and hands them to its peer (the dispatcher). message_send is the one way out.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "message_handler/hub_packet.h"

namespace velk {

extern const char kHubSocketPath[];

// What the link tells the dispatcher: a connection was made, and every request and reply read.
class HubPeer : public PacketSink {
public:
    // Sends the bind (and lets the registries query their peers) after every connect.
    virtual void onAgentServerConnected() = 0;
    // After the methods are registered: the gateway's arming state to the HomeKit peer.
    virtual void on_registered() {}
};

class HubLink {
public:
    HubLink(HubPeer& peer, std::string socket_path);
    HubLink(const HubLink&) = delete;
    HubLink& operator=(const HubLink&) = delete;

    // Body of the message-handler thread; never returns.
    [[noreturn]] void run();
    // One packet to the hub; 0, or -1 when disconnected or when the send fails (the socket is
    // then dropped and the handler thread reconnects).
    int send(const char* text, int length);

private:
    int connect_agent();
    void on_connected(int fd);
    void handle_ot_event();
    // Closes the socket of the given connection, unless it was already replaced or closed.
    // Shared by the handler thread (receive failures) and senders on any thread.
    void drop(uint64_t generation);

    static constexpr unsigned kConnectFailuresLogged = 3;
    static constexpr long kConnectFailureLogPeriod = 60;  // seconds

    HubPeer& peer_;
    const std::string path_;
    unsigned connect_failures_ = 0;  // in a row (handler thread only)
    unsigned connect_unlogged_ = 0;
    long connect_logged_at_ = 0;
    int ep_fd_ = -1;

    std::mutex fd_mutex_;  // guards ot_fd_ and generation_
    int ot_fd_ = -1;
    uint64_t generation_ = 0;  // counts connections
};

// Starts the process's link (once) on a detached thread of its own.
void message_handler_start(HubPeer& peer);
int message_send(const char* text, int length);

}  // namespace velk
