/*
 * Implements the wire rules the gateway roles share: the profile bytes, the group id and the two
 * protobuf layers of the link. Going out, compose_remote_mips_pub serializes a publication into
 * peer_data_t::data and encode_link_frame wraps that with its kind; coming in, decode_link_frame
 * must run first and parse_remote_mips_pub second. These conversions are static and share no
 * state, while the object itself owns the loop, the queue and the role's own profile.
 */
#include "brivel/central_base.h"

#include <mbedtls/sha1.h>

#include <cinttypes>
#include <cstdio>

#include "brivel/log.h"
#include "hovo_util/log.h"
#include "brivel/schema.h"
#include "message.pb.h"

namespace brivel {

namespace {

// Frames and publications come from another gateway: they are logged as the length and the hex
// of their first bytes, never as text.
std::string hex_head(const std::string &bytes)
{
    static const char DIGITS[] = "0123456789abcdef";
    const size_t shown = bytes.size() < 32 ? bytes.size() : 32;
    std::string out = "[" + std::to_string(bytes.size()) + "] ";
    for (size_t i = 0; i < shown; i++) {
        // Where char is signed, a byte such as 0xa5 would be negative, and its shifted value would
        // index before DIGITS.
        auto byte = static_cast<unsigned char>(bytes[i]);
        out += DIGITS[byte >> 4];
        out += DIGITS[byte & 15];
    }
    if (shown < bytes.size()) out += "...";
    return out;
}

// The topic after its first path element; empty when there is no '/' after the first character.
bool strip_first_element(const std::string &topic, std::string &out)
{
    // "local/a/b" gives "a/b", while "/a" and "a" are refused and leave out untouched. "local/"
    // succeeds with an empty result.
    size_t slash = topic.find('/');
    if (slash == std::string::npos || slash == 0) return false;
    out = topic.substr(slash + 1);
    return true;
}

// Most significant byte first: 01 02 gives 258. More than 8 bytes would push the first ones out of
// the value.
uint64_t read_be(const unsigned char *p, int bytes)
{
    uint64_t value = 0;
    for (int i = 0; i < bytes; i++) value = value << 8 | p[i];
    return value;
}

// The exact reverse of read_be: 258 in 4 bytes is 00 00 01 02. Bits above the requested width are
// dropped.
void write_be(std::string &out, uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; i--) out.push_back(static_cast<char>(value >> (8 * i) & 0xff));
}

}  // namespace

// A negative capacity becomes 0; converted directly it would wrap to a huge unsigned limit.
CentralBase::CentralBase(int capacity, const profile_t &profile)
    : queue_(capacity < 0 ? 0 : static_cast<uint32_t>(capacity))
{
    Log::RouteProtobufLog();
    Log::debug("CentralBase");
    dump_profile(profile);
    profile_ = profile;
    char text[64];
    snprintf(text, sizeof(text), "%d,%d,%d,%d", profile_.role, profile_.link, profile_.rssi, profile_.online);
    Log::info("update profile: %s", text);
}

CentralBase::~CentralBase()
{
    // The queue leaves the loop first, then what is still waiting is popped and freed. loop_ is
    // declared before queue_, so it is destroyed after it.
    queue_.Detach();
    std::unique_ptr<ThreadMessage> message;
    while (queue_.Pop(message)) message.reset();
    Log::debug("~CentralBase");
}

void CentralBase::dump_profile(const profile_t &p)
{
    Log::debug("online:%d fixed:%d did:%llu group:%llu priority:%u role:%d link:%d rssi:%d", p.online,
               p.fixed, static_cast<unsigned long long>(p.did), static_cast<unsigned long long>(p.group),
               static_cast<unsigned>(p.priority), p.role, p.link, p.rssi);
}

bool CentralBase::string_to_profile(const std::string &bytes, profile_t &out)
{
    out = profile_t();
    if (bytes.size() < PROFILE_SIZE) {
        Log::warn("profile size %zu, want %zu", bytes.size(), PROFILE_SIZE);
        return false;
    }
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    // Flags sit in the low bits: 0x05 decodes as online 1 and fixed 1, with the spare bits 0.
    out.spare_high = p[0] >> 4 & 0x0f;
    out.spare_bit3 = p[0] >> 3 & 1;
    out.online = p[0] >> 2 & 1;
    out.spare_bit1 = p[0] >> 1 & 1;
    out.fixed = p[0] & 1;
    out.did = read_be(p + 1, 8);
    out.group = read_be(p + 9, 8);
    // One 32-bit word holds three fields: 0x00000a12 is priority 10, role 1, link 2.
    auto word = static_cast<uint32_t>(read_be(p + 17, 4));
    out.priority = word >> 8;
    out.role = word >> 4 & 0x0f;
    out.link = word & 0x0f;
    // The byte is two's complement: 0xc4 reads as -60.
    out.rssi = static_cast<int8_t>(p[21]);
    out.capability = p[22];
    return true;
}

