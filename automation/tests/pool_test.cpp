// The rule pool over a store in a scratch directory, with the cloud calls recorded: storing,
// loading and removing rules, the withdraw drain, pushes in frames, the cloud's commands, the
// link status sequence, paged lists, list synchronisation and the local-result query.
#include <arpa/inet.h>
#include <sqlite3.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "device/gateway_info.h"
#include "device/legacy/discovery.h"
#include "evaluator/frame_push.h"
#include "gateway_did.h"
#include "evaluator/pool.h"
#include "kv_database.h"
#include "rule_parts_fixture.h"
#include "testing/support/temp_dir.h"
#include "test_parts.h"

namespace {

using evaluator::Pool;

// Base64url without padding, written here from RFC 4648.
std::string b64url(const std::string &in)
{
    // The URL-safe alphabet has '-' and '_' for values 62 and 63, where plain base64 has '+' and
    // '/'.
    static const char *abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    // Runs while three whole bytes remain and turns their 24 bits into four characters, taken at
    // shifts 18, 12, 6 and 0. Writing i + 2 on the left avoids size() - 2, which would wrap for
    // inputs shorter than two bytes.
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += abc[(v >> s) & 63];
    }
    // One byte left over gives two characters and two bytes give three, with no '=' added. For
    // "x", 0x78, the six-bit groups are 30 and 0, which gives "eA".
    if (in.size() - i == 1) {
        uint32_t v = uint8_t(in[i]) << 16;
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
    } else if (in.size() - i == 2) {
        uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
        for (int s = 18; s >= 6; s -= 6) out += abc[(v >> s) & 63];
    }
    return out;
}

// Builds a rule with a single user.click trigger and a single action. Tests vary the timestamp to
// tell two versions of the same id apart.
json user_rule(uint64_t id, int64_t ts = 1700000000)
{
    return {{"us_id", id},
            {"timestamp", ts},
            {"trigger", {{{"src", "user"}, {"key", "user.click"}}}},
            {"action_list", {{{"id", 1}, {"type", 65535}, {"payload", {{"value", 0}}}}}}};
}

// Encodes the whole rule first and cuts the text afterwards, so a single piece need not decode by
// itself. The step is rounded up: 10 characters in 3 pieces gives 4, 4 and 2. pieces must not be 0
// and must be small against the text, because substr throws once i * step passes its end; 5
// characters in 4 pieces would start the last one at 6.
json frames(const std::string &field, const json &rule, size_t pieces, int64_t ts = 100)
{
    std::string text = b64url(rule.dump());
    json out = json::array();
    size_t step = (text.size() + pieces - 1) / pieces;
    for (size_t i = 0; i < pieces; ++i)
        out.push_back({{"field", field}, {"ts", ts}, {"total", pieces}, {"current", i}, {"data", text.substr(i * step, step)}});
    return out;
}

// One recorded cloud call. promise is set for calls that expect a reply, which a test feeds in
// later, and null for those sent through the second callback.
struct Sent {
    std::string method;
    json params;
    std::shared_ptr<hovo::RPCPromise> promise;
};

// Holds the store, the recorded calls and the tables that the pool queries. pool is null until
// start() runs, so a test calls start() before add(), ids() or push().
struct PoolFixture : testing::Test {
    std::string dir = test_support::MakeTempDir("pool");
    std::unique_ptr<KeyValueDatabase> db;
    std::vector<Sent> sent;
    std::unique_ptr<Pool> pool;
    // The pool reaches this map and channels through callbacks that read them at the time of the
    // query, so a test may fill them after start().
    std::map<uint64_t, Pool::LanDevice> lan;
    std::map<std::string, evaluator::ChannelState> channels;

