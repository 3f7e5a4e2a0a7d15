// Schedule texts come from the cloud: any bytes must parse or fail cleanly, and the next-time
// search of whatever parses must end.
#include <cstddef>
#include <cstdint>
#include <string>

#include "device/cron_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // stops at an inner NUL
  velk::CronExpression expression;
  const char* error = nullptr;
  if (velk::parseCronExpression(text.c_str(), &expression, &error) == velk::CronParseResult::kOk) {
    const time_t next = velk::nextCronTime(&expression, 1797236142);
    if (next != -1 && next <= 1797236142) __builtin_trap();
  } else if (error == nullptr) {
    __builtin_trap();
  }
  return 0;
}
