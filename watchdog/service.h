#pragma once
// "tarn_modem watchdog": the one long-running process, for all modems. Each tick it re-reads
// the settings when the tarnmodem file changed (or on SIGHUP), follows the bus list, runs the
// probe rounds that are due, keeps the deadlines of tentative radio changes and runs the other
// periodic tasks. SIGTERM and SIGINT stop it between steps, never within one.
#include <chrono>
#include <functional>
#include <string>

struct WatchdogTask {
  std::string name;
  std::chrono::seconds period;  // scaled like every other wait
  std::function<void()> run;
};

// Adds a periodic task to the round loop (before run_watchdog).
void add_watchdog_task(WatchdogTask task);

// Runs until SIGTERM/SIGINT. 0 on a clean stop; 1 when another watchdog already runs.
int run_watchdog();