    PoolFixture()
    {
        rule_parts::noOfflineLog();
        db = std::make_unique<KeyValueDatabase>(dir + "/db.unqlite");
        // The gateway record is shared by the tests of the process, so the fields they depend on
        // are put back to a known state here.
        auto &info = test_parts::record();
        info.rule_ids_.clear();
        info.first_connect_ = true;
        info.cnt_ot_offline_ = 0;
        info.cloud_offline_ = 1;
    }
    ~PoolFixture() override
    {
        // The pool holds a reference to the store, so it goes first, and the store is closed
        // before its directory is removed.
        pool.reset();
        db.reset();
        test_support::RemoveTree(dir);
    }
    Pool &start()
    {
        // The old pool is gone before a new one is built over the same store. A second start()
        // therefore acts as a restart: rules held in memory are lost and come back from their
        // records. sent is not cleared.
        pool.reset();
        pool = std::make_unique<Pool>(
            test_parts::env(), *db,
            [this](const char *m, const json &p) {
                // The promise is both kept in sent and returned, so the test can answer the same
                // request that the pool is waiting on.
                auto promise = hovo::RPCPromise::create(test_parts::agent(), 1000 + unsigned(sent.size()), "");
                sent.push_back({m, p, promise});
                return promise;
            },
            [this](const char *m, const json &p) {
                // Reports the message as sent; nothing can be fed back for it.
                sent.push_back({m, p, nullptr});
                return true;
            });
        pool->setLanTable([this] { return lan; });
        pool->setChannelQuery([this](const std::string &did) {
            auto it = channels.find(did);
            return it == channels.end() ? evaluator::ChannelState::None : it->second;
        });
        return *pool;
    }
    bool add(const json &rule)
    {
        // Compiles a copy, so the caller's rule stays as it was whatever compileJson does to its
        // argument.
        json copy = rule;
        auto r = evaluator::Rule::compileJson(test_parts::env(), copy);
        return pool->addOrUpdate(r);
    }
    std::vector<uint64_t> ids() const
    {
        std::vector<uint64_t> out;
        for (const auto &r : pool->ruleMap()) out.push_back(r.first);
        return out;
    }
    // Asks the store itself and not the pool, so that memory and disk can be checked against each
    // other.
    bool stored(uint64_t id)
    {
        std::string v;
        return db->query("rule-" + std::to_string(id), v);
    }
    std::vector<std::string> methods() const
    {
        std::vector<std::string> out;
        for (const auto &s : sent) out.push_back(s.method);
        return out;
    }
    void push(const std::vector<json> &list)
    {
        // "OK" says merely that the frame was dealt with: frames that are dropped or refused get
        // the same answer, so callers check the outcome through find() or the log.
        for (const auto &f : list) EXPECT_EQ(pool->onRPCDataFrame(f), json::array({"OK"})) << f.dump();
    }
};

TEST_F(PoolFixture, RulesAreStoredLoadedAndRemoved)
{
    start();
    EXPECT_EQ(test_parts::record().cnt_rule_, 0u);
    ASSERT_TRUE(add(user_rule(3)));
    ASSERT_TRUE(add(user_rule(9)));
    ASSERT_TRUE(add(user_rule(9, 1700000050)));  // replaces: one record, count unchanged
    EXPECT_EQ(test_parts::record().cnt_rule_, 2u);
    EXPECT_TRUE(stored(3) && stored(9));
    // A record under another key than its id, and one that does not parse.
    evaluator::protobuf::Rule seven;
    {
        evaluator::Rule r(test_parts::env(), 7ULL);
        json copy = user_rule(7);
        // Serialised without being added to the pool, so that the test can choose the key it is
        // stored under.
        seven = evaluator::Rule::compileJson(test_parts::env(), copy)->serialize();
    }
    // The record's own id counts when loading, not its key: "rule-5" comes back as rule 7.
    db->update("rule-5", seven.SerializeAsString());
    // A record that does not parse is passed over at loading and stays in the store.
    db->update("rule-6", "not a rule");
    // Shares the store with the rules, and must neither be loaded as one nor be deleted along with
    // them.
    db->update("token-1", "0123456789abcdef");

    start();  // a restart
    ASSERT_EQ(ids(), (std::vector<uint64_t>{3, 7, 9}));
    EXPECT_EQ(pool->find(9)->timestamp(), 1700000050);
    for (uint64_t id : ids()) EXPECT_EQ(pool->find(id)->status(), evaluator::Rule::WAIT_TRIGGER);
    EXPECT_EQ(test_parts::record().cnt_rule_, 3u);

    // Removing rule 7 goes by the key "rule-7", so the record under "rule-5" is not touched and
    // the rule returns at the last restart below.
    EXPECT_TRUE(pool->remove(7));
    EXPECT_TRUE(stored(5)) << "the record under another key stays";
    EXPECT_TRUE(pool->remove(12345));  // never held: still true
    EXPECT_TRUE(stored(6));
    std::string token;
    EXPECT_TRUE(db->query("token-1", token));
    start();
    EXPECT_EQ(ids(), (std::vector<uint64_t>{3, 7, 9}));
}

TEST_F(PoolFixture, WithdrawListIsDrainedOnce)
{
    start();
    add(user_rule(3));
    // The first 3 removes the rule. The second 3 and the 8, which was never held, find nothing and
    // are logged, and the list is emptied all the same.
    test_parts::record().rule_ids_ = {3, 3, 8};
    testing::internal::CaptureStdout();
    pool->withdraw_rule();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ids().empty());
    EXPECT_FALSE(stored(3));
    EXPECT_NE(out.find("avoid delete twice ruleid 3"), std::string::npos);
    EXPECT_NE(out.find("avoid delete twice ruleid 8"), std::string::npos);
    EXPECT_TRUE(test_parts::record().rule_ids_.empty());
}

