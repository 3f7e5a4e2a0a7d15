#include "cloud/zeb/msg_id.h"

#include <climits>
#include <cstdlib>

namespace velk {

int FollowingMessageId(int current) { return (current <= 0 || current >= INT_MAX) ? 1 : current + 1; }

int NextMessageId() {
  static int counter = std::rand();
  counter = FollowingMessageId(counter);
  return counter;
}

}  // namespace velk
