// The small logger core a host configures through the log manager: a level filter, per-unit levels,
// format sets, a terminal switch, an output hook and a hex dump. The runtime's own lines go straight
// to the system log (rux_log.h) and do not consult it; the hex dump of the app endpoints does.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define ELOG_SW_VERSION "2.2.99"

enum {
  ELOG_LVL_ASSERT = 0,
  ELOG_LVL_ERROR = 1,
  ELOG_LVL_WARN = 2,
  ELOG_LVL_INFO = 3,
  ELOG_LVL_DEBUG = 4,
  ELOG_LVL_VERBOSE = 5,
};

#define ELOG_LINE_BUF_SIZE 1024
#define ELOG_FILTER_TAG_MAX_LEN 16
#define ELOG_FILTER_KW_MAX_LEN 16
#define ELOG_FILTER_PRE_TAG_LVL_MAX_NUM 32

typedef void (*elog_output_hook_t)(const char* text, size_t length);
typedef void (*elog_assert_hook_t)(const char* expr, const char* func, long line);

void elog_core_init(void);
void elog_init_pre_tag_table(const char* const* names, size_t count);
void elog_start_output(void);
void elog_set_fmt(uint8_t level, unsigned fmt_set);
void elog_set_filter_lvl(uint8_t level);
void elog_set_filter_keyword(const char* keyword);
void elog_set_filter_pre_tag_lvl(uint8_t tag_index, uint8_t level);
void elog_set_output_hook(elog_output_hook_t hook);
void elog_set_assert_hook(elog_assert_hook_t hook);
void elog_set_terminal_enabled(bool enabled);
void elog_set_file_settings(const char* path, int32_t size, int32_t rotate);
void elog_hexdump(const char* name, uint8_t width, const void* bytes, uint16_t size);
void elog_port_output(const char* text, size_t length);
size_t elog_strcpy(size_t cur_len, char* dst, const char* src);
void elog_lock_output(void);
void elog_unlock_output(void);

// Read-back of the core's settings, for the log manager's checks and the tests.
struct ElogState {
  bool init_done;
  bool output_enabled;
  bool terminal_enabled;
  uint8_t filter_level;
  char keyword[ELOG_FILTER_KW_MAX_LEN + 1];
  unsigned fmt[ELOG_LVL_VERBOSE + 1];
  uint8_t unit_level[ELOG_FILTER_PRE_TAG_LVL_MAX_NUM];
  bool unit_in_use[ELOG_FILTER_PRE_TAG_LVL_MAX_NUM];
};
ElogState elog_get_state(void);