TEST_F(PoolFixture, FieldFormsAndFrameOrder)
{
    start();
    struct Case {
        std::string field;
        json reply;
        uint64_t key;
    } cases[] = {
        {"scene.42", json::array({"OK"}), 42}, {"42", json::array({"OK"}), 42},
        {"052", json::array({"OK"}), 42},      {"0x2a", json::array({"OK"}), 42},
        {"scene.abc", json::array({"OK"}), 0}, {"scene.-1", "invalid scene id", 0},
    };
    for (auto &c : cases) {
        // Only the first of two frames is sent, so the reassembly stays open and can be counted.
        json f = frames(c.field, user_rule(42), 2)[0];
        EXPECT_EQ(pool->onRPCDataFrame(f), c.reply) << c.field;
        if (c.reply.is_array()) {
            EXPECT_EQ(pool->frameReassemblies(), 1u) << c.field;
        }
        // key has to be the id that the field was read as. Otherwise this reassembly would stay
        // and the next case would count 2.
        pool->remove(c.key);  // drops the reassembly
    }
    EXPECT_EQ(pool->onRPCDataFrame({{"total", 1}}), "missing scene id");
    EXPECT_EQ(pool->onRPCDataFrame(5), "missing scene id");

    // Out of order, one repeated: installed when the last missing piece arrives.
    json f = frames("scene.77", user_rule(77), 3);
    // Three frames have come in, but the repeated one fills no new slot, so the rule must not be
    // installed yet.
    push({f[2], f[0], f[0]});
    EXPECT_EQ(pool->find(77), nullptr);
    push({f[1]});
    ASSERT_NE(pool->find(77), nullptr);
    EXPECT_TRUE(stored(77));
    EXPECT_EQ(pool->frameReassemblies(), 0u);
}

TEST_F(PoolFixture, FrameErrors)
{
    start();
    // The three pushes share id 8 and differ in frame ts, 100, 200 and 50, and in the rule's own
    // timestamp, 1, 2 and 3. The timestamp found at the end tells which push was installed.
    json old = frames("8", user_rule(8, 1), 3, 100);
    json newer = frames("8", user_rule(8, 2), 3, 200);
    json older = frames("8", user_rule(8, 3), 3, 50);
    testing::internal::CaptureStdout();
    push({old[0], newer[1]});  // a larger ts is the one dropped
    push({older[0]});         // a smaller ts starts over
    // Two of the three slots at ts 50 are now filled by older[0] and older[1]; older[2] below
    // completes the rule.
    push({older[1], old[2]});  // old[2] is dropped (ts 100 > 50)
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("An expired frame dropped on rule 8 (100 < 200)"), std::string::npos) << out;
    EXPECT_NE(out.find("reinitialized due to an updated frame received on rule 8 (100 >50)"), std::string::npos) << out;
    EXPECT_EQ(pool->find(8), nullptr);
    push({older[2]});
    ASSERT_NE(pool->find(8), nullptr);
    EXPECT_EQ(pool->find(8)->timestamp(), 3);

    // The cases run from the outside in: index and total, a missing field, the base64 text, the
    // JSON, and at last the rule. The final two differ in how far they get, and rule 9 is named in
    // the message only once its JSON has been parsed.
    struct Case {
        json frame;
        const char *line;
    } refused[] = {
        {{{"field", "9"}, {"ts", 1}, {"total", 2}, {"current", 2}, {"data", "x"}}, "invalid 'current' on rule 9 (2 > 2)"},
        {{{"field", "9"}, {"ts", 1}, {"total", 0}, {"current", 0}, {"data", "x"}}, "invalid 'current' on rule 9 (0 > 0)"},
        {{{"field", "9"}, {"ts", 1}, {"total", 4000000000u}, {"current", 0}, {"data", "x"}},
         "invalid 'total' on rule 9 (4000000000 > 256)"},
        {{{"field", "9"}, {"ts", 1}, {"current", 0}, {"data", "x"}}, "Ignore invalid packet."},
        {{{"field", "9"}, {"ts", 1}, {"total", 1}, {"current", 0}, {"data", "A"}},
         "base64 decode failed with code -44."},
        {{{"field", "9"}, {"ts", 1}, {"total", 1}, {"current", 0}, {"data", b64url("{\"us_id\":")}},
         "FrameReassemble error on rule : json parse:"},
        {{{"field", "9"}, {"ts", 1}, {"total", 1}, {"current", 0}, {"data", b64url("{\"us_id\":9}")}},
         "FrameReassemble error on rule 9: compile json: Missing 'timestamp'"},
    };
    for (auto &c : refused) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(pool->onRPCDataFrame(c.frame), json::array({"OK"}));
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find(c.line), std::string::npos) << c.frame.dump() << "\n" << log;
        // A refused frame must leave no open reassembly, or the refusals would use up the limited
        // number of pushes.
        EXPECT_EQ(pool->frameReassemblies(), 0u) << c.frame.dump();
        EXPECT_EQ(pool->find(9), nullptr);
    }
    // A push of exactly the largest number of frames is taken.
    json widest = {{"field", "9"}, {"ts", 1}, {"total", Pool::MAX_FRAMES}, {"current", 0}, {"data", "x"}};
    EXPECT_EQ(pool->onRPCDataFrame(widest), json::array({"OK"}));
    EXPECT_EQ(pool->frameReassemblies(), 1u);
    // Ends the widest push, so that the pushes opened next can use the full allowance.
    pool->remove(9);
    // At most a few pushes at once; a further id is refused until one ends.
    for (uint64_t id = 100; id < 100 + Pool::MAX_REASSEMBLIES; ++id) push({frames(std::to_string(id), user_rule(id), 2)[0]});
    // The allowance is taken by ids counted up from 100, so 200 is a new id only as long as
    // MAX_REASSEMBLIES is at most 100.
    EXPECT_EQ(pool->onRPCDataFrame(frames("200", user_rule(200), 2)[0]), "too many pushes in progress");
    // Built anew from the same rule, which gives the same text and ts, so its second half fits the
    // first half sent in the loop.
    json last = frames("100", user_rule(100), 2);
    push({last[1]});
    EXPECT_NE(pool->find(100), nullptr);
    // Even a push of a single frame needs a free place, which finishing rule 100 has just given
    // back.
    push({frames("200", user_rule(200), 1)[0]});
    EXPECT_NE(pool->find(200), nullptr);
}

