// The browse step machine driven by synthetic answers: each order of PTR, SRV and TXT, time-outs,
// goodbyes, TXT changes, flapping instances (one TXT question each) and the bounded instance map.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "governor/bonjour/browse_table.h"
#include "testing/support/last_of.h"

using rux::BrowseTable;

namespace {

const std::string kName = "hall._zeb-connect._udp.local";

// Feeds answers and keeps the reports and the set of questions running.
struct Harness {
  explicit Harness(size_t cap = BrowseTable::kDefaultCap) : table(cap) {}
  BrowseTable table;
  std::vector<std::pair<int, rux::ServiceInfo>> reports;
  std::set<std::pair<std::string, uint16_t>> running;
  int starts = 0;

  void Take(BrowseTable::Out& out) {
    for (auto& a : out.actions) {
      auto key = std::make_pair(a.fullName, a.type);
      if (a.start) {
        EXPECT_TRUE(running.insert(key).second) << "question started twice: " << a.fullName << " " << a.type;
        ++starts;
      } else {
        EXPECT_EQ(running.erase(key), 1u) << "stop of a question not running";
      }
    }
    for (auto& r : out.reports) reports.emplace_back(r.kind, r.info);
  }
  void Ptr(bool added, const std::string& full = kName) {
    BrowseTable::Out out;
    table.OnPtr(full, full.substr(0, full.find('.')), "_zeb-connect._udp", "local", added, &out);
    Take(out);
  }
  void Srv(bool added, uint16_t port = 56666, const std::string& full = kName) {
    BrowseTable::Out out;
    table.OnSrv(full, added, port, added ? "10.0.0.2" : "", &out);
    Take(out);
  }
  void Txt(bool added, const std::string& rdata = "\x03k=1", const std::string& full = kName) {
    BrowseTable::Out out;
    table.OnTxt(full, added, rdata, &out);
    Take(out);
  }
  std::vector<int> Kinds() const {
    std::vector<int> k;
    for (auto& r : reports) k.push_back(r.first);
    return k;
  }
};

}  // namespace

TEST(BonjourBrowse, FoundOnceWhateverTheOrder) {
  struct Case {
    const char* what;
    std::function<void(Harness&)> feed;
    uint16_t port;
  };
  const Case cases[] = {
      {"PTR SRV TXT", [](Harness& h) { h.Ptr(true), h.Srv(true), h.Txt(true); }, 56666},
      {"PTR TXT SRV", [](Harness& h) { h.Ptr(true), h.Txt(true), h.Srv(true); }, 56666},
      {"PTR TXT, SRV times out", [](Harness& h) { h.Ptr(true), h.Txt(true), h.Srv(false); }, 0},
      {"PTR twice before the rest", [](Harness& h) { h.Ptr(true), h.Ptr(true), h.Txt(true), h.Srv(true); }, 56666},
  };
  for (const Case& c : cases) {
    Harness h;
    c.feed(h);
    ASSERT_EQ(h.Kinds(), std::vector<int>{rux::RESULT_FOUND}) << c.what;
    const rux::ServiceInfo& i = h.reports[0].second;
    EXPECT_EQ(i.name, "hall") << c.what;
    EXPECT_EQ(i.port, c.port) << c.what;
    EXPECT_EQ(i.txt, "\x03k=1") << c.what;
    // The SRV question ends after its answer; the TXT question stays for changes.
    EXPECT_EQ(h.running, (std::set<std::pair<std::string, uint16_t>>{{kName, BrowseTable::kTxt}})) << c.what;
  }
}

TEST(BonjourBrowse, UpdateLostAndReturn) {
  Harness h;
  h.Ptr(true), h.Srv(true), h.Txt(true);
  h.Txt(true);                 // the same bytes again
  h.Txt(true, "\x03k=2");      // changed while online
  h.Txt(false), h.Srv(false);  // TXT and SRV goodbyes alone
  ASSERT_EQ(h.Kinds(), (std::vector<int>{rux::RESULT_FOUND, rux::RESULT_UPDATE}));
  EXPECT_EQ(h.reports[1].second.txt, "\x03k=2");
  h.Ptr(false);
  EXPECT_EQ(test::LastOf(h.Kinds()), rux::RESULT_LOST);
  ASSERT_TRUE(h.table.Find(kName));
  EXPECT_FALSE(h.table.Find(kName)->online);
  // A removal with nothing between reports is not reported twice.
  h.Ptr(false);
  EXPECT_EQ(h.reports.size(), 3u);
  // The instance returns: fresh questions, found again with its last port kept.
  h.Ptr(true), h.Txt(true, "\x03k=2"), h.Srv(false);
  EXPECT_EQ(test::LastOf(h.Kinds()), rux::RESULT_FOUND);
  EXPECT_EQ(test::LastOf(h.reports).second.port, 56666);
  EXPECT_EQ(h.table.size(), 1u);
}

