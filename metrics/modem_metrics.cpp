/*
 * Builds one metrics text from three sources: the get_status document, facts read separately for
 * each modem, and the data usage store. modem_metrics_text collects these inputs and passes them
 * to add_status_metrics and add_usage_metrics, which append to the same MetricsText;
 * print_modem_metrics writes the result to standard output. Both add functions declare their
 * families before adding samples. A modem in the status document is matched to its facts by the
 * bus string, while a SIM is matched to its data plan by position. Values that are missing mostly
 * lead to a missing sample, not to a zero.
 */
#include "metrics/modem_metrics.h"

#include <algorithm>
#include <cstdio>

#include "modem/common/documents.h"
#include "modem/common/identity.h"
#include "modem/lookup.h"
#include "modem/names.h"
#include "platform/json.h"
#include "platform/net.h"
#include "watchdog/status.h"

namespace {

// Each of these names is used twice, in a family table and where its samples are added, and the
// two must agree. The signal measurements have no constant here because add_modem takes their
// names straight from the table.
constexpr char kInfo[] = "tarn_modem_info";
constexpr char kSimStatus[] = "tarn_modem_sim_status";
constexpr char kRegistered[] = "tarn_modem_registered";
constexpr char kLevel[] = "tarn_modem_signal_level";
constexpr char kConnected[] = "tarn_modem_connected";
constexpr char kModemTx[] = "tarn_modem_transmit_bytes_total";
constexpr char kModemRx[] = "tarn_modem_receive_bytes_total";
constexpr char kInterfaceTx[] = "tarn_modem_interface_transmit_bytes_total";
constexpr char kInterfaceRx[] = "tarn_modem_interface_receive_bytes_total";
constexpr char kNewSms[] = "tarn_modem_new_sms";
constexpr char kWatchdogEnabled[] = "tarn_modem_watchdog_enabled";
constexpr char kWatchdogFailures[] = "tarn_modem_watchdog_consecutive_failures";
constexpr char kWatchdogStep[] = "tarn_modem_watchdog_step";
constexpr char kWatchdogActions[] = "tarn_modem_watchdog_recent_actions";
constexpr char kUsageToday[] = "tarn_modem_data_usage_today_bytes";
constexpr char kUsagePeriod[] = "tarn_modem_data_usage_period_bytes";
constexpr char kLimit[] = "tarn_modem_data_limit_bytes";
constexpr char kLimitReached[] = "tarn_modem_data_limit_reached";

// A row with a signal_key is sampled by the loop in add_modem without further code; a row without
// one needs its own sample call.
struct Family {
  const char* name;
  MetricType type;
  const char* help;
  const char* signal_key;  // a measurement in the status document's "signal" object, or null
};

// In the order of the exposition.
constexpr Family kStatusFamilies[] = {
    {kInfo, MetricType::Gauge, "Modem identity and operator as labels; the value is always 1.",
     nullptr},
    {kSimStatus, MetricType::Gauge,
     "SIM state: 0 ready and registered, 1 ready but not registered, 2 PIN required.", nullptr},
    {kRegistered, MetricType::Gauge, "1 when the modem is registered on a network.", nullptr},
    {kLevel, MetricType::Gauge,
     "Signal quality level from 1 (poor) to 4 (excellent), 0 when not rated.", nullptr},
    {"tarn_modem_signal_rsrp_dbm", MetricType::Gauge, "Reference signal received power in dBm.",
     "rsrp"},
    {"tarn_modem_signal_rsrq_db", MetricType::Gauge, "Reference signal received quality in dB.",
     "rsrq"},
    {"tarn_modem_signal_sinr_db", MetricType::Gauge,
     "Signal to interference plus noise ratio in dB.", "sinr"},
    {"tarn_modem_signal_rssi_dbm", MetricType::Gauge,
     "Received signal strength indicator in dBm.", "rssi"},
    {"tarn_modem_signal_rscp_dbm", MetricType::Gauge, "Received signal code power (3G) in dBm.",
     "rscp"},
    {"tarn_modem_signal_ecio_db", MetricType::Gauge,
     "Energy per chip over interference (3G) in dB.", "ecio"},
    {kConnected, MetricType::Gauge, "1 when the modem's network interface is connected.",
     nullptr},
    {kModemTx, MetricType::Counter, "Bytes sent as reported by the modem's traffic counter.",
     nullptr},
    {kModemRx, MetricType::Counter, "Bytes received as reported by the modem's traffic counter.",
     nullptr},
    {kInterfaceTx, MetricType::Counter, "Bytes sent on the modem's kernel network interface.",
     nullptr},
    {kInterfaceRx, MetricType::Counter, "Bytes received on the modem's kernel network interface.",
     nullptr},
    {kWatchdogEnabled, MetricType::Gauge, "1 when the modem's connection watchdog is on.",
     nullptr},
    {kWatchdogFailures, MetricType::Gauge, "Probes the watchdog saw fail in a row.", nullptr},
    {kWatchdogStep, MetricType::Gauge,
     "The watchdog's current recovery step, 0 while the connection answers.", nullptr},
    {kWatchdogActions, MetricType::Gauge,
     "The watchdog's actions by kind among the last 20 it keeps.", nullptr},
    {kNewSms, MetricType::Gauge, "Unread SMS messages on all modems.", nullptr},
};

// Kept apart from the status families because these are declared only when the usage store could
// be opened.
constexpr Family kUsageFamilies[] = {
    {kUsageToday, MetricType::Gauge, "Bytes the SIM moved today (local time).", nullptr},
    {kUsagePeriod, MetricType::Gauge, "Bytes the SIM moved in its current billing period.",
     nullptr},
    {kLimit, MetricType::Gauge, "The SIM's data limit per billing period in bytes.", nullptr},
    {kLimitReached, MetricType::Gauge, "1 when the SIM reached its period's data limit.", nullptr},
};

template <size_t N>
void declare_families(const Family (&families)[N], MetricsText& out) {
  for (const Family& f : families) out.family(f.name, f.type, f.help);
}

// Out of line: each label of a sample costs one call, not a pair built in place.
void add_label(MetricLabels& labels, const char* name, std::string_view value) {
  labels.emplace_back(name, value);
}

// Gives "" for a missing key, a value that is no string, or a null obj, since jansson's getters
// accept null. The pointer belongs to obj and lives no longer than the value in it.
const char* text_of(const json_t* obj, const char* key) {
  const char* value = json_string_value(json_object_get(obj, key));
  return value ? value : "";
}

// Null when no facts were read for this bus. The result points into the vector, so it holds only
// while the vector is not changed.
const ModemFacts* facts_of(const std::vector<ModemFacts>& facts, const std::string& bus) {
  for (const ModemFacts& f : facts)
    if (f.bus == bus) return &f;
  return nullptr;
}

// Adds nothing when value is null or no number, so an unmeasured quantity is absent and not shown
// as 0. Integers stay integers, because a double would lose digits of byte counters above 2^53.
void add_number(MetricsText& out, const char* name, const MetricLabels& labels,
                const json_t* value) {
  if (json_is_integer(value))
    out.sample(name, labels, static_cast<int64_t>(json_integer_value(value)));
  else if (json_is_real(value))
    out.sample(name, labels, json_real_value(value));
}

// All samples of one modem share the labels vector. A label for particular samples is pushed at
// the end and popped right after them, so that it does not leak into the next ones.
void add_modem(const json_t* modem, const std::vector<ModemFacts>& facts, MetricsText& out) {
  const std::string bus = text_of(modem, "bus");
  const ModemFacts* f = facts_of(facts, bus);
  // Without a SIM object this is null, and so is signal; the lookups below then yield empty labels
  // and no measurements.
  const json_t* simcard = json_object_get(modem, "simcard");
  const json_t* signal = json_object_get(simcard, "signal");
  const json_t* network = json_object_get(modem, "network");
  MetricLabels labels;
  add_label(labels, "bus", bus);
  add_label(labels, "model", f ? f->model : std::string_view());
  add_label(labels, "imei", f ? f->imei : std::string_view());
  add_label(labels, "iccid", text_of(simcard, "iccid"));
  add_label(labels, "network_type", text_of(signal, "network_type"));

  // The info sample alone carries the operator.
  add_label(labels, "operator", text_of(simcard, "carrier"));
  out.sample(kInfo, labels, int64_t{1});
  // Works only because the operator was added last; the five labels from bus to network_type
  // remain for the samples that follow.
  labels.pop_back();
  // Status 1, ready but not registered, gives a sim_status of 1 and a registered of 0; status 0
  // gives 0 and 1. Without the key neither sample is added.
  if (const json_t* status = json_object_get(simcard, "status")) {
    add_number(out, kSimStatus, labels, status);
    out.sample(kRegistered, labels, int64_t{json_integer_value(status) == 0 ? 1 : 0});
  }
  add_number(out, kLevel, labels, json_object_get(signal, "strength"));
  for (const Family& family : kStatusFamilies)
    if (family.signal_key)
      add_number(out, family.name, labels, json_object_get(signal, family.signal_key));
  if (network) {
    const json_t* status = json_object_get(network, "status");
    // The type check matters: json_integer_value returns 0 for anything that is no integer, so a
    // missing status would otherwise read as connected.
    out.sample(kConnected, labels,
               int64_t{json_is_integer(status) && json_integer_value(status) == 0});
    add_number(out, kModemTx, labels, json_object_get(network, "tx"));
    add_number(out, kModemRx, labels, json_object_get(network, "rx"));
  }
  if (f && f->interface_tx && f->interface_rx) {
    out.sample(kInterfaceTx, labels, static_cast<int64_t>(*f->interface_tx));
    out.sample(kInterfaceRx, labels, static_cast<int64_t>(*f->interface_rx));
  }
  if (f && f->watchdog) {
    out.sample(kWatchdogEnabled, labels, int64_t{f->watchdog->enabled ? 1 : 0});
    out.sample(kWatchdogFailures, labels, f->watchdog->failures);
    out.sample(kWatchdogStep, labels, f->watchdog->step);
    for (const auto& [action, count] : f->watchdog->actions) {
      // Each kind of action becomes its own sample, told apart by this label; without the pop
      // below, the second kind would carry two action labels.
      add_label(labels, "action", action);
      out.sample(kWatchdogActions, labels, count);
      labels.pop_back();
    }
  }
}

// Filled in place, as the facts are: no copy of the actions on the way.
void read_watchdog_facts(const std::string& bus, std::optional<ModemFacts::Watchdog>& out) {
  // On an err_code, out is left empty, and add_modem then leaves out all watchdog samples of this
  // modem.
  JsonPtr args(json_pack("{s:s}", "bus", bus.c_str())), status(json_object());
  get_watchdog_status(args.get(), status.get());
  if (json_object_get(status.get(), "err_code")) return;
  ModemFacts::Watchdog& w = out.emplace(ModemFacts::Watchdog{});
  w.enabled = json_is_true(json_object_get(status.get(), "enabled"));
  w.failures = json_integer_value(json_object_get(status.get(), "consecutive_failures"));
  w.step = json_integer_value(json_object_get(status.get(), "current_step"));
  size_t i;
  json_t* entry;
  json_array_foreach(json_object_get(status.get(), "actions"), i, entry) {
    const char* action = json_string_value(json_object_get(entry, "action"));
    if (!action) continue;
    // Counts the entries by kind, in order of first appearance: a list of A, B, A becomes A with 2
    // and B with 1. An entry without an action string was skipped above.
    auto known = std::find_if(w.actions.begin(), w.actions.end(),
                              [&](const auto& kind) { return kind.first == action; });
    if (known == w.actions.end())
      w.actions.emplace_back(action, 1);
    else
      ++known->second;
  }
}

void read_modem_facts(const std::string& bus, const modem_desc& desc, ModemFacts& f) {
  f.bus = bus;
  // The driver's own name stands in when the cache has no model name.
  if (!cached_modem_name(bus, f.model)) f.model = desc.name;
  cached_modem_imei(bus, f.imei);
  std::string ifname;
  uint64_t rx = 0, tx = 0;
  // The interface name has to be found before its counters can be read. Both counters are set
  // together or not at all, so a failed read gives no samples in place of zeros.
  if (bus_to_ifname(bus, ifname) == 0 && read_interface_counters(ifname, rx, tx) == 0) {
    f.interface_rx = rx;
    f.interface_tx = tx;
  }
  read_watchdog_facts(bus, f.watchdog);
}

void add_traffic_samples(MetricsText& out, const char* name, const MetricLabels& sim,
                         Traffic traffic) {
  // Copied because the caller uses its label set again for the next family.
  MetricLabels labels = sim;
  add_label(labels, "direction", "up");
  out.sample(name, labels, static_cast<int64_t>(traffic.up));
  // The direction is the last label, so overwriting its value turns the "up" set into the "down"
  // set.
  labels.back().second = "down";
  out.sample(name, labels, static_cast<int64_t>(traffic.down));
}

}  // namespace

