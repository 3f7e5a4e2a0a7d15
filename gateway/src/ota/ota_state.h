// Update states and download/install result codes shared by the gateway update and the
// sub-device update, with the texts that go to the cloud.
#pragma once

#include <string>

namespace velk {

// Update state; stored as a plain int by its users.
enum eCurrentState : int {
  kStateIdle = 0,
  kStateDownloading = 1,
  kStateDownloaded = 2,
  kStateWaitInstall = 3,
  kStateInstalling = 4,
  kStateInstalled = 5,
  kStateFailed = 6,
  kStateBusy = 7,
};

// Result of a download or an installation.
enum eOtaResult : int {
  kOtaOk = 0,
  kOtaDownError = -33001,
  kOtaDnsError = -33002,
  kOtaConnectError = -33003,
  kOtaDisconnect = -33004,
  kOtaInstallError = -33005,
  kOtaCancel = -33006,
  kOtaLowEnergy = -33007,
  kOtaUnknown = -33020,
  kOtaBusy = -300,
};

// The text of a state; "" for a value outside the table.
std::string stateName(int state);
// The text of a result code; "" for a code outside the table.
std::string resultText(int code);

}  // namespace velk
