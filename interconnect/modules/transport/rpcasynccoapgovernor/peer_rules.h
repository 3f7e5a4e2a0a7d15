// The DTLS identity and pre-shared key of a peer, as both ends derive them from the link's
// communication id and long-term key, and the tag that stands for an identity in log lines: the
// identity and the key are never logged.
#pragma once

#include <string>

namespace rux {
namespace rpcasynccoapgovernor {

// The communication id, without its characters 3 to 6 when it is longer than 16 characters.
std::string PeerIdentity(const std::string& communication_id);
// The first 16 bytes of the long-term key (all of a shorter one).
std::string PeerKey(const std::string& ltk);
// "#" and 8 hexadecimal digits of the identity's SHA-1: the same peer reads the same in every line.
std::string PeerTag(const std::string& identity);

}  // namespace rpcasynccoapgovernor
}  // namespace rux