// An incomplete push is given up when no frame comes for the reassembly time; its frames are
// gone, so later frames of it start a new reassembly that still lacks the first.
TEST_F(PoolFixture, IncompletePushIsGivenUpAfterItsTime)
{
    start();
    // timing is static and shared by the pools of the process, so the old value is kept and
    // restored for later tests.
    const double kept = Pool::timing.reassembly;
    Pool::timing.reassembly = 0.01;
    json f = frames("31", user_rule(31), 3);
    testing::internal::CaptureStdout();
    push({f[0]});
    // The limit of 5 s makes a timer that never fires fail the test instead of hanging it.
    const ev_tstamp deadline = ev_time() + 5;
    while (pool->frameReassemblies() != 0 && ev_time() < deadline) {
        // Handles the events that are due and returns without waiting; the short sleep keeps the
        // loop from spinning.
        ev_run(EV_DEFAULT_ EVRUN_NOWAIT);
        ev_sleep(0.005);
    }
    // Restored before the next push, so the reassembly opened there gets the usual time and is
    // still open at the last check.
    Pool::timing.reassembly = kept;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Reassemble timeout on rule 31 (ts: 100). give up!"), std::string::npos) << out;
    EXPECT_EQ(pool->frameReassemblies(), 0u);
    // Had frame 0 been kept, these two would complete the rule.
    push({f[1], f[2]});
    EXPECT_EQ(pool->find(31), nullptr);
    EXPECT_EQ(pool->frameReassemblies(), 1u);
}

TEST_F(PoolFixture, TimerSceneHalves)
{
    start();
    // One scene describes an on half and an off half. Here just the off half is enabled, and it is
    // installed under us_id + 1, so 60 yields rule 61 and no rule 60.
    json scene = {{"us_id", 60},          {"st_id", 8},          {"timestamp", 5},         {"enable_timer", 1},
                  {"enable_timer_on", 0}, {"enable_timer_off", 1}, {"on_time", "0 0 8 * * 0,1,2,3,4,5,6"},
                  {"off_time", "0 0 9 * * 0,1,2,3,4,5,6"}, {"authedDid", "11"}, {"on_method", "on"},
                  {"off_method", "off"},   {"on_param", "on"},     {"off_param", "off"}};
    testing::internal::CaptureStdout();
    push({frames("scene.60", scene, 1)[0]});
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("timer on not exist"), std::string::npos) << out;
    EXPECT_EQ(ids(), (std::vector<uint64_t>{61}));
}

