// The runtime's exported functions, for a host that embeds the runtime instead of starting the
// daemon.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

const char* ruxrt_version(void);
// Always 0; starts the runtime unless it is started already.
int ruxrt_start(void);
// Always 0; stops the runtime and waits for its thread.
int ruxrt_stop(void);
int ruxrt_is_started(void);
void ruxrt_set_logger(const char* path, int level);
void ruxrt_set_logger_hook(void (*hook)(const char* text, size_t length));
void ruxrt_enable_crash_reporter(void* arg, int value, const char* text);
// -1: the reporter service is not part of this build.
int ruxrt_start_pelmor_service(void);

#ifdef __cplusplus
}
#endif
