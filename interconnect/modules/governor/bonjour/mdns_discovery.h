// The browsing half of DNS-SD: a second embedded mDNS server that publishes nothing, with one browse
// of a service type at a time on its event thread ("MDNSQuery Event"). The PTR browse runs until
// stopped; per instance one SRV and one TXT question run as the browse table asks. The server gives
// no source address of an answer, so an instance's address is the IPv4 A record of its SRV target,
// and it has no per-question time-out, so a 5 s timer stands in for the negative answer.
#pragma once

#include <stdint.h>

#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>

#include "governor/bonjour/browse_table.h"

struct AvahiThreadedPoll;
struct AvahiServer;
struct AvahiSRecordBrowser;
struct AvahiStringList;

namespace rux {

class ResultService {
 public:
  virtual ~ResultService() = default;
  // On the event thread; info is null for RESULT_COMPLETE. Must not call back into the discovery.
  virtual void OnServiceResult(const ServiceInfo* info, int kind) = 0;
};

class MDNSDiscovery {
 public:
  static constexpr int kQuestionTimeoutMs = 5000;
  // Longest TXT RDATA read from a peer: a multicast DNS message carries at most 9000 bytes.
  static constexpr size_t kTxtReadMax = 9000;

  // A peer's TXT record as RDATA (length bytes included), read whole. A longer one than
  // kTxtReadMax is refused with a line naming the instance: false, out left empty.
  static bool ReadTxtRdata(AvahiStringList* list, const std::string& instance, std::string* out);

  explicit MDNSDiscovery(size_t instanceCap = BrowseTable::kDefaultCap);
  ~MDNSDiscovery();
  MDNSDiscovery(const MDNSDiscovery&) = delete;
  MDNSDiscovery& operator=(const MDNSDiscovery&) = delete;

  bool init();
  bool isInited() const { return inited_; }
  bool deInit();
  // Starts the browse of type in domain; false when one already runs or the server refuses it.
  bool startDiscovery(const std::string& type, const std::string& domain, ResultService* result);
  // Stops the browse and every question; reports RESULT_COMPLETE once when a browse ran.
  bool stopAllQuery();

  struct Instance;

 private:
  void Apply(BrowseTable::Out& out);
  void StartQuestion(const std::string& fullName, uint16_t type);
  void StopQuestion(const std::string& fullName, uint16_t type);

  friend struct InstanceCallbacks;

  bool inited_ = false;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiServer* server_ = nullptr;
  AvahiSRecordBrowser* ptr_ = nullptr;
  ResultService* result_ = nullptr;
  std::mutex lock_;  // serialises start and stop
  // Touched on the event thread, or under the loop's lock.
  BrowseTable table_;
  std::map<std::string, std::unique_ptr<Instance>> instances_;
  // The interfaces each instance's PTR record is present on: the server reports every interface
  // on its own, the step machine wants one add and one removal.
  std::map<std::string, std::set<int>> ptrIfaces_;
};

}  // namespace rux
