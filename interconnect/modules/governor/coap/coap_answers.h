// The peer governor's answers that the client side reads: the JSON of a find and of a read in the
// URI protocol, and the CoapResponses list of the message protocol. Functions over the received
// bytes, so each can be fuzzed; none trusts a field's presence or type.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace rux {
namespace coapgov {

// Results shared with the governor's attribute operations.
enum AnswerResult : int {
  kAnswerOk = 0,
  kAnswerNull = -1,           // read: the text parsed to a JSON null
  kAnswerMissingField = 258,  // "handle", "properties" or "value" missing
  kAnswerBadJson = 259,       // not JSON, or a field of the wrong type
  kAnswerEmpty = 260,         // find: nothing came
};

// Handle and properties of a find answer. The handle is set as soon as it is read, so a missing
// "properties" (258) still leaves it set; *has_handle tells.
int ParseFindAnswer(const std::string& text, uint32_t* handle, int* properties, bool* has_handle);
// Handle and the Base64-decoded value of a read answer (an empty text is the caller's -1).
int ParseReadAnswer(const std::string& text, uint32_t* handle, std::vector<uint8_t>* value, bool* has_handle);
// The value of the one response of a CoapResponses list; false when the bytes do not decode or the
// list does not hold exactly one response.
bool ReadSingleResponseValue(const std::string& bytes, std::string* value);

}  // namespace coapgov
}  // namespace rux