// plans[i] must be the plan of db.sims[i]; SIMs beyond the shorter of the two lists are left out.
// The day comes in as an argument, so the result does not depend on the clock here.
void add_usage_metrics(const UsageDb& db, const std::vector<DataPlan>& plans, int32_t today,
                       MetricsText& out) {
  declare_families(kUsageFamilies, out);
  for (size_t i = 0; i < db.sims.size() && i < plans.size(); ++i) {
    const SimUsage& sim = db.sims[i];
    const DataPlan& plan = plans[i];
    MetricLabels labels;
    add_label(labels, "iccid", sim.iccid);
    add_traffic_samples(out, kUsageToday, labels, usage_of_day(sim, today));
    add_traffic_samples(out, kUsagePeriod, labels, usage_of_period(sim, today, plan.billing_day));
    // A limit of 0 means that none is set: the SIM keeps its usage samples but gets neither of the
    // two limit samples.
    if (plan.limit_mib == 0) continue;
    // The shift turns MiB into bytes: 500 becomes 524288000.
    out.sample(kLimit, labels, static_cast<int64_t>(plan.limit_mib << 20));
    out.sample(kLimitReached, labels, int64_t{plan_state(sim, plan, today).limit ? 1 : 0});
  }
}

// The families are declared even when the document lists no modems, as the loop simply does not
// run for a missing array.
void add_status_metrics(const json_t* status, const std::vector<ModemFacts>& facts,
                        MetricsText& out) {
  declare_families(kStatusFamilies, out);
  size_t i;
  json_t* modem;
  json_array_foreach(json_object_get(status, "modems"), i, modem) add_modem(modem, facts, out);
  // Carries no labels, as the count belongs to no single modem.
  add_number(out, kNewSms, {}, json_object_get(status, "new_sms_count"));
}

