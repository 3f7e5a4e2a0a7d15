#include "cli/request_handler.h"

#include "agent.h"
#include "cli.pb.h"
#include "cli/device_list.h"
#include "cli/rule_pool.h"
#include "json.h"

namespace cli {

namespace {

// The answer's text is a proto3 string: bytes of the request that an error text quotes and that
// are not UTF-8 become '?', so the tool can always read the answer.
std::string utf8_text(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = n > 0 && i + n <= text.size();
        uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; ok && k < n; ++k) {
            unsigned char cc = static_cast<unsigned char>(text[i + k]);
            ok = (cc >> 6) == 0x2;
            cp = cp << 6 | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
        if (ok && ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
                   (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)) {
            ok = false;
        }
        if (ok) {
            out.append(text, i, n);
            i += n;
        } else {
            out.push_back('?');
            ++i;
        }
    }
    return out;
}

template <class Reply>
std::string display(const std::string &text)
{
    Reply reply;
    reply.set_display(utf8_text(text));
    return reply.SerializeAsString();
}

}  // namespace

RequestHandler::RequestHandler(hovo::Agent &agent, DeviceRegistry *devices) : agent_(agent), devices_(devices) {}

ServeResult RequestHandler::serve(const uint8_t *data, size_t length, std::string &reply)
{
    reply.clear();
    if (length > REQUEST_MAX) {
        logger_.warn("request of " + std::to_string(length) + " bytes dropped (limit " +
                     std::to_string(REQUEST_MAX) + ")");
        return ServeResult::TooLong;
    }
    protobuf::CmdRequest request;
    // A request that does not parse whole is served by the branch the parser got to set, if any.
    if (!request.ParseFromArray(data, int(length))) logger_.warn("malformed request");

    switch (request.request_case()) {
    case protobuf::CmdRequest::kRuleList:
        reply = ruleList();
        return ServeResult::Answer;
    case protobuf::CmdRequest::kRuleInject:
        if (!pool_) return ServeResult::NoAnswer;
        reply = ruleInject(request.rule_inject().data());
        return ServeResult::Answer;
    case protobuf::CmdRequest::kRuleRemove:
        if (!pool_) return ServeResult::NoAnswer;
        reply = ruleRemove(request.rule_remove().id());
        return ServeResult::Answer;
    case protobuf::CmdRequest::kDevList:
        reply = devices_ ? devices_->list().SerializeAsString() : protobuf::DeviceListReply().SerializeAsString();
        return ServeResult::Answer;
    case protobuf::CmdRequest::kAgentInject:
        reply = agentInject(request.agent_inject().msg());
        return ServeResult::Answer;
    case protobuf::CmdRequest::REQUEST_NOT_SET:
        break;
    }
    return ServeResult::NoAnswer;
}

std::string RequestHandler::ruleList()
{
    // Without a pool the answer is one zero byte.
    if (!pool_) return std::string(1, '\0');
    protobuf::RuleListReply reply;
    for (const auto &rule : pool_->rules()) {
        auto *entry = reply.add_entries();
        entry->set_id(int64_t(rule.id));
        entry->set_status(rule.status);
    }
    return reply.SerializeAsString();
}

std::string RequestHandler::ruleInject(const std::string &data)
{
    try {
        pool_->inject(parse_outside(data));
        return display<protobuf::RuleInjectReply>("OK");
    } catch (const std::exception &e) {
        return display<protobuf::RuleInjectReply>(e.what());
    }
}

std::string RequestHandler::ruleRemove(int64_t id)
{
    try {
        return display<protobuf::RuleRemoveReply>(pool_->remove(uint64_t(id)) ? "Removed" : "Store write failed");
    } catch (const std::exception &e) {
        return display<protobuf::RuleRemoveReply>(e.what());
    }
}

std::string RequestHandler::agentInject(const std::string &msg)
{
    try {
        // A hub message is never longer than what the hub link reads of one packet.
        if (msg.size() > hovo::Agent::RECV_MAX) {
            throw std::length_error("message of " + std::to_string(msg.size()) + " bytes exceeds " +
                                    std::to_string(hovo::Agent::RECV_MAX));
        }
        agent_.feed(parse_outside(msg));
        return display<protobuf::AgentInjectReply>("OK");
    } catch (const std::exception &e) {
        return display<protobuf::AgentInjectReply>(e.what());
    }
}

}  // namespace cli
