/*
 * Answers the usage RPCs and the plan part of the modem status by joining figures from the
 * UsageStore with plans from uci. Each RPC body runs inside rpc_guard, checks its arguments before
 * it takes the store or writes anything, and returns 0 even when it refuses, with the error in the
 * result object. The store keeps its file lock while open, so a call waits for a running sample
 * and the other way round.
 */
#include "usage/handlers.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/uci.h"
#include "usage/usage_store.h"

namespace {

// 2^40 MiB is 2^60 bytes, so the limit still fits in 64 bits when counted in bytes. find_data_plan
// reads with the same bound; a larger stored limit would come back as 0, no limit.
constexpr int64_t kMaxLimitMib = int64_t{1} << 40;

// The figures of a SIM without any.
const SimUsage kNoUsage;

json_t* day_json(int32_t day) { return json_string(format_day(day).c_str()); }

json_t* dated(const char* key, int32_t day, Traffic t) {
  return json_pack("{s:I,s:I,s:o}", "up", static_cast<json_int_t>(t.up), "down",
                   static_cast<json_int_t>(t.down), key, day_json(day));
}

json_t* plan_json(const DataPlan& plan) {
  return json_pack("{s:i,s:I,s:i,s:s}", "billing_day", plan.billing_day, "limit",
                   static_cast<json_int_t>(plan.limit_mib), "warn_percent", plan.warn_percent,
                   "action", plan_action_name(plan.action));
}

json_t* sim_json(std::string_view iccid, const SimUsage* sim, int32_t today) {
  if (!sim) sim = &kNoUsage;
  DataPlan plan = read_data_plan(iccid);
  int32_t start = period_start(today, plan.billing_day);
  PlanState state = plan_state(*sim, plan, today);

  const Traffic used = usage_of_period(*sim, today, plan.billing_day);
  // "end" is the last day inside the period, hence the minus one: with billing day 15 on 20 March
  // the period runs from 15 March to 14 April.
  json_t* period = json_pack(
      "{s:I,s:I,s:o,s:o,s:b,s:b}", "up", static_cast<json_int_t>(used.up), "down",
      static_cast<json_int_t>(used.down), "start", day_json(start), "end",
      day_json(next_period_start(start, plan.billing_day) - 1), "warn", state.warn, "limit",
      state.limit);
  // Filtered again here because a SIM without new samples keeps its old entries. With today at
  // 100, day 70 passes (70 + 31 > 100) and day 69 does not.
  json_t* days = json_array();
  for (const DayUsage& d : sim->days)
    if (d.day + static_cast<int32_t>(kKeptDays) > today)
      json_array_append_new(days, dated("date", d.day, d.traffic));
  json_t* periods = json_array();
  for (const PeriodUsage& p : sim->periods)
    if (p.start < start) json_array_append_new(periods, dated("start", p.start, p.traffic));

  // "s%" takes pointer and length, because a string_view need not end in a null byte.
  return json_pack("{s:s%,s:o,s:o,s:o,s:o,s:o}", "iccid", iccid.data(), iccid.size(), "plan",
                   plan_json(plan),
                   "today", dated("date", today, usage_of_day(*sim, today)), "period", period,
                   "days", days, "periods", periods);
}

// A plain loop: std::find's unrolled search is larger, for lists of a few SIMs.
bool listed(const std::vector<std::string_view>& iccids, std::string_view iccid) {
  for (std::string_view listed_iccid : iccids)
    if (listed_iccid == iccid) return true;
  return false;
}

// "err_code" -1 and "err_msg" naming the field.
void refuse(json_t* result, const char* field) {
  char message[48];
  std::snprintf(message, sizeof message, "invalid %s", field);
  rpc_set_err(result, -1);
  rpc_set_err_msg(result, message);
}

// The ICCID argument, or nullptr after setting "err_code" -1.
const char* iccid_arg(json_t* args, json_t* result) {
  const char* iccid = rpc_arg_string(args, "iccid");
  if (iccid && iccid_is_valid(iccid)) return iccid;
  refuse(result, "iccid");
  return nullptr;
}

// A present integer argument within [low, high] into value; false (and the error keys set)
// when it is there but not such an integer.
bool int_arg(json_t* args, json_t* result, const char* key, int64_t low, int64_t high,
             int64_t& value) {
  // An absent key leaves value alone, so callers preset it with the current setting. A JSON null
  // counts as present and is refused, as are 28.0 and "28".
  json_t* item = json_object_get(args, key);
  if (!item) return true;
  if (json_is_integer(item) && json_integer_value(item) >= low &&
      json_integer_value(item) <= high) {
    value = json_integer_value(item);
    return true;
  }
  refuse(result, key);
  return false;
}

// One option of the plan's section; 0 when set.
int set_plan_option(tuci_context* ctx, const char* iccid, const char* option, const char* value) {
  return tuci_set_name(ctx, "tarnmodem", iccid, option, value);
}

int set_plan_number(tuci_context* ctx, const char* iccid, const char* option, int64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  return set_plan_option(ctx, iccid, option, text);
}

}  // namespace

