/*
 * Helpers for connection messages: names for message codes, conversion between 32-bit words and
 * bytes, random bytes and a steady millisecond clock. Both name lookups walk the one table kNames,
 * but the way back from a name leaves out two of its codes. The byte order is fixed by shifts, so
 * the conversions give the same result on any processor.
 */
#include "common/conn_msg_utils.h"

#include <errno.h>
#include <sys/random.h>
#include <time.h>

#include <cstring>

namespace rux {
namespace {

struct MsgName {
  uint32_t code;
  const char* name;
};

// A new message code needs a row here, or it is printed as "unknown message" and its name is not
// recognised.
constexpr MsgName kNames[] = {
    {MSG_CON_REQUEST_CONNECTION, "MSG_CON_REQUEST_CONNECTION"},
    {MSG_CON_LOCAL_ACCEPT_CONNECTION, "MSG_CON_LOCAL_ACCEPT_CONNECTION"},
    {MSG_CON_LOCAL_REJECT_CONNECTION, "MSG_CON_LOCAL_REJECT_CONNECTION"},
    {MSG_CON_REMOTE_ACCEPT_CONNECTION, "MSG_CON_REMOTE_ACCEPT_CONNECTION"},
    {MSG_CON_REMOTE_REJECT_CONNECTION, "MSG_CON_REMOTE_REJECT_CONNECTION"},
    {MSG_CON_LOCAL_DISCONNECT, "MSG_CON_LOCAL_DISCONNECT"},
    {MSG_CON_REMOTE_DISCONNECT, "MSG_CON_REMOTE_DISCONNECT"},
    {MSG_CON_UPDATE_CURRENT_SETTING, "MSG_CON_UPDATE_CURRENT_SETTING"},
    {MSG_APP_DATA_RECEIVED, "MSG_APP_DATA_RECEIVED"},
    {MSG_DATA_SOFTAP_SERVER_START_SUCCESS, "MSG_DATA_SOFTAP_SERVER_START_SUCCESS"},
    {MSG_DATA_P2P_GO_START_SUCCESS, "MSG_DATA_P2P_GO_START_SUCCESS"},
    {MSG_DATA_REMOTE_SOFTAP_SERVER_START_SUCCESS, "MSG_DATA_REMOTE_SOFTAP_SERVER_START_SUCCESS"},
    {MSG_DATA_REMOTE_P2P_GO_START_SUCCESS, "MSG_DATA_REMOTE_P2P_GO_START_SUCCESS"},
    {MSG_DATA_SOFTAP_CONNECTION_SUCCESS, "MSG_DATA_SOFTAP_CONNECTION_SUCCESS"},
    {MSG_DATA_P2P_CONNECTION_SUCCESS, "MSG_DATA_P2P_CONNECTION_SUCCESS"},
    {MSG_DATA_SOFTAP_SERVER_START_FAILURE, "MSG_DATA_SOFTAP_SERVER_START_FAILURE"},
    {MSG_DATA_P2P_GO_START_FAILURE, "MSG_DATA_P2P_GO_START_FAILURE"},
    {MSG_DATA_REMOTE_SOFTAP_SERVER_START_FAILURE, "MSG_DATA_REMOTE_SOFTAP_SERVER_START_FAILURE"},
    {MSG_DATA_REMOTE_P2P_GO_START_FAILURE, "MSG_DATA_REMOTE_P2P_GO_START_FAILURE"},
    {MSG_DATA_SOFTAP_CONNECTION_FAILURE, "MSG_DATA_SOFTAP_CONNECTION_FAILURE"},
    {MSG_DATA_P2P_CONNECTION_FAILURE, "MSG_DATA_P2P_CONNECTION_FAILURE"},
    {MSG_DATA_SOFTAP_REMOTE_CONNECTION_FAILURE, "MSG_DATA_SOFTAP_REMOTE_CONNECTION_FAILURE"},
    {MSG_DATA_P2P_REMOTE_CONNECTION_FAILURE, "MSG_DATA_P2P_REMOTE_CONNECTION_FAILURE"},
    {MSG_DATA_CONNECTION_LOST, "MSG_DATA_CONNECTION_LOST"},
    {MSG_DATA_SOFTAP_CLIENT_CONNECTION_SUCCESS, "MSG_DATA_SOFTAP_CLIENT_CONNECTION_SUCCESS"},
    {MSG_DATA_SOFTAP_CLIENT_CONNECTION_FAILURE, "MSG_DATA_SOFTAP_CLIENT_CONNECTION_FAILURE"},
    {MSG_DATA_LOCAL_DISCONNECT_QUIETLY, "MSG_DATA_LOCAL_DISCONNECT_QUIETLY"},
    {MSG_DATA_ADVANCED_PHYSICAL_CONNECTION_SUCCESS, "MSG_DATA_ADVANCED_PHYSICAL_CONNECTION_SUCCESS"},
    {MSG_DATA_PHYSICAL_CONNECTION_TIMEOUT, "MSG_DATA_PHYSICAL_CONNECTION_TIMEOUT"},
};

}  // namespace

// The result is never null and points to constant text, so the caller must not free it.
const char* MsgTypeToString(uint32_t code) {
  for (const auto& entry : kNames) {
    if (entry.code == code) return entry.name;
  }
  return "unknown message";
}

int MsgTypeFromString(const std::string& name) {
  for (const auto& entry : kNames) {
    // These two codes can be printed but not looked up: their names give -1, like a name that is
    // not in the table.
    if (entry.code == MSG_DATA_SOFTAP_CLIENT_CONNECTION_SUCCESS ||
        entry.code == MSG_DATA_SOFTAP_CLIENT_CONNECTION_FAILURE)
      continue;
    if (name == entry.name) return static_cast<int>(entry.code);
  }
  return -1;
}

std::vector<uint8_t> WordsToBytes(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> bytes;
  bytes.reserve(words.size() * 4);
  for (uint32_t w : words) {
    // Lowest byte first: 0x11223344 becomes 44 33 22 11.
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(w >> shift));
  }
  return bytes;
}

