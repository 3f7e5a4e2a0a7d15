// What the app connection state machines and the attribute manager share: the message codes that
// drive the state machines with their names (the names also travel between devices as text, so
// they are part of the protocol), packing of bytes into 32-bit words and back, a random byte
// string and a monotonic millisecond clock.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace rux {

// Codes 1 to 9 are connection-level messages, 20 to 39 physical-link messages; 10 to 19 are unused.
enum AppStateMessage : uint32_t {
  MSG_CON_REQUEST_CONNECTION = 1,
  MSG_CON_LOCAL_ACCEPT_CONNECTION = 2,
  MSG_CON_LOCAL_REJECT_CONNECTION = 3,
  MSG_CON_REMOTE_ACCEPT_CONNECTION = 4,
  MSG_CON_REMOTE_REJECT_CONNECTION = 5,
  MSG_CON_LOCAL_DISCONNECT = 6,
  MSG_CON_REMOTE_DISCONNECT = 7,
  MSG_CON_UPDATE_CURRENT_SETTING = 8,
  MSG_APP_DATA_RECEIVED = 9,
  MSG_DATA_SOFTAP_SERVER_START_SUCCESS = 20,
  MSG_DATA_P2P_GO_START_SUCCESS = 21,
  MSG_DATA_REMOTE_SOFTAP_SERVER_START_SUCCESS = 22,
  MSG_DATA_REMOTE_P2P_GO_START_SUCCESS = 23,
  MSG_DATA_SOFTAP_CONNECTION_SUCCESS = 24,
  MSG_DATA_P2P_CONNECTION_SUCCESS = 25,
  MSG_DATA_SOFTAP_SERVER_START_FAILURE = 26,
  MSG_DATA_P2P_GO_START_FAILURE = 27,
  MSG_DATA_REMOTE_SOFTAP_SERVER_START_FAILURE = 28,
  MSG_DATA_REMOTE_P2P_GO_START_FAILURE = 29,
  MSG_DATA_SOFTAP_CONNECTION_FAILURE = 30,
  MSG_DATA_P2P_CONNECTION_FAILURE = 31,
  MSG_DATA_SOFTAP_REMOTE_CONNECTION_FAILURE = 32,
  MSG_DATA_P2P_REMOTE_CONNECTION_FAILURE = 33,
  MSG_DATA_CONNECTION_LOST = 34,
  MSG_DATA_SOFTAP_CLIENT_CONNECTION_SUCCESS = 35,
  MSG_DATA_SOFTAP_CLIENT_CONNECTION_FAILURE = 36,
  MSG_DATA_LOCAL_DISCONNECT_QUIETLY = 37,
  MSG_DATA_ADVANCED_PHYSICAL_CONNECTION_SUCCESS = 38,
  MSG_DATA_PHYSICAL_CONNECTION_TIMEOUT = 39,
};

// The name of a code; "unknown message" for any other.
const char* MsgTypeToString(uint32_t code);
// The code whose name equals the text exactly; -1 otherwise. Peers never send the names of 35 and
// 36, so those are not recognised either.
int MsgTypeFromString(const std::string& name);

// 4 bytes per word, least significant first.
std::vector<uint8_t> WordsToBytes(const std::vector<uint32_t>& words);
// ceil(n / 4) words; missing trailing bytes count as 0.
std::vector<uint32_t> BytesToWords(const std::vector<uint8_t>& bytes);
// count bytes from the kernel's random source (arbitrary bytes, not printable).
std::string GenRandomString(int count);
// Milliseconds of the monotonic clock; only differences mean anything.
int64_t GetSteadyTimeMs();

}  // namespace rux
