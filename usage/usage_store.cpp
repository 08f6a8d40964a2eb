/*
 * Keeps the usage database as JSON in a runtime file and a flash file, and reads the plans from
 * uci. UsageStore::open takes an exclusive file lock and then loads the database; the store object
 * holds the lock, so loading, changing and writing form one step across processes. save writes the
 * runtime file alone, flush writes both. Loading takes a file as a whole or not at all. The plan
 * functions open their own uci handle and need no lock.
 */
#include "usage/usage_store.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/files.h"
#include "platform/json.h"
#include "platform/root.h"
#include "platform/uci.h"

namespace {

// usage_db_from_json refuses a file with another number, so raising it makes existing files count
// as absent.
constexpr int kFormatVersion = 1;
constexpr size_t kUsageFileLimit = 256 * 1024;  // a few SIMs need a few KiB
constexpr int64_t kMaxFlushMinutes = 1440;

json_t* traffic_row(int32_t day, Traffic t) {
  // The order day, up, down is the one read_row expects. A count of 2^63 or more turns negative in
  // the signed JSON integer, and the cast in read_row restores it.
  return json_pack("[I,I,I]", static_cast<json_int_t>(day), static_cast<json_int_t>(t.up),
                   static_cast<json_int_t>(t.down));
}

bool read_row(const json_t* row, int32_t& day, Traffic& t) {
  json_int_t d = 0, up = 0, down = 0;
  if (json_unpack(const_cast<json_t*>(row), "[III]", &d, &up, &down) != 0) return false;
  day = static_cast<int32_t>(d);
  t.up = static_cast<uint64_t>(up);
  t.down = static_cast<uint64_t>(down);
  return true;
}

json_t* sim_to_json(const SimUsage& sim) {
  json_t* days = json_array();
  for (const DayUsage& d : sim.days) json_array_append_new(days, traffic_row(d.day, d.traffic));
  json_t* periods = json_array();
  for (const PeriodUsage& p : sim.periods)
    json_array_append_new(periods, traffic_row(p.start, p.traffic));
  json_t* obj =
      json_pack("{s:s,s:I,s:I,s:o,s:o}", "iccid", sim.iccid.c_str(), "warned_period",
                static_cast<json_int_t>(sim.warned_period), "limited_period",
                static_cast<json_int_t>(sim.limited_period), "days", days, "periods", periods);
  if (obj && !sim.disconnected_bus.empty())
    json_object_set_new(obj, "disconnected", json_string(sim.disconnected_bus.c_str()));
  return obj;
}

bool sim_from_json(const json_t* obj, SimUsage& sim) {
  const char* iccid = nullptr;
  // "s?I" leaves the variable untouched when the key is missing, so -1, nothing logged yet,
  // remains.
  json_int_t warned = -1, limited = -1;
  json_t *days = nullptr, *periods = nullptr;
  if (json_unpack(const_cast<json_t*>(obj), "{s:s,s?I,s?I,s:o,s:o}", "iccid", &iccid,
                  "warned_period", &warned, "limited_period", &limited, "days", &days, "periods",
                  &periods) != 0)
    return false;
  sim.iccid = iccid;
  if (const char* bus = json_string_value(json_object_get(obj, "disconnected")))
    sim.disconnected_bus = bus;
  sim.warned_period = static_cast<int32_t>(warned);
  sim.limited_period = static_cast<int32_t>(limited);
  size_t i;
  json_t* row;
  json_array_foreach(days, i, row) {
    DayUsage d{};
    // One malformed row fails the SIM, and with it the whole file.
    if (!read_row(row, d.day, d.traffic)) return false;
    sim.days.push_back(d);
  }
  json_array_foreach(periods, i, row) {
    PeriodUsage p{};
    if (!read_row(row, p.start, p.traffic)) return false;
    sim.periods.push_back(p);
  }
  return true;
}

json_t* link_to_json(const UsageDb::Link& link) {
  return json_pack("{s:s,s:s,s:I,s:I,s:I}", "bus", link.bus.c_str(), "iccid",
                   link.last.iccid.c_str(), "ifindex", static_cast<json_int_t>(link.last.ifindex),
                   "rx", static_cast<json_int_t>(link.last.rx), "tx",
                   static_cast<json_int_t>(link.last.tx));
}

bool link_from_json(const json_t* obj, UsageDb::Link& link) {
  const char *bus = nullptr, *iccid = nullptr;
  json_int_t ifindex = 0, rx = 0, tx = 0;
  if (json_unpack(const_cast<json_t*>(obj), "{s:s,s:s,s:I,s:I,s:I}", "bus", &bus, "iccid", &iccid,
                  "ifindex", &ifindex, "rx", &rx, "tx", &tx) != 0)
    return false;
  link.bus = bus;
  // The values follow the declaration order of LinkSample: iccid, ifindex, rx, tx.
  link.last = {iccid, static_cast<uint64_t>(ifindex), static_cast<uint64_t>(rx),
               static_cast<uint64_t>(tx)};
  return true;
}

std::optional<UsageDb> load_file(const char* path) {
  std::string text;
  if (read_file(path, text, kUsageFileLimit) < 0) return std::nullopt;
  return usage_db_from_json(text);
}

UniqueFd lock_store() {
  make_parent_dirs(kUsageLockFile);  // /var/run starts empty at boot
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile; a child that inherited it
  // would share the lock and could hold it after this process has closed its own.
  UniqueFd fd(::open(root_path(kUsageLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return fd;
  while (::flock(fd.get(), LOCK_EX) != 0)
    if (errno != EINTR) return UniqueFd();
  return fd;
}

int64_t option_number(tuci_context* ctx, std::string_view section, const char* option,
                      int64_t fallback, int64_t low, int64_t high) {
  std::string text;
  if (tuci_get_name(ctx, "tarnmodem", section, option, text, 32) != 0 || text.empty())
    return fallback;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  // A value out of range gives the fallback and is not clamped: a billing day of 31 is read as 1.
  if (*end != '\0' || value < low || value > high) return fallback;
  return value;
}

}  // namespace

std::string usage_db_to_json(const UsageDb& db) {
  json_t* sims = json_array();
  for (const SimUsage& sim : db.sims) json_array_append_new(sims, sim_to_json(sim));
  json_t* links = json_array();
  for (const UsageDb::Link& link : db.links) json_array_append_new(links, link_to_json(link));
  JsonPtr doc(json_pack("{s:i,s:I,s:o,s:o}", "version", kFormatVersion, "flushed_at",
                        static_cast<json_int_t>(db.flushed_at), "sims", sims, "links", links));
  JsonText text(doc ? json_dumps(doc.get(), JSON_COMPACT) : nullptr);
  return text ? std::string(text.get()) + "\n" : std::string();
}

std::optional<UsageDb> usage_db_from_json(std::string_view text) {
  JsonPtr doc(json_loadb(text.data(), text.size(), 0, nullptr));
  json_int_t version = 0, flushed_at = 0;
  json_t *sims = nullptr, *links = nullptr;
  if (!doc ||
      json_unpack(doc.get(), "{s:I,s:I,s:o,s:o}", "version", &version, "flushed_at", &flushed_at,
                  "sims", &sims, "links", &links) != 0 ||
      version != kFormatVersion)
    return std::nullopt;
  UsageDb db;
  db.flushed_at = flushed_at;
  size_t i;
  json_t* item;
  json_array_foreach(sims, i, item) {
    SimUsage sim;
    if (!sim_from_json(item, sim)) return std::nullopt;
    db.sims.push_back(std::move(sim));
  }
  json_array_foreach(links, i, item) {
    UsageDb::Link link;
    if (!link_from_json(item, link)) return std::nullopt;
    db.links.push_back(std::move(link));
  }
  return db;
}

// Appends an entry when the SIM has none, which may move the others, so references and pointers
// from earlier lookups must not be used after it.
SimUsage& sim_usage(UsageDb& db, const std::string& iccid) {
  for (SimUsage& sim : db.sims)
    if (sim.iccid == iccid) return sim;
  db.sims.push_back({});
  db.sims.back().iccid = iccid;
  return db.sims.back();
}

const SimUsage* find_sim_usage(const UsageDb& db, std::string_view iccid) {
  for (const SimUsage& sim : db.sims)
    if (sim.iccid == iccid) return &sim;
  return nullptr;
}

// Books the traffic to the SIM of the previous sample. If that was A at rx 1000 and now B is
// active at rx 1500, the 500 bytes go to A, A is returned, and B counts from 1500. The first
// sample of a bus only sets the starting point and returns nullptr, so earlier traffic is not
// counted.
SimUsage* record_sample(UsageDb& db, const std::string& bus, const LinkSample& now, int32_t day,
                        int billing_day_of_previous_sim) {
  for (UsageDb::Link& link : db.links) {
    if (link.bus != bus) continue;
    LinkSample prev = link.last;
    // Stored before the check below, so the starting point moves on even when no SIM can be
    // charged.
    link.last = now;
    if (prev.iccid.empty()) return nullptr;
    SimUsage& sim = sim_usage(db, prev.iccid);
    add_traffic(sim, day, billing_day_of_previous_sim, sample_delta(prev, now));
    return &sim;
  }
  db.links.push_back({bus, now});
  return nullptr;
}

std::optional<UsageStore> UsageStore::open() {
  // Waits until the lock is free. Opening a second store while one is alive blocks even within the
  // same process, because flock treats separately opened descriptors as rivals.
  UniqueFd lock = lock_store();
  if (!lock) return std::nullopt;
  UsageStore store(std::move(lock));
  // The runtime file comes first because save updates only that one, so it is at least as recent
  // as flash. When neither loads, the store starts empty and is still valid.
  if (auto db = load_file(kUsageRuntimeFile))
    store.db_ = std::move(*db);
  else if (auto flashed = load_file(kUsageFlashFile))
    store.db_ = std::move(*flashed);
  return store;
}

bool UsageStore::save() {
  return replace_file_atomically(kUsageRuntimeFile, usage_db_to_json(db_)) == 0;
}

bool UsageStore::flush(int64_t now) {
  // The new time has to be set before the text is built, so that both files carry it. If flash
  // fails, the old time returns, which keeps the flush due at the next sample, and the figures go
  // to the runtime file.
  int64_t previous = db_.flushed_at;
  db_.flushed_at = now;
  std::string text = usage_db_to_json(db_);
  if (replace_file_atomically(kUsageFlashFile, text) != 0) {
    db_.flushed_at = previous;
    save();
    return false;
  }
  // Written as well because open prefers this file; an older one would hide what was just flushed.
  return replace_file_atomically(kUsageRuntimeFile, text) == 0;
}

int64_t usage_flush_interval() {
  TuciHandle ctx = tuci_init();
  if (!ctx) return kDefaultFlushMinutes * 60;
  return option_number(ctx.get(), "global", "usage_flush_interval", kDefaultFlushMinutes, 1,
                       kMaxFlushMinutes) *
         60;
}

std::optional<DataPlan> find_data_plan(std::string_view iccid) {
  TuciHandle ctx = tuci_init();
  if (!ctx || !iccid_is_valid(iccid)) return std::nullopt;
  std::string text;
  // Without an option name the lookup yields the section's type, which must be "plan". After that
  // each bad option falls back on its own, so one wrong value does not discard the plan.
  if (tuci_get_name(ctx.get(), "tarnmodem", iccid, nullptr, text, 32) != 0 || text != "plan")
    return std::nullopt;
  DataPlan plan;
  plan.billing_day = static_cast<int>(option_number(ctx.get(), iccid, "billing_day", 1, 1, 28));
  plan.limit_mib =
      static_cast<uint64_t>(option_number(ctx.get(), iccid, "limit", 0, 0, int64_t{1} << 40));
  plan.warn_percent = static_cast<int>(option_number(ctx.get(), iccid, "warn_percent", 80, 1, 100));
  if (tuci_get_name(ctx.get(), "tarnmodem", iccid, "action", text, 32) == 0)
    plan.action = parse_plan_action(text).value_or(PlanAction::None);
  return plan;
}

DataPlan read_data_plan(std::string_view iccid) {
  return find_data_plan(iccid).value_or(DataPlan{});
}

std::vector<std::string> planned_iccids() {
  TuciHandle ctx = tuci_init();
  if (!ctx) return {};
  std::vector<std::string> out;
  for (std::string& name : tuci_sections(ctx.get(), "tarnmodem", "plan"))
    if (iccid_is_valid(name)) out.push_back(std::move(name));
  return out;
}

int32_t local_today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 1 March 2024 arrives as 124, 2, 1. The day
  // changes at local midnight, not at midnight UTC.
  return days_from_civil(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}
