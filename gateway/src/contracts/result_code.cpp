/*
 * Turns a result code into its fixed text by searching one constant table from the top.
 */
#include "contracts/result_code.h"

namespace velk {

namespace {
struct CodeText {
  int code;
  const char* text;
};
// The search compares codes, so the order of rows is free. A code added to the enum also needs a
// row here, or its text comes out empty.
constexpr CodeText kCodeTexts[] = {
    {kUnderway, "underway"},
    {kOk, "ok"},
    {kPropNotReadable, "prop not readable"},
    {kPropNotWritable, "prop not writable"},
    {kPropOrActionNotExist, "prop or action not exist"},
    {kInnerError, "inner error"},
    {kPropValueError, "prop value error"},
    {kActionInError, "action in error"},
    {kDidError, "did error"},
    {kParamsError, "params error"},
    {kDeviceNotFound, "device not found"},
    {kTooBusy, "too busy"},
    {kDeviceOffline, "device offline"},
    {kFail, "fail"},
    {kTimeout, "timeout"},
    {kDeviceNotReported, "device not reported"},
    {kDownError, "down error"},
    {kDnsError, "dns error"},
    {kConnectError, "connect error"},
    {kDisconnect, "disconnect"},
    {kInstallError, "install error"},
    {kCancel, "cancel"},
    {kLowEnergy, "low energy"},
    {kBusy, "busy"},
    {kUnknow, "unknow"},
};
}  // namespace

const char* ErrorCodeToString(int code) {
  for (const CodeText& entry : kCodeTexts) {
    if (entry.code == code) return entry.text;
  }
  // An unlisted code gives an empty string and not null, so the result can be used as text without
  // a check.
  return "";
}

}  // namespace velk
