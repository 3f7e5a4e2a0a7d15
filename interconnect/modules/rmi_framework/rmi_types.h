// The vocabulary of remote method invocation (RMI): the command of each message, the sender role
// byte of the Bluetooth form, the peer version rule for payload encryption and the request table's
// size. The interceptor through which the app manager hands received RMI messages in belongs to
// the attribute layer, which calls it.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "attribute/app_callbacks.h"  // IRmiInceptor

namespace rux {

namespace rmi {

// The message kind; it indexes the handler table and picks the payload encryptor.
enum SM_Command : unsigned {
  KREQUEST = 0,               // base64 of a RUXRequest (first-version peers)
  KRESPONSE = 1,              // base64 of a RUXResponse
  REQUEST = 2,                // RUXRequest
  RESPONSE = 3,               // RUXResponse
  EVENT_SUBSCRIBE = 4,        // 12-byte station id, then a RUXEvent
  EVENT_UNSUBSCRIBE = 5,      // as 4
  EVENT_NOTIFY = 6,           // RUXEvent
  SUBSCRIB_EVENT_RESULT = 7,  // RUXEventResult
  NOTIFY_EVENT_RESPONSE = 8,  // RUXEventResponse
  SEND_BLOCK_FROM_CLIENT = 9,   // RUXBlock
  SEND_BLOCK_FROM_SERVER = 10,  // RUXBlock
};
constexpr unsigned kCommandCount = 11;

// Request ids are slot indexes of the request table; kRequestSlots itself means "none free".
constexpr int kRequestSlots = 1024;

// The sender role byte of the Bluetooth form: 2 for what a connection's client side sends
// (commands 0, 2, 4, 5, 8, 9), 1 for the service side (1, 3, 6, 7, 10), 0 beyond the table.
inline uint8_t RoleOfCommand(unsigned cmd) {
  if (cmd >= kCommandCount) return 0;
  return ((0x335u >> cmd) & 1u) ? 2 : 1;
}

// A peer's protocol version holds the major in its high 16 bits and the minor in its low 16;
// payloads to peers of 1.5 or later carry their data field encrypted.
inline bool IsVersionAtLeast15(uint32_t version) {
  const uint32_t major = version >> 16;
  const uint32_t minor = version & 0xFFFFu;
  return major >= 2 || (major == 1 && minor >= 5);
}

// The discovery type of Bluetooth RMI messages: Bluetooth (1) with BLE (64).
constexpr uint32_t kBtRmiDiscType = 0x41;
// The address of an asynchronous CoAP peer port by the service's DTLS choice.
constexpr uint32_t kAsyncRpcPort = 56683;
constexpr uint32_t kAsyncRpcDtlsPort = 56694;
// The station id is the subscriber device's 3-character short id hash, ':' and an 8-character
// client id.
constexpr size_t kStationIdSize = 12;

}  // namespace rmi
}  // namespace rux
