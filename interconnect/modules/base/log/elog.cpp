/*
 * Holds the logger's settings in one process-wide record and prints hex dumps according to them.
 * Initialisation runs once and turns on the output lock; after that, setters store values,
 * elog_start_output opens the output, and elog_get_state copies the settings out. A dump holds the
 * lock from its filter check to its last row, so a setting cannot change between rows. Each row
 * goes to the terminal and then to the output hook, if one is set.
 */
#include "base/log/elog.h"

#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>

#include "base/log/rux_log.h"

namespace {

const char* const kElogTag = "elog";

struct Unit {
  uint8_t level;
  // One byte longer than the longest tag, so a cut name still ends in zero.
  char name[ELOG_FILTER_TAG_MAX_LEN + 1];
  bool in_use;
};

struct Core {
  elog_output_hook_t output_hook = nullptr;
  elog_assert_hook_t assert_hook = nullptr;
  uint8_t filter_level = ELOG_LVL_VERBOSE;
  char filter_tag[ELOG_FILTER_TAG_MAX_LEN + 1] = {};
  char keyword[ELOG_FILTER_KW_MAX_LEN + 1] = {};
  Unit units[ELOG_FILTER_PRE_TAG_LVL_MAX_NUM] = {};
  // Indexed by level, with ELOG_LVL_VERBOSE itself a valid index, hence the extra element.
  unsigned fmt[ELOG_LVL_VERBOSE + 1] = {};
  bool init_done = false;
  // False until elog_start_output, and until then hex dumps are dropped.
  bool output_enabled = false;
  bool output_lock_enabled = false;
  bool locked_before_enable = false;
  bool locked_before_init = false;
  bool terminal_enabled = true;
  std::string file_path;
  int32_t file_size = 2048;
  int32_t file_rotate = 10;
};

Core core;
std::mutex core_mutex;
std::once_flag init_once;

// The core's settings are written by a configuration reload on the watch's thread while other
// threads dump: every setter and reader takes the core's mutex (the output lock).

// An assertion of the core reports and refuses the call; it never aborts the process.
bool AssertOk(bool ok, const char* expr, const char* func, long line) {
  if (ok) return true;
  if (core.assert_hook) {
    core.assert_hook(expr, func, line);
  } else {
    RUX_LOGC(kElogTag, "(%s) has assert failed at %s:%ld.", expr, func, line);
  }
  return false;
}

// A macro, so that the text of the condition and the function and line reported are those of the
// call site.
#define ELOG_ASSERT(expr) AssertOk((expr), #expr, __func__, __LINE__)

}  // namespace

void elog_core_init(void) {
  // Later calls change nothing, so elog_init_pre_tag_table can call this freely without resetting
  // a filter level set in the meantime.
  std::call_once(init_once, [] {
    core.output_lock_enabled = true;
    core.locked_before_enable = false;
    core.locked_before_init = false;
    core.filter_level = ELOG_LVL_VERBOSE;
    core.init_done = true;
  });
}

void elog_init_pre_tag_table(const char* const* names, size_t count) {
  elog_core_init();
  if (count > ELOG_FILTER_PRE_TAG_LVL_MAX_NUM) count = ELOG_FILTER_PRE_TAG_LVL_MAX_NUM;
  std::lock_guard<std::mutex> lock(core_mutex);
  for (size_t i = 0; i < count; ++i) {
    Unit& u = core.units[i];
    // Zeroing first guarantees the terminator, which strncpy leaves out when a name fills its
    // limit. Surplus names are ignored, and entries past count keep what they had.
    memset(&u, 0, sizeof(u));
    if (names && names[i]) {
      strncpy(u.name, names[i], ELOG_FILTER_TAG_MAX_LEN);
    }
    u.level = ELOG_LVL_WARN;
    // The WARN level is just stored; the entry counts as in use once elog_set_filter_pre_tag_lvl
    // has given it a level.
    u.in_use = false;
  }
}

