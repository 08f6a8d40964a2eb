#pragma once
// One probe round of a modem and the recovery steps: the watchdog's work on one modem, shared
// with the rollback keeper (which asks the same probe).
#include <string>

#include "modem/modem_desc.h"
#include "watchdog/settings.h"

struct ProbeOutcome {
  bool answered = false;
  std::string detail;  // "answered by 192.0.2.10", "interface down", ...
};

// Probes the targets of the modem's interface through its network device, as netifd reports
// them; the first answer ends the round.
ProbeOutcome probe_modem(const std::string& bus, const WatchdogSettings& settings);

// The step to take after a failed round: none before the configured number of failed rounds,
// then one step up per round, never above the highest allowed step. Steps that cannot be taken
// (the SIM switch without a second SIM to switch to, resets beyond the day's limit) give way to
// the next lower one.
int ladder_step(const WatchdogSettings& settings, int consecutive_failures,
                bool sim_switch_possible, int limited_steps_today);

// On a dual-SIM board whose slot switching the administrator turned on, for a model that can
// change its slot.
bool sim_switch_possible(const std::string& bus, Desc desc);

// Takes one step of the ladder and tells how it went.
std::string run_watchdog_step(int step, const std::string& bus, Desc desc);

// The modem is registered (the model's query, else the common one).
bool modem_registered(const std::string& bus, Desc desc);
