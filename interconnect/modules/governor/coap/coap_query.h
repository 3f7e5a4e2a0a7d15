// The query texts and resource names of the CoAP governor's attribute requests, read from peer
// input without a fixed buffer: every field is taken within its width, and a longer one makes the
// request fail instead of spilling.
#pragma once

#include <stddef.h>

#include <string>

namespace rux {
namespace coapgov {

constexpr size_t kMaxRoleLength = 15;
constexpr size_t kMaxPortDigits = 9;

// find and read: everything after the first "uuid" and one more character; false without "uuid".
bool ParseUuidQuery(const std::string& query, std::string* uuid);

struct WriteQuery {
  std::string role;  // "client" or "server" in a compliant request
  std::string port;  // decimal digits; empty when the query names none
  bool too_long = false;  // a role or port above its width: answered as a non-compliant role
};
// "role=<role>&port=<digits>": false when the query does not begin with "role=" and at least one
// role character; the port stops at the first character that is not a digit.
bool ParseWriteQuery(const std::string& query, WriteQuery* out);

// "notify=<int>": false when the query does not start so or no number follows (a sign and leading
// blanks are taken as scanf does); an out-of-range number is false too.
bool ParseNotifyQuery(const std::string& query, int* notify);

// "gatt-characteristics-<n>-value" (write) and "gatt-characteristics-<n>" (notify-set): the
// decimal handle, -1 when the name is not of that form.
int ParseWriteResourceHandle(const std::string& name);
int ParseNotifyResourceHandle(const std::string& name);
std::string WriteResourceName(unsigned handle);
std::string NotifyResourceName(unsigned handle);

}  // namespace coapgov
}  // namespace rux
