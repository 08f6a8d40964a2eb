#pragma once
// What other processes are doing to a modem's connection, for the watchdog to stay out of the
// way: the automatic connection's pid file and the time of the last settings change. All under
// "/var/run/tarn_modem/", keyed by bus.
#include <ctime>
#include <optional>
#include <string>

// True while a connect-auto of the bus holds its pid file's lock (netconfig/connect_auto_run.h).
// The lock alone counts, so a run that has not written its pid yet counts too.
bool auto_connect_running(const std::string& bus);

// Writers of a modem's connection (interface rebuild, cell lock, slot change) call this when
// they start and when they are done, so that "in progress" and "just finished" look the same
// to the watchdog: both fall into its grace period.
void note_settings_change(const std::string& bus);
// When note_settings_change last ran for the bus.
std::optional<std::time_t> last_settings_change(const std::string& bus);

// "/var/run/tarn_modem", created when missing. Runtime state only: never on flash.
const char* runtime_dir();
bool make_runtime_dir();
