#pragma once
// `tarn_modem metrics`: the modems' state for a Prometheus scrape, taken from the same status
// document get_status answers (one status poll, no AT traffic of its own) and from files the
// program already keeps.
#include <jansson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "metrics/prometheus.h"
#include "usage/usage_store.h"

// What a modem's status document does not carry, read without asking the modem.
struct ModemFacts {
  std::string bus;
  std::string model;                                   // the cached "ATI" name, else the record's
  std::string imei;                                    // cached; empty when never read
  std::optional<uint64_t> interface_rx, interface_tx;  // the kernel interface's counters
  // The watchdog's state of the modem as get_watchdog_status answers it; absent when none.
  struct Watchdog {
    bool enabled = false;
    int64_t failures = 0;
    int64_t step = 0;
    std::vector<std::pair<std::string, int64_t>> actions;  // kind, count in the kept history
  };
  std::optional<Watchdog> watchdog;
};

// Families and samples of one get_status result (its "modems" array and "new_sms_count") with
// the facts of the same modems (matched by "bus").
void add_status_metrics(const json_t* status, const std::vector<ModemFacts>& facts,
                        MetricsText& out);

// Data usage per SIM (iccid, direction "up"/"down") for today and the billing period holding
// `today`, with each SIM's limit and whether it is reached. plans: one per SIM of db, in order.
void add_usage_metrics(const UsageDb& db, const std::vector<DataPlan>& plans, int32_t today,
                       MetricsText& out);

// Polls the status once; every family with samples, or std::nullopt when no modem list could
// be read.
std::optional<std::string> modem_metrics_text();
// modem_metrics_text on standard output; 0, or 1 (nothing printed) without a modem list.
int print_modem_metrics();
