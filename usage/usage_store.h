#pragma once
// Where the data usage lives. The working copy is a small JSON file in /var/run (RAM), written
// after every change; the copy on flash is written at most once per flush interval, at a clean
// stop and when a period ends, so flash sees a handful of writes a day. Both are replaced
// atomically (temp file, fsync, rename): a crash or power loss leaves the old file or the new
// one, and loses at most what happened since the last flash write.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "usage/data_usage.h"

inline constexpr char kUsageRuntimeFile[] = "/var/run/tarn_modem/data-usage.json";
inline constexpr char kUsageFlashFile[] = "/etc/tarn_modem/data-usage.json";
inline constexpr char kUsageLockFile[] = "/var/run/tarn_modem/data-usage.lock";
inline constexpr int64_t kDefaultFlushMinutes = 60;

struct UsageDb {
  std::vector<SimUsage> sims;
  struct Link {
    std::string bus;
    LinkSample last;
  };
  std::vector<Link> links;
  int64_t flushed_at = 0;  // Unix time of the last flash write
};

std::string usage_db_to_json(const UsageDb& db);
// std::nullopt when the text is not a usage file.
std::optional<UsageDb> usage_db_from_json(std::string_view text);

// The SIM's record, created empty when it has none.
SimUsage& sim_usage(UsageDb& db, const std::string& iccid);
const SimUsage* find_sim_usage(const UsageDb& db, std::string_view iccid);

// One sample of a link (a modem's interface): the traffic since the link's previous sample goes
// to the SIM that was active then, on `day`. The first sample of a link only starts it. Returns
// the SIM that got traffic (nullptr for none).
SimUsage* record_sample(UsageDb& db, const std::string& bus, const LinkSample& now, int32_t day,
                        int billing_day_of_previous_sim);

// The open store: holds the exclusive lock (every reader and writer takes it, so the sampler
// and the RPC handlers never lose each other's changes) and the loaded data.
class UsageStore {
 public:
  // Locks and loads: the working copy, else the flash copy (after a reboot), else empty.
  // std::nullopt when the lock cannot be taken.
  static std::optional<UsageStore> open();
  UsageDb& db() { return db_; }
  // Replaces the working copy. false when it could not be written.
  bool save();
  // save(), then the flash copy, and stamps flushed_at with now.
  bool flush(int64_t now);

 private:
  explicit UsageStore(UniqueFd lock) : lock_(std::move(lock)) {}
  UniqueFd lock_;
  UsageDb db_;
};

// The flush interval in seconds: "tarnmodem.global.usage_flush_interval" in minutes (1 to
// 1440), else 60 minutes.
int64_t usage_flush_interval();
// The plan of a SIM from UCI: "tarnmodem.<iccid>" of type "plan"; defaults for what is unset
// or out of range.
DataPlan read_data_plan(std::string_view iccid);
// The same, or std::nullopt when the SIM has no plan section.
std::optional<DataPlan> find_data_plan(std::string_view iccid);
// ICCIDs that have a plan section.
std::vector<std::string> planned_iccids();
// Today in the router's local time, as days since 1970-01-01.
int32_t local_today();