// A delete the store cannot take (another writer holds it) is answered as a failure, and the rule
// stays installed as it stays stored; once the store is free the same delete goes through.
TEST_F(PoolFixture, FailedStoreDeleteKeepsTheRuleAndSaysSo)
{
    start();
    ASSERT_TRUE(add(user_rule(12)));
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open((dir + "/db.unqlite").c_str(), &other), SQLITE_OK);
    // The store is an SQLite file, so a second connection with an exclusive transaction makes the
    // pool's delete fail without any change to the pool.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    testing::internal::CaptureStdout();
    // The remote command has to pass the failure on in its reply, where the direct call below
    // returns false.
    EXPECT_EQ(pool->onRPCXdel({"x.scene.12"}), json({"Store write failed"}));
    EXPECT_FALSE(pool->remove(12));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("The rule 12 was not removed: the store failed."), std::string::npos) << out;
    EXPECT_EQ(out.find("The rule 12 has been removed."), std::string::npos) << out;
    // Dropping the rule from memory alone would let it come back at the next restart, so pool,
    // count and store have to stay in step.
    EXPECT_EQ(ids(), (std::vector<uint64_t>{12}));
    EXPECT_EQ(test_parts::record().cnt_rule_, 1u);
    // A withdrawal the store refuses stays listed for the next round.
    test_parts::record().rule_ids_ = {12};
    pool->withdraw_rule();
    EXPECT_EQ(ids(), (std::vector<uint64_t>{12}));
    // The id stays listed so that the next withdraw round tries it again.
    EXPECT_EQ(test_parts::record().rule_ids_, (std::vector<uint64_t>{12}));
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // Asked after the rollback, since an exclusive transaction can keep other connections from
    // reading as well.
    EXPECT_TRUE(stored(12));
    EXPECT_EQ(pool->onRPCXdel({"x.scene.12"}), json({"OK"}));
    EXPECT_TRUE(ids().empty());
    EXPECT_FALSE(stored(12));
}

TEST_F(PoolFixture, DeleteAndRunCommands)
{
    start();
    add(user_rule(12));
    add(user_rule(8));
    // A rule without a user.click trigger, used further down for a run request that it does not
    // support.
    json noclick = user_rule(4);
    noclick["trigger"] = {{{"src", "user"}, {"key", "other"}}};
    add(noclick);
    // There is one reply per argument, in order, and a bad argument does not stop the others.
    // "x.timer.F7" removes rule 8: the off half of timer 7 has the id 7 + 1.
    json got = pool->onRPCXdel({"x.scene.12", "x.timer.F7", "scene.3", 5, "x.scene."});
    EXPECT_EQ(got, json({"OK", "OK", "Missing prefix 'x.scene.'", "Type error", "stoull"}));
    EXPECT_EQ(ids(), (std::vector<uint64_t>{4}));
    // A bare string is taken like a list of one, and deleting a rule that is already gone still
    // answers "OK".
    EXPECT_EQ(pool->onRPCXdel("x.scene.12"), json({"OK"}));
    EXPECT_EQ(pool->onRPCXdel(json()), json::array());

    add(user_rule(20));
    struct Case {
        json params;
        json reply;
    } cases[] = {
        {{{"us_id", 20}, {"key", "user.click"}}, {"OK"}},
        {{{"us_id", 4}, {"key", "user.click"}}, {"Rule not support"}},
        {{{"us_id", 21}, {"key", "user.click"}}, {"No such rule"}},
        {{{"us_id", 20}, {"key", "user.long"}}, {"Unsupport key: user.long"}},
        {{{"us_id", 20}}, {"Parameter invalid."}},
        {"x", {"Parameter invalid."}},
    };
    for (auto &c : cases) EXPECT_EQ(pool->onRPCLocalSceneRun(c.params), c.reply) << c.params.dump();
    ASSERT_EQ(ids(), (std::vector<uint64_t>{4, 20}));
    // The accepted request has moved rule 20 on to its actions, while the refused ones left rule 4
    // waiting.
    EXPECT_EQ(pool->find(20)->status(), evaluator::Rule::EVAL_ACTION);
    EXPECT_EQ(pool->find(4)->status(), evaluator::Rule::WAIT_TRIGGER);
    EXPECT_EQ(pool->onUpdateNeighborToken(json()), json({"OK"}));
}

