#pragma once
// The periodic step of the data usage: sample every modem's interface, account the traffic to
// its active SIM, flush to flash when due, and carry out the plans (log the warning and the
// limit once per period, act at the limit, lift a disconnect at the next period or a reset).
// Run by the long-running process every interval; also callable on its own (tests).
#include <cstdint>
#include <string>

// Every modem of the bus list once. now: Unix time; today: local days since 1970-01-01.
void sample_data_usage(int64_t now, int32_t today);
// At a clean stop: the figures to flash.
void flush_data_usage(int64_t now);
// The sampling interval in seconds: "tarnmodem.global.usage_interval" (10-3600), else 60.
int usage_sample_interval();
// Adds the sampling to the watchdog's periodic tasks (watchdog/service.h), so it runs whenever
// the package's watchdog service does, whether or not any modem's probing is enabled.
void add_data_usage_task();

// The limit actions, exposed for their tests. Disconnect: the bus's connect-auto ends and its
// interface is disabled ("network.<sec4>.disabled" 1, network reload); lift: enabled again.
void limit_disconnect(const std::string& bus);
void limit_lift(const std::string& bus);
