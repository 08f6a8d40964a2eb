#include "platform/log.h"

#include <syslog.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

// Quiet until a caller raises it: only messages at or below the level (syslog priorities, 0
// emergency ... 7 debug) are written.
int __tarn_log_level__ = 0;

namespace {

int syslog_priority(int level) { return std::clamp(level, LOG_EMERG, LOG_DEBUG); }

void vlog(const char* source, int line, int level, const char* fmt, va_list args) {
  char message[512];
  vsnprintf(message, sizeof message, fmt, args);
  // No openlog(): inside the RPC daemon the ident and facility are the daemon's.
  syslog(LOG_DAEMON | syslog_priority(level), "%s:%d: %s", source ? source : "?", line, message);
}

}  // namespace

void tarn_log_level(int level) { __tarn_log_level__ = syslog_priority(level); }

void ___tarn_log(const char* source, int line, int level, const char* fmt, ...) {
  if (level > __tarn_log_level__) return;
  va_list args;
  va_start(args, fmt);
  vlog(source, line, level, fmt, args);
  va_end(args);
}

void tarn_log_event(const char* source, int line, int level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vlog(source, line, level, fmt, args);
  va_end(args);
}