void elog_start_output(void) {
  {
    std::lock_guard<std::mutex> lock(core_mutex);
    core.output_enabled = true;
  }
  // Logged after the inner scope has released the mutex, which is not recursive: a log path that
  // took it again would deadlock.
  RUX_LOGI(kElogTag, "EasyLogger V%s is initialize success.", ELOG_SW_VERSION);
}

void elog_set_fmt(uint8_t level, unsigned fmt_set) {
  if (!ELOG_ASSERT(level <= ELOG_LVL_VERBOSE)) return;
  std::lock_guard<std::mutex> lock(core_mutex);
  core.fmt[level] = fmt_set;
}

void elog_set_filter_lvl(uint8_t level) {
  if (!ELOG_ASSERT(level <= ELOG_LVL_VERBOSE)) return;
  std::lock_guard<std::mutex> lock(core_mutex);
  core.filter_level = level;
}

void elog_set_filter_keyword(const char* keyword) {
  std::lock_guard<std::mutex> lock(core_mutex);
  // Clearing the whole buffer removes the tail of a longer earlier keyword and keeps the last byte
  // zero. A null keyword therefore clears the filter.
  memset(core.keyword, 0, sizeof(core.keyword));
  if (keyword) strncpy(core.keyword, keyword, ELOG_FILTER_KW_MAX_LEN);
}

void elog_set_filter_pre_tag_lvl(uint8_t tag_index, uint8_t level) {
  if (!ELOG_ASSERT(level <= ELOG_LVL_VERBOSE)) return;
  if (!ELOG_ASSERT(tag_index < ELOG_FILTER_PRE_TAG_LVL_MAX_NUM)) return;
  // Before initialisation the request is dropped without a message.
  if (!core.init_done) return;
  elog_lock_output();
  core.units[tag_index].level = level;
  core.units[tag_index].in_use = true;
  elog_unlock_output();
}

void elog_set_output_hook(elog_output_hook_t hook) {
  std::lock_guard<std::mutex> lock(core_mutex);
  core.output_hook = hook;
}

void elog_set_assert_hook(elog_assert_hook_t hook) {
  std::lock_guard<std::mutex> lock(core_mutex);
  // A hook replaces the log line for a failed check; the offending call is refused either way.
  core.assert_hook = hook;
}

void elog_set_terminal_enabled(bool enabled) {
  {
    std::lock_guard<std::mutex> lock(core_mutex);
    core.terminal_enabled = enabled;
  }
  // Goes straight to stdout, so the confirmation appears even when the terminal has just been
  // switched off.
  printf("set: terminal_enabled= %d\n", enabled ? 1 : 0);
}

void elog_set_file_settings(const char* path, int32_t size, int32_t rotate) {
  std::lock_guard<std::mutex> lock(core_mutex);
  core.file_path = path ? path : "";
  core.file_size = size;
  core.file_rotate = rotate;
}

void elog_lock_output(void) {
  // Until elog_core_init has run this sets a flag and excludes nobody, so initialise before other
  // threads log. Initialising between a lock and its unlock would make the unlock release a mutex
  // that was not taken.
  if (core.output_lock_enabled) {
    core_mutex.lock();
  } else {
    core.locked_before_enable = true;
  }
}

void elog_unlock_output(void) {
  if (core.output_lock_enabled) {
    core_mutex.unlock();
  } else {
    core.locked_before_enable = false;
  }
}

void elog_port_output(const char* text, size_t length) {
  if (core.terminal_enabled && text) {
    fwrite(text, 1, length, stdout);
    fflush(stdout);
  }
}

