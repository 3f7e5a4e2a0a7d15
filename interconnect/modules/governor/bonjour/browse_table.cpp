/*
 * Turns PTR, SRV and TXT answers into found, lost and update reports and into requests to start or
 * stop questions, without a network call of its own. OnPtr creates the entries; OnSrv and OnTxt
 * ignore an instance that has none, so a PTR answer has to come first. The three mark their step
 * in the entry and then let Tail decide whether a report is due. The caller carries out what lands
 * in Out.
 */
#include "governor/bonjour/browse_table.h"

#include "base/log/rux_log.h"

namespace rux {

namespace {
const char* const kBrowseTableTag = "MDNSImplement";
}

const ServiceInfo* BrowseTable::Find(const std::string& fullName) const {
  auto it = map_.find(fullName);
  return it == map_.end() ? nullptr : &it->second.info;
}

void BrowseTable::StopQuestions(Entry& e, Out* out) {
  if (e.txtAsked) out->actions.push_back({false, e.info.fullName, kTxt});
  if (e.srvAsked) out->actions.push_back({false, e.info.fullName, kSrv});
  e.txtAsked = e.srvAsked = false;
}

// Scans for the offline entry with the lowest seen and fails when none is offline. With a cap of
// 2, A offline with seen 1 and B online with seen 2, a new instance drops A. The questions are
// stopped before the erase, as the flags that tell of them go with the entry.
bool BrowseTable::MakeRoom(Out* out) {
  if (map_.size() < cap_) return true;
  auto oldest = map_.end();
  for (auto it = map_.begin(); it != map_.end(); ++it) {
    if (it->second.info.online) continue;
    if (oldest == map_.end() || it->second.info.seen < oldest->second.info.seen) oldest = it;
  }
  if (oldest == map_.end()) return false;
  RUX_LOGD(kBrowseTableTag, "instance map full, dropping %s", oldest->first.c_str());
  StopQuestions(oldest->second, out);
  map_.erase(oldest);
  return true;
}

void BrowseTable::OnPtr(const std::string& fullName, const std::string& name, const std::string& type,
                        const std::string& domain, bool added, Out* out) {
  auto it = map_.find(fullName);
  if (it == map_.end()) {
    // A removal of an instance never seen (or dropped) has nothing to report.
    if (!added) return;
    if (!MakeRoom(out)) {
      RUX_LOGW(kBrowseTableTag, "instance map full of online instances, ignoring %s", fullName.c_str());
      return;
    }
    it = map_.emplace(fullName, Entry()).first;
    it->second.info.fullName = fullName;
    it->second.info.seen = ++counter_;
  }
  Entry& e = it->second;
  e.info.name = name;
  e.info.type = type;
  e.info.domain = domain;
  if (added) {
    // One TXT and one SRV question per instance: a returning instance asks anew.
    StopQuestions(e, out);
    out->actions.push_back({true, fullName, kTxt});
    out->actions.push_back({true, fullName, kSrv});
    e.txtAsked = e.srvAsked = true;
  }
  // The first PTR answer of a round fixes present; Tail opens the next round by clearing ptrStep.
  if (!e.info.ptrStep) {
    e.info.present = added;
    e.info.ptrStep = true;
  }
  Tail(e, out);
}

void BrowseTable::OnSrv(const std::string& fullName, bool added, uint16_t port, const std::string& addr, Out* out) {
  auto it = map_.find(fullName);
  if (it == map_.end()) return;
  Entry& e = it->second;
  if (added) {
    e.info.port = port;
    if (!addr.empty()) e.info.addr = addr;
  }
  e.info.srvStep = true;
  // An SRV question ends after its first answer of any kind.
  if (e.srvAsked) {
    out->actions.push_back({false, fullName, kSrv});
    e.srvAsked = false;
  }
  Tail(e, out);
}

void BrowseTable::OnTxt(const std::string& fullName, bool added, const std::string& rdata, Out* out) {
  auto it = map_.find(fullName);
  if (it == map_.end()) return;
  Entry& e = it->second;
  bool changed = false;
  if (added && rdata != e.info.txt) {
    e.info.txt = rdata;
    changed = true;
  }
  e.info.txtStep = true;
  // The same test as in Tail: when this answer completes a round, Tail reports the new TXT with
  // RESULT_FOUND, and an update here would report it twice.
  const bool full = e.info.ptrStep && (!e.info.present || (e.info.srvStep && e.info.txtStep));
  if (e.info.online && added && !full && changed) out->reports.push_back({RESULT_UPDATE, e.info});
  Tail(e, out);
}

// Closes a round once its steps are in: a present instance needs all three, an absent one the PTR
// step alone. PTR add, SRV and TXT give RESULT_FOUND at the third answer and clear the steps, so a
// later PTR removal gives RESULT_LOST at once.
void BrowseTable::Tail(Entry& e, Out* out) {
  ServiceInfo& i = e.info;
  const bool full = i.ptrStep && (!i.present || (i.srvStep && i.txtStep));
  if (!full) return;
  i.ptrStep = i.srvStep = i.txtStep = false;
  if (i.present) {
    i.online = true;
    out->reports.push_back({RESULT_FOUND, i});
  } else if (i.online) {
    // Only what was reported found is reported lost: an instance that went before its SRV and
    // TXT answers, or a second removal, says nothing.
    i.online = false;
    out->reports.push_back({RESULT_LOST, i});
  }
}

void BrowseTable::Clear(Out* out) {
  for (auto& kv : map_) StopQuestions(kv.second, out);
  map_.clear();
}

bool TxtAnswers::OnRecord(bool added, const std::string& rdata, bool* present, std::string* rdata_out) {
  if (added) {
    // Counted because one record can be held on several interfaces: two adds of the same RDATA
    // make one key with count 2, and one removal still leaves it held.
    ++live_[rdata];
  } else {
    auto it = live_.find(rdata);
    if (it != live_.end() && --it->second == 0) live_.erase(it);
  }
  return Due(!added, present, rdata_out);
}

bool TxtAnswers::OnCacheRead(bool* present, std::string* rdata_out) {
  cacheRead_ = true;
  return Due(false, present, rdata_out);
}

bool TxtAnswers::Due(bool removal, bool* present, std::string* rdata_out) const {
  if (!cacheRead_) return false;
  if (live_.size() == 1) {
    *present = true;
    *rdata_out = live_.begin()->first;
    return true;
  }
  // None held is an answer only when the last one went: an empty cache just waits for the wire.
  *present = false;
  rdata_out->clear();
  return live_.empty() && removal;
}

}  // namespace rux
