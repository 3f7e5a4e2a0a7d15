// The advertising half of DNS-SD: an embedded mDNS server (no daemon, no D-Bus) on an event thread
// of its own ("MDNSResponder Event"), with one entry group per registered service. A name clash
// renames the instance by the usual numbered suffix and publishes it again; callers keep using
// the first name. Every call into the server holds the event loop's lock.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>

struct AvahiThreadedPoll;
struct AvahiServer;

namespace rux {

struct PosixService;

class MDNSResponder : public std::enable_shared_from_this<MDNSResponder> {
 public:
  // hostName empty: the system's host name (a clash picks the next free one).
  explicit MDNSResponder(std::string hostName = std::string());
  ~MDNSResponder();
  MDNSResponder(const MDNSResponder&) = delete;
  MDNSResponder& operator=(const MDNSResponder&) = delete;

  bool init();
  bool isInited() const { return inited_; }
  // Registers one instance and waits (bounded) until it is established or has failed. txt is the
  // TXT RDATA (length-prefixed strings).
  bool registerOneService(const std::string& name, const std::string& type, const std::string& domain, uint16_t port,
                          const std::string& txt);
  // Replaces the TXT record of the service first registered under name; true when none has it.
  bool updateService(const std::string& name, const std::string& txt);
  bool deregisterAllServices();
  bool deInit();
  // The name the service registered as name is published under now (after any renaming).
  std::string publishedName(const std::string& name);

 private:
  friend struct ResponderCallbacks;
  bool AddToGroup(PosixService* serv);

  std::string hostName_;
  bool inited_ = false;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiServer* server_ = nullptr;
  uint32_t serviceId_ = 0;
  std::mutex servicesLock_;
  std::list<std::shared_ptr<PosixService>> services_;
};

}  // namespace rux
