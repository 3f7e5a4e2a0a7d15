// The physical-link manager. Its Wi-Fi governor is wired in with the transports; here Init and
// Deinit mark the runtime's start and stop.
#pragma once

namespace rux {

class ConnectionManager {
 public:
  static ConnectionManager& GetInstance();
  // 1 (started).
  int Init();
  int Deinit();

 private:
  ConnectionManager() = default;
};

}  // namespace rux
