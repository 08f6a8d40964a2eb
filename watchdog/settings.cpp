/*
 * Turns the UCI section of a modem into WatchdogSettings and translates ladder steps to and from
 * text. Reading starts from the defaults in the struct and replaces a number or the highest step
 * only with a value that passes its check. The tables of names and wait options are indexed by
 * step, so they have to follow the order of WatchdogStep.
 */
#include "watchdog/settings.h"

#include <cstdlib>

#include "platform/uci.h"

namespace {

constexpr const char* kStepNames[kStepCount + 1] = {
    "",           "check",       "restart_interface", "radio_reset",
    "modem_reboot", "power_cycle", "switch_sim",        "reboot_router"};

// A whole decimal number within [min, max]; otherwise value stays as it is.
void read_bounded(tuci_context* ctx, const std::string& section, const char* option, int min,
                  int max, int& value) {
  std::string text;
  // Empty text has to stop here: strtol would turn it into 0, which some options accept.
  if (tuci_get_name(ctx, "tarnmodem", section, option, text, 16) != 0 || text.empty()) return;
  char* end = nullptr;
  long n = std::strtol(text.c_str(), &end, 10);
  // For interval, "60" is taken, while "60s" fails at the end check and "4" at the minimum. A
  // number too large for long becomes LONG_MAX and fails at the maximum.
  if (*end == '\0' && n >= min && n <= max) value = static_cast<int>(n);
}

struct BoundedOption {
  const char* option;
  int min, max;
  int WatchdogSettings::*value;
};
// The minimum of 5 keeps a round from being due at every tick.
constexpr BoundedOption kBoundedOptions[] = {
    {"interval", 5, 3600, &WatchdogSettings::interval},
    {"failures", 1, 100, &WatchdogSettings::failures},
    {"daily_limit", 0, 100, &WatchdogSettings::daily_limit},
    {"grace", 0, 3600, &WatchdogSettings::grace},
};

// A null entry has no option, so rebooting the router keeps its wait of 0.
constexpr const char* kRecoveryOptions[kStepCount + 1] = {
    nullptr,       "wait_check",       "wait_interface", "wait_radio",
    "wait_reboot", "wait_power_cycle", "wait_sim",       nullptr};

}  // namespace

const char* watchdog_step_name(int step) {
  // The step may come from a status file, so it can be any number.
  return step >= 0 && step <= kStepCount ? kStepNames[step] : "";
}

// Starts at 1 so that empty text does not match the empty name of kStepNone. The digit form works
// for one character only: "4" gives 4, "04" gives kStepNone.
int watchdog_step_from_text(const std::string& text) {
  for (int step = 1; step <= kStepCount; ++step)
    if (text == kStepNames[step] || (text.size() == 1 && text[0] == '0' + step)) return step;
  return kStepNone;
}

bool watchdog_step_is_limited(int step) {
  return step == kStepRadioReset || step == kStepModemReboot || step == kStepPowerCycle ||
         step == kStepRebootRouter;
}

std::string watchdog_section(const std::string& sec4) {
  std::string section = sec4;
  section += "_watchdog";
  return section;
}

WatchdogSettings read_watchdog_settings(const std::string& sec4) {
  WatchdogSettings s;
  TuciHandle ctx = tuci_init();
  if (!ctx) return s;
  const std::string section = watchdog_section(sec4);
  std::string type, text;
  // Without an option name this asks for the section's type; any other type leaves the watchdog
  // off.
  tuci_get_name(ctx.get(), "tarnmodem", section, nullptr, type);
  if (type != "watchdog") return s;
  tuci_get_name(ctx.get(), "tarnmodem", section, "enabled", text, 8);
  for (const char* yes : {"1", "on", "yes", "true"}) s.enabled = s.enabled || text == yes;
  std::string hosts = "tarnmodem.";
  hosts += section;
  hosts += ".probe_host";
  tuci_get_list(ctx.get(), hosts, s.probe_hosts);
  for (const BoundedOption& b : kBoundedOptions)
    read_bounded(ctx.get(), section, b.option, b.min, b.max, s.*b.value);
  for (int step = 1; step <= kStepCount; ++step)
    if (kRecoveryOptions[step])
      read_bounded(ctx.get(), section, kRecoveryOptions[step], 0, 3600, s.recovery[step]);
  if (tuci_get_name(ctx.get(), "tarnmodem", section, "max_step", text, 32) == 0) {
    int step = watchdog_step_from_text(text);
    if (step != kStepNone) s.max_step = step;
  }
  return s;
}
