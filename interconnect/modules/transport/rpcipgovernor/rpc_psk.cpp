/*
 * Reads the pre-shared key from its file and returns an empty string on each failure, so callers
 * have one case to test.
 */
#include "transport/rpcipgovernor/rpc_psk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log/rux_log.h"

namespace rux {

std::string LoadRpcPsk(const std::string& path) {
  constexpr const char* kTag = "RuxRpcIpGovernor";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    RUX_LOGW(kTag, "no pre-shared key: %s missing", path.c_str());
    return std::string();
  }
  struct stat st;
  // Larger than the 64 bytes allowed, so a 70-byte key is seen as too long instead of being cut to
  // fit.
  char buf[80];
  ssize_t n = -1;
  // Checks the opened descriptor, so the file examined is the file read. Mode 0640 gives 040 under
  // the mask, and n stays -1.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0) n = read(fd, buf, sizeof(buf));
  close(fd);
  if (n < 0) {
    RUX_LOGE(kTag, "pre-shared key file %s unreadable or open to others, ignored", path.c_str());
    return std::string();
  }
  std::string key(buf, static_cast<size_t>(n));
  if (!key.empty() && key.back() == '\n') key.pop_back();
  if (key.empty() || key.size() > 64) {
    RUX_LOGE(kTag, "pre-shared key in %s empty or longer than 64 bytes, ignored", path.c_str());
    return std::string();
  }
  return key;
}

}  // namespace rux
