/*
 * Turns a run report into pieces that can be sent and tallies the results of its actions. A long
 * text goes through encode(), then split_frames(), and each piece is wrapped by frame() under one
 * package id, which ties the pieces together. The functions share no state, so the caller carries
 * the values from one to the next.
 */
#include "evaluator/report.h"

#include <mbedtls/base64.h>

namespace evaluator {
namespace report {

Encoded encode(const std::string &text)
{
    Encoded out;
    size_t n = text.size();
    // Base64 makes 4 characters of every 3 bytes begun, and mbedtls adds a terminating zero: 4
    // bytes of text need 4 * 2 + 1 = 9.
    std::vector<unsigned char> buffer(4 * ((n + 2) / 3) + 1, 0);
    size_t olen = 0;
    out.code = mbedtls_base64_encode(buffer.data(), buffer.size(), &olen,
                                     reinterpret_cast<const unsigned char *>(text.data()), n);
    if (out.code != 0) {
        out.needed = olen;
        return out;
    }
    out.text.assign(reinterpret_cast<const char *>(buffer.data()), olen);
    for (char &c : out.text) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    // Base64 ends in at most two "=": "YQ==" becomes "YQ" with padding_removed 2.
    while (out.padding_removed < 2 && !out.text.empty() && out.text.back() == '=') {
        out.text.pop_back();
        ++out.padding_removed;
    }
    return out;
}

std::vector<std::string> split_frames(const std::string &encoded)
{
    std::vector<std::string> frames;
    // 1700 characters give frames of 800, 800 and 100; an empty text gives none.
    for (size_t at = 0; at < encoded.size(); at += FRAME_SIZE) frames.push_back(encoded.substr(at, FRAME_SIZE));
    return frames;
}

std::string package_id(const json &report, int64_t ts, const std::string &gateway_did, int32_t random)
{
    std::string head;
    auto it = report.find("us_id");
    if (it != report.end() && it->is_number_unsigned())
        head = std::to_string(it->get<uint64_t>());
    else if (it != report.end() && it->is_number_integer())
        head = std::to_string(it->get<int64_t>());
    else
        head = gateway_did;
    return head + "_" + std::to_string(ts) + "_" + std::to_string(random);
}

json frame(int current, int total, const std::string &pkgid, int64_t ts, const std::string &data)
{
    return {{"current", current}, {"total", total}, {"field", "_sync.upLocalSceneRuningLog"},
            {"pkgid", pkgid},     {"ts", ts},       {"data", data}};
}

void count_offline(const std::vector<ActionRecord> &actions, KindCounts &wlan, KindCounts &ipc,
                   std::vector<std::string> &unknown)
{
    for (const auto &a : actions) {
        KindCounts *kind = nullptr;
        if (a.flag.compare(0, 4, "wlan") == 0)
            kind = &wlan;
        else if (a.flag.compare(0, 3, "ipc") == 0)
            kind = &ipc;
        if (!kind) {
            unknown.push_back(a.flag);
            continue;
        }
        // Time is summed for successes only, while codes counts 0 as well: results 0, 0 and -1
        // give total 3 and succeeded 2.
        if (!a.has_result) continue;
        kind->total += 1;
        if (a.code == 0) {
            kind->succeeded += 1;
            kind->time += a.time_cost;
        }
        kind->codes[a.code] += 1;
    }
}

}  // namespace report
}  // namespace evaluator
