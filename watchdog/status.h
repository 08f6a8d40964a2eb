#pragma once
// The watchdog's state of each modem as the web interface sees it: kept in
// "/var/run/tarn_modem/watchdog.<bus>.json" (never on flash) and answered by
// get_watchdog_status.
#include <ctime>
#include <string>

#include <jansson.h>

#include "rpc/rpc.h"

constexpr size_t kKeptActions = 20;

std::string watchdog_status_path(const std::string& bus);

// Appends {"time", "step", "action", "outcome"} to the status's "actions" (the last 20 stay)
// and writes the same to syslog.
void record_watchdog_action(json_t* status, const std::string& bus, int step, const char* action,
                            const char* outcome);
// The same for a caller without the status at hand (the rollback helper, the RPC handlers).
void record_watchdog_action(const std::string& bus, int step, const char* action,
                            const char* outcome);

// syslog under the source "watchdog" (a printf format, so that a caller need not build the
// message as a string first).
void watchdog_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// "/var/run/tarn_modem/watchdog.pid", locked by the running watchdog.
std::string watchdog_pid_path();
bool watchdog_running();

// {"bus"} -> "enabled", "running", "last_probe_time", "last_probe_result" ("answered" or
// "failed") with "last_probe_detail", "last_skip_time" and "last_skip_reason" of a round left
// out, "consecutive_failures", "current_step", "current_step_name", "actions" and, while a radio
// change waits for confirmation, "radio_change" {"change", "deadline"}. "err_code" -1 when the
// bus is missing or has neither a modem nor a status.
TARN_RPC int get_watchdog_status(json_t* args, json_t* result);
