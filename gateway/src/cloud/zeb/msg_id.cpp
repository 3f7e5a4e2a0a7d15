#include "cloud/zeb/msg_id.h"

#include <climits>
#include <cstdlib>
#include <exception>
#include <random>

namespace velk {

int FollowingMessageId(int current) { return (current <= 0 || current >= INT_MAX) ? 1 : current + 1; }

namespace {
// A seed of its own in every process: other programs on the hub count ids from the C library's
// unseeded rand() as well, and equal ids from two of them to the cloud side could be mistaken for
// each other.
int Seed() {
  try {
    std::random_device device;
    return static_cast<int>(device() & 0x7FFFFFFFu);
  } catch (const std::exception&) {
    return std::rand();
  }
}
}  // namespace

int NextMessageId() {
  static int counter = Seed();
  counter = FollowingMessageId(counter);
  return counter;
}

}  // namespace velk
