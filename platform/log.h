#pragma once
// Logging to syslog under the source name.
extern int __tarn_log_level__;
void ___tarn_log(const char* source, int line, int level, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void tarn_log_level(int level);
// Written whatever the global level: for what an installer must see even on a quiet router
// (a router command that is not installed and was skipped).
void tarn_log_event(const char* source, int line, int level, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
