// Result codes of answers to the cloud and to local programs, with their fixed texts.
#pragma once

namespace velk {

enum eErrcode : int {
  kUnderway = 1,
  kOk = 0,
  kPropNotReadable = -4001,
  kPropNotWritable = -4002,
  kPropOrActionNotExist = -4003,
  kInnerError = -4004,
  kPropValueError = -4005,
  kActionInError = -4006,
  kDidError = -4007,
  kParamsError = -5005,
  kDeviceNotFound = -5015,
  kTooBusy = -5018,
  kDeviceOffline = -5020,
  kFail = -5032,
  kTimeout = -5033,
  kDeviceNotReported = -5044,
  kDownError = -33001,
  kDnsError = -33002,
  kConnectError = -33003,
  kDisconnect = -33004,
  kInstallError = -33005,
  kCancel = -33006,
  kLowEnergy = -33007,
  kBusy = -33008,
  kUnknow = -33020,
};

// The text of a code; "" for -1 and for any code not listed.
const char* ErrorCodeToString(int code);

}  // namespace velk
