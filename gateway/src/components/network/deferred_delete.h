// Disposal of objects from inside their own callbacks: the object is handed to the loop, which
// deletes it on a later turn (or when the loop drops its pending work), never in place.
#pragma once

#include <memory>

#include "components/event_cpp/loop.h"

namespace velk {
namespace network {

template <typename T>
void DeleteInLoop(event_cpp::Loop* loop, T* object) {
  if (object == nullptr) return;
  std::shared_ptr<T> holder(object);
  loop->runInLoop([holder]() mutable { holder.reset(); });
}

}  // namespace network
}  // namespace velk
