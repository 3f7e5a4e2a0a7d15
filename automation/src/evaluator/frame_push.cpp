/*
 * Gathers a rule that the cloud pushes in numbered pieces, then decodes, compiles and installs it.
 * onRPCDataFrame finds or creates the reassembly of the rule id and passes it the frame; feed
 * checks the frame and keeps its piece, and once no piece is empty, try_finish decodes the whole
 * and try_inject gives the compiled rule to the pool. The map frame_reassembles_ owns the
 * reassemblies, and completion and timeout both erase the entry, so no member may be touched after
 * that. A store error travels back as the return value.
 */
#include "evaluator/frame_push.h"

#include <errno.h>
#include <stdlib.h>

#include <mbedtls/base64.h>

#include <boost/format.hpp>

#include "evaluator/errors.h"
#include "guard.h"
#include "kv_database.h"
#include "log_mask.h"

namespace evaluator {

// Floats lose their fraction, and those out of range give UINT32_MAX, which as "current" can never
// be below "total". Integers keep their low 32 bits, so -1 becomes 4294967295.
uint32_t frame_u32(const json &v)
{
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!(d >= 0 && d < 4294967296.0)) return UINT32_MAX;
        return uint32_t(d);
    }
    if (v.is_number_unsigned()) return uint32_t(v.get<uint64_t>());
    if (v.is_number_integer()) return uint32_t(v.get<int64_t>());
    return v.get<uint32_t>();  // booleans; anything else throws the type error
}

uint64_t json_u64(const json &v)
{
    if (v.is_number_float()) {
        double d = v.get<double>();
        // The lower bound is -1 and not 0 because the fraction is cut: -0.5 becomes 0. The negated
        // test also refuses NaN, for which both comparisons are false.
        if (!(d > -1.0 && d < 18446744073709551616.0)) throw std::out_of_range("id out of range");
        return uint64_t(d);
    }
    if (v.is_number_integer() && !v.is_number_unsigned()) return uint64_t(v.get<int64_t>());
    return v.get<uint64_t>();
}

namespace {

int64_t frame_i64(const json &v)
{
    if (v.is_number_float()) {
        double d = v.get<double>();
        // Casting a double outside the range of int64_t is undefined, so such values are clamped
        // to the nearest limit first.
        if (!(d > -9223372036854775808.0)) return INT64_MIN;
        if (!(d < 9223372036854775808.0)) return INT64_MAX;
        return int64_t(d);
    }
    if (v.is_number_unsigned()) return int64_t(v.get<uint64_t>());
    return v.get<int64_t>();
}

}  // namespace

int64_t read_rule_id(const std::string &text)
{
    errno = 0;
    // Base 0 takes the base from the prefix: "0x1F" is 31 and "010" is 8. Reading stops at the
    // first character that does not fit, and a text without a number gives 0.
    long long v = strtoll(text.c_str(), nullptr, 0);
    return v;
}

// Joins the pieces in index order and returns the parsed JSON; an empty piece, bad base64 or bad
// JSON is logged and gives the JSON string "".
json decode_frames(const std::vector<std::string> &pieces)
{
    Logger logger("Pool");
    std::string text;
    for (const auto &p : pieces) {
        if (p.empty()) {
            logger.error("message is empty");
            return json("");
        }
        text += p;
    }
    // Maps the URL-safe base64 alphabet to the standard one that mbedtls decodes.
    for (char &c : text) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    // Indexed by the length modulo 4: 6 characters get two '=' and 7 get one. A remainder of 1
    // cannot occur in valid base64; its three '=' make the decode fail.
    static const size_t pad[] = {0, 3, 2, 1};
    text.append(pad[text.size() % 4], '=');
    // Four characters hold at most three bytes; the extra byte keeps the buffer from being empty
    // when there is no text.
    std::vector<unsigned char> out(text.size() * 3 / 4 + 1);
    size_t length = 0;
    int rc = mbedtls_base64_decode(out.data(), out.size(), &length, reinterpret_cast<const unsigned char *>(text.data()),
                                   text.size());
    if (rc != 0) {
        logger.error(boost::format("FrameReassemble error on rule : base64 decode failed with code %1%.") % rc);
        return json("");
    }
    try {
        return parse_outside(reinterpret_cast<const char *>(out.data()), length);
    } catch (const json::parse_error &e) {
        logger.error(boost::format("FrameReassemble error on rule : json parse: %1%") % e.what());
    } catch (const std::exception &e) {
        logger.error(boost::format("FrameReassemble error on rule : json parse exception: %1%") % e.what());
    } catch (...) {
        logger.error("FrameReassemble error on rule : unknown exception");
    }
    return json("");
}

