#pragma once
// The watchdog's settings of one modem: UCI section "tarnmodem.<sec4>_watchdog" (type
// "watchdog"), documented in docs/watchdog.md.
#include <array>
#include <string>
#include <vector>

// The recovery ladder, lowest first.
enum WatchdogStep : int {
  kStepNone = 0,
  kStepCheck = 1,             // registration and data session on the AT port
  kStepRestartInterface = 2,  // netifd down/up
  kStepRadioReset = 3,        // AT+CFUN=0, AT+CFUN=1
  kStepModemReboot = 4,       // the modem's own reboot
  kStepPowerCycle = 5,        // USB power off and on
  kStepSwitchSim = 6,         // the other SIM of a dual-SIM board
  kStepRebootRouter = 7,      // only when named as the highest step
};
constexpr int kStepCount = 7;

// "check", "restart_interface", ... ; "" for kStepNone.
const char* watchdog_step_name(int step);
// A name or its number ("4"); kStepNone when it is neither.
int watchdog_step_from_text(const std::string& text);
// Steps that reset the modem or the router: counted against the daily limit.
bool watchdog_step_is_limited(int step);

struct WatchdogSettings {
  bool enabled = false;
  std::vector<std::string> probe_hosts;  // IPv4/IPv6 addresses; none: gateway and DNS servers
  int interval = 30;                     // seconds between probe rounds
  int failures = 3;                      // failed rounds before the first step
  int max_step = kStepSwitchSim;         // the highest step taken
  int daily_limit = 3;                   // limited steps per 24 h
  int grace = 90;                        // seconds of quiet after a connection or settings change
  // Seconds to wait after each step (index = step) before the next probe.
  std::array<int, kStepCount + 1> recovery{0, 0, 60, 90, 120, 180, 180, 0};
};

// The settings of the modem whose UCI section is sec4 ("modem_1_1_2"); values out of range or
// unreadable keep their defaults.
WatchdogSettings read_watchdog_settings(const std::string& sec4);
// "<sec4>_watchdog".
std::string watchdog_section(const std::string& sec4);