TEST(BonjourBrowse, FlappingKeepsOneQuestionOfEachKind) {
  Harness h;
  for (int i = 0; i < 50; ++i) {
    h.Ptr(true);
    h.Ptr(false);
  }
  // Take() fails on a second start of a running question; at most TXT and SRV run now.
  EXPECT_LE(h.running.size(), 2u);
  EXPECT_EQ(h.starts, 100);
  EXPECT_EQ(h.table.size(), 1u);
}

TEST(BonjourBrowse, MapIsBoundedOldestOfflineDroppedFirst) {
  Harness h(3);
  auto name = [](int i) { return "dev" + std::to_string(i) + "._zeb-connect._udp.local"; };
  h.Ptr(true, name(0)), h.Srv(true, 1, name(0)), h.Txt(true, "\x01x", name(0));  // online
  h.Ptr(true, name(1));
  h.Ptr(true, name(2));
  h.Ptr(true, name(3));  // drops dev1, the oldest offline one, and its questions
  EXPECT_EQ(h.table.size(), 3u);
  EXPECT_EQ(h.table.Find(name(1)), nullptr);
  EXPECT_NE(h.table.Find(name(0)), nullptr);
  EXPECT_EQ(h.running.count({name(1), BrowseTable::kTxt}), 0u);
  // Every entry online: a new instance is ignored, nothing else moves.
  for (int i : {2, 3}) h.Srv(true, 1, name(i)), h.Txt(true, "\x01x", name(i));
  h.Ptr(true, name(4));
  EXPECT_EQ(h.table.Find(name(4)), nullptr);
  EXPECT_EQ(h.table.size(), 3u);
  // Answers for an unknown instance change nothing.
  h.Srv(true, 9, name(9)), h.Txt(true, "\x01y", name(9)), h.Ptr(false, name(9));
  EXPECT_EQ(h.table.size(), 3u);
}

// An update's old TXT record can stay cached beside the new one for a second: a question opened
// then is handed both. Nothing is answered while two are held or before the cache has been read,
// so the old advert is never taken for the current one.
TEST(BonjourBrowse, AnOldTxtBesideTheNewOneIsHeldBack) {
  rux::TxtAnswers txt;
  bool present = true;
  std::string rdata = "x";
  EXPECT_FALSE(txt.OnRecord(true, "\x03" "abc", &present, &rdata));  // from the cache, oldest first
  EXPECT_FALSE(txt.OnRecord(true, "\x03" "jkl", &present, &rdata));
  EXPECT_FALSE(txt.OnCacheRead(&present, &rdata));
  EXPECT_FALSE(txt.OnRecord(true, "\x03" "jkl", &present, &rdata));  // the other interface
  ASSERT_TRUE(txt.OnRecord(false, "\x03" "abc", &present, &rdata));  // flushed
  EXPECT_TRUE(present);
  EXPECT_EQ(rdata, "\x03" "jkl");
  // One interface's goodbye leaves the record held on the other; the last one is an answer.
  ASSERT_TRUE(txt.OnRecord(false, "\x03" "jkl", &present, &rdata));
  EXPECT_TRUE(present);
  ASSERT_TRUE(txt.OnRecord(false, "\x03" "jkl", &present, &rdata));
  EXPECT_FALSE(present);

  // A single cached record is the answer once the cache is read; an empty cache waits.
  rux::TxtAnswers one;
  EXPECT_FALSE(one.OnRecord(true, "\x03" "def", &present, &rdata));
  ASSERT_TRUE(one.OnCacheRead(&present, &rdata));
  EXPECT_EQ(rdata, "\x03" "def");
  rux::TxtAnswers none;
  EXPECT_FALSE(none.OnCacheRead(&present, &rdata));
  ASSERT_TRUE(none.OnRecord(true, "\x03" "ghi", &present, &rdata));
  EXPECT_EQ(rdata, "\x03" "ghi");
}