void Pool::ReassemblyDelete::operator()(FrameReassemble *r) const
{
    delete r;
}

Pool::FrameReassemble::FrameReassemble(Pool &pool, uint64_t rule_id) : pool_(pool), rule_id_(rule_id)
{
    // Only initialised here; feed sets the real delay and starts it.
    ev_timer_init(&timer_, &FrameReassemble::timerThunk, 0., 0.);
    timer_.data = this;
}

Pool::FrameReassemble::~FrameReassemble()
{
    // libev keeps a pointer to timer_ while it is active, so it must be stopped before this memory
    // goes.
    ev_timer_stop(EV_DEFAULT_ &timer_);
}

void Pool::FrameReassemble::timerThunk(struct ev_loop *, ev_timer *w, int)
{
    auto *self = static_cast<FrameReassemble *>(w->data);
    // Taken from the pool beforehand, because onTimeout destroys self.
    Logger &log = self->pool_.logger_;
    guarded(log, "FrameReassemble timer", [self] { self->onTimeout(); });
}

int Pool::FrameReassemble::feed(const json &frame)
{
    Logger &log = pool_.logger_;
    if (!frame.is_object() || !frame.contains("ts") || !frame.contains("total") || !frame.contains("current") ||
        !frame.contains("data")) {
        log.warn(boost::format("Ignore invalid packet. %1%") % masked_text(frame));
        return 0;
    }
    const json &ts = frame.at("ts");
    bool restart = ts_ < 0;
    if (!restart) {
        if (json(ts_) < ts) {
            log.warn(boost::format("An expired frame dropped on rule %1% (%2% < %3%)") % rule_id_ % ts_ % ts.dump());
            return 0;
        }
        if (ts < json(ts_)) {
            log.warn(boost::format("The FrameReassemble reinitialized due to an updated frame received on rule %1% (%2% >%3%)") %
                     rule_id_ % ts_ % ts.dump());
            restart = true;
        }
    }
    uint32_t total = frame_u32(frame.at("total"));
    // The number of slots is the "total" of the push in progress; a different one means the pieces
    // no longer belong together.
    if (!frames_.empty() && frames_.size() != total) {
        log.warn(boost::format("The FrameReassemble reinitialized due to \"total\" changed on rule %1% (%2% != %3%)") %
                 rule_id_ % frames_.size() % total);
        restart = true;
    }
    uint32_t current = frame_u32(frame.at("current"));
    // Also refuses a "total" of 0. This check and the next come before the restart is carried out,
    // so a refused frame leaves the pieces and the timer of a running push as they were.
    if (current >= total) {
        log.warn(boost::format("invalid 'current' on rule %1% (%2% > %3%)") % rule_id_ % current % total);
        return 0;
    }
    // Bounds the number of slots that one frame can make assign allocate.
    if (total > MAX_FRAMES) {
        log.warn(boost::format("invalid 'total' on rule %1% (%2% > %3%)") % rule_id_ % total % MAX_FRAMES);
        return 0;
    }
    if (restart) {
        ts_ = frame_i64(ts);
        frames_.assign(total, std::string());
    }
    // Each accepted frame starts the wait anew, so the limit applies to the gap between frames and
    // not to the whole push. libev requires a timer to be stopped before it is set.
    ev_timer_stop(EV_DEFAULT_ &timer_);
    ev_timer_set(&timer_, Pool::timing.reassembly, 0.);
    ev_timer_start(EV_DEFAULT_ &timer_);
    // A repeated frame replaces its piece. An empty "data" still counts as missing in the check
    // below.
    frames_[current] = frame.at("data").get<std::string>();
    for (const auto &f : frames_)
        if (f.empty()) return 0;
    return try_finish();
}

int Pool::FrameReassemble::try_finish()
{
    // Decoding comes first, and the pool and the id are copied to locals, because the erase below
    // frees frames_ and this object; try_inject then gets all it needs as arguments.
    json rule = decode_frames(frames_);
    Pool &pool = pool_;
    uint64_t id = rule_id_;
    ev_timer_stop(EV_DEFAULT_ &timer_);
    pool.frame_reassembles_.erase(id);  // destroys this reassembly
    pool.logger_.debug("Reassembled message: " + masked_text(rule));
    return try_inject(pool, id, rule);
}

