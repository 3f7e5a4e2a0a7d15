// Rule pushes in frames: one reassembly per rule id collects the numbered base64url pieces of a
// rule's cloud JSON; when none is missing the rule is decoded, compiled (both halves of a timer
// scene) and installed through the pool. 10 seconds without an accepted frame gives a push up.
#pragma once

#include <ev.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "evaluator/pool.h"
#include "json.h"

namespace evaluator {

class Pool::FrameReassemble {
public:
    FrameReassemble(Pool &pool, uint64_t rule_id);
    ~FrameReassemble();
    FrameReassemble(const FrameReassemble &) = delete;
    FrameReassemble &operator=(const FrameReassemble &) = delete;

    // Adds one frame. May end in try_finish, which destroys this reassembly. Returns 0, or the
    // errno of the store write that refused the rule the frame completed.
    int feed(const json &frame);
    int try_finish();
    void onTimeout();
    // Compiles and installs; returns as feed.
    static int try_inject(Pool &pool, uint64_t rule_id, json &rule);

    const std::vector<std::string> &frames() const { return frames_; }
    int64_t ts() const { return ts_; }
    bool timerActive() const { return ev_is_active(&timer_); }

private:
    static void timerThunk(struct ev_loop *, ev_timer *w, int);

    std::vector<std::string> frames_;
    int64_t ts_ = -1;
    Pool &pool_;
    uint64_t rule_id_;
    ev_timer timer_;
};

// A JSON number as unsigned 32-bit the way the frames are read: integers wrap, fractions are cut,
// booleans are 0 and 1; a float outside the range reads as the largest value. Anything else
// throws the JSON library's type error.
uint32_t frame_u32(const json &v);

// A JSON number as an unsigned 64-bit id: integers as they are (a negative one wraps), fractions
// cut; a float outside the range throws std::out_of_range, anything else the type error.
uint64_t json_u64(const json &v);

}  // namespace evaluator