TEST_F(PoolFixture, StatusSequence)
{
    start();
    auto &info = test_parts::record();
    // Connect, the same status repeated, a drop and a reconnect: the sizes recorded after each
    // step show which of them sent anything.
    const char *statuses[] = {"cloud_connected", "cloud_connected", "others", "cloud_connected"};
    std::vector<size_t> sent_after;
    for (const char *s : statuses) {
        EXPECT_EQ(pool->onLocalStatus(s), s);
        sent_after.push_back(sent.size());
        EXPECT_FALSE(info.first_connect_);
    }
    // A connection sends the list request, the statistics report(s) and the capability upload.
    std::vector<std::string> m = methods();
    ASSERT_GE(m.size(), 3u);
    EXPECT_EQ(m[0], "_sync.local_pull_rule_list");
    EXPECT_EQ(sent[0].params, json({{"rid", 1}}));
    EXPECT_EQ(m[1], "_async.stat");
    EXPECT_EQ(sent[1].params["reason"], "cloud_connected");
    // Located from the end of the first batch, because the number of statistics reports before it
    // is not fixed.
    EXPECT_EQ(m[sent_after[0] - 1], "_sync.set_extra_data");
    EXPECT_EQ(sent_after[1], sent_after[0]);  // connected again: nothing
    EXPECT_EQ(sent_after[2], sent_after[0]);
    // The reconnect sends the same number of messages as the first connection, so the total
    // doubles.
    EXPECT_EQ(sent_after[3], 2 * sent_after[0]);
    // One change from connected to offline is counted; neither the first connection nor the
    // repeated status adds to it.
    EXPECT_EQ(info.cnt_ot_offline_, 1);
    EXPECT_EQ(info.cloud_offline_, 0);
    EXPECT_EQ(pool->onGetLocalAutoVer(json())["client_status"], "cloud_connected");
    pool->onLocalStatus("others");
    EXPECT_EQ(pool->onGetLocalAutoVer(json())["client_status"], "others");
    // A status that is not a string is not turned into a reply; the exception reaches the caller.
    EXPECT_THROW(pool->onLocalStatus(5), json::type_error);

    // The status query: a reply without "params" changes nothing.
    size_t before = sent.size();
    pool->onTimeout();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().method, "local.query_status");
    // The last status was "others", so the pool must still count as offline after this reply,
    // which lacks "params".
    sent.back().promise->feed({{"id", 1}});
    rule_parts::pass();
    EXPECT_EQ(pool->cloudOffline(), 1);
    pool->onTimeout();
    sent.back().promise->feed({{"id", 2}, {"params", "cloud_connected"}});
    rule_parts::pass();
    EXPECT_EQ(pool->cloudOffline(), 0);

    // local.bind "ok": list request and capability upload.
    before = sent.size();
    // Anything but "ok" has to be without effect; here a null is handed back and no request goes
    // out.
    EXPECT_EQ(pool->onLocalBind(json()), json());
    EXPECT_EQ(sent.size(), before);
    EXPECT_EQ(pool->onLocalBind("ok"), "ok");
    EXPECT_EQ(methods().at(before), "_sync.local_pull_rule_list");
    EXPECT_EQ(methods().at(before + 1), "_sync.set_extra_data");
}

TEST_F(PoolFixture, PagedLists)
{
    start();
    // 85 rules at 40 to a page make three pages of 40, 40 and 5.
    for (uint64_t id = 1; id <= 85; ++id) add(user_rule(id));
    auto page = [this](json current) { return pool->onGetAllRules({{"current", current}}); };
    struct Step {
        json current;
        json total;
        size_t count;
    } steps[] = {{0, 3, 40}, {1, 3, 40}, {2, 3, 5}, {1, 0, 0}, {3, 0, 0}, {256, 3, 40}};
    // The order of the steps matters. Serving page 2, the last, ends the listing, so page 1 then
    // gets a total of 0, as does page 3. 256 gets a full page again, as 0 does.
    for (auto &s : steps) {
        json r = page(s.current);
        ASSERT_TRUE(r.is_array()) << r.dump();
        EXPECT_EQ(r[0]["total"], s.total) << s.current;
        EXPECT_EQ(r[0]["us_id"].size(), s.count) << s.current;
    }
    EXPECT_EQ(page(0)[0]["us_id"][0], 1);
    EXPECT_EQ(page(1)[0]["us_id"][0], 41);
    EXPECT_EQ(page("1"), "json type error,");
    EXPECT_EQ(pool->onGetAllRules(json()), "null parameters");
    EXPECT_EQ(pool->onGetAllRules(0), "invalid parameters.");
    // Leaves exactly 40 rules, which must count as one page and not as one plus an empty second.
    for (uint64_t id = 41; id <= 85; ++id) pool->remove(id);
    EXPECT_EQ(page(0)[0]["total"], 1);
    EXPECT_EQ(page(0)[0]["us_id"].size(), 40u);

    for (uint64_t n = 1; n <= 16; ++n) lan[device::legacy::did_key(n)] = {htonl(0x0A000001u + uint32_t(n)), int32_t(n)};
    json d0 = pool->onGetAllLanDevices({{"current", 0}});
    json d1 = pool->onGetAllLanDevices({{"current", 1}});
    EXPECT_EQ(d0[0]["total"], 2);
    EXPECT_EQ(d0[0]["device_list"].size(), 15u);
    EXPECT_EQ(d1[0]["device_list"], json({{{"age", 16}, {"did", 16}, {"ip", "10.0.0.17"}}}));
}

