// The base of a gateway's role in the central group of its home: the role's loop and message
// queue, its own profile, and the rules every role shares (the 23-byte profile a primary
// advertises, the group id, and the rewriting of bus publications that cross the link).
#pragma once

#include <cstdint>
#include <string>

#include "brivel/event_loop.h"
#include "brivel/loop_msg_queue.h"
#include "brivel/thread_message.h"

namespace brivel {

// Written between the account id and the home id before hashing. Every gateway of a home, and
// the primary, must use the same 15 characters, or they compute different groups.
constexpr const char GROUP_ID_TEXT[] = "brivel.group.v1";
static_assert(sizeof(GROUP_ID_TEXT) - 1 == 15, "the group id text has 15 characters");

constexpr size_t PROFILE_SIZE = 23;
constexpr uint32_t CENTRAL_QUEUE_CAPACITY = 64;

// One bus publication as the procedural part sees it.
class MipsClient {
 public:
    struct message_t {
        uint32_t id = 0;
        std::string topic;
        std::string ret_topic;  // empty: no reply wanted
        std::string payload;
        std::string source;  // "local" for own publications, "master" or the peer id for others
    };
};

class CentralBase {
 public:
    struct profile_t {
        uint8_t online : 1;
        uint8_t fixed : 1;
        uint8_t spare_high : 4;  // bits 7-4 of the first byte; carried, not interpreted
        uint8_t spare_bit3 : 1;
        uint8_t spare_bit1 : 1;
        uint64_t did;
        uint64_t group;
        uint32_t priority : 24;
        uint32_t role : 4;  // 1 primary; this program's client runs with 3
        uint32_t link : 4;
        int8_t rssi;
        uint8_t capability;  // two gateways match when they share a bit

        profile_t()
            : online(0), fixed(0), spare_high(0), spare_bit3(0), spare_bit1(0), did(0), group(0),
              priority(0), role(0), link(0), rssi(0), capability(0) {}
    };

    struct peer_data_t {
        uint64_t peer = 0;  // 0: the primary
        int32_t kind = 0;
        std::string data;
    };

    struct event_t {
        int32_t code = 0;
    };

    template <class T>
    class MyMessage : public ThreadMessage {
     public:
        explicit MyMessage(const T &value) : value_(value) {}
        ThreadMessage *Clone() const override { return new MyMessage(value_); }
        bool Essential() const override;
        const T &value() const { return value_; }

     private:
        T value_;
    };

    using Queue = LoopMsgQueue<ThreadMessageDelegate>;

    CentralBase(int capacity, const profile_t &profile);
    virtual ~CentralBase();
    virtual int Run() = 0;
    virtual void Stop(int reason) = 0;

    const profile_t &profile() const { return profile_; }
    EventLoop &loop() { return loop_; }
    Queue &queue() { return queue_; }
    // Posts a message into the role's queue; see LoopMsgQueue::Push.
    int Post(ThreadMessage *message) { return queue_.Push(message); }

    static void dump_profile(const profile_t &profile);
    // Decodes the first 23 bytes; shorter data is logged and gives an empty profile and false.
    static bool string_to_profile(const std::string &bytes, profile_t &out);
    // The 23-byte wire form, as a primary advertises it.
    static std::string profile_to_string(const profile_t &profile);
    // SHA-1 over the decimal uid, GROUP_ID_TEXT and the decimal homeid; the first 8 digest bytes
    // little-endian. 0 when hashing fails.
    static uint64_t generate_group_id(uint64_t uid, uint64_t homeid);
    // Wraps a local publication for the peer: the first path element of the topics is cut off.
    // A topic without one leaves out.data as given (the caller still sends the frame).
    static void compose_remote_mips_pub(const MipsClient::message_t &in, peer_data_t &out, uint64_t peer);
    // Turns a publication from the peer back into a local one; false (and a log line) when the
    // data does not parse or carries no topic.
    static bool parse_remote_mips_pub(const peer_data_t &in, MipsClient::message_t &out);

    // One frame on the link (PbLinkData). Decoding refuses what does not parse and any kind but
    // a publication, with a log line.
    static std::string encode_link_frame(const peer_data_t &frame);
    static bool decode_link_frame(const std::string &bytes, uint64_t peer, peer_data_t &out);

 private:
    EventLoop loop_;
    Queue queue_;
    profile_t profile_;
};

// A change of state is never refused by the queue; discovery results and data frames are.
template <>
inline bool CentralBase::MyMessage<CentralBase::event_t>::Essential() const { return true; }
template <class T>
bool CentralBase::MyMessage<T>::Essential() const { return false; }

}  // namespace brivel