std::string CentralBase::profile_to_string(const profile_t &p)
{
    std::string out;
    out.reserve(PROFILE_SIZE);
    // The spare bits are written back as they were read, otherwise decoding and encoding a profile
    // would not give the same bytes.
    out.push_back(static_cast<char>(p.spare_high << 4 | p.spare_bit3 << 3 | p.online << 2 |
                                    p.spare_bit1 << 1 | p.fixed));
    write_be(out, p.did, 8);
    write_be(out, p.group, 8);
    // Without the cast the 24-bit priority would be promoted to int, and a value with its top bit
    // set would be shifted into the sign.
    write_be(out, static_cast<uint32_t>(p.priority) << 8 | p.role << 4 | p.link, 4);
    out.push_back(static_cast<char>(p.rssi));
    out.push_back(static_cast<char>(p.capability));
    return out;
}

uint64_t CentralBase::generate_group_id(uint64_t uid, uint64_t homeid)
{
    // Two numbers of at most 20 digits and the 15-character text make 55 characters, so 64 has
    // room for the terminator too.
    char text[64];
    int n = snprintf(text, sizeof(text), "%" PRIu64 "%s%" PRIu64, uid, GROUP_ID_TEXT, homeid);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(text)) return 0;
    unsigned char digest[20];
    if (mbedtls_sha1_ret(reinterpret_cast<const unsigned char *>(text), static_cast<size_t>(n), digest) != 0)
        return 0;
    uint64_t group = 0;
    // Counting down puts digest[0] in the lowest byte: a digest starting 01 02 and then six zero
    // bytes gives 0x0201.
    for (int i = 7; i >= 0; i--) group = group << 8 | digest[i];
    return group;
}

void CentralBase::compose_remote_mips_pub(const MipsClient::message_t &in, peer_data_t &out, uint64_t peer)
{
    out.peer = peer;
    out.kind = MIPS_PUB;
    std::string topic;
    if (!strip_first_element(in.topic, topic)) {
        Log::warn("topic without a far end: \"%s\"", log_text(in.topic).c_str());
        return;
    }
    std::string ret_topic;
    // The result is ignored on purpose: a return topic that cannot be stripped stays empty, which
    // the far end reads as no reply wanted.
    strip_first_element(in.ret_topic, ret_topic);
    PbMipsPub pub;
    pub.set_id(in.id);
    pub.set_topic(topic);
    pub.set_ret_topic(ret_topic);
    pub.set_payload(in.payload);
    out.data.clear();
    pub.SerializeToString(&out.data);
}

bool CentralBase::parse_remote_mips_pub(const peer_data_t &in, MipsClient::message_t &out)
{
    Log::RouteProtobufLog();
    PbMipsPub pub;
    if (!pub.ParseFromString(in.data) || pub.topic().empty()) {
        Log::error("pb parse %s", hex_head(in.data).c_str());
        return false;
    }
    // The sender's name becomes the first element of the return topic: from peer 42, "c" turns
    // into "42/c". Composing a reply to that topic cuts the "42" off again.
    std::string name = in.peer != 0 ? std::to_string(in.peer) : std::string(TOPIC_MASTER);
    out.topic = std::string(TOPIC_LOCAL) + "/" + pub.topic();
    out.ret_topic = pub.ret_topic().empty() ? std::string() : name + "/" + pub.ret_topic();
    out.payload = pub.payload();
    out.id = pub.id();
    out.source = name;
    return true;
}

// The peer id does not travel in the frame; decode_link_frame takes it from its caller.
std::string CentralBase::encode_link_frame(const peer_data_t &frame)
{
    PbLinkData link;
    link.set_kind(frame.kind);
    link.set_data(frame.data);
    return link.SerializeAsString();
}

bool CentralBase::decode_link_frame(const std::string &bytes, uint64_t peer, peer_data_t &out)
{
    Log::RouteProtobufLog();
    PbLinkData link;
    if (!link.ParseFromString(bytes)) {
        Log::error("link frame parse %s", hex_head(bytes).c_str());
        return false;
    }
    // out is written only after both checks pass, so a refused frame leaves it as the caller gave
    // it.
    if (link.kind() != MIPS_PUB) {
        Log::warn("link frame kind %d dropped", link.kind());
        return false;
    }
    out.peer = peer;
    out.kind = link.kind();
    out.data = link.data();
    return true;
}

}  // namespace brivel