TEST_F(PoolFixture, ListSync)
{
    start();
    for (uint64_t id : {5, 7, 9}) add(user_rule(id, 1700000000));
    // Rule 5 is not listed and gets removed. Rule 7 is listed 1 s newer, which still counts as
    // current, while 9 is 3 s newer and has to be pulled. "timer.42" stands for both halves, 42
    // and 43, and "0x10" is read as 16.
    json listed = {{"rid", 1}, {"mode", 0},
                   {"list", {{{"us_id", "7"}, {"ts", 1700000001}}, {{"us_id", "9"}, {"ts", 1700000003}, {"version", "v2"}},
                             {{"us_id", "timer.42"}, {"ts", 1}}, {{"us_id", "0x10"}, {"ts", 1}}}}};
    pool->onLocalStatus("cloud_connected");
    ASSERT_FALSE(sent.empty());
    ASSERT_EQ(sent[0].method, "_sync.local_pull_rule_list");
    ASSERT_TRUE(sent[0].promise);
    sent[0].promise->feed({{"id", 1}, {"result", listed}});
    rule_parts::pass();
    EXPECT_EQ(ids(), (std::vector<uint64_t>{7, 9}));
    std::vector<uint64_t> pulls;
    for (const auto &p : pool->pullSet()) pulls.push_back(p.first);
    EXPECT_EQ(pulls, (std::vector<uint64_t>{9, 16, 42, 43}));

    // One detail request per tick, lowest id first; a rule that never comes gets 3.
    sent.clear();
    // Four rules asked for three times each take 12 ticks; the two extra ticks show that no
    // further request follows.
    for (int tick = 0; tick < 14; ++tick) pool->onPullRuleCb();
    std::map<uint64_t, int> asked;
    for (const auto &s : sent) {
        EXPECT_EQ(s.method, "_sync.rule_local_pull_detail");
        ++asked[s.params["us_id"].get<uint64_t>()];
    }
    ASSERT_FALSE(sent.empty());
    // The version given in the list entry is passed on in the detail request.
    EXPECT_EQ(sent[0].params, json({{"us_id", 9}, {"version", "v2"}}));
    EXPECT_EQ(asked, (std::map<uint64_t, int>{{9, 3}, {16, 3}, {42, 3}, {43, 3}}));
    // The rule arriving current drops its entry at the next tick.
    add(user_rule(16, 1));
    // Rule 16 was added with timestamp 1, the same as in the list, so it needs no further pull.
    pool->onPullRuleCb();
    EXPECT_EQ(pool->pullSet().count(16), 0u);

    // Offline: nothing is pulled.
    pool->onLocalStatus("others");
    sent.clear();
    pool->onPullRuleCb();
    EXPECT_TRUE(sent.empty());

    // Pushed in frames: compared only once every frame is in; a reply without a list changes nothing.
    json part = {{"rid", 5}, {"mode", 1}, {"total", 2}, {"current", 1}, {"list", {{{"us_id", "7"}, {"ts", 1700000000}}}}};
    EXPECT_EQ(pool->onRuleList(part), json());
    // Rules 7, 9 and 16 are still held: comparing after the first frame alone would already have
    // removed the two that it does not name.
    EXPECT_EQ(ids().size(), 3u);
    part["current"] = 0;
    // An empty frame still counts towards the total. The joined list names rule 7 alone, so 9 and
    // 16 are removed.
    part["list"] = json::array();
    pool->onRuleList(part);
    EXPECT_EQ(ids(), (std::vector<uint64_t>{7}));
    EXPECT_EQ(pool->listReassemblies(), 0u);
    pool->onLocalBind("ok");
    ASSERT_FALSE(sent.empty());
    ASSERT_TRUE(sent[0].promise);
    // A missing list must not be read as an empty one, since that would remove rule 7.
    sent[0].promise->feed({{"id", 3}, {"result", {{"rid", 2}, {"mode", 0}}}});
    rule_parts::pass();
    EXPECT_EQ(ids(), (std::vector<uint64_t>{7}));
    // Bad frame numbers end the reassembly.
    pool->onRuleList({{"rid", 6}, {"mode", 1}, {"total", 2}, {"current", 0}, {"list", json::array()}});
    EXPECT_EQ(pool->listReassemblies(), 1u);
    // The total of 0 is invalid and ends the reassembly that the frame before it opened for the
    // same rid.
    pool->onRuleList({{"rid", 6}, {"mode", 1}, {"total", 0}, {"current", 0}, {"list", json::array()}});
    EXPECT_EQ(pool->listReassemblies(), 0u);
}

TEST_F(PoolFixture, ShouldUpdateReadsMillisecondStamps)
{
    start();
    int64_t t = 1700000000;
    // The stored stamp is in milliseconds, while the listed ones are in seconds. 1700000000123 has
    // to be compared as 1700000000, so the check below at t + 3 is the first that is more than 2 s
    // off.
    add(user_rule(1, t * 1000 + 123));
    EXPECT_FALSE(pool->shouldUpdate(1, uint32_t(t + 1)));
    EXPECT_FALSE(pool->shouldUpdate(1, uint32_t(t + 2)));  // exactly 2 s apart: still current
    EXPECT_TRUE(pool->shouldUpdate(1, uint32_t(t + 3)));
    // A rule that is not held needs an update whatever its listed stamp, even 0.
    EXPECT_TRUE(pool->shouldUpdate(2, 0));
}

