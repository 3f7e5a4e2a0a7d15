// The gateway's tests read collected items through the shared checked readers.
#pragma once

#include "testing/support/last_of.h"

namespace velk {
namespace test {
using ::test::LastOf;
}  // namespace test
}  // namespace velk
