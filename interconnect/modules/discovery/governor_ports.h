// The governors as the advertising and discovery managers drive them: the governor interface plus
// the state that is not on it (whether the BLE governor or the Bonjour governor is advertising or
// discovering). The runtime's ports are the BLE, classic Bluetooth and Bonjour singletons; tests
// hand in governors of their own.
#pragma once

#include <functional>

#include "governor/igovernor.h"

namespace rux {

struct GovernorPort {
  IGovernor* governor = nullptr;  // not owned; none counts as not available and idle
  std::function<bool()> advertising;
  std::function<bool()> discovering;

  bool present() const { return governor != nullptr; }
  bool available() const { return governor != nullptr && governor->IsAvailable(); }
  bool isAdvertising() const { return governor != nullptr && advertising && advertising(); }
  bool isDiscovering() const { return governor != nullptr && discovering && discovering(); }
};

struct GovernorPorts {
  GovernorPort ble;
  GovernorPort bt;
  GovernorPort bonjour;
};

// The process-wide governors (made on first use).
GovernorPorts RuntimeGovernorPorts();

}  // namespace rux