// Copies as much of src as fits in a line already holding cur_len characters and returns the
// count. It writes no terminator. With cur_len two below ELOG_LINE_BUF_SIZE, "abcd" copies "ab"
// and returns 2.
size_t elog_strcpy(size_t cur_len, char* dst, const char* src) {
  if (!ELOG_ASSERT(dst) || !ELOG_ASSERT(src)) return 0;
  size_t n = 0;
  while (src[n] != '\0' && cur_len + n < ELOG_LINE_BUF_SIZE) {
    dst[n] = src[n];
    ++n;
  }
  return n;
}

void elog_hexdump(const char* name, uint8_t width, const void* bytes, uint16_t size) {
  if (!name) name = "";
  // A zero width would keep the row loop from advancing. A null buffer is accepted with size 0,
  // which prints no rows.
  if (width == 0 || (bytes == nullptr && size > 0)) return;
  const uint8_t* buf = static_cast<const uint8_t*>(bytes);

  // The settings are read under the output lock: a configuration reload may run meanwhile.
  elog_lock_output();
  if (!core.output_enabled || core.filter_level < ELOG_LVL_DEBUG || strstr(name, core.filter_tag) == nullptr) {
    elog_unlock_output();
    return;
  }
  char line[ELOG_LINE_BUF_SIZE + 1];
  char piece[ELOG_FILTER_TAG_MAX_LEN + 40];
  // With 10 bytes and a width of 8 there are two rows, headed 0000-0007 and 0008-000F: the range
  // shows the full width even when the last row is short.
  for (size_t i = 0; i < size; i += width) {
    size_t len = 0;
    std::string head = "D/HEX " + std::string(name) + ": ";
    snprintf(piece, sizeof(piece), "%04zX-%04zX: ", i, i + width - 1);
    head += piece;
    len += elog_strcpy(len, line + len, head.c_str());
    for (size_t j = 0; j < width; ++j) {
      if (i + j < size) {
        snprintf(piece, sizeof(piece), "%02X ", buf[i + j]);
      } else {
        // Three blanks stand for a missing byte, as wide as "%02X ", so the text column of a short
        // last row lines up with the others.
        strcpy(piece, "   ");
      }
      len += elog_strcpy(len, line + len, piece);
      if ((j + 1) % 8 == 0) len += elog_strcpy(len, line + len, " ");
    }
    len += elog_strcpy(len, line + len, "  ");
    for (size_t j = 0; j < width && i + j < size; ++j) {
      uint8_t c = buf[i + j];
      piece[0] = (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '.';
      piece[1] = '\0';
      len += elog_strcpy(len, line + len, piece);
    }
    // Keeps room for the line feed and the terminator: at the limit they land at
    // ELOG_LINE_BUF_SIZE - 1 and ELOG_LINE_BUF_SIZE, the last element of line.
    if (len > ELOG_LINE_BUF_SIZE - 1) len = ELOG_LINE_BUF_SIZE - 1;
    line[len++] = '\n';
    line[len] = '\0';
    elog_port_output(line, len);
    // Called with the output lock held, so a hook must not call a setter, elog_get_state or
    // another dump.
    if (core.output_hook) core.output_hook(line, len);
  }
  elog_unlock_output();
}

ElogState elog_get_state(void) {
  // Held for the whole copy, so the fields belong to one moment and not to two halves of a reload.
  std::lock_guard<std::mutex> lock(core_mutex);
  ElogState s{};
  s.init_done = core.init_done;
  s.output_enabled = core.output_enabled;
  s.terminal_enabled = core.terminal_enabled;
  s.filter_level = core.filter_level;
  // The sizes are those of the destination, so the arrays of ElogState must not be longer than the
  // ones in Core.
  memcpy(s.keyword, core.keyword, sizeof(s.keyword));
  memcpy(s.fmt, core.fmt, sizeof(s.fmt));
  for (int i = 0; i < ELOG_FILTER_PRE_TAG_LVL_MAX_NUM; ++i) {
    s.unit_level[i] = core.units[i].level;
    s.unit_in_use[i] = core.units[i].in_use;
  }
  return s;
}

// This file's own macros end here.
#undef ELOG_ASSERT