int Pool::FrameReassemble::try_inject(Pool &pool, uint64_t rule_id, json &rule)
{
    Logger &log = pool.logger_;
    // "st_id" read as an integer (a fraction cut); a non-number throws the type error.
    auto timer_scene = [](const json &v) {
        // 8.7 counts as 8, while 9.0 does not.
        if (v.is_number_float()) return v.get<double>() >= 8.0 && v.get<double>() < 9.0;
        return v.get<int64_t>() == 8;
    };
    if (rule.is_object() && rule.contains("st_id") && timer_scene(rule.at("st_id"))) {
        const char *halves[] = {"timer on not exist", "timer off not exist"};
        // One timer scene yields two rules, compiled from the same JSON and added one after the
        // other.
        for (int i = 0; i < 2; ++i) {
            try {
                std::unique_ptr<Rule> compiled =
                    i == 0 ? Rule::compileJsonTimerOn(pool.env_, rule) : Rule::compileJsonTimerOff(pool.env_, rule);
                // A store error ends the loop at once, so a failure in the first half leaves the
                // second untried. A refusal with errno 0 lets the loop go on.
                if (!pool.addOrUpdate(compiled) && pool.storeErrno() != 0) return pool.storeErrno();
            } catch (const invalid_json &e) {
                log.error(boost::format("FrameReassemble: invalid json rule: %1%") % e.what());
                return 0;
            } catch (int) {
                // The half is switched off; the other half is still tried.
                log.error(halves[i]);
                if (i == 1) return 0;
            } catch (const std::exception &e) {
                log.error(boost::format("FrameReassemble: hoVO.send_scene_data_frame failed, exception: %1%") % e.what());
                return 0;
            } catch (...) {
                log.error("FrameReassemble: hoVO.send_scene_data_frame failed, unknown exception");
                return 0;
            }
        }
        return 0;
    }
    // Compile errors are logged and give 0; a store failure is what reaches the caller as a
    // nonzero result.
    try {
        std::unique_ptr<Rule> compiled = Rule::compileJson(pool.env_, rule);
        if (!pool.addOrUpdate(compiled)) return pool.storeErrno();
    } catch (const invalid_json &e) {
        log.error(boost::format("FrameReassemble error on rule %1%: compile json: %2%") % rule_id % e.what());
    } catch (const std::exception &e) {
        log.error(boost::format("FrameReassemble: invalid json rule: %1%") % e.what());
    } catch (...) {
        log.error("FrameReassemble: hoVO.send_scene_data_frame failed, unknown exception");
    }
    return 0;
}

void Pool::FrameReassemble::onTimeout()
{
    pool_.logger_.warn(boost::format("Reassemble timeout on rule %1% (ts: %2%). give up!") % rule_id_ % ts_);
    ev_timer_stop(EV_DEFAULT_ &timer_);
    // Destroys this object, so it has to stay the last statement.
    pool_.frame_reassembles_.erase(rule_id_);
}

json Pool::onRPCDataFrame(const json &params)
{
    if (!params.is_object() || !params.contains("field")) {
        logger_.warn("unexpected data frame: " + masked_text(params));
        return "missing scene id";
    }
    std::string field = params.at("field").get<std::string>();
    // "scene.123" and "123" name the same rule.
    if (field.compare(0, 6, "scene.") == 0) field.erase(0, 6);
    int64_t id = read_rule_id(field);
    if (id == -1) {
        logger_.warn("unexpected data frame: " + masked_text(params));
        return "invalid scene id";
    }
    uint64_t key = uint64_t(id);
    auto it = frame_reassembles_.find(key);
    if (it == frame_reassembles_.end()) {
        // The limit holds for new ids alone; a push already in progress can still receive its
        // frames.
        if (frame_reassembles_.size() >= MAX_REASSEMBLIES) {
            logger_.warn("unexpected data frame: " + masked_text(params));
            return "too many pushes in progress";
        }
        std::unique_ptr<FrameReassemble, ReassemblyDelete> fresh(new FrameReassemble(*this, key));
        it = frame_reassembles_.emplace(key, std::move(fresh)).first;
    }
    // Completing a push erases its map entry inside feed, so the iterator is stale afterwards and
    // the entry is looked up again by key.
    int store_errno = it->second->feed(params);
    // A reassembly that accepted nothing is not kept: refused frames hold no place.
    it = frame_reassembles_.find(key);
    if (it != frame_reassembles_.end() && !it->second->timerActive()) frame_reassembles_.erase(it);
    // The push that completed a rule the store refused is answered as failed, so the cloud
    // never counts on a rule that is neither stored nor installed.
    if (store_errno != 0) return "Store write failed: " + KeyValueDatabase::reason(store_errno);
    // Success is an array, while the refusals above are plain strings.
    return json::array({"OK"});
}

}  // namespace evaluator