// Returns nullopt when get_status reports an err_code, before any modem facts are read.
std::optional<std::string> modem_metrics_text() {
  JsonPtr args(json_object()), status(json_object());
  get_status(args.get(), status.get());
  if (json_object_get(status.get(), "err_code")) return std::nullopt;
  std::vector<ModemFacts> facts;
  for_each_modem([&](const std::string& bus, const modem_desc& desc) {
    // The new element is filled in place through the reference from emplace_back, before another
    // one is added and could move it.
    read_modem_facts(bus, desc, facts.emplace_back());
  });
  MetricsText out;
  add_status_metrics(status.get(), facts, out);
  // If the store cannot be opened, the status metrics still go out, without the usage families.
  if (auto store = UsageStore::open()) {
    std::vector<DataPlan> plans;
    // One plan is read for each SIM in the store's order, which keeps the positions that
    // add_usage_metrics relies on.
    for (const SimUsage& sim : store->db().sims) plans.push_back(read_data_plan(sim.iccid));
    add_usage_metrics(store->db(), plans, local_today(), out);
  }
  return out.text();
}

int print_modem_metrics() {
  std::optional<std::string> text = modem_metrics_text();
  // Standard output stays empty on failure; only the exit status of 1 tells of it.
  if (!text) return 1;
  // fputs adds no newline of its own, so the text goes out exactly as built.
  std::fputs(text->c_str(), stdout);
  return 0;
}
