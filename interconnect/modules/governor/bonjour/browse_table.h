// The per-instance step machine of a DNS-SD browse, kept apart from the mDNS server so that it can
// be driven with synthetic answers. An instance is found once a PTR answer added it and an SRV and
// a TXT answer (of any kind) followed, in any order; lost when the first PTR answer after the last
// report removes it (only after it was found); a TXT change while online is an update. The table is bounded: a new instance
// beyond the cap evicts the oldest offline one, or is ignored when every entry is online.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace rux {

enum ResultKind { RESULT_COMPLETE = 0, RESULT_FOUND = 20, RESULT_LOST = 30, RESULT_UPDATE = 40 };

// One DNS-SD instance as reported.
struct ServiceInfo {
  std::string name;      // instance label, unescaped
  std::string addr;      // IPv4 of the SRV target, dotted decimal
  uint16_t port = 0;     // SRV port
  std::string type, domain;
  std::string fullName;  // instance.type.domain, escaped
  std::string txt;       // last TXT RDATA, length bytes included
  bool present = false;  // the first PTR answer since the last report added the instance
  bool ptrStep = false, srvStep = false, txtStep = false;
  bool online = false;   // reported found and not lost since
  uint64_t seen = 0;     // order of first sight, for eviction
};

// The TXT records one question holds for an instance. An update replaces the responder's TXT
// record with the cache-flush bit set, but a receiver keeps a record younger than one second beside
// the new one (a record set may span packets): the old advert then stays in the cache until the
// responder's next announcement, a second later, flushes it. The cache cannot tell which of them is
// newer, and a question opened meanwhile is handed both, so nothing is answered while more than one
// is held, and nothing before the cache has been read whole: a peer never acts on an old advert.
class TxtAnswers {
 public:
  // One answer of the question. True when it is due: *present tells whether a record is held,
  // *rdata is the one held.
  bool OnRecord(bool added, const std::string& rdata, bool* present, std::string* rdata_out);
  // The question's first answers, all taken from the cache, have been given.
  bool OnCacheRead(bool* present, std::string* rdata_out);
  size_t held() const { return live_.size(); }

 private:
  bool Due(bool removal, bool* present, std::string* rdata_out) const;
  std::map<std::string, int> live_;  // RDATA -> interfaces it is held on
  bool cacheRead_ = false;
};

class BrowseTable {
 public:
  static constexpr size_t kDefaultCap = 256;
  static constexpr uint16_t kPtr = 12, kSrv = 33, kTxt = 16;

  struct Report {
    int kind;
    ServiceInfo info;
  };
  // A question on an instance to start (start true) or stop.
  struct Action {
    bool start;
    std::string fullName;
    uint16_t type;
  };
  struct Out {
    std::vector<Report> reports;
    std::vector<Action> actions;
  };

  explicit BrowseTable(size_t cap = kDefaultCap) : cap_(cap) {}

  void OnPtr(const std::string& fullName, const std::string& name, const std::string& type,
             const std::string& domain, bool added, Out* out);
  // added false: a goodbye or the question's time-out; port and addr then stay as they were.
  void OnSrv(const std::string& fullName, bool added, uint16_t port, const std::string& addr, Out* out);
  void OnTxt(const std::string& fullName, bool added, const std::string& rdata, Out* out);
  // Drops every instance, stopping their questions.
  void Clear(Out* out);

  size_t size() const { return map_.size(); }
  const ServiceInfo* Find(const std::string& fullName) const;

 private:
  struct Entry {
    ServiceInfo info;
    bool txtAsked = false;
    bool srvAsked = false;
  };
  void Tail(Entry& e, Out* out);
  bool MakeRoom(Out* out);
  static void StopQuestions(Entry& e, Out* out);

  size_t cap_;
  uint64_t counter_ = 0;
  std::map<std::string, Entry> map_;
};

}  // namespace rux
