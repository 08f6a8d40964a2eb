/*
 * Turns interface counters into usage per SIM and carries out the plans. sample_data_usage keeps
 * the store, and with it the file lock, open for a whole round: for each modem it reads the link,
 * records the sample and checks the plan, then it lifts disconnects that no longer apply and
 * writes the store once. The marks that stop a warning or action from repeating are part of
 * SimUsage, so they are saved with the figures. The watchdog runs the round as a periodic task.
 */
#include "usage/sampler.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "modem/lookup.h"
#include "modem/names.h"
#include "netconfig/connect_auto_run.h"
#include "netconfig/settings.h"
#include "platform/board.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/net.h"
#include "platform/uci.h"
#include "usage/usage_store.h"
#include "watchdog/service.h"

namespace {

// A printf format, so that a caller need not build the message as a string first; the log cuts
// a message at 512 bytes too, so the buffer loses nothing more.
void usage_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void usage_log(int level, const char* format, ...) {
  // Syslog levels grow with decreasing urgency, so larger numbers are dropped, before any
  // formatting is done.
  if (level > __tarn_log_level__) return;
  char message[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  ___tarn_log("usage", __LINE__, level, "%s", message);
}

// False when the interface or its counters cannot be read.
bool read_link(const std::string& bus, const modem_desc& desc, LinkSample& now) {
  std::string ifname;
  // A failed read skips the modem for this round. Its stored link stays as it was, so the next
  // good sample's delta covers the gap.
  if (bus_to_ifname(bus, ifname) != 0 || read_interface_counters(ifname, now.rx, now.tx) != 0)
    return false;
  now.ifindex = read_interface_index(ifname);
  if (desc.get_iccid) desc.get_iccid(bus, desc, now.iccid);
  return true;
}

const UsageDb::Link* link_of(const UsageDb& db, const std::string& bus) {
  for (const UsageDb::Link& link : db.links)
    if (link.bus == bus) return &link;
  return nullptr;
}

int slot_to_switch_to(const std::string& bus, const modem_desc& desc) {
  if (!dual_sim_board() || !desc.get_slot) return 0;
  int slot = desc.get_slot(bus, desc);
  return slot == 1 ? 2 : slot == 2 ? 1 : 0;
}

void act_at_limit(SimUsage& sim, const DataPlan& plan, const std::string& bus,
                  const modem_desc& desc) {
  switch (plan.action) {
    case PlanAction::None: return;
    case PlanAction::Disconnect:
      usage_log(LOG_NOTICE, "%s: disconnected until the next period or a reset", bus.c_str());
      limit_disconnect(bus);
      // Remembered so that lift_ended_limits knows which interface to enable again.
      sim.disconnected_bus = bus;
      return;
    case PlanAction::SwitchSim:
      if (int other = slot_to_switch_to(bus, desc)) {
        usage_log(LOG_NOTICE, "%s: switching to SIM %d", bus.c_str(), other);
        start_slot_change(bus, other);
      } else {
        usage_log(LOG_WARNING, "%s: no other SIM to switch to", bus.c_str());
      }
      return;
  }
}

// Warning and limit are logged (and acted on) once per period.
void check_plan(SimUsage& sim, const std::string& bus, const modem_desc& desc, int32_t today) {
  DataPlan plan = read_data_plan(sim.iccid);
  PlanState state = plan_state(sim, plan, today);
  int32_t start = period_start(today, plan.billing_day);
  // Compared for inequality, so a changed billing day arms the warning again: moving it from 1 to
  // 15 on the 20th shifts the start from the 1st to the 15th. The limit below works the same way.
  if (state.warn && sim.warned_period != start) {
    sim.warned_period = start;
    usage_log(LOG_WARNING, "SIM %s used %d%% of its %llu MiB", sim.iccid.c_str(), plan.warn_percent,
              static_cast<unsigned long long>(plan.limit_mib));
  }
  if (state.limit && sim.limited_period != start) {
    sim.limited_period = start;
    usage_log(LOG_WARNING, "SIM %s reached its limit of %llu MiB", sim.iccid.c_str(),
              static_cast<unsigned long long>(plan.limit_mib));
    act_at_limit(sim, plan, bus, desc);
  }
}

// A disconnect lasts until the period holding it ended or its figures were reset.
void lift_ended_limits(UsageDb& db, int32_t today) {
  for (SimUsage& sim : db.sims) {
    if (sim.disconnected_bus.empty()) continue;
    // Judged by the plan as it is now, so raising the limit above the usage also ends the
    // disconnect.
    if (plan_state(sim, read_data_plan(sim.iccid), today).limit) continue;
    usage_log(LOG_NOTICE, "%s: limit lifted, connecting again", sim.disconnected_bus.c_str());
    limit_lift(sim.disconnected_bus);
    sim.disconnected_bus.clear();
  }
}

// True when the SIM's figures roll into a new period with this sample.
bool period_ends(const SimUsage* sim, int32_t today) {
  // Has to be asked before record_sample, which opens the new period's entry. With billing day 1
  // and a last entry from 1 May, it turns true on 1 June.
  if (!sim || sim->periods.empty()) return false;
  return sim->periods.back().start < period_start(today, read_data_plan(sim->iccid).billing_day);
}

void set_interface_disabled(const std::string& bus, bool disabled) {
  std::string section;
  bus_to_uci_section(bus, section);
  if (TuciHandle ctx = tuci_init()) {
    tuci_set_name(ctx.get(), "network", section, "disabled", disabled ? "1" : "0");
    tuci_commit(ctx.get(), "network");
  }
  sync();
  platform_network_reload();
}

}  // namespace

void limit_disconnect(const std::string& bus) {
  end_connect_auto(bus);  // it would enable the interface again
  set_interface_disabled(bus, true);
}

// Undoes only the interface setting; connect-auto, ended by limit_disconnect, is not started here.
void limit_lift(const std::string& bus) { set_interface_disabled(bus, false); }

void sample_data_usage(int64_t now, int32_t today) {
  auto store = UsageStore::open();
  if (!store) return;
  UsageDb& db = store->db();
  bool flush = now - db.flushed_at >= usage_flush_interval();
  for_each_modem([&](const std::string& bus, const modem_desc& desc) {
    LinkSample sample;
    if (!read_link(bus, desc, sample)) return;
    const UsageDb::Link* link = link_of(db, bus);
    // A copy, because record_sample overwrites the link's last sample and may move the links.
    std::string previous = link ? link->last.iccid : std::string();
    // Storing an empty ICCID would make record_sample drop the traffic up to the next sample.
    if (sample.iccid.empty()) sample.iccid = previous;  // the SIM did not answer this time
    if (!previous.empty() && period_ends(find_sim_usage(db, previous), today)) flush = true;
    SimUsage* sim = record_sample(db, bus, sample, today, read_data_plan(previous).billing_day);
    if (sim) check_plan(*sim, bus, desc, today);
  });
  // Goes through the stored SIMs, not the modems, so a disabled interface whose counters cannot be
  // read is lifted too.
  lift_ended_limits(db, today);
  if (flush)
    store->flush(now);
  else
    store->save();
}

void flush_data_usage(int64_t now) {
  if (auto store = UsageStore::open()) store->flush(now);
}

int usage_sample_interval() {
  TuciHandle ctx = tuci_init();
  std::string text;
  if (!ctx || tuci_get(ctx.get(), "tarnmodem.global.usage_interval", text, 16) != 0) return 60;
  char* end = nullptr;
  long seconds = std::strtol(text.c_str(), &end, 10);
  // Text after the number, as in "60s", or a value out of range gives 60, not the nearest bound;
  // "5" becomes 60, not 10.
  return *end == '\0' && seconds >= 10 && seconds <= 3600 ? static_cast<int>(seconds) : 60;
}

void add_data_usage_task() {
  // The interval is read once, when the task is added, while time and date are taken anew at each
  // run.
  add_watchdog_task({"data usage", std::chrono::seconds(usage_sample_interval()),
                     [] { sample_data_usage(std::time(nullptr), local_today()); }});
}
