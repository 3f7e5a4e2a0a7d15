/*
 * Cuts a peer's DTLS identity and key out of the link's values at fixed positions, and hashes an
 * identity to a short log tag.
 */
#include "transport/rpcasynccoapgovernor/peer_rules.h"

#include "base/crypto/crypto_util.h"

namespace rux {
namespace rpcasynccoapgovernor {
namespace {
constexpr size_t kIdentityKeep = 16;
constexpr size_t kIdentityCutAt = 3;
constexpr size_t kIdentityCut = 4;
constexpr size_t kKeySize = 16;
}  // namespace

std::string PeerIdentity(const std::string& communication_id) {
  if (communication_id.size() <= kIdentityKeep) return communication_id;
  std::string identity = communication_id;
  // The 17 characters "ABCDEFGHIJKLMNOPQ" become "ABCHIJKLMNOPQ"; 16 would stay whole.
  identity.erase(kIdentityCutAt, kIdentityCut);
  return identity;
}

std::string PeerKey(const std::string& ltk) {
  return ltk.size() <= kKeySize ? ltk : ltk.substr(0, kKeySize);
}

std::string PeerTag(const std::string& identity) {
  return "#" + CryptoUtil::Sha1Hex(identity).substr(0, 8);
}

}  // namespace rpcasynccoapgovernor
}  // namespace rux
