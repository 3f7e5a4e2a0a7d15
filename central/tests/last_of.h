// The central service's tests read collected items through the shared checked readers.
#pragma once

#include "testing/support/last_of.h"

namespace brivel_test {
using ::test::LastOf;
}  // namespace brivel_test
