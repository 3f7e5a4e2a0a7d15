#include "contracts/hub_ids.h"

#include <cstddef>
#include <regex>

namespace velk {

namespace {
constexpr size_t kMaxDidLength = 64;
}  // namespace

int GetDidType(const std::string& did) {
  // Real ids are at most a few dozen characters; the regular expression engine recurses per
  // character, so a huge id from a peer is refused before it gets there.
  if (did.size() > kMaxDidLength) return 0;
  static const std::regex kZ12("^velk.[0-9,a-f]+$");
  static const std::regex kCloud("^[1-9][0-9]+$");
  if (std::regex_match(did, kZ12)) return 1;
  if (std::regex_match(did, kCloud)) return 2;
  return 0;
}

bool IsLocalAddress(int address) {
  switch (address) {
    case 1:
    case 8:
    case 16:
    case 32:
    case 128:
      return true;
    default:
      return false;
  }
}

}  // namespace velk
