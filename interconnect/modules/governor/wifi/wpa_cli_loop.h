// The command client's event loop (wpa_cli.cpp): one per process, run on the thread that calls
// LoopRun. Readers are called when their socket is readable and timeouts when due, in due order;
// every call but LoopQuit belongs to the loop thread.
#pragma once

#include <functional>

namespace WIFI {

using LoopHandler = void (*)(int sock, void* a, void* b);
using TimeoutHandler = void (*)(void* a, void* b);

// Makes the loop; false when its wake pipe cannot be made. started runs once the loop exists,
// under the lock LoopQuit takes, so a quit from another thread finds both or neither.
bool LoopInit(const std::function<void()>& started);
// Runs until LoopQuit, or until no timeout and no reader but the wake pipe is left.
void LoopRun();
// Prints what is left registered and frees the loop.
void LoopDestroy();
// Any thread: ends LoopRun; nothing when no loop exists.
void LoopQuit();

void LoopAddReader(int sock, LoopHandler handler, void* a, void* b);
void LoopRemoveReader(int sock);
// Always 0; a timeout too far off to ever happen is printed and dropped.
int LoopAddTimeout(unsigned secs, unsigned usecs, TimeoutHandler handler, void* a, void* b);
void LoopCancelTimeout(TimeoutHandler handler, void* a, void* b);

}  // namespace WIFI
