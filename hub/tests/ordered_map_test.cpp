// The red-black maps of keys and sessions: order, balance under churn, and the registry rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "agent_log.h"
#include "key_map.h"
#include "session_map.h"

namespace {

// Returns the black height, or -1 when a red-black rule is broken.
int check_subtree(const rb_node *n, const rb_node *parent)
{
    // An empty subtree counts as height 1, so a red leaf gives 1 and a black leaf 2, and -1 is
    // left free to mean a broken rule.
    if (n == nullptr) return 1;
    if (rb_parent(n) != parent) return -1;
    // The colour is the low bit of parent_color: 1 is black, 0 is red. rb_parent yields the
    // pointer without it.
    bool red = !(n->parent_color & 1);
    if (red && ((n->left && !(n->left->parent_color & 1)) || (n->right && !(n->right->parent_color & 1)))) return -1;
    int l = check_subtree(n->left, n);
    int r = check_subtree(n->right, n);
    // A failure deeper down passes up as -1. Otherwise both sides must hold equally many black
    // nodes.
    if (l < 0 || r < 0 || l != r) return -1;
    return l + (red ? 0 : 1);
}

// The root's colour is tested here because check_subtree accepts a red node with no parent. An
// empty tree is valid, its height being 1.
bool valid_tree(const rb_root *root)
{
    if (root->node && !(root->node->parent_color & 1)) return false;  // black root
    return check_subtree(root->node, nullptr) > 0;
}

std::vector<int32_t> session_ids(const session_map &m)
{
    std::vector<int32_t> ids;
    for (rb_node *n = rb_first(&m.root); n; n = rb_next(n)) ids.push_back(rb_entry(n, session_node, node)->agent_id);
    return ids;
}

// Every operation is mirrored in a std::set, which serves as the reference for return codes,
// membership and final order.
TEST(SessionMap, StaysBalancedAndOrderedUnderRandomChurn)
{
    session_map m;
    session_map_init(&m);
    std::set<int32_t> model;
    // The standard fixes mt19937's output, so seed 7 replays the same steps after a failure.
    std::mt19937 rng(7);
    for (int step = 0; step < 20000; step++) {
        // Ids run from -1000 to 999, so signed ordering is covered, and 20000 steps over 2000 ids
        // give many duplicates and successful removals.
        int32_t id = static_cast<int32_t>(rng() % 2000) - 1000;
        if (rng() % 3) {
            // A second insert of an id must return 1 and leave the stored session alone; the set
            // ignores duplicates in the same way.
            int rc = session_insert(&m, id, id, 3, 0);
            EXPECT_EQ(rc, model.count(id) ? 1 : 0);
            model.insert(id);
        } else if (session_node *s = session_find(&m, id)) {
            session_remove(&m, s);
            model.erase(id);
        } else {
            EXPECT_EQ(model.count(id), 0u);
        }
        // The check visits the whole tree, so it runs on every 500th step and once more after the
        // loop.
        if (step % 500 == 0) {
            ASSERT_TRUE(valid_tree(&m.root)) << "step " << step;
        }
    }
    ASSERT_TRUE(valid_tree(&m.root));
    // The walk is in tree order and the set is sorted, so equal vectors prove both the contents
    // and the ordering.
    EXPECT_EQ(session_ids(m), std::vector<int32_t>(model.begin(), model.end()));
    EXPECT_EQ(m.count, model.size());
    session_map_clear(&m);
    EXPECT_EQ(m.root.node, nullptr);
}

TEST(SessionMap, IdsRunTo2147483646AndStartAgainAt1)
{
    session_map m;
    session_map_init(&m);
    EXPECT_EQ(session_take_id(&m), 1);
    EXPECT_EQ(session_take_id(&m), 2);
    // The counter is set by hand to reach its end. 2147483646 is still given out, then 1 follows,
    // never 0 or 2147483647.
    m.next_id = 2147483646;
    EXPECT_EQ(session_take_id(&m), 2147483646);
    EXPECT_EQ(session_take_id(&m), 1);
}

TEST(SessionMap, PurgeTakesSessionsOlderThanFiveSecondsOnly)
{
    session_map m;
    session_map_init(&m);
    session_insert(&m, 1, 10, 4, 100);
    session_insert(&m, 2, 11, 4, 102);
    session_insert(&m, 3, 12, 5, 106);
    EXPECT_EQ(session_purge(&m, 105), 0u);  // 100 + 5 is not less than 105
    EXPECT_EQ(session_purge(&m, 106), 1u);
    EXPECT_EQ(session_find(&m, 1), nullptr);
    // Session 2 dates from 102: 107 is not less than 106, so the previous call kept it, but it is
    // less than 108.
    EXPECT_EQ(session_purge(&m, 108), 1u);
    EXPECT_EQ(session_ids(m), std::vector<int32_t>({3}));
    session_map_clear(&m);
}

// What session_purge logs between two marks, read back from the log stream.
struct LogStream {
    FILE *f = tmpfile();
    LogStream() { agent_log_set_output(f, false); }
    ~LogStream()
    {
        // The log is pointed back at stdout before the file closes, so no later message is written
        // to a closed stream.
        agent_log_set_output(stdout, false);
        fclose(f);
    }
    std::string take()
    {
        fflush(f);
        std::string text;
        rewind(f);
        for (int c; (c = fgetc(f)) != EOF;) text += char(c);
        // ftruncate does not move the file position, so this rewind makes the next message start
        // at offset 0.
        rewind(f);
        // A failed truncation is put into the text, which makes the caller's comparison fail.
        if (ftruncate(fileno(f), 0) != 0) text += "<truncate failed>";
        return text;
    }
};

TEST(SessionMap, TimeoutsNameTheFirstRequestOfAPeriodAndCountTheRest)
{
    LogStream log;
    session_map m;
    session_map_init(&m);
    session_insert(&m, 1, 10, 4, 0, "get_props");
    session_insert(&m, 2, 11, 4, 0, "set\nprop: forged");
    session_insert(&m, 3, 12, 4, 0);
    // Three sessions expire at once: the first is named and opens the period, the other two are
    // only counted.
    EXPECT_EQ(session_purge(&m, 6), 3u);
    EXPECT_EQ(log.take(), "session timeout: method get_props, id 1 (the client's id 10)\n");
    session_insert(&m, 4, 13, 4, 30, std::string(100, 'x').c_str());
    EXPECT_EQ(session_purge(&m, 36), 1u);
    EXPECT_EQ(log.take(), "");  // counted within the period
    // The period opened at 6, so it ends at 66. The pending count (two from 6, one from 36) is
    // written although this call removes nothing.
    EXPECT_EQ(session_purge(&m, 66), 0u);
    EXPECT_EQ(log.take(), "session timeout: 3 more in the last 60 s\n");
    // A client's method is cut and cannot start a line of its own.
    session_insert(&m, 5, 14, 4, 200, "set\nprop");
    session_insert(&m, 6, 15, 4, 200);
    EXPECT_EQ(session_purge(&m, 300), 2u);
    EXPECT_EQ(log.take(), "session timeout: method set?prop, id 5 (the client's id 14)\n");
    EXPECT_EQ(session_purge(&m, 400), 0u);
    EXPECT_EQ(log.take(), "session timeout: 1 more in the last 60 s\n");
    // The stored method keeps SESSION_METHOD_MAX - 1 characters, which leaves room for the
    // terminator.
    session_insert(&m, 7, 16, 4, 500, std::string(100, 'x').c_str());
    EXPECT_EQ(session_purge(&m, 506), 1u);
    EXPECT_EQ(log.take(), "session timeout: method " + std::string(SESSION_METHOD_MAX - 1, 'x') +
                              ", id 7 (the client's id 16)\n");
    session_map_clear(&m);
}

TEST(SessionMap, ClientThatGoesAwayTakesItsSessionsWithIt)
{
    session_map m;
    session_map_init(&m);
    for (int32_t id = 1; id <= 6; id++) session_insert(&m, id, id * 10, id % 2 ? 0 : 7, 0);  // descriptor 0 too
    EXPECT_EQ(session_remove_fd(&m, 0), 3u);
    EXPECT_EQ(session_ids(m), std::vector<int32_t>({2, 4, 6}));
    EXPECT_EQ(session_remove_fd(&m, 0), 0u);
    // Sessions 1, 3 and 5 were taken from between the others, so purging 2, 4 and 6 shows the
    // remaining links still join up.
    EXPECT_EQ(session_purge(&m, 100), 3u);  // the age list stayed consistent
    EXPECT_EQ(m.count, 0u);
    EXPECT_EQ(m.oldest, nullptr);
}

std::vector<std::string> keys(const rb_root &map)
{
    std::vector<std::string> out;
    for (key_node *k = key_map_first(&map); k; k = key_map_next(k)) out.push_back(k->key);
    return out;
}

std::vector<int> fds(const key_node *k)
{
    std::vector<int> out;
    // Used entries sit at the front and the first KEY_FD_EMPTY ends them. A full key has no such
    // mark, so the index is tested first.
    for (int i = 0; i < KEY_MAX_FDS && k->fds[i] != KEY_FD_EMPTY; i++) out.push_back(k->fds[i]);
    return out;
}

TEST(KeyMap, OrderedByteWiseAndDescriptorZeroIsAClient)
{
    rb_root map = {nullptr};
    // The last key starts with byte 0xc3 and must sort after "b", which holds only if bytes
    // compare as unsigned.
    for (const char *k : {"b", "a", "B", "ab", "\xc3\xa9"}) key_insert(&map, k, 0);
    EXPECT_EQ(keys(map), (std::vector<std::string>{"B", "a", "ab", "b", "\xc3\xa9"}));
    key_insert(&map, "a", 5);
    key_insert(&map, "a", 0);  // already there
    EXPECT_EQ(fds(key_map_find(&map, "a")), (std::vector<int>{0, 5}));
    // key_node_remove_fd returns 0 while the key keeps other clients, 1 when the last one left and
    // the key went too, and -1 for a descriptor it does not hold.
    EXPECT_EQ(key_node_remove_fd(&map, key_map_find(&map, "a"), 0), 0);
    EXPECT_EQ(fds(key_map_find(&map, "a")), (std::vector<int>{5}));
    key_tree_remove_fd(&map, 0);  // every key that only 0 held goes
    EXPECT_EQ(keys(map), (std::vector<std::string>{"a"}));
    EXPECT_EQ(key_node_remove_fd(&map, key_map_find(&map, "a"), 9), -1);
    EXPECT_EQ(key_node_remove_fd(&map, key_map_find(&map, "a"), 5), 1);
    EXPECT_EQ(map.node, nullptr);
}

TEST(KeyMap, ThirtyThirdClientTakesTheLastEntry)
{
    rb_root map = {nullptr};
    for (int fd = 100; fd < 133; fd++) key_insert(&map, "k", fd);
    std::vector<int> expect;
    for (int fd = 100; fd < 131; fd++) expect.push_back(fd);
    // With 32 entries, 100 to 131 fill the key; 132 then replaces 131, and the others stay.
    expect.push_back(132);
    EXPECT_EQ(fds(key_map_find(&map, "k")), expect);
    key_node_remove_fd(&map, key_map_find(&map, "k"), 100);  // later entries move down
    expect.erase(expect.begin());
    EXPECT_EQ(fds(key_map_find(&map, "k")), expect);
    key_map_clear(&map);
}

// The hub counts what each client holds, so it must learn who lost an entry and how many went.
TEST(KeyMap, TheClientThatLosesAFullKeysLastEntryIsNamed)
{
    rb_root map = {nullptr};
    int displaced = 0;
    for (int fd = 100; fd < 132; fd++) {
        EXPECT_EQ(key_insert(&map, "k", fd, &displaced), 0);
        EXPECT_EQ(displaced, KEY_FD_EMPTY);
    }
    EXPECT_EQ(key_insert(&map, "k", 132, &displaced), 0);
    EXPECT_EQ(displaced, 131);
    EXPECT_EQ(key_insert(&map, "k", 132, &displaced), 1);  // its own entry again: nobody loses it
    EXPECT_EQ(displaced, KEY_FD_EMPTY);
    // The key is full, but 100 already has an entry, so the result is 1 and nobody is displaced.
    EXPECT_EQ(key_insert(&map, "k", 100, &displaced), 1);
    EXPECT_EQ(displaced, KEY_FD_EMPTY);
    key_insert(&map, "other", 132);
    // 132 is held by "k" and "other", hence 2; a repeat finds nothing.
    EXPECT_EQ(key_tree_remove_fd(&map, 132), 2);
    EXPECT_EQ(key_tree_remove_fd(&map, 132), 0);
    key_map_clear(&map);
}

TEST(KeyMap, RemovingAClientFromManyKeysKeepsTheTreeSound)
{
    rb_root map = {nullptr};
    std::mt19937 rng(3);
    for (int i = 0; i < 500; i++) {
        std::string k = "key" + std::to_string(rng() % 300);
        // 500 draws over 300 names and descriptors 0 to 3 leave some keys shared and others with
        // one holder, so a removal both shortens entries and deletes nodes.
        key_insert(&map, k.c_str(), static_cast<int>(rng() % 4));
    }
    key_tree_remove_fd(&map, 1);
    key_tree_remove_fd(&map, 2);
    ASSERT_TRUE(valid_tree(&map));
    for (key_node *k = key_map_first(&map); k; k = key_map_next(k))
        for (int fd : fds(k)) EXPECT_TRUE(fd == 0 || fd == 3) << k->key;
    key_tree_remove_fd(&map, 0);
    key_tree_remove_fd(&map, 3);
    // Only descriptors 0 to 3 were used, so no key has a holder left and the tree is empty without
    // key_map_clear.
    EXPECT_EQ(map.node, nullptr);
}

}  // namespace