json query(const std::string &field, uint32_t total, uint32_t current, json data)
{
    json q = {{"field", field}, {"ts", 1}, {"total", total}, {"current", current}};
    // Adds the data fields to the frame's base fields. data has to be an object, as update()
    // throws for other types.
    q.update(data);
    return q;
}

TEST_F(PoolFixture, LocalResultQuery)
{
    start();
    // A global that outlives the fixture, so the test clears it again at its end.
    gateway_did = "555";
    // The second number is the age. Device 11 at 4 is answered as supported and device 12 at 5 is
    // not, which puts the limit between them.
    lan[device::legacy::did_key(11)] = {1, 4};
    lan[device::legacy::did_key(12)] = {1, 5};
    channels["31"] = evaluator::ChannelState::Continual;
    channels["32"] = evaluator::ChannelState::NotContinual;
    auto list = [](json ids) { return b64url(ids.dump()); };
    struct Case {
        json frame;
        json reply;
    } cases[] = {
        {query("q", 1, 0, {{"data", list({"11"})}}), {{"code", 0}, {"description", "support"}}},
        {query("q", 1, 0, {{"data", list({"12"})}}), {{"code", 1}, {"description", "unsupport"}}},
        {query("q", 1, 0, {{"data", list({"13"})}}), {{"code", 1}, {"description", "unsupport"}}},
        {query("q", 1, 0, {{"data2_tri", list({"555", "31"})}, {"data2_act", list({"11"})}}),
         {{"code", 0}, {"description", "support"}}},
        {query("q", 1, 0, {{"data2_tri", list({"32"})}, {"data2_act", list({"11"})}}),
         {{"code", 1}, {"description", "unsupport"}}},
        {query("q", 1, 0, {{"data2_tri", list({"33"})}, {"data2_act", list({"11"})}}),
         {{"code", 1}, {"description", "unsupport"}}},
        {query("q", 0, 0, {{"data", "x"}}), {{"code", -1}, {"description", "okinvalid total length or current index,"}}},
        {query("q", 1, 0, {{"data", ""}}), {{"code", -1}, {"description", "okinvalid data feild,"}}},
        {query("q", 1, 0, {{"data", 5}}), {{"code", -1}, {"description", "okjson type error,"}}},
        {query("q", 1, 0, {{"data", "x"}, {"data2_tri", "y"}}), "invalid parameters data info."},
        {{{"field", "q"}}, "invalid parameters base info."},
        {json(), "null parameters"},
        {query("q", 1000000, 0, {{"data", "x"}}), {{"code", -1}, {"description", "okinvalid total length or current index,"}}},
    };
    for (auto &c : cases) EXPECT_EQ(pool->onSendSceneToLocal(c.frame), c.reply) << c.frame.dump();

    // Three frames: frame 2 before frame 1, a changed total, an index past the slots.
    std::string text = list({"11"});
    json uncompleted = {{"code", 2}, {"description", "uncompleted data"}};
    // The text has 8 characters, the base64 of the six bytes ["11"], and is sent as pieces of 2, 2
    // and 4.
    EXPECT_EQ(pool->onSendSceneToLocal(query("q3", 3, 0, {{"data", text.substr(0, 2)}})), uncompleted);
    // Frame 1 is expected next. This frame and the two after it are refused, yet the part kept so
    // far has to survive them, since the proper frames 1 and 2 then complete the query.
    EXPECT_EQ(pool->onSendSceneToLocal(query("q3", 3, 2, {{"data", "x"}}))["description"],
              "okwrong rule id or index with backup");
    EXPECT_EQ(pool->onSendSceneToLocal(query("q3", 5, 1, {{"data", "x"}}))["description"],
              "okinvalid total length or current index,");
    EXPECT_EQ(pool->onSendSceneToLocal(query("other", 3, 1, {{"data", "x"}}))["description"],
              "okwrong rule id or index with backup");
    EXPECT_EQ(pool->onSendSceneToLocal(query("q3", 3, 1, {{"data", text.substr(2, 2)}})), uncompleted);
    EXPECT_EQ(pool->onSendSceneToLocal(query("q3", 3, 2, {{"data", text.substr(4)}})),
              json({{"code", 0}, {"description", "support"}}));
    // After a time-out the next frame 1 is refused.
    EXPECT_EQ(pool->onSendSceneToLocal(query("q4", 3, 0, {{"data", "x"}})), uncompleted);
    // Calls the time-out handler directly instead of waiting for it; the kept first frame is
    // dropped, so frame 1 has nothing to follow.
    pool->onTimerWatcherCb();
    EXPECT_EQ(pool->onSendSceneToLocal(query("q4", 3, 1, {{"data", "x"}}))["code"], -1);
    gateway_did.clear();
}

}  // namespace
