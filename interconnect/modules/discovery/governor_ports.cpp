/*
 * Builds the three ports from the process-wide governors, hiding behind plain functions that some
 * expose their state as atomics and others as methods.
 */
#include "discovery/governor_ports.h"

#include "governor/ble/ble_governor.h"
#include "governor/bonjour/bonjour_governor.h"
#include "governor/bt/bt_governor.h"

namespace rux {

GovernorPorts RuntimeGovernorPorts() {
  GovernorPorts ports;
  BleGovernor* ble = BleGovernor::GetInstance();
  ports.ble = {ble, [ble] { return ble->advertising.load(); }, [ble] { return ble->discovering(); }};
  BtGovernor* bt = BtGovernor::GetInstance();
  // Having no advertising function, this port answers false to isAdvertising.
  ports.bt = {bt, nullptr, [bt] { return bt->discovering.load(); }};
  BonjourGovernor* bonjour = &BonjourGovernor::GetInstance();
  ports.bonjour = {bonjour, [bonjour] { return bonjour->IsAdvertising(); },
                   [bonjour] { return bonjour->IsDiscovering(); }};
  return ports;
}

}  // namespace rux
