// Runs a function whose exceptions must not unwind further: an event callback (through libevent's
// dispatch), a user callback of the MQTT client (through libmosquitto, which holds a lock around
// it), a thread pool task (out of its thread). The exception is logged instead.
#pragma once

#include <exception>

#include "components/base/logger.h"

namespace velk {
namespace util {

template <typename Fn>
void guardedCall(const Fn& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    VLOGE("Exception:%s", e.what());
  } catch (...) {
    VLOGE("Exception: unknown");
  }
}

}  // namespace util
}  // namespace velk
