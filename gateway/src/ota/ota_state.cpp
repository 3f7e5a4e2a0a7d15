/*
 * Maps update states and result codes to their texts. Both public functions go through lookup(),
 * each with its own constant table, which is built on the first call and then shared.
 */
#include "ota/ota_state.h"

#include <map>

namespace velk {

namespace {

const std::map<int, std::string>& stateTable() {
  static const std::map<int, std::string> table = {
      {kStateIdle, "idle"},           {kStateDownloading, "downloading"}, {kStateDownloaded, "downloaded"},
      {kStateWaitInstall, "wait_install"}, {kStateInstalling, "installing"}, {kStateInstalled, "installed"},
      {kStateFailed, "failed"},       {kStateBusy, "busy"},
  };
  return table;
}

const std::map<int, std::string>& resultTable() {
  static const std::map<int, std::string> table = {
      {kOtaOk, "ok"},
      {kOtaDownError, "down error"},
      {kOtaDnsError, "dns error"},
      {kOtaConnectError, "connect error"},
      {kOtaDisconnect, "disconnect"},
      {kOtaInstallError, "install error"},
      {kOtaCancel, "cancel"},
      {kOtaLowEnergy, "low energy"},
      {kOtaUnknown, "unknown"},
      {kOtaBusy, "busy"},
  };
  return table;
}

// Uses find(), which leaves the table unchanged for an unknown key: -33002 gives "dns error",
// while -1 gives an empty string.
std::string lookup(const std::map<int, std::string>& table, int key) {
  auto it = table.find(key);
  return it == table.end() ? std::string() : it->second;
}

}  // namespace

// A new state or result code needs a row in its table too, or its text comes out empty.
std::string stateName(int state) { return lookup(stateTable(), state); }
std::string resultText(int code) { return lookup(resultTable(), code); }

}  // namespace velk
