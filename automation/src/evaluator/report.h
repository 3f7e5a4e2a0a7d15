// The pieces of a run report that do not need the rule: the URL-safe base64 text of a long report,
// its cut into frames, the package id and the per-kind counts of the offline execution log.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "json.h"

namespace evaluator {
namespace report {

// A report whose text has at most this many characters goes out as one request.
constexpr size_t SINGLE_REQUEST_MAX = 900;
// Characters of encoded text per frame.
constexpr size_t FRAME_SIZE = 800;
// The fallback report longer than this also sends the error notice.
constexpr size_t FALLBACK_NOTICE_ABOVE = 1024;

struct Encoded {
    int code = 0;          // 0, or the encoder's error code
    size_t needed = 0;     // the length the encoder asked for when it failed
    std::string text;      // URL-safe alphabet, "=" padding removed
    int padding_removed = 0;
};

// Base64 of text with "+" and "/" made "-" and "_" and the trailing "=" removed.
Encoded encode(const std::string &text);

// The encoded text cut into pieces of FRAME_SIZE characters, the last taking what remains.
std::vector<std::string> split_frames(const std::string &encoded);

// "<us_id or gateway did>_<ts>_<random>".
std::string package_id(const json &report, int64_t ts, const std::string &gateway_did, int32_t random);

// The parameters of one frame of "_sync.upload_data_frame".
json frame(int current, int total, const std::string &pkgid, int64_t ts, const std::string &data);

struct KindCounts {
    int32_t total = 0;
    int32_t succeeded = 0;
    int64_t time = 0;
    std::map<int32_t, int32_t> codes;
};

struct ActionRecord {
    int32_t id;
    std::string flag;
    bool has_result;
    int32_t code;
    int64_t time_cost;
};

// Counts of the "wlan" and "ipc" actions of one run; flags of other kinds are handed to unknown.
// An action without a result (rejected or never answered) is left out of the counts.
void count_offline(const std::vector<ActionRecord> &actions, KindCounts &wlan, KindCounts &ipc,
                   std::vector<std::string> &unknown);

}  // namespace report
}  // namespace evaluator
