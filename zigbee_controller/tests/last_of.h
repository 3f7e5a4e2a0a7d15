// The Zigbee controller's tests read collected items and lookups through the shared checked
// readers.
#pragma once

#include "testing/support/last_of.h"

namespace ostrel_test {
using ::test::FirstOf;
using ::test::Found;
using ::test::ItemOf;
using ::test::LastOf;
}  // namespace ostrel_test
