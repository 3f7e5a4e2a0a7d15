// The pre-shared key of the RPC server and client: a deployment setting in a file of the runtime
// data directory that only the runtime may read (mode 0600). It is never logged.
#pragma once

#include <string>

namespace rux {

constexpr const char* kRpcPskFile = "/data/local/rux/rpc_psk";

// The key (one trailing line end cut); empty, with a log line that names the file only, when the
// file is missing, empty, longer than 64 bytes or readable by anyone but its owner.
std::string LoadRpcPsk(const std::string& path = kRpcPskFile);

}  // namespace rux
