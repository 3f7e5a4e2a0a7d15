// The usage reporter the runtime tells of its start and stop. Only the built-in reporter, whose
// every operation does nothing, exists.
#pragma once

namespace rux {

class IZebConnectReporter {
 public:
  virtual void OnRuntimeStopped() {}
  virtual ~IZebConnectReporter() = default;
};

// A null reporter selects the built-in one; the second argument is not used.
void InitZebConnectReporter(IZebConnectReporter* reporter, void* unused);
void ReportRuntimeStopped();
// The reporter service is not part of this build: logs and answers -1.
int StartReporterService();

}  // namespace rux