std::vector<uint32_t> BytesToWords(const std::vector<uint8_t>& bytes) {
  // Rounds up, so five bytes take two words, and the zero fill supplies the missing high bytes. 01
  // 02 03 04 05 gives 0x04030201 and 0x00000005. Turning these back gives eight bytes, so a caller
  // who needs the exact length has to keep it separately.
  std::vector<uint32_t> words((bytes.size() + 3) / 4, 0);
  // The cast comes before the shift because a plain byte would be promoted to a signed int, which
  // a value of 0x80 or more shifted by 24 does not fit.
  for (size_t i = 0; i < bytes.size(); ++i) words[i / 4] |= static_cast<uint32_t>(bytes[i]) << (8 * (i % 4));
  return words;
}

std::string GenRandomString(int count) {
  // A count of zero or less gives an empty string, and the loop is not entered. The content is raw
  // bytes, not printable characters, and may contain zeros: use size(), not the C string length.
  std::string out(count > 0 ? static_cast<size_t>(count) : 0, '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = getrandom(&out[got], out.size() - got, 0);
    if (n < 0) {
      // A signal interrupted the call before any byte was delivered; ask again for the same part.
      if (errno == EINTR) continue;
      break;  // the kernel has no random source: leave the rest zero rather than loop forever
    }
    got += static_cast<size_t>(n);
  }
  return out;
}

// The monotonic clock does not jump when the system time is set. Its values serve for measuring
// intervals, not as a date.
int64_t GetSteadyTimeMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widening before the multiplication matters where time_t has 32 bits: the product would
  // overflow after about 24 days. Fractions are cut off: 5 s and 7900000 ns give 5007.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace rux