void add_data_plan_state(const std::string& iccid, json_t* simcard) {
  std::optional<DataPlan> plan = find_data_plan(iccid);
  // Leaves before the store is opened, so a SIM without a plan costs no wait for the lock.
  if (!plan) return;
  // sim points into this store, which therefore has to stay in scope until the figures are packed.
  auto store = UsageStore::open();
  const SimUsage* sim = store ? find_sim_usage(store->db(), iccid) : nullptr;
  const int32_t today = local_today();
  const SimUsage& usage = sim ? *sim : kNoUsage;
  PlanState state = plan_state(usage, *plan, today);
  json_object_set_new(
      simcard, "data_plan",
      json_pack("{s:I,s:I,s:b,s:b}", "limit", static_cast<json_int_t>(plan->limit_mib), "used",
                static_cast<json_int_t>(usage_of_period(usage, today, plan->billing_day).total()),
                "warn", state.warn, "limit_reached", state.limit));
}

TARN_RPC int get_data_usage(json_t* args, json_t* result) {
  return rpc_guard(result, [&] {
    // Views into the argument, the store and the plan sections, which all outlive the list.
    std::vector<std::string_view> iccids;
    // Declared outside the if below because iccids keeps views into these strings.
    std::vector<std::string> planned;
    if (json_object_get(args, "iccid")) {
      const char* iccid = iccid_arg(args, result);
      if (!iccid) return 0;
      iccids.push_back(iccid);
    }
    auto store = UsageStore::open();
    UsageDb empty;
    const UsageDb& db = store ? store->db() : empty;
    // Without an "iccid" argument: SIMs with figures come first, in store order, then those that
    // have just a plan.
    if (iccids.empty()) {
      for (const SimUsage& sim : db.sims) iccids.push_back(sim.iccid);
      planned = planned_iccids();
      for (const std::string& iccid : planned)
        if (!listed(iccids, iccid)) iccids.push_back(iccid);
    }
    int32_t today = local_today();
    json_t* sims = json_array();
    for (std::string_view iccid : iccids)
      json_array_append_new(sims, sim_json(iccid, find_sim_usage(db, iccid), today));
    json_object_set_new(result, "sims", sims);
    return 0;
  });
}

TARN_RPC int set_data_plan(json_t* args, json_t* result) {
  return rpc_guard(result, [&] {
    const char* iccid = iccid_arg(args, result);
    if (!iccid) return 0;
    // Fills in for absent fields. All four options are written back below, so defaults become
    // explicit in the config.
    DataPlan plan = read_data_plan(iccid);
    int64_t billing_day = plan.billing_day, limit = static_cast<int64_t>(plan.limit_mib),
            warn = plan.warn_percent;
    // The first bad field ends the chain, so err_msg names that one; nothing has been written yet.
    if (!int_arg(args, result, "billing_day", 1, 28, billing_day) ||
        !int_arg(args, result, "limit", 0, kMaxLimitMib, limit) ||
        !int_arg(args, result, "warn_percent", 1, 100, warn))
      return 0;
    PlanAction action = plan.action;
    if (json_t* item = json_object_get(args, "action")) {
      auto parsed =
          json_is_string(item) ? parse_plan_action(json_string_value(item)) : std::nullopt;
      if (!parsed) {
        refuse(result, "action");
        return 0;
      }
      action = *parsed;
    }
    TuciHandle ctx = tuci_init();
    std::string section = "tarnmodem.";
    section += iccid;
    // The section is created with type "plan" before its options, and find_data_plan checks that
    // type. The chain stops at the first failure, so the commit runs only when every set
    // succeeded.
    if (!ctx || tuci_set(ctx.get(), section, "plan") != 0 ||
        set_plan_number(ctx.get(), iccid, "billing_day", billing_day) != 0 ||
        set_plan_number(ctx.get(), iccid, "limit", limit) != 0 ||
        set_plan_number(ctx.get(), iccid, "warn_percent", warn) != 0 ||
        set_plan_option(ctx.get(), iccid, "action", plan_action_name(action)) != 0 ||
        tuci_commit(ctx.get(), "tarnmodem") != 0)
      rpc_set_err(result, -1);
    return 0;
  });
}

TARN_RPC int reset_data_usage(json_t* args, json_t* result) {
  return rpc_guard(result, [&] {
    const char* iccid = iccid_arg(args, result);
    if (!iccid) return 0;
    const char* scope_text = rpc_arg_string(args, "scope");
    auto scope = scope_text ? parse_reset_scope(scope_text) : std::nullopt;
    if (!scope) {
      refuse(result, "scope");
      return 0;
    }
    auto store = UsageStore::open();
    if (!store) {
      rpc_set_err(result, -1);
      return 0;
    }
    DataPlan plan = read_data_plan(iccid);
    // The billing day decides which period entry the scope covers. An interface disabled at the
    // limit is enabled by the next sample, in lift_ended_limits, not here.
    reset_usage(sim_usage(store->db(), iccid), *scope, local_today(), plan.billing_day);
    // When flash cannot be written, flush still saves the runtime file, so -1 can mean that the
    // reset is in effect but not yet on flash.
    if (!store->flush(std::time(nullptr))) rpc_set_err(result, -1);
    return 0;
  });
}
