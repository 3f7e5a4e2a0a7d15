// What a pending cloud request needs of the receiver that keeps it: the sender for its answer, the
// loop for its timer, and its table entry to drop once it is done.
#pragma once

#include <memory>

#include "components/event_cpp/loop.h"
#include "contracts/isender.h"

namespace velk {

class iRequestHost {
 public:
  virtual ~iRequestHost() = default;

  virtual std::shared_ptr<ISender> sender() const = 0;
  virtual std::shared_ptr<event_cpp::Loop> loop() const = 0;
  virtual void deleteZ30Request(int id) = 0;
  virtual void deleteZ12SetPropRequest(int id) = 0;
};

}  // namespace velk
