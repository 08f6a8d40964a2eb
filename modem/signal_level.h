#pragma once
// Signal quality levels: one measurement rated 1 (poor) to 4 (excellent), 0 when it cannot be
// rated, against per-technology thresholds that the administrator may override in the UCI
// option "tarnmodem.global.signals" ({"LTE": {"rsrp": [t1, t2, t3, t4]}, ...}).
//
// The built-in table is never changed. Every rating uses the built-in thresholds plus the
// override as it stands at that moment, so a changed or removed override counts from the next
// rating on; the parsed override is cached until the configuration file changes. Safe to call
// from several threads.
#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "rpc/rpc.h"

struct signal_level_row {
  const char* network_type;  // "NR5G-SA", "LTE", ... matched exactly, letter case included
  const char* metric;        // "rsrp", "rsrq", "sinr", "rssi", "rscp", "ecio", "snr"
  // Ascending; t2..t4 are the lower bounds of levels 2..4, t1 is only reported.
  std::array<int32_t, 4> thresholds;
};
using signal_level_rows = std::array<signal_level_row, 18>;

// The built-in thresholds, in the order "level" reports them.
extern const signal_level_rows signal_level_table;

// The built-in table with the current override applied; an empty, missing or unparseable
// override leaves it as built in.
std::shared_ptr<const signal_level_rows> load_level_config();

// rows with an override text applied: for each row, member <network type> then <metric> as an
// array replaces t1, t2, ... from its first element (at most four; a non-integer element gives
// 0). Members that name no row, non-object types and non-array metrics change nothing.
signal_level_rows apply_level_override(signal_level_rows rows, std::string_view override_text);

// Level of one measurement against rows: 4 when value >= t4, 3 when >= t3, 2 when >= t2, else
// 1; 0 when no row has that network type and metric.
int rate_signal(const signal_level_rows& rows, std::string_view type, std::string_view metric,
                int value);

// Combined level of one technology from the measurement texts m1..m4 (read as atoi reads them;
// "0" for a measurement the caller lacks):
//   NR5G-SA/-NSA  rsrp m1, sinr m2, rsrq m3      average of the three levels, rounded up
//   LTE           rsrp m1, sinr m2, rsrq m4      as above
//   WCDMA         ecio m2 when -113..-51, else rscp m1
//   TDSCDMA       rscp m2
//   CDMA          the lower of rssi m1 and snr m2
//   EVDO          the lower of rssi m1 and snr m2
//   GSM           rssi m1
// The technology is the first of these that type contains; none: 0.
int signal_strength(const signal_level_rows& rows, std::string_view type, std::string_view m1,
                    std::string_view m2, std::string_view m3, std::string_view m4);

// As rate_signal and signal_strength, against the current table.
int get_signal_level(std::string_view type, std::string_view metric, int value);
int get_signal_strength(std::string_view type, std::string_view m1, std::string_view m2,
                        std::string_view m3, std::string_view m4);

// The "level" object: {"<network type>": {"<metric>": [t1, t2, t3, t4], ...}, ...} in table
// order. A new reference.
json_t* level_object(const signal_level_rows& rows);

// RPC: "level" of the current table into result; args unused. Returns 0.
TARN_RPC int get_level_config(json_t* args, json_t* result);
// RPC: "signals" from the "modem.signal" service's "get_signals" reply (asked with {"time": N}
// when "time" is given and not 0; left out without a reply) and "level". Returns 0.
TARN_RPC int get_signals(json_t* args, json_t* result);
